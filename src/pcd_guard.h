// The viewer's guarded load of a point-cloud file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// How a PCD file stores its points after the header.
enum class PcdStorage { ascii, binary, binary_compressed };

// One field of a point: `count` values of `size` bytes, of the kind `type`
// ('I', 'U', 'F' or 'B', as PCL's TYPE letters, upper case).
struct PcdField {
  std::string name;
  unsigned size;
  char type;
  unsigned count;
};

// A PCD header as PCL's reader takes it: missing keywords filled in with the
// reader's defaults, the data's place in the file, and the file's size.
struct PcdHeader {
  std::vector<PcdField> fields;
  std::uint64_t width;
  std::uint64_t height;
  std::uint64_t points;
  PcdStorage storage;
  std::uint64_t data_offset;
  std::uint64_t file_size;
  // binary_compressed only: the two sizes stored in front of the data
  // (0 when the file ends before them).
  std::uint64_t compressed_size;
  std::uint64_t uncompressed_size;
};

// Reads the header of a regular file (links followed). Empty when there is
// none, or when PCL would read the file otherwise than its header says: a
// layout keyword (FIELDS, SIZE, TYPE, COUNT) after WIDTH or POINTS, out of
// order or repeated, values that are not plain numbers, padding in compressed
// data, or a keyword line that PCL would still take after DATA.
std::optional<PcdHeader> readPcdHeader(const std::string& file_name);

// Loads a PCD file into `cloud` only when its header is sane and the points it
// claims fit the file's size and a quarter of the machine's memory; otherwise
// (or when PCL fails) returns false and leaves `cloud` as it was. Points so
// far out that one would empty the whole view (infinite, or 2e7 and beyond
// in any coordinate) become NaN, which the viewer leaves out.
bool loadPointCloud(const std::string& file_name, pcl::PointCloud<pcl::PointXYZRGB>& cloud);
