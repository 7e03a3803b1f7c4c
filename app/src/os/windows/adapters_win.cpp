#include "os/adapters.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace durvo::os {

namespace {

class SystemAdapterTable final : public AdapterTable {
 public:
  bool switches_system_dns() const override { return true; }
  std::vector<AdapterRecord> read() override {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST;
    ULONG size = 0;
    // Only learns the size; the result code of this call says nothing useful.
    GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, nullptr, &size);
    if (size == 0) return {};
    // 8-byte words keep the records aligned.
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    ULONG capacity = static_cast<ULONG>(buffer.size() * 8);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, first, &capacity) != NO_ERROR) return {};

    std::vector<AdapterRecord> records;
    for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
      AdapterRecord r;
      if (a->AdapterName) r.adapter_name = a->AdapterName;
      if (a->FriendlyName)
        r.friendly_name = std::u16string(reinterpret_cast<const char16_t*>(a->FriendlyName));
      r.if_type = a->IfType;
      records.push_back(std::move(r));
    }
    return records;
  }
};

}  // namespace

std::unique_ptr<AdapterTable> make_system_adapter_table() {
  return std::make_unique<SystemAdapterTable>();
}

}  // namespace durvo::os
