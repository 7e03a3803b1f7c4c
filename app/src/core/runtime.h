#pragma once
// The shared runtime: one asio::io_context run by a few threads for tasks (C++20 coroutines),
// and a separate pool for blocking jobs that tasks await. Each spawned task runs on its own strand.
//
// g++ 12 destroys a lambda or aggregate temporary (or one wrapped in, say, a std::function
// temporary) twice when it is created inside a co_await expression: `co_await f([p] {...})` drops
// p's count twice. Build such arguments as named variables first and pass them with std::move.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/errors.h"

namespace asio {
class io_context;
}

namespace durvo {

template <class T = void>
using Task = asio::awaitable<T>;

// Handle of a spawned task. abort() stops the task at its next await; dropping the handle leaves
// the task running. Copies share the same task. A default-constructed handle has no task: abort()
// does nothing and finished() is true. abort() after the runtime has gone does nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const;  // ended normally, by an exception, or by abort

  struct Control;
  explicit TaskHandle(std::shared_ptr<Control> c) : control_(std::move(c)) {}

 private:
  std::shared_ptr<Control> control_;
};

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 3, unsigned blocking_threads = 4);
  // Stops the loop and joins every thread; tasks still running are destroyed, queued jobs are
  // dropped, jobs already running finish first. Never call it from a runtime or pool thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  TaskHandle spawn_task(Task<void> task);
  unsigned worker_count() const;  // threads running tasks
  asio::any_io_executor executor();
  asio::io_context& io_context();

  // Runs job on the blocking pool; the awaiting task resumes on the runtime when it has finished.
  // Error: the job threw (its message). A task aborted while waiting stops at this await like at
  // any other; the job then still runs to its end, and its result is dropped.
  // Name the job first (see the g++ 12 note at the top):
  //   auto job = [path] { return read_file(path); };
  //   Result<std::string> text = co_await rt.spawn_blocking_job(std::move(job));
  template <class F>
  Task<Result<std::invoke_result_t<F&>>> spawn_blocking_job(F job);

 private:
  // Runs the job on the pool and resumes the caller when it is done; an exception from the job
  // becomes the returned Error. The caller must run on a strand (every task here does).
  Task<Status> run_blocking(std::function<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Task<void> sleep_for(std::chrono::milliseconds d);

// The task's result, or none when it did not finish within d: it is then cancelled, and has
// unwound by the time this returns. An exception from the task is rethrown.
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::milliseconds d, Task<T> task);

// Blocks the calling (non-runtime) thread until the task ends, then returns its value or rethrows
// its exception; for the main thread and tests.
template <class T>
T block_on(Runtime& rt, Task<T> task);

}  // namespace durvo

#include "core/runtime_impl.h"  // template bodies
