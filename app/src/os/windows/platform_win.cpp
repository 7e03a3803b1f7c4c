#include "os/platform.h"

#include "os/env.h"

namespace durvo::os {

std::vector<std::string> system_roots() {
  std::vector<std::string> roots;
  for (const char* name : {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramData", "PUBLIC"}) {
    if (auto value = env_var(name); value && !value->empty()) roots.push_back(*value);
  }
  return roots;
}

std::optional<std::string> home_folder() { return env_var("USERPROFILE"); }

}  // namespace durvo::os
