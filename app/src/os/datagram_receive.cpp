#include "os/datagram_receive.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

namespace durvo::os {

bool DatagramLane::begin(const asio::any_io_executor& loop_strand) {
  std::lock_guard lock(close_mu_);
  strand = loop_strand;
  strand_known_ = true;
  return !close_requested_;
}

void DatagramLane::close(const std::shared_ptr<DatagramLane>& lane) {
  std::lock_guard lock(lane->close_mu_);
  if (lane->strand_known_) {
    asio::post(lane->strand, [lane] {
      asio::error_code ignored;
      lane->socket.close(ignored);
    });
  } else {
    lane->close_requested_ = true;
  }
}

DatagramLane::ClosedAtEnd::~ClosedAtEnd() {
  asio::error_code ignored;
  lane.socket.close(ignored);
}

bool transient_udp_error(const asio::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused ||
         ec == asio::error::network_reset || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable || ec == asio::error::message_size ||
         ec == asio::error::no_buffer_space || ec == asio::error::connection_aborted;
}

}  // namespace durvo::os
