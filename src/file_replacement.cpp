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

// Gives a replacement the permission bits and, where the system lets it, the
// owner of the file it replaces.
void keepAttributes(const fs::path& original, const fs::path& replacement) {
  std::error_code error;
  const fs::file_status status = fs::status(original, error);
  if (error) return;
  // The owner first: a change of owner may clear set-id bits.
  platform::copyOwner(original, replacement);
  fs::permissions(replacement, status.permissions(), fs::perm_options::replace, error);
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
  // Renames it over `target`; false when that failed.
  bool replace(const fs::path& target);

 private:
  fs::path path;
  platform::NewFile state;
  bool renamed;
};

TemporaryFile::TemporaryFile(const fs::path& target) : state(platform::NewFile::exists), renamed(false) {
  std::random_device random;
  for (int attempt = 0; attempt < 8 && state == platform::NewFile::exists; ++attempt) {
    path = target;
    path += "." + std::to_string(random()) + ".tmp";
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

bool TemporaryFile::replace(const fs::path& target) {
  std::error_code error;
  fs::rename(path, target, error);
  renamed = !error;
  return renamed;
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

  TemporaryFile temporary(final_path);
  if (temporary.status() == platform::NewFile::no_space) throw incomplete;
  if (temporary.status() != platform::NewFile::created) {
    if (!write(final_path.string()) || !platform::flushFile(final_path)) throw incomplete;
    return;
  }
  if (!write(temporary.name()) || !platform::flushFile(temporary.name())) throw incomplete;
  keepAttributes(final_path, temporary.name());
  if (!temporary.replace(final_path)) std::rethrow_exception(cannot_write);
  platform::flushDirectory(final_path.parent_path());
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
