#pragma once
// Template bodies for runtime.h. The work that needs asio itself lives in runtime.cpp, behind the
// few non-template helpers declared here.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace durvo {
namespace detail {

// Where a task wrapped for racing or blocking leaves its outcome.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
Task<void> capture_outcome(Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    T value = co_await std::move(task);
    out->value.emplace(std::move(value));
  } catch (...) {
    out->error = std::current_exception();
  }
}

// True when body ran to its end before d passed; otherwise body is cancelled and awaited.
Task<bool> finishes_within(std::chrono::milliseconds d, Task<void> body);

void block_on_void(Runtime& rt, Task<void> task);

}  // namespace detail

template <class F>
Task<Result<std::invoke_result_t<F&>>> Runtime::spawn_blocking_job(F job) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<T>, "a blocking job returns a value, not a reference");
  // Shared so that std::function may copy it even when F is move-only.
  auto fn = std::make_shared<F>(std::move(job));
  auto out = std::make_shared<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>>();
  // Named, not a temporary inside the co_await: see the g++ 12 note in runtime.h.
  std::function<void()> work = [fn, out] {
    if constexpr (std::is_void_v<T>)
      (*fn)();
    else
      out->emplace((*fn)());
  };
  Status status = co_await run_blocking(std::move(work));
  if constexpr (std::is_void_v<T>) {
    co_return status;
  } else {
    if (!status.ok()) co_return status.error_info();
    co_return std::move(**out);
  }
}

template <class T>
Task<std::optional<T>> with_timeout(std::chrono::milliseconds d, Task<T> task) {
  static_assert(!std::is_void_v<T>, "with_timeout needs a task that returns a value");
  auto out = std::make_shared<detail::Outcome<T>>();
  Task<void> body = detail::capture_outcome(std::move(task), out);
  bool in_time = co_await detail::finishes_within(d, std::move(body));
  if (!in_time) co_return std::nullopt;
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(out->value);
}

template <class T>
T block_on(Runtime& rt, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(rt, std::move(task));
  } else {
    auto out = std::make_shared<detail::Outcome<T>>();
    detail::block_on_void(rt, detail::capture_outcome(std::move(task), out));
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
  }
}

}  // namespace durvo
