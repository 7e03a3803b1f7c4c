#include "shell/gtk/ui_queue.h"

#include <glib.h>

namespace durvo::shell::gtk {

Error loop_ended_error() { return make_error("The window shell's event loop has ended."); }

std::shared_ptr<UiQueue> UiQueue::create() { return std::shared_ptr<UiQueue>(new UiQueue()); }

bool UiQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      work_.push_back(std::move(work));
      schedule_locked();
      return true;
    }
  }
  return false;  // `work` is destroyed here, outside the lock
}

void UiQueue::start() {
  std::lock_guard lock(mu_);
  started_ = true;
  schedule_locked();
}

void UiQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(work_);
  }
}

bool UiQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void UiQueue::schedule_locked() {
  if (!started_ || closed_ || scheduled_ || work_.empty()) return;
  scheduled_ = true;
  // The source keeps the queue alive until it has run.
  auto* self = new std::shared_ptr<UiQueue>(shared_from_this());
  g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, self,
                  [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
}

int UiQueue::drain(void* data) {
  UiQueue& q = **static_cast<std::shared_ptr<UiQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu_);
    q.scheduled_ = false;
    if (q.closed_) return G_SOURCE_REMOVE;
    batch.swap(q.work_);
  }
  while (!batch.empty()) {
    if (q.closed()) break;  // work ended the loop: the rest is dropped with the batch
    auto work = std::move(batch.front());
    batch.pop_front();
    work();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace durvo::shell::gtk
