#include "os/platform.h"

#include "os/env.h"

namespace durvo::os {

std::vector<std::string> system_roots() {
  return {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/opt", "/proc", "/run",
          "/sbin", "/snap", "/srv", "/sys", "/usr", "/var"};
}

std::optional<std::string> home_folder() { return env_var("HOME"); }

}  // namespace durvo::os
