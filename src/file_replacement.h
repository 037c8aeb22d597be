// Writing a file so that a failed, partial or interrupted write never costs
// what was there before.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

// Writes a whole file under the name it is given; false when the file came
// out incomplete.
using WriteFunction = std::function<bool(const std::string& file_name)>;

// Replaces the file `target` by what `write` writes. A link is written
// through: the file it finally names is replaced, in its own directory. The
// new content goes into a new file there, is flushed to the disk, given the
// old file's permissions and owner, and renamed over the old file only once
// complete; where the directory takes no new file, the file is written in
// place. Raises `cannot_write` when the target cannot be written (read-only,
// a directory), and a std::runtime_error naming `target` when the write came
// out incomplete (a full disk). What `write` raises passes through.
void replaceFile(const std::string& target, const std::exception_ptr& cannot_write,
                 const WriteFunction& write);

// Writes `bytes` as the whole file; false when it came out shorter. Raises
// `cannot_write` when the file cannot be opened.
bool writeBytes(const std::string& file_name, const std::vector<unsigned char>& bytes,
                const std::exception_ptr& cannot_write);

// The line ends in a file: a text file cut short has fewer.
std::uint64_t countLineEnds(const std::string& file_name);
