#pragma once
// A thread with a chosen stack size, run to its end.

#include <cstddef>
#include <functional>

#include "core/errors.h"

namespace durvo::os {

// Starts body on a new thread with the given stack size and waits for it to end. Error: the thread
// could not be created (the system's error text).
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace durvo::os
