#pragma once
// The system's TCP connection tables in the form of the Windows owner-pid tables (MIB rows): on
// Windows GetExtendedTcpTable; on Linux /proc/net/tcp and tcp6, mapped onto the same rows and
// state numbers, with owners found through the sockets' inodes in /proc/<pid>/fd.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace durvo::os {

struct TcpRow {
  std::uint32_t state = 0;                 // MIB_TCP_STATE: 1 CLOSED ... 2 LISTEN ... 12 DELETE_TCB
  std::array<std::uint8_t, 16> local{};    // network order; IPv4 uses the first four bytes
  std::uint32_t local_port = 0;            // as the table stores it: network order in the low 16 bits
  std::array<std::uint8_t, 16> remote{};
  std::uint32_t remote_port = 0;
  std::uint32_t pid = 0;                   // the owner; 0 when not known
};

// Both tables of one reading; the vectors keep their capacity from one reading to the next.
struct TcpSnapshot {
  std::vector<TcpRow> v4, v6;  // in table order
  bool has_v4 = false, has_v6 = false;  // false: that table could not be read (and has no rows)
};

class TcpTables {
 public:
  virtual ~TcpTables() = default;
  virtual void read(TcpSnapshot& out) = 0;
};

std::unique_ptr<TcpTables> make_system_tcp_tables();

}  // namespace durvo::os
