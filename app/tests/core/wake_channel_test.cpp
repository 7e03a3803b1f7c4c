#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/wake_channel.h"

namespace durvo {
namespace {

TEST(WakeChannel, SendingAfterTheReceiverEndedFails) {
  auto pair = make_wake_channel();
  EXPECT_TRUE(pair.sender->send());
  std::thread waiter([r = std::move(pair.receiver)]() mutable { EXPECT_TRUE(r.wait(std::nullopt)); });
  waiter.join();
  EXPECT_FALSE(pair.sender->send());
}

TEST(WakeChannel, AsleepOnlyWhileWaitingWithoutALimitAndNothingPending) {
  auto pair = make_wake_channel();
  EXPECT_FALSE(pair.sender->asleep()) << "nobody waits yet";
  std::atomic<int> woken = 0;
  std::thread waiter([&, r = std::move(pair.receiver)]() mutable {
    ASSERT_FALSE(r.wait(std::chrono::milliseconds(20)));  // a timed wait is not sleep
    while (r.wait(std::nullopt)) ++woken;
  });
  auto until = [](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(until([&] { return pair.sender->asleep(); }));
  ASSERT_TRUE(pair.sender->send());
  ASSERT_TRUE(until([&] { return woken.load() == 1 && pair.sender->asleep(); }));
  pair.sender->close();
  waiter.join();
  EXPECT_FALSE(pair.sender->asleep());
}

}  // namespace
}  // namespace durvo
