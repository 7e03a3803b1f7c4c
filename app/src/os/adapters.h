#pragma once
// The system's network adapter table (GetAdaptersAddresses on Windows; empty on Linux, where the
// system's DNS is not changed).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace durvo::os {

struct AdapterRecord {
  std::string adapter_name;      // AdapterName as the system gives it (bytes; a GUID text in braces)
  std::u16string friendly_name;  // FriendlyName as UTF-16, unvalidated
  std::uint32_t if_type = 0;     // IfType (24 software loopback, 131 tunnel, ...)
};

class AdapterTable {
 public:
  virtual ~AdapterTable() = default;
  // In the order the system returns them; empty when the table cannot be read.
  virtual std::vector<AdapterRecord> read() = 0;
  // Whether the system's DNS is switched through the adapters (Windows) or left alone (Linux).
  virtual bool switches_system_dns() const = 0;
};

std::unique_ptr<AdapterTable> make_system_adapter_table();

}  // namespace durvo::os
