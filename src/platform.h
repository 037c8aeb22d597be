// What the program needs of the operating system beyond portable C++17: each
// function does the plain portable thing, or nothing, where the question does
// not arise.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

// ---------------------------------------------------------------- files

// What an attempt to create a new file came to: made, a name taken, a full
// disk, a directory that takes no new file from this user (no write
// permission, a read-only file system), or any other failure (a missing
// directory, a name too long).
enum class NewFile { created, exists, no_space, refused, failed };

// Creates the empty file `path`, which must not exist yet: on POSIX readable
// and writable by its owner only, on Windows with the access control list it
// inherits from its directory. Until releaseTemporaryFile(), an interrupt
// (Ctrl+C, Ctrl+\, SIGTERM, a closed terminal) removes it and then ends the
// process as the signal would have; signals the process ignores stay ignored.
// One such file at a time.
NewFile createTemporaryFile(const std::filesystem::path& path);
// Gives the interrupt signals back the handling they had before.
void releaseTemporaryFile();

// Until restoreFileSizeLimitSignal(), a write past the process's file-size limit
// fails as a write error instead of ending the process.
void treatFileSizeLimitAsWriteError();
void restoreFileSizeLimitSignal();

// The permissions a file newly created by this process gets: read and write
// for all, less the process's file-creation mask.
std::filesystem::perms newFilePermissions();

// Forces a file's data onto the disk (a power cut after this keeps it);
// false when the system could not.
bool flushFile(const std::filesystem::path& path);
// Forces a directory's entries, such as a rename in it, onto the disk where
// the system needs that asked separately.
void flushDirectory(const std::filesystem::path& directory);
// Gives `to` the owner and group of `from`, as far as the process may (POSIX
// lets only a privileged process give a file away); refusals are ignored.
void copyOwner(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives `to` the access control list of `from`, where the file system keeps
// one; elsewhere the permission bits say it all.
void copyAccessControl(const std::filesystem::path& from, const std::filesystem::path& to);

// ---------------------------------------------------------------- the process

// Opens the null device on standard input, output and error where they are
// not open, so that no file or connection opened later takes their numbers
// (text meant for the console would otherwise go into it). Call it first.
void openStandardStreams();

// Throws std::runtime_error, naming the display tried, when no window could
// be opened because no display can be reached. Where windows need no display
// server, it does nothing.
void requireDisplay();

// ---------------------------------------------------------------- the machine

// The machine's physical memory in bytes; where the system cannot say, 4 GiB,
// a small machine of today.
std::uint64_t physicalMemoryBytes();

}  // namespace platform
