// Random depth maps through Kinect::makeDepthImage and Kinect::savePointCloud
// on OpenNI mock nodes, under AddressSanitizer and UBSan.
//
// Input: width (2 bytes, LE) -> 1..1280, height (2 bytes) -> 1..1024, device
// maximum (2 bytes) -> 0..65535, then the samples (2 bytes each, LE), repeated
// to fill the map (an input without samples gives a map of zeros).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <pcl/exceptions.h>

#include "mock_camera.h"
#include "scratch_dir.h"
#include "support.h"

namespace {

struct Rig {
  testsupport::MockCamera camera;
  testsupport::MockKinect kinect{camera};
};

Rig* rig = nullptr;

std::uint16_t le16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("OPEN_NI_INSTALL_PATH", DEPTHCAM_OPENNI_ROOT, 0);
  fuzzsupport::scratchDir();  // savePointCloud writes input_points.pcd there
  static std::unique_ptr<Rig> instance = std::make_unique<Rig>();
  rig = instance.get();
  // Colours are not what is fuzzed: a fixed gradient frame.
  std::vector<XnUInt8> rgb(640 * 480 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = XnUInt8(i * 7);
  rig->camera.setImage(640, 480, rgb);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return -1;
  const XnUInt32 width = 1 + le16(data) % 1280;
  const XnUInt32 height = 1 + le16(data + 2) % 1024;
  const XnUInt32 max_depth = le16(data + 4);
  const std::size_t sample_count = (size - 6) / 2;

  std::vector<XnDepthPixel> depth(std::size_t(width) * height, 0);
  if (sample_count != 0)
    for (std::size_t i = 0; i < depth.size(); ++i) depth[i] = le16(data + 6 + 2 * (i % sample_count));

  testsupport::check(rig->camera.depth().SetIntProperty(XN_PROP_DEVICE_MAX_DEPTH, max_depth), "max depth");
  rig->camera.setDepth(width, height, depth);
  rig->kinect.readFrames();
  rig->kinect.makeDepthImage();
  const testsupport::ScopedCwd in_scratch(fuzzsupport::scratchDir());
  try {
    rig->kinect.savePointCloud(0.0, 10.0);
  } catch (const pcl::IOException&) {
    // No pixel between 0 and 10 m: the save is refused, which is correct.
  }
  return 0;
}
