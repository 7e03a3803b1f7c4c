// GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL, unsorted, for each family: ask for the size,
// then up to five tries with a zeroed buffer of that size (as 32-bit words, plus one), taking the
// size each failed try reports back.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "os/tcp_tables.h"

namespace durvo::os {

namespace {

bool read_table(ULONG family, std::vector<DWORD>& buffer) {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  if (size == 0) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    buffer.assign(size / 4 + 1, 0);
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0) == NO_ERROR)
      return true;
    if (size == 0) return false;
  }
  return false;
}

class WinTcpTables final : public TcpTables {
 public:
  void read(TcpSnapshot& out) override {
    out.v4.clear();
    out.v6.clear();
    out.has_v4 = read_table(AF_INET, buffer_);
    if (out.has_v4) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer_.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        TcpRow row;
        row.state = r.dwState;
        std::memcpy(row.local.data(), &r.dwLocalAddr, 4);
        row.local_port = r.dwLocalPort;
        std::memcpy(row.remote.data(), &r.dwRemoteAddr, 4);
        row.remote_port = r.dwRemotePort;
        row.pid = r.dwOwningPid;
        out.v4.push_back(row);
      }
    }
    out.has_v6 = read_table(AF_INET6, buffer_);
    if (out.has_v6) {
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer_.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& r = table->table[i];
        TcpRow row;
        row.state = r.dwState;
        std::memcpy(row.local.data(), r.ucLocalAddr, 16);
        row.local_port = r.dwLocalPort;
        std::memcpy(row.remote.data(), r.ucRemoteAddr, 16);
        row.remote_port = r.dwRemotePort;
        row.pid = r.dwOwningPid;
        out.v6.push_back(row);
      }
    }
  }

 private:
  std::vector<DWORD> buffer_;
};

}  // namespace

std::unique_ptr<TcpTables> make_system_tcp_tables() { return std::make_unique<WinTcpTables>(); }

}  // namespace durvo::os
