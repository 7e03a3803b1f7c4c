// The loopback ceiling for the DNS figures: a UDP responder that sends every datagram back as it
// came, flipping only the QR bit so that dnsperf counts it as an answer. No parsing, no state.
//
//   dns_bench_echo PORT [threads=4]
//
// Each thread reads the one socket through a descriptor of its own, takes whatever is queued in
// one recvmmsg (waiting for the first datagram) and answers the lot with one sendmmsg: the fewest
// system calls a responder can make. Linux only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kSlots = 32;
constexpr std::size_t kSlotBytes = 4096;

void serve(int fd) {
  std::vector<char> buffers(kSlots * kSlotBytes);
  std::array<sockaddr_storage, kSlots> peers{};
  std::array<iovec, kSlots> iov{};
  std::array<mmsghdr, kSlots> msgs{};
  for (;;) {
    for (unsigned i = 0; i < kSlots; ++i) {
      iov[i] = {buffers.data() + i * kSlotBytes, kSlotBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kSlots, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      char* d = buffers.data() + static_cast<std::size_t>(i) * kSlotBytes;
      if (msgs[i].msg_len >= 3) d[2] = static_cast<char>(d[2] | 0x80);
      iov[i].iov_len = msgs[i].msg_len;
    }
    for (int sent = 0; sent < n;) {
      const int r = ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
      if (r <= 0) break;
      sent += r;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dns_bench_echo PORT [threads]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    std::perror("dns_bench_echo");
    return 1;
  }
  std::printf("ready: 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(serve, t == 0 ? fd : ::dup(fd));
  for (std::thread& t : pool) t.join();
}
