#pragma once
// A wake channel: how a monitor thread is woken from its pause. Unbounded, carries no data, and
// sending never blocks; the receiving end closes it when dropped, so senders learn the thread ended.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace durvo {

class WakeChannel {
 public:
  bool send();  // false once the receiving end is gone
  // Waits for one message: true when one came, false on timeout (or when closed with none left).
  bool wait(std::optional<std::chrono::milliseconds> timeout);
  void close();
  bool closed();
  // True while the receiver waits without a time limit and nothing is pending: it does nothing
  // until it is woken. What a test waits for instead of sleeping and hoping.
  bool asleep();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t pending_ = 0;
  bool closed_ = false;
  bool waiting_forever_ = false;
};

class WakeReceiver {
 public:
  explicit WakeReceiver(std::shared_ptr<WakeChannel> ch) : ch_(std::move(ch)) {}
  ~WakeReceiver() {
    if (ch_) ch_->close();
  }
  WakeReceiver(WakeReceiver&&) = default;
  WakeReceiver& operator=(WakeReceiver&&) = default;
  bool wait(std::optional<std::chrono::milliseconds> timeout) { return ch_->wait(timeout); }
  bool closed() { return ch_->closed(); }

 private:
  std::shared_ptr<WakeChannel> ch_;
};

struct WakePair {
  std::shared_ptr<WakeChannel> sender;
  WakeReceiver receiver;
};
WakePair make_wake_channel();

}  // namespace durvo
