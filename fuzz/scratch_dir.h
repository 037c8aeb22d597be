// A private scratch directory for a fuzz target (under TMPDIR), removed with
// everything in it when the process's static objects are destroyed; an exit
// that skips them leaves it behind (scripts/test-reliability points TMPDIR
// into build-fuzz/ and removes it there). The target's working directory stays as it
// is: libFuzzer reads and writes the corpus through paths relative to it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzsupport {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "depthcam-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace fuzzsupport
