#include "os/errors.h"

namespace durvo::os {

Error os_error(int code) { return Error{os_error_text(code), code}; }

}  // namespace durvo::os
