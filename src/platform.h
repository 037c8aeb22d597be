// What the program needs of the operating system beyond portable C++17: each
// function does the plain portable thing, or nothing, where the question does
// not arise.
#pragma once

namespace platform {

// ---------------------------------------------------------------- files

// ---------------------------------------------------------------- the process

} // namespace platform
