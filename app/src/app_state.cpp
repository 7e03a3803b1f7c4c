#include "app_state.h"

namespace durvo {

void AppState::register_worker(std::shared_ptr<WakeChannel> sender) { workers.lock()->push_back(std::move(sender)); }

void AppState::wake_workers() {
  auto senders = workers.lock();
  std::erase_if(*senders, [](const std::shared_ptr<WakeChannel>& w) { return !w->send(); });
}

void AppState::close_workers() {
  std::vector<std::shared_ptr<WakeChannel>> senders;
  workers.lock()->swap(senders);  // closed outside the lock
  for (auto& w : senders) w->close();
}

}  // namespace durvo
