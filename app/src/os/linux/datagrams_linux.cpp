#include "os/datagrams.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace durvo::os {

struct DatagramBatch::Impl {
  std::size_t slot_bytes = 0;
  std::unique_ptr<char[]> buffers;  // left uninitialised: only the pages datagrams fill become resident
  std::vector<PeerAddress> peers;
  std::vector<iovec> iov;
  std::vector<mmsghdr> headers;
  std::vector<std::size_t> lengths;  // of the datagrams kept by the last receive
  std::vector<std::size_t> kept;     // the slots they are in
};

DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slot_bytes) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.slot_bytes = slot_bytes;
  m.buffers.reset(new char[slots * slot_bytes]);
  m.peers.resize(slots);
  m.iov.resize(slots);
  m.headers.resize(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    m.iov[i].iov_base = m.buffers.get() + i * slot_bytes;
    m.iov[i].iov_len = slot_bytes;
  }
}

DatagramBatch::~DatagramBatch() = default;

std::size_t DatagramBatch::slots() const { return impl_->headers.size(); }

DatagramOutcome DatagramBatch::receive(int socket) {
  Impl& m = *impl_;
  for (std::size_t i = 0; i < m.headers.size(); ++i) {
    msghdr& h = m.headers[i].msg_hdr;
    std::memset(&h, 0, sizeof h);
    h.msg_name = m.peers[i].bytes;
    h.msg_namelen = sizeof m.peers[i].bytes;
    h.msg_iov = &m.iov[i];
    h.msg_iovlen = 1;
    m.headers[i].msg_len = 0;
  }
  m.lengths.clear();
  m.kept.clear();
  int n;
  do {
    n = ::recvmmsg(socket, m.headers.data(), static_cast<unsigned>(m.headers.size()), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  DatagramOutcome out;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      out.would_block = true;
    else
      out.code = errno;
    return out;
  }
  for (int i = 0; i < n; ++i) {
    const mmsghdr& h = m.headers[static_cast<std::size_t>(i)];
    if (h.msg_hdr.msg_flags & MSG_TRUNC) continue;
    m.peers[static_cast<std::size_t>(i)].size = h.msg_hdr.msg_namelen;
    m.kept.push_back(static_cast<std::size_t>(i));
    m.lengths.push_back(h.msg_len);
  }
  out.count = m.kept.size();
  out.filled = static_cast<std::size_t>(n) == m.headers.size();
  return out;
}

std::string_view DatagramBatch::data(std::size_t i) const {
  return {impl_->buffers.get() + impl_->kept[i] * impl_->slot_bytes, impl_->lengths[i]};
}

const PeerAddress& DatagramBatch::peer(std::size_t i) const { return impl_->peers[impl_->kept[i]]; }

DatagramOutcome send_datagrams(int socket, std::span<const OutgoingDatagram> out) {
  constexpr std::size_t kChunk = 64;
  mmsghdr headers[kChunk];
  iovec iov[kChunk];
  DatagramOutcome result;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t n = std::min(kChunk, out.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      const OutgoingDatagram& d = out[at + i];
      iov[i].iov_base = const_cast<char*>(d.bytes.data());
      iov[i].iov_len = d.bytes.size();
      msghdr& h = headers[i].msg_hdr;
      std::memset(&h, 0, sizeof h);
      h.msg_name = const_cast<void*>(d.peer);
      h.msg_namelen = d.peer_size;
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(socket, headers, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      at += static_cast<std::size_t>(sent);
      continue;
    }
    const int error = sent < 0 ? errno : 0;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      result.would_block = true;
      break;
    }
    result.code = error;
    ++at;  // this datagram failed on its own; go on with the next
  }
  result.count = at;
  return result;
}

int duplicate_socket(int socket) { return ::fcntl(socket, F_DUPFD_CLOEXEC, 0); }

void close_socket(int socket) { ::close(socket); }

}  // namespace durvo::os
