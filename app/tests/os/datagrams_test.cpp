// Batched datagram I/O (Linux): what one receive call takes, what it leaves out, and sends.

#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "os/datagrams.h"

namespace durvo::os {
namespace {

using asio::ip::udp;

class DatagramBatchTest : public ::testing::Test {
 protected:
  DatagramBatchTest() : server_(io_, udp::endpoint(loopback(), 0)), client_(io_, udp::endpoint(loopback(), 0)) {
    server_.native_non_blocking(true);
    client_.native_non_blocking(true);
  }
  static asio::ip::address loopback() { return asio::ip::make_address("127.0.0.1"); }

  asio::io_context io_;
  udp::socket server_, client_;
};

TEST_F(DatagramBatchTest, TakesWhatIsQueuedLeavesOutOversizedOnesAndAnswersEachPeer) {
  DatagramBatch batch(4, 16);
  EXPECT_TRUE(batch.receive(server_.native_handle()).would_block);  // nothing queued yet

  for (const std::string& d : {std::string("first"), std::string(17, 'x'), std::string("third")})
    client_.send_to(asio::buffer(d), server_.local_endpoint());
  const DatagramOutcome got = batch.receive(server_.native_handle());
  ASSERT_EQ(got.code, 0);
  EXPECT_FALSE(got.filled);  // three slots of four were used
  ASSERT_EQ(got.count, 2u);  // the 17-byte datagram does not fit a 16-byte slot
  EXPECT_EQ(batch.data(0), "first");
  EXPECT_EQ(batch.data(1), "third");

  udp::endpoint peer;
  std::memcpy(peer.data(), batch.peer(1).bytes, batch.peer(1).size);
  peer.resize(batch.peer(1).size);
  EXPECT_EQ(peer, client_.local_endpoint());

  const std::vector<std::string> replies{"one", "two"};
  std::vector<OutgoingDatagram> out;
  for (const std::string& r : replies) out.push_back({r, peer.data(), static_cast<std::uint32_t>(peer.size())});
  const DatagramOutcome sent = send_datagrams(server_.native_handle(), out);
  EXPECT_EQ(sent.count, 2u);
  EXPECT_FALSE(sent.would_block);
  char buffer[16];
  for (const std::string& r : replies) {
    const std::size_t n = client_.receive(asio::buffer(buffer));
    EXPECT_EQ(std::string(buffer, n), r);
  }
}

TEST_F(DatagramBatchTest, AFullBatchSaysMoreMayBeQueued) {
  DatagramBatch batch(2, 64);
  for (int i = 0; i < 3; ++i) client_.send_to(asio::buffer(std::to_string(i)), server_.local_endpoint());
  const DatagramOutcome first = batch.receive(server_.native_handle());
  EXPECT_EQ(first.count, 2u);
  EXPECT_TRUE(first.filled);
  const DatagramOutcome second = batch.receive(server_.native_handle());
  ASSERT_EQ(second.count, 1u);
  EXPECT_EQ(batch.data(0), "2");
  EXPECT_FALSE(second.filled);
}

}  // namespace
}  // namespace durvo::os

#endif
