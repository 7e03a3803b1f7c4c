#pragma once
// A monitor thread (watchdog_loop, sysmon_loop) of a TestApp on a wake channel of its own,
// registered like set-up's; it ends when the object closes the channel.

#include <chrono>
#include <thread>

#include "support/test_app.h"

namespace durvo::testing {

class MonitorThread {
 public:
  using Loop = void (*)(App&, WakeReceiver, std::chrono::milliseconds);
  MonitorThread(TestApp& t, Loop loop, std::chrono::milliseconds pause) {
    auto pair = make_wake_channel();
    sender_ = pair.sender;
    t.state().register_worker(pair.sender);
    thread_ = std::thread([&t, loop, pause, wake = std::move(pair.receiver)]() mutable {
      loop(t.app(), std::move(wake), pause);
    });
  }
  // The thread waits to be woken and does nothing meanwhile (every wake so far taken).
  bool asleep() { return sender_->asleep(); }

  ~MonitorThread() {
    sender_->close();
    thread_.join();
  }

 private:
  std::shared_ptr<WakeChannel> sender_;
  std::thread thread_;
};

// Polls done() until it holds, for `limit` at most.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Polls done() for up to five seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::size_t count_events(TestApp& t, std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : t.events()) n += e.name == name;
  return n;
}

}  // namespace durvo::testing
