#include "core/wake_channel.h"

namespace durvo {

bool WakeChannel::send() {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++pending_;
  }
  cv_.notify_one();
  return true;
}

bool WakeChannel::wait(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock l(mu_);
  auto ready = [this] { return pending_ > 0 || closed_; };
  if (timeout) {
    if (!cv_.wait_for(l, *timeout, ready)) return false;
  } else {
    waiting_forever_ = true;
    cv_.wait(l, ready);
    waiting_forever_ = false;
  }
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

void WakeChannel::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::closed() {
  std::lock_guard l(mu_);
  return closed_;
}

bool WakeChannel::asleep() {
  std::lock_guard l(mu_);
  return waiting_forever_ && pending_ == 0 && !closed_;
}

WakePair make_wake_channel() {
  auto ch = std::make_shared<WakeChannel>();
  return WakePair{ch, WakeReceiver(ch)};
}

}  // namespace durvo
