// What the program needs of the operating system beyond portable C++17: each
// function does the plain portable thing, or nothing, where the question does
// not arise.
#pragma once

namespace platform {

// ---------------------------------------------------------------- files

// ---------------------------------------------------------------- the process

// Opens the null device on standard input, output and error where they are
// not open, so that no file or connection opened later takes their numbers
// (text meant for the console would otherwise go into it). Call it first.
void openStandardStreams();

// Throws std::runtime_error, naming the display tried, when no window could
// be opened because no display can be reached. Where windows need no display
// server, it does nothing.
void requireDisplay();

} // namespace platform
