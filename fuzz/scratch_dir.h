// The fuzz targets' private scratch directory (under TMPDIR), made on first
// use and removed with everything in it when the process's static objects are
// destroyed; an exit that skips them leaves it behind (scripts/test-reliability
// points TMPDIR into build-fuzz/ and removes it there). The target's working
// directory stays as it is: libFuzzer reads and writes the corpus through
// paths relative to it.
#pragma once

#include "support.h"

namespace fuzzsupport {

inline const std::filesystem::path& scratchDir() {
  static const testsupport::TempDir dir("depthcam-fuzz-");
  return dir.path();
}

}  // namespace fuzzsupport
