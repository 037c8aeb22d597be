#include "platform.h"

namespace platform {

// ---------------------------------------------------------------- files

// ---------------------------------------------------------------- the process

} // namespace platform
