#pragma once
// The command surface: the page calls a command by name with a JSON object of arguments and gets
// one JSON value or an error text back.

#include "shell/shell.h"

namespace durvo {

struct App;

// false: no command of that name (the shell then rejects the call with "Command <name> not found").
bool dispatch_command(App& app, CommandRequest request);

}  // namespace durvo
