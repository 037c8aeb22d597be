#include "file_replacement.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform.h"

namespace fs = std::filesystem;

namespace {

// The file that a write to `path` reaches: symbolic links followed to the
// name they end at, which need not exist yet. A chain longer than the system
// follows is left as it is; opening it then fails.
fs::path linkTarget(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(target, error)) return target;
    const fs::path link = fs::read_symlink(target, error);
    if (error) return target;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

// True when `path` is absent, or a regular file that this process may open
// for writing. The probe opens it for appending: nothing is changed.
bool isWritableTarget(const fs::path& path) {
  std::error_code error;
  const fs::file_type type = fs::status(path, error).type();
  if (type == fs::file_type::not_found) return true;
  if (type != fs::file_type::regular) return false;
  std::ofstream probe(path, std::ios::binary | std::ios::app);
  return probe.is_open();
}

// Gives a replacement what the file it replaces had, or, where there was
// none, what a file written directly would have had: the owner where the
// system lets the process give it, the permission bits and the access
// control list.
void keepAttributes(const fs::path& original, const fs::path& replacement) {
  std::error_code error;
  const fs::file_status status = fs::status(original, error);
  if (!fs::exists(status)) {
    fs::permissions(replacement, platform::newFilePermissions(), fs::perm_options::replace, error);
    return;
  }
  // The owner first: a change of owner may clear set-id bits.
  platform::copyOwner(original, replacement);
  fs::permissions(replacement, status.permissions(), fs::perm_options::replace, error);
  platform::copyAccessControl(original, replacement);
}

// A name for a new file in `target`'s directory that always fits the file
// system's limit, however long the target's own name is, and still tells
// which file it was for.
fs::path temporaryName(const fs::path& target, unsigned number) {
  const fs::path::string_type name = target.filename().native().substr(0, 32);
  fs::path temporary = target.parent_path();
  temporary /= ".";
  temporary += name;
  temporary += "." + std::to_string(number) + ".tmp";
  return temporary;
}

// A new, empty file beside a target under a name of its own, removed again
// unless it replaced the target. An interrupt during its life removes it too.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target);
  ~TemporaryFile();

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  platform::NewFile status() const { return state; }
  std::string name() const { return path.string(); }
  // Renames it over `target`; the error when that failed.
  std::error_code replace(const fs::path& target);

 private:
  fs::path path;
  platform::NewFile state;
  bool renamed;
};

TemporaryFile::TemporaryFile(const fs::path& target) : state(platform::NewFile::exists), renamed(false) {
  std::random_device random;
  for (int attempt = 0; attempt < 8 && state == platform::NewFile::exists; ++attempt) {
    path = temporaryName(target, random());
    state = platform::createTemporaryFile(path);
  }
}

TemporaryFile::~TemporaryFile() {
  if (state != platform::NewFile::created) return;
  if (!renamed) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  platform::releaseTemporaryFile();
}

std::error_code TemporaryFile::replace(const fs::path& target) {
  std::error_code error;
  fs::rename(path, target, error);
  renamed = !error;
  return error;
}

// While it lives, a write past the file-size limit fails as a full disk
// does, instead of ending the process in the middle of a save.
class FileSizeLimitAsWriteError {
 public:
  FileSizeLimitAsWriteError() { platform::treatFileSizeLimitAsWriteError(); }
  ~FileSizeLimitAsWriteError() { platform::restoreFileSizeLimitSignal(); }

  FileSizeLimitAsWriteError(const FileSizeLimitAsWriteError&) = delete;
  FileSizeLimitAsWriteError& operator=(const FileSizeLimitAsWriteError&) = delete;
};

// How a write through a new file beside the target ended.
enum class Replacement { done, write_in_place };

bool isPermissionError(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

Replacement replaceThroughNewFile(const fs::path& final_path, const std::exception_ptr& cannot_write,
                                  const std::runtime_error& incomplete, const WriteFunction& write) {
  TemporaryFile temporary(final_path);
  switch (temporary.status()) {
    case platform::NewFile::created:
      break;
    case platform::NewFile::no_space:
      throw incomplete;
    case platform::NewFile::refused:
      return Replacement::write_in_place;
    default:
      std::rethrow_exception(cannot_write);
  }
  if (!write(temporary.name()) || !platform::flushFile(temporary.name())) throw incomplete;
  keepAttributes(final_path, temporary.name());
  const std::error_code renamed = temporary.replace(final_path);
  // A sticky directory (like /tmp) lets only a file's owner replace it,
  // though others may write it.
  if (renamed && isPermissionError(renamed) && fs::exists(final_path)) return Replacement::write_in_place;
  if (renamed) std::rethrow_exception(cannot_write);
  platform::flushDirectory(final_path.parent_path());
  return Replacement::done;
}

std::uint64_t countLineEnds(const char* begin, const char* end) {
  return static_cast<std::uint64_t>(std::count(begin, end, '\n'));
}

}  // namespace

void replaceFile(const std::string& target, const std::exception_ptr& cannot_write,
                 const WriteFunction& write) {
  const fs::path final_path = linkTarget(target);
  if (!isWritableTarget(final_path)) std::rethrow_exception(cannot_write);
  const std::runtime_error incomplete(target + ": could not be written completely (is the disk full?)");
  const FileSizeLimitAsWriteError file_size_limit;
  if (replaceThroughNewFile(final_path, cannot_write, incomplete, write) == Replacement::done) return;
  // Only here can a failed write cost the old content: no new file could
  // take its place.
  if (!write(final_path.string()) || !platform::flushFile(final_path)) throw incomplete;
}

bool writeBytes(const std::string& file_name, const std::vector<unsigned char>& bytes,
                const std::exception_ptr& cannot_write) {
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) std::rethrow_exception(cannot_write);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file_name, error);
  return !out.fail() && !error && size == bytes.size();
}

std::uint64_t countLineEnds(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t lines = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    lines += countLineEnds(buffer.data(), buffer.data() + in.gcount());
  }
  return lines;
}
