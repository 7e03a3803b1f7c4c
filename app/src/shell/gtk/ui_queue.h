#pragma once
// Work handed to the UI thread from any thread, run in the order it was posted. Nothing runs before
// the loop has finished its set-up (start), and nothing after the loop has ended (close).

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/errors.h"

namespace durvo::shell::gtk {

class UiQueue : public std::enable_shared_from_this<UiQueue> {
 public:
  // Made on the UI thread, which it then recognises.
  static std::shared_ptr<UiQueue> create();

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // False when the loop has ended; the work is then dropped (destroyed unrun).
  bool post(std::function<void()> work);
  void start();  // from the UI thread once set-up is done: posted work runs from now on
  void close();  // drops what is still waiting; later posts fail
  bool closed() const;

 private:
  UiQueue() : ui_thread_(std::this_thread::get_id()) {}
  static int drain(void* data);
  void schedule_locked();

  std::thread::id ui_thread_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> work_;
  bool started_ = false, closed_ = false, scheduled_ = false;
};

Error loop_ended_error();

// The answer of work run on the UI thread for a waiting caller. When the work is dropped unrun (the
// loop ended first), the last copy's destruction answers with loop_ended_error().
template <class T>
class UiAnswer {
 public:
  UiAnswer() = default;
  UiAnswer(const UiAnswer&) = delete;
  UiAnswer& operator=(const UiAnswer&) = delete;
  ~UiAnswer() { set(Result<T>(loop_ended_error())); }
  void set(Result<T> r) {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(r));
  }
  std::future<Result<T>> future() { return promise_.get_future(); }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::promise<Result<T>> promise_;
};

// Runs fn on the UI thread: at once when called there, else posted and waited for.
template <class T>
Result<T> call_on_ui(UiQueue& queue, std::function<Result<T>()> fn) {
  if (queue.on_ui_thread()) return fn();
  auto answer = std::make_shared<UiAnswer<T>>();
  auto future = answer->future();
  queue.post([answer, fn = std::move(fn)] { answer->set(fn()); });
  answer.reset();  // only the posted work holds it now: dropping that answers
  return future.get();
}

// Starts asynchronous work on the UI thread (start receives the answer to fill in, maybe later)
// and waits for the answer. On the UI thread itself it cannot wait: the caller must not be there.
template <class T>
Result<T> start_on_ui_and_wait(UiQueue& queue, std::function<void(std::shared_ptr<UiAnswer<T>>)> start) {
  auto answer = std::make_shared<UiAnswer<T>>();
  auto future = answer->future();
  queue.post([answer, start = std::move(start)]() mutable { start(std::move(answer)); });
  answer.reset();
  return future.get();
}

}  // namespace durvo::shell::gtk
