#pragma once
// Test double of os::AdapterTable: the records a test sets, switching or not.

#include <vector>

#include "os/adapters.h"

namespace durvo::os {

class FakeAdapterTable final : public AdapterTable {
 public:
  std::vector<AdapterRecord> records;
  bool switches = true;
  std::vector<AdapterRecord> read() override { return records; }
  bool switches_system_dns() const override { return switches; }
};

}  // namespace durvo::os
