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

// The rows of one family's table (MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID);
// addresses(const Row&, TcpRow&) copies the addresses, which differ in width and field name.
template <class Table, class Addresses>
void append_rows(const std::vector<DWORD>& buffer, std::vector<TcpRow>& rows, Addresses addresses) {
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& r = table->table[i];
    TcpRow row;
    row.state = r.dwState;
    addresses(r, row);
    row.local_port = r.dwLocalPort;
    row.remote_port = r.dwRemotePort;
    row.pid = r.dwOwningPid;
    rows.push_back(row);
  }
}

class WinTcpTables final : public TcpTables {
 public:
  void read(TcpSnapshot& out) override {
    out.v4.clear();
    out.v6.clear();
    out.has_v4 = read_table(AF_INET, buffer_);
    if (out.has_v4) {
      append_rows<MIB_TCPTABLE_OWNER_PID>(buffer_, out.v4, [](const MIB_TCPROW_OWNER_PID& r, TcpRow& row) {
        std::memcpy(row.local.data(), &r.dwLocalAddr, 4);
        std::memcpy(row.remote.data(), &r.dwRemoteAddr, 4);
      });
    }
    out.has_v6 = read_table(AF_INET6, buffer_);
    if (out.has_v6) {
      append_rows<MIB_TCP6TABLE_OWNER_PID>(buffer_, out.v6, [](const MIB_TCP6ROW_OWNER_PID& r, TcpRow& row) {
        std::memcpy(row.local.data(), r.ucLocalAddr, 16);
        std::memcpy(row.remote.data(), r.ucRemoteAddr, 16);
      });
    }
  }

 private:
  std::vector<DWORD> buffer_;
};

}  // namespace

std::unique_ptr<TcpTables> make_system_tcp_tables() { return std::make_unique<WinTcpTables>(); }

}  // namespace durvo::os
