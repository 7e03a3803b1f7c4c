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

}  // namespace
}  // namespace durvo
