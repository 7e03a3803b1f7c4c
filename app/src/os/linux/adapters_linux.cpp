#include "os/adapters.h"

namespace durvo::os {

namespace {

// Linux leaves the system's DNS alone, so there are no adapters to manage.
class SystemAdapterTable final : public AdapterTable {
 public:
  std::vector<AdapterRecord> read() override { return {}; }
  bool switches_system_dns() const override { return false; }
};

}  // namespace

std::unique_ptr<AdapterTable> make_system_adapter_table() {
  return std::make_unique<SystemAdapterTable>();
}

}  // namespace durvo::os
