// The live path for a long run: 10,000 frame pairs from the virtual camera at
// 1000 frames per second through update() and the depth shading, with the
// process's resident memory flat once it has warmed up.
#include <gtest/gtest.h>

#include <string>

#include "kinect.h"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer parks freed memory in a quarantine of up to 256 MB before
// reusing it, which would look like growth here; this test measures reuse.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=0";
}
#endif

using namespace testsupport;

namespace {

TEST(SoakTest, TenThousandFramesKeepResidentMemoryFlat) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const NodeProperties fast{{"FrameRate", {"int", "1000"}}};
  writeFile(dir / "SamplesConfig.xml", configXml(true, true, fast, fast));

  SingleKinect kinect;
  const int kWarmUp = 500, kFrames = 10000;
  long warm = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    if (frame == kWarmUp) warm = residentKiB();
    kinect.update();
    kinect.makeDepthImage();
  }
  const long end = residentKiB();
  EXPECT_LT(end - warm, 1024) << "resident memory went from " << warm << " KiB to " << end << " KiB";
}

}  // namespace
