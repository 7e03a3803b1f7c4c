// The loopback ceiling for the DNS figures: a UDP responder that sends every datagram back as it
// came, flipping only the QR bit so that dnsperf counts it as an answer. No parsing, no state.
//
//   dns_bench_echo PORT [threads=4]
//
// The threads share one socket and block in their own receive.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dns_bench_echo PORT [threads]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  asio::io_context io;
  using asio::ip::udp;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  std::printf("ready: 127.0.0.1:%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&socket] {
      std::array<char, 4096> buffer;
      udp::endpoint from;
      for (;;) {
        asio::error_code ec;
        const std::size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) continue;
        if (n >= 3) buffer[2] = static_cast<char>(buffer[2] | 0x80);
        socket.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
      }
    });
  }
  for (std::thread& t : pool) t.join();
}
