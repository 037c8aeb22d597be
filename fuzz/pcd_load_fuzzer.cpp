// Arbitrary bytes as the viewer's "input_points.pcd" through the guarded load:
// the result is a loaded cloud or the untouched (empty) one, never a crash, a
// hang or an allocation far beyond the file's size (run with -malloc_limit_mb
// and -rss_limit_mb). Wherever the guard lets a file through, PCL's own
// reading of its header must agree with the guard's record of it: the guard's
// bounds are only as good as that record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <pcl/PCLPointCloud2.h>
#include <pcl/common/io.h>
#include <pcl/console/print.h>
#include <pcl/io/pcd_io.h>

#include "pcd_guard.h"
#include "scratch_dir.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pcd_load_fuzzer: %s\n", what);
  std::abort();
}

int pclDataType(PcdStorage storage) {
  switch (storage) {
    case PcdStorage::ascii:
      return 0;
    case PcdStorage::binary:
      return 1;
    case PcdStorage::binary_compressed:
      return 2;
  }
  return -1;
}

// PCL's readHeader on a file the guard accepted, against the guard's record.
void expectPclReadsTheRecordedHeader(const std::string& file) {
  const std::optional<PcdHeader> header = readPcdHeader(file);
  if (!header) fail("the load went through without a header record");

  pcl::PCLPointCloud2 cloud;
  Eigen::Vector4f origin;
  Eigen::Quaternionf orientation;
  int version = 0, data_type = -1;
  unsigned data_idx = 0;
  if (pcl::PCDReader().readHeader(file, cloud, origin, orientation, version, data_type, data_idx, 0) != 0)
    fail("PCL refuses a header the guard accepted");

  if (cloud.fields.size() != header->fields.size()) fail("field lists differ");
  std::uint64_t point_step = 0;
  for (std::size_t i = 0; i < cloud.fields.size(); ++i) {
    const pcl::PCLPointField& theirs = cloud.fields[i];
    const PcdField& ours = header->fields[i];
    if (theirs.name != ours.name) fail("field names differ");
    if (theirs.offset != point_step) fail("field offsets differ");
    // Padding keeps its SIZE bytes whatever its TYPE, which PCL may know by no type.
    if (ours.name != "_" && pcl::getFieldSize(theirs.datatype) != int(ours.size)) fail("field sizes differ");
    if (ours.name != "_" && pcl::getFieldType(theirs.datatype) != ours.type) fail("field types differ");
    if (theirs.count != ours.count) fail("field counts differ");
    point_step += std::uint64_t(ours.size) * ours.count;
  }
  if (cloud.point_step != point_step) fail("point sizes differ");
  if (cloud.width != header->width || cloud.height != header->height) fail("width or height differ");
  if (cloud.data.size() != header->points * point_step) fail("point counts differ");
  if (data_type != pclDataType(header->storage)) fail("data kinds differ");
  if (data_idx != header->data_offset) fail("data offsets differ");
}

}  // namespace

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
    if (!out) fail("cannot write the input file");
  }

  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  pcl::PointXYZRGB marker;
  marker.x = 42.0f;
  cloud.push_back(marker);
  if (loadPointCloud(file, cloud)) {
    // A loaded cloud is whole: its points are its width times its height.
    if (cloud.size() != std::size_t(cloud.width) * cloud.height) fail("the loaded cloud is not whole");
    for (const pcl::PointXYZRGB& p : cloud)
      if (std::isinf(p.x) || std::isinf(p.y) || std::isinf(p.z))
        fail("an infinite point is left in the view");
    expectPclReadsTheRecordedHeader(file);
  } else if (cloud.size() != 1 || cloud[0].x != 42.0f) {
    fail("a failed load must leave the cloud as it was");
  }
  return 0;
}
