#pragma once
// Many datagrams per system call (recvmmsg and sendmmsg), for the DNS server's receive loops.
// Linux only: elsewhere the server receives one datagram per operation.

#if !defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace durvo::os {

// A peer's socket address as the system gives it (a sockaddr of `size` bytes).
struct PeerAddress {
  alignas(8) unsigned char bytes[128];
  std::uint32_t size = 0;
};

// What a receive or send call did. `code` is the system's error number when it failed.
struct DatagramOutcome {
  std::size_t count = 0;     // received, or done with when sending
  bool would_block = false;  // nothing was queued; or the rest must wait for room to be sent
  bool filled = false;       // a receive used every slot: more may be queued
  int code = 0;
};

// Buffers for up to `slots` datagrams of up to `slot_bytes` each, reused from call to call. Only
// the pages a datagram fills become resident.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t slots, std::size_t slot_bytes);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  std::size_t slots() const;
  // Takes the datagrams queued on the socket without waiting: count received, or would_block
  // when none was queued, or the error's code. Datagrams longer than a slot are left out.
  DatagramOutcome receive(int socket);
  std::string_view data(std::size_t i) const;
  const PeerAddress& peer(std::size_t i) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct OutgoingDatagram {
  std::string_view bytes;
  const void* peer = nullptr;  // a sockaddr
  std::uint32_t peer_size = 0;
};

// Sends the datagrams in order on the socket without waiting. count: how many are
// done with (sent, or failed on their own: an unreachable peer, say); would_block when the rest
// must wait for room in the socket's buffer.
DatagramOutcome send_datagrams(int socket, std::span<const OutgoingDatagram> out);

// Another descriptor for the same socket (dup), so that each receive loop owns its own; -1 when
// none can be had.
int duplicate_socket(int socket);
void close_socket(int socket);

}  // namespace durvo::os

#endif
