#pragma once
// Launch at login: whether the system starts the program when the user logs in.

#include "core/errors.h"

namespace durvo {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual bool is_launch_at_login() = 0;
  virtual Status enable_launch_at_login() = 0;   // error: a text for the user
  virtual Status disable_launch_at_login() = 0;
};

}  // namespace durvo
