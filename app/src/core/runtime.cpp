#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace durvo {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Closed when the runtime shuts down, so that handles outliving it no longer post to a dead loop.
struct Gate {
  std::mutex mutex;
  bool closed = false;
};

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// Rethrows when the calling coroutine was asked to stop, for awaits that finish regardless.
Task<void> throw_if_aborted() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}

// What the running task needs: its strand and the signal bound to its cancellation slot. Owned by
// the task itself (its completion handler), so that it goes with the task, at the latest when the
// loop is destroyed; a strand must not outlive its io_context.
struct TaskState {
  explicit TaskState(Strand s) : strand(std::move(s)) {}
  Strand strand;                      // the task runs here
  asio::cancellation_signal signal;  // touched only on the strand
};

}  // namespace

struct TaskHandle::Control {
  explicit Control(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  std::shared_ptr<Gate> gate;
  std::weak_ptr<TaskState> task;
  std::atomic<bool> finished{false};
};

void TaskHandle::abort() const {
  if (!control_) return;
  std::lock_guard lock(control_->gate->mutex);
  if (control_->gate->closed) return;
  // Released before the lock: the runtime cannot start shutting down while we hold the state.
  std::shared_ptr<TaskState> task = control_->task.lock();
  if (!task) return;
  asio::post(task->strand, [task, c = control_] {
    if (!c->finished.load()) task->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::finished() const { return !control_ || control_->finished.load(); }

struct Runtime::Impl {
  Impl(unsigned workers, unsigned blocking)
      : io(static_cast<int>(workers)), guard(asio::make_work_guard(io)), pool(blocking) {}

  // Declaration order matters: the pool (whose queued jobs hold timers of io) goes before io.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> workers;
  asio::thread_pool pool;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(std::max(worker_threads, 1u), std::max(blocking_threads, 1u))) {
  for (unsigned i = 0; i < std::max(worker_threads, 1u); ++i) {
    impl_->workers.emplace_back([io = &impl_->io] {
      // A handler that throws must not take the worker down; keep serving until stopped.
      while (!io->stopped()) {
        try {
          io->run();
        } catch (...) {
        }
      }
    });
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->closed = true;
  }
  impl_->pool.stop();  // queued jobs never start; running ones finish
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->pool.join();
  // Members now go: the pool drops its queued jobs, then io destroys the suspended tasks.
}

TaskHandle Runtime::spawn_task(Task<void> task) {
  auto control = std::make_shared<TaskHandle::Control>(impl_->gate);
  auto state = std::make_shared<TaskState>(asio::make_strand(impl_->io));
  control->task = state;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [control, state](std::exception_ptr) {
                       // The task's exception, if any, ends here: it must not reach the worker.
                       control->finished.store(true);
                       // The signal holds the task's cancellation state; keep it until the
                       // task's frames have unwound, after this handler on the same strand.
                       asio::post(state->strand, [state] {});
                     }));
  return TaskHandle(std::move(control));
}

unsigned Runtime::worker_count() const { return static_cast<unsigned>(impl_->workers.size()); }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

asio::io_context& Runtime::io_context() { return impl_->io; }

Task<Status> Runtime::run_blocking(std::function<void()> job) {
  // Shared with the job: the awaiting task may be aborted and gone before the job ends.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;  // never expires; the job's end cancels it
    bool done = false;        // touched only on the task's strand
    std::optional<std::string> failure;  // written by the job before it posts its end
  };
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  waiter->wake.expires_at(asio::steady_timer::time_point::max());

  asio::post(impl_->pool, [waiter, job = std::move(job)]() mutable {
    try {
      job();
    } catch (const std::exception& e) {
      waiter->failure = e.what();
    } catch (...) {
      waiter->failure = "unknown error";
    }
    job = nullptr;  // release what the job captured on this thread, before the task resumes
    asio::post(waiter->wake.get_executor(), [waiter] {
      waiter->done = true;
      waiter->wake.cancel();
    });
  });

  asio::error_code ec;
  co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The wait ends early only when the job is done or the task was aborted.
  if (!waiter->done) throw_aborted();
  if (waiter->failure) co_return make_error("The background job failed: " + *waiter->failure);
  co_return Status{};
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

Task<bool> finishes_within(std::chrono::milliseconds d, Task<void> body) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Whichever ends first cancels the other; the group completes once both have ended.
  // Built outside the co_await: g++ 12 destroys temporaries made inside one twice.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(body), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto result =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An abort of the caller reaches both children, so the group ends normally; stop here.
  co_await throw_if_aborted();
  co_return std::get<0>(result)[0] == 0;
}

void block_on_void(Runtime& rt, Task<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  asio::co_spawn(asio::make_strand(rt.io_context()), std::move(task), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  result.get();
}

}  // namespace detail

}  // namespace durvo
