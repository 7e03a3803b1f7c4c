#include "core/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace durvo {
namespace {

using namespace std::chrono_literals;

// Guards against hangs only; nothing here depends on how long things take.
constexpr auto kPatience = 30s;

template <class Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

// Sets its flag when the coroutine frame holding it goes away.
struct OnUnwind {
  std::atomic<bool>* flag;
  ~OnUnwind() { *flag = true; }
};

struct Flags {
  std::atomic<bool> started{false};
  std::atomic<bool> after_await{false};
  std::atomic<bool> unwound{false};
};

Task<void> sleep_an_hour(std::shared_ptr<Flags> f) {
  OnUnwind guard{&f->unwound};
  f->started = true;
  co_await sleep_for(std::chrono::hours(1));
  f->after_await = true;
}

TEST(Runtime, AbortStopsASleepingTaskBeforeTheCodeAfterItsAwait) {
  Runtime rt;
  auto f = std::make_shared<Flags>();
  TaskHandle h = rt.spawn_task(sleep_an_hour(f));
  ASSERT_TRUE(eventually([&] { return f->started.load(); }));
  EXPECT_FALSE(h.finished());

  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_TRUE(f->unwound);
  EXPECT_FALSE(f->after_await);
}

Task<void> busy_then_awaits(std::shared_future<void> release, std::atomic<bool>& running,
                            std::atomic<int>& cancelled_awaits) {
  running = true;
  release.wait();  // the abort arrives while the task is between awaits
  for (auto d : {std::chrono::milliseconds(std::chrono::hours(1)), std::chrono::milliseconds(0)}) {
    try {
      co_await sleep_for(d);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) ++cancelled_awaits;
    }
  }
}

TEST(Runtime, AbortWhileRunningTakesEffectAtEveryLaterAwait) {
  std::promise<void> release;
  std::atomic<bool> running{false};
  std::atomic<int> cancelled_awaits{0};
  Runtime rt;
  TaskHandle h = rt.spawn_task(busy_then_awaits(release.get_future().share(), running,
                                                cancelled_awaits));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  h.abort();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_EQ(cancelled_awaits, 2);
}

Task<void> nap_then_signal(std::promise<void> done) {
  co_await sleep_for(5ms);
  co_await sleep_for(5ms);
  done.set_value();
}

TEST(Runtime, DroppingEveryHandleLeavesTheTaskRunning) {
  Runtime rt;
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  {
    TaskHandle h = rt.spawn_task(nap_then_signal(std::move(done)));
    TaskHandle copy = h;
  }
  EXPECT_TRUE(ready(ended));
}

Task<void> wait_for_release(const std::atomic<bool>& release) {
  while (!release) co_await sleep_for(1ms);
}

Task<void> throws_after_await() {
  co_await sleep_for(1ms);
  throw std::runtime_error("escaped");
}

Task<int> answer() {
  co_await sleep_for(1ms);
  co_return 42;
}

TEST(Runtime, FinishedBecomesTrueWhenTheTaskEndsEvenByAnException) {
  Runtime rt;
  EXPECT_TRUE(TaskHandle().finished());
  TaskHandle().abort();

  std::atomic<bool> release{false};
  TaskHandle waiting = rt.spawn_task(wait_for_release(release));
  TaskHandle copy = waiting;
  TaskHandle throwing = rt.spawn_task(throws_after_await());
  ASSERT_TRUE(eventually([&] { return throwing.finished(); }));
  EXPECT_FALSE(waiting.finished());
  release = true;
  ASSERT_TRUE(eventually([&] { return copy.finished(); }));
  EXPECT_TRUE(waiting.finished());
  // The escaped exception neither ended the process nor stopped the workers.
  EXPECT_EQ(block_on(rt, answer()), 42);
}

TEST(Runtime, BlockingJobReturnsItsValueOrVoid) {
  Runtime rt;
  std::thread::id job_thread;
  Result<int> r = block_on(rt, rt.spawn_blocking_job([p = std::make_unique<int>(41), &job_thread] {
    job_thread = std::this_thread::get_id();
    return *p + 1;
  }));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 42);
  EXPECT_NE(job_thread, std::this_thread::get_id());

  std::atomic<bool> ran{false};
  Status s = block_on(rt, rt.spawn_blocking_job([&] { ran = true; }));
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(ran);
}

TEST(Runtime, BlockingJobThatThrowsGivesAnError) {
  Runtime rt;
  Result<int> r = block_on(rt, rt.spawn_blocking_job([]() -> int {
    throw std::runtime_error("disk full");
  }));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("background job failed"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("disk full"), std::string::npos) << r.error();

  Status s = block_on(rt, rt.spawn_blocking_job([] { throw 7; }));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("background job failed"), std::string::npos) << s.error();
}

struct JobProbe {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_finished{false};
  std::atomic<bool> after_await{false};
};

Task<void> awaits_job(Runtime& rt, std::shared_ptr<JobProbe> p) {
  auto job = [p] {
    p->started.set_value();
    p->released.wait();
    p->job_finished = true;
    return 1;
  };
  Result<int> r = co_await rt.spawn_blocking_job(std::move(job));
  p->after_await = true;
}

TEST(Runtime, AbortingATaskThatAwaitsAJobStopsItWhileTheJobRunsOn) {
  Runtime rt;
  auto p = std::make_shared<JobProbe>();
  std::future<void> started = p->started.get_future();
  TaskHandle h = rt.spawn_task(awaits_job(rt, p));
  ASSERT_TRUE(ready(started));

  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_FALSE(p->job_finished);  // still held by the release gate

  p->release.set_value();
  ASSERT_TRUE(eventually([&] { return p->job_finished.load(); }));
  EXPECT_FALSE(p->after_await);
  // The late completion of the job reached nothing that had gone.
  Result<int> r = block_on(rt, rt.spawn_blocking_job([] { return 3; }));
  EXPECT_EQ(*r, 3);
}

Task<Result<int>> quick_result() {
  co_await sleep_for(1ms);
  co_return Result<int>(7);
}

Task<Result<int>> hour_result(std::shared_ptr<Flags> f) {
  co_await sleep_an_hour(f);
  co_return Result<int>(1);
}

Task<int> fails_fast() {
  co_await sleep_for(1ms);
  throw std::runtime_error("broken");
}

TEST(Runtime, WithTimeoutGivesTheResultOrNoneAndCancelsTheLateTask) {
  Runtime rt;
  std::optional<Result<int>> in_time = block_on(rt, with_timeout(kPatience, quick_result()));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(**in_time, 7);

  auto f = std::make_shared<Flags>();
  std::optional<Result<int>> late = block_on(rt, with_timeout(10ms, hour_result(f)));
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(f->started);
  EXPECT_TRUE(f->unwound);  // cancelled and gone before with_timeout returned
  EXPECT_FALSE(f->after_await);

  try {
    block_on(rt, with_timeout(kPatience, fails_fast()));
    ADD_FAILURE() << "the task's exception was not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken");
  }
}

// Swallows its own cancellation and still returns, so the abort shows only in the waiter.
Task<Result<int>> shrugs_off_abort(std::shared_ptr<Flags> f) {
  OnUnwind guard{&f->unwound};
  f->started = true;
  try {
    co_await sleep_for(std::chrono::hours(1));
  } catch (const std::system_error&) {
  }
  co_return Result<int>(1);
}

Task<void> waits_with_timeout(std::shared_ptr<Flags> f, std::shared_ptr<Flags> outer) {
  std::optional<Result<int>> r = co_await with_timeout(std::chrono::hours(1), shrugs_off_abort(f));
  outer->after_await = true;
}

TEST(Runtime, AbortReachesATaskWaitingInWithTimeout) {
  Runtime rt;
  auto inner = std::make_shared<Flags>();
  auto outer = std::make_shared<Flags>();
  TaskHandle h = rt.spawn_task(waits_with_timeout(inner, outer));
  ASSERT_TRUE(eventually([&] { return inner->started.load(); }));
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_TRUE(inner->unwound);
  EXPECT_FALSE(outer->after_await);
}

Task<std::string> greeting() {
  co_await sleep_for(1ms);
  co_return "hello";
}

Task<Result<int>> refusal() {
  co_await sleep_for(1ms);
  co_return make_error("no");
}

struct Oops : std::logic_error {
  using std::logic_error::logic_error;
};

Task<void> throws_oops() {
  co_await sleep_for(1ms);
  throw Oops("oops");
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  Runtime rt;
  EXPECT_EQ(block_on(rt, greeting()), "hello");
  Result<int> r = block_on(rt, refusal());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no");
  EXPECT_THROW(block_on(rt, throws_oops()), Oops);
  EXPECT_THROW(block_on(rt, fails_fast()), std::runtime_error);
}

TEST(Runtime, DestroyingTheRuntimeDoesNotWaitForSleepersOrQueuedJobs) {
  auto rt = std::make_shared<Runtime>(2, 1);
  auto sleeper = std::make_shared<Flags>();
  TaskHandle sleeping = rt->spawn_task(sleep_an_hour(sleeper));
  auto running = std::make_shared<JobProbe>();
  auto queued = std::make_shared<JobProbe>();
  std::future<void> started = running->started.get_future();
  rt->spawn_task(awaits_job(*rt, running));
  ASSERT_TRUE(ready(started));
  rt->spawn_task(awaits_job(*rt, queued));  // waits behind the first job on the single pool thread
  ASSERT_TRUE(eventually([&] { return sleeper->started.load(); }));

  auto destroyed = std::make_shared<std::promise<void>>();
  std::future<void> gone = destroyed->get_future();
  std::thread t([rt = std::move(rt), destroyed]() mutable {
    rt.reset();
    destroyed->set_value();
  });
  running->release.set_value();  // the running job finishes, possibly while the loop stops
  queued->release.set_value();
  if (!ready(gone)) {
    t.detach();
    FAIL() << "the runtime did not shut down";
  }
  t.join();
  EXPECT_TRUE(running->job_finished);
  EXPECT_TRUE(sleeper->unwound);
  EXPECT_FALSE(sleeper->after_await);
  sleeping.abort();  // harmless once the runtime has gone
}

}  // namespace
}  // namespace durvo
