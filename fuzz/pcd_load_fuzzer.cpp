// Arbitrary bytes as the viewer's "input_points.pcd" through the guarded load:
// the result is a loaded cloud or the untouched (empty) one, never a crash, a
// hang or an allocation far beyond the file's size (run with -malloc_limit_mb
// and -rss_limit_mb).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <pcl/console/print.h>

#include "pcd_guard.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::scratchDir();
  // PCL reports every malformed file on stderr; keep the fuzzer's log readable.
  pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = (fuzzsupport::scratchDir() / "input_points.pcd").string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!out) std::abort();
  }

  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  pcl::PointXYZRGB marker;
  marker.x = 42.0f;
  cloud.push_back(marker);
  if (loadPointCloud(file, cloud)) {
    // A loaded cloud is whole: its points are its width times its height.
    if (cloud.size() != std::size_t(cloud.width) * cloud.height) std::abort();
  } else if (cloud.size() != 1 || cloud[0].x != 42.0f) {
    std::abort();  // a failed load must leave the cloud as it was
  }
  return 0;
}
