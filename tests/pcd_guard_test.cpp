// The viewer's guarded load: which files it refuses before PCL sees them
// (those that would crash PCL, make it write past its cloud, allocate far
// beyond the file or block), which ones it lets PCL read, and what a load
// leaves in the cloud.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pcl/common/io.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <random>

#include "pcd_guard.h"
#include "platform.h"
#include "support.h"

using namespace testsupport;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// Builds the text by plain concatenation after reserving the full length once; with times 0 it
// gives an empty string, so asciiPoints(0) adds no data lines.
std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A header in the order PCL writes it; `points` doubles as the width.
std::string header(const std::string& fields, const std::string& sizes, const std::string& types,
                   const std::string& counts, std::size_t points, const std::string& data) {
  // The same count fills both WIDTH and POINTS with HEIGHT fixed at 1, so every header built here
  // describes an unorganised cloud whose stated sizes agree with each other; cases that need them
  // to disagree spell out their header by hand.
  const std::string n = std::to_string(points);
  return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS " + fields + "\nSIZE " + sizes +
         "\nTYPE " + types + "\nCOUNT " + counts + "\nWIDTH " + n +
         "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\nDATA " + data + "\n";
}

// Three 4-byte float fields of one value each, so a binary point takes 12 bytes: xyzHeader(2,
// "binary") expects 24 data bytes.
std::string xyzHeader(std::size_t points, const std::string& data = "ascii") {
  return header("x y z", "4 4 4", "F F F", "1 1 1", points, data);
}

// Each point is the 6-character line "1 2 3\n", so asciiPoints(2) is 12 bytes and the data always
// ends on a line feed.
std::string asciiPoints(std::size_t points) {
  return repeat("1 2 3\n", points);
}

// Copies each float's bytes in the machine's own byte order, which is the order PCL's binary form
// reads back on the same machine.
std::string floats(std::initializer_list<float> values) {
  std::string bytes;
  for (float v : values) bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  return bytes;
}

// Little-endian, least significant byte first: le32(36) gives the bytes 36, 0, 0, 0, as
// binary_compressed stores its two sizes.
std::string le32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = char(value >> (8 * i));
  return bytes;
}

// LZF data that unpacks to `size` zero bytes: one literal, then the longest
// back-references (264 bytes for 3) to the byte before.
std::string lzfZeros(std::uint32_t size) {
  // The control byte 0 opens a literal run of one byte, followed by that zero byte; every later
  // chunk copies zeros already produced. Expects size of at least 1, as this literal already makes
  // one byte.
  std::string out("\x00\x00", 2);
  // Each full chunk of 264 bytes costs 3 bytes of output, which is the ratio of 88 to 1; the 8
  // extra bytes leave room for the first literal and the last partial chunk.
  out.reserve(size / 88 + 8);
  // Example with size 10: after the literal, left is 9, so one chunk of 9 takes the long form as
  // 0xE0, 0, 0. The output is 5 bytes in all.
  for (std::uint32_t left = size - 1; left > 0;) {
    const std::uint32_t chunk = std::min<std::uint32_t>(left, 264);
    // One or two bytes are too short for a back-reference, so they go out as a literal run whose
    // control byte holds the count minus one.
    if (chunk < 3) {
      out += char(chunk - 1);
      out.append(chunk, '\0');
    } else if (chunk - 2 < 7) {
      // Lengths 3 to 8 fit the short form: the length minus 2 sits in the top three bits, the
      // offset's high bits are zero, and the next byte 0 makes the distance 1, which points at the
      // byte just before.
      out += char((chunk - 2) << 5);
      out += '\0';
    } else {
      // A top-three-bit value of 7 marks the long form, and the next byte adds the rest of the
      // length: 264 - 2 - 7 gives 255, the largest value a byte can hold, which is why chunks stop
      // at 264.
      out += char(0xE0);
      out += char(chunk - 2 - 7);
      out += '\0';
    }
    left -= chunk;
  }
  return out;
}

// Binary_compressed data that unpacks to `bytes` zero bytes, with its sizes.
std::string compressedZeros(std::uint32_t bytes) {
  // The layout is the packed size, then the unpacked size, then the LZF bytes, which is what
  // follows the DATA line in binary_compressed.
  const std::string lzf = lzfZeros(bytes);
  return le32(std::uint32_t(lzf.size())) + le32(bytes) + lzf;
}

// One-byte points whose XYZRGB cloud alone would take half the machine's
// memory (some 4 MB of LZF here): more than the load may take, yet little
// enough for PCL to load it, should the guard let it through.
std::string compressedBombOfHalfTheMemory() {
  // Counts how many XYZRGB points would fill half of physical memory; points of 32 bytes on a 16
  // GiB machine would give 268,435,456.
  const std::uint64_t half_in_xyzrgb_points = platform::physicalMemoryBytes() / 2 / sizeof(pcl::PointXYZRGB);
  // Capped at the largest 32-bit value, since LZF's stored sizes are 32-bit; each point is a
  // single byte, so the unpacked data is exactly `points` bytes.
  const std::uint32_t points = std::uint32_t(
      std::min<std::uint64_t>(half_in_xyzrgb_points, std::numeric_limits<std::uint32_t>::max()));
  return header("v", "1", "U", "1", points, "binary_compressed") + compressedZeros(points);
}

// An organised x y z rgb cloud as PCL's compressed writer stores it, its
// planes as flat as LZF packs them (88 to 1, as a flat scene nearly does):
// a 1920x1080 one takes 133 MB to load from 380 KB, a 4096x3072 one 800 MB.
std::string compressedOrganisedCloud(std::uint32_t width, std::uint32_t height) {
  // The product is taken in 32 bits, so callers keep width times height times 16 below 2^32;
  // 4096x3072 gives 12,582,912 points and 201,326,592 bytes.
  const std::uint32_t points = width * height;
  return "VERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\nWIDTH " +
         std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " +
         std::to_string(points) + "\nDATA binary_compressed\n" + compressedZeros(points * 16);
}

// Binary x y z data whose first byte is '#' (and with line feeds further on),
// as in a keypoint cloud of PCL's own test files: PCL skips that "line" as a
// comment and reads the data correctly.
std::string binaryStartingWithHash() {
  // 1123 points of 12 bytes make 13,476 data bytes.
  const std::size_t points = 1123;
  std::string data;
  for (std::size_t i = 0; i < points; ++i) data += floats({0.001f * float(i), 0.5f, 1.5f});
  // The '#' replaces the first byte of point 0's x, and the line feed replaces a byte of its y, so
  // the point's values change but the point count and the byte count stay the same.
  data[0] = '#';
  data[5] = '\n';
  return xyzHeader(points, "binary") + data;
}

// Each line is 26 bytes: 100 lines make 2,600 bytes, while 45,000 lines make 1,170,000 bytes,
// which pushes the header past a megabyte.
std::string comments(std::size_t lines) {
  return repeat("# a note about this cloud\n", lines);
}

// The test checks readPcdHeader against the first value alone; the second and the third differ
// only in what loadPointCloud returns.
enum class Verdict {
  header_refused,  // readPcdHeader gives nothing
  load_refused,    // the header reads, but its points do not fit the file (or PCL fails)
  loads,
};

// One file to write as input_points.pcd, together with the outcome the guard must give for it.
struct ViewerFile {
  const char* name;
  std::string content;
  Verdict verdict;
  // Checked against both cloud.size() and width times height; left 0 for refused files.
  std::size_t points;  // when it loads
};

// gtest prints this when a case fails, so the report shows the case's name instead of its bytes.
void PrintTo(const ViewerFile& file, std::ostream* os) {
  *os << file.name;
}

std::vector<ViewerFile> viewerFiles() {
  const std::string lf = "\n";
  // Worked claims behind some cases: WIDTH 65536 by HEIGHT 65537 is 4,295,032,832, which wraps in
  // 32 bits to 65536 and so matches POINTS; the binary data after the empty and VERSION lines is
  // 13 bytes of text plus 11 zeros, the 24 bytes of two points; padding_of_any_kind_in_binary has
  // 18 bytes per point (4 + 3×2 + 4 + 4), 36 for two; the stored size case packs 100 bytes where 4
  // points need 48.
  return {
      // Crashes inside PCL if let through.
      {"empty_file", "", Verdict::header_refused, 0},
      {"garbage", std::string("\x89PNG\r\n\x1a\n\xff\x00garbage", 18), Verdict::header_refused, 0},
      {"points_before_size",
       "VERSION 0.7\nFIELDS x y z rgb\nPOINTS 3\nSIZE 8 8 8 8\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 3\nHEIGHT "
       "1\n"
       "DATA ascii\n" +
           repeat("1 2 3 4\n", 3),
       Verdict::header_refused, 0},
      {"width_before_second_fields",
       "VERSION 0.7\nFIELDS x y z rgb\nWIDTH 2\nHEIGHT 2\nFIELDS x\nSIZE 4\nTYPE F\nCOUNT 1\nPOINTS 4\nDATA "
       "ascii\n" +
           repeat("1\n", 4),
       Verdict::header_refused, 0},
      {"untyped_one_byte_sizes",
       "VERSION 0.7\nFIELDS x y z\nSIZE 1 1 1\nWIDTH 2\nPOINTS 2\nDATA ascii\n" + asciiPoints(2),
       Verdict::header_refused, 0},
      {"width_times_height_wraps_in_32_bits",
       "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 65536\nHEIGHT 65537\nPOINTS 65536\nDATA ascii\n" +
           asciiPoints(65536),
       Verdict::load_refused, 0},
      {"negative_width",
       "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH -5\nHEIGHT 1\nPOINTS 5\n"
       "DATA ascii\n1 2 3\n",
       Verdict::header_refused, 0},
      {"keyword_after_binary_data",
       xyzHeader(2, "binary") + "\n# x\nPOINTS 1000000000\n" + std::string(24, '\0'), Verdict::header_refused,
       0},
      {"keyword_repeated",
       "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nCOUNT 1 1 1\nPOINTS 1\nDATA ascii\n1 2 3\n",
       Verdict::header_refused, 0},
      {"type_before_size", "FIELDS x y z\nTYPE F F F\nSIZE 4 4 4\nPOINTS 1\nDATA ascii\n1 2 3\n",
       Verdict::header_refused, 0},
      {"no_data_line", xyzHeader(1).substr(0, xyzHeader(1).rfind("DATA")) + "1 2 3\n",
       Verdict::header_refused, 0},
      {"data_line_ends_the_file", xyzHeader(1).substr(0, xyzHeader(1).size() - 1), Verdict::header_refused,
       0},
      {"blank_line_in_header", "FIELDS x y z\n   \nPOINTS 1\nDATA ascii\n1 2 3\n", Verdict::header_refused,
       0},
      {"vertical_tab_between_fields", "FIELDS x\vy z\nPOINTS 1\nDATA ascii\n1 2 3\n", Verdict::header_refused,
       0},
      {"unknown_type", header("x y z", "4 4 4", "F X F", "1 1 1", 1, "ascii") + "1 2 3\n",
       Verdict::header_refused, 0},
      {"size_unlike_its_type", header("x y z", "4 3 4", "F F F", "1 1 1", 1, "ascii") + "1 2 3\n",
       Verdict::header_refused, 0},
      {"count_zero", header("x y z", "4 4 4", "F F F", "1 0 1", 1, "ascii") + "1 3\n",
       Verdict::header_refused, 0},
      {"type_after_points", "FIELDS x y z\nSIZE 4 4 4\nPOINTS 1\nTYPE F F U\nDATA ascii\n1 2 3\n",
       Verdict::header_refused, 0},
      {"size_before_fields", "SIZE 4 4 4\nFIELDS x y z\nPOINTS 1\nDATA ascii\n1 2 3\n",
       Verdict::header_refused, 0},
      {"viewpoint_of_three_values", "FIELDS x y z\nVIEWPOINT 0 0 0\nPOINTS 1\nDATA ascii\n1 2 3\n",
       Verdict::header_refused, 0},
      {"viewpoint_not_numbers", "FIELDS x y z\nVIEWPOINT 0 0 0 one 0 0 0\nPOINTS 1\nDATA ascii\n1 2 3\n",
       Verdict::header_refused, 0},
      {"binary_data_on_the_data_line", xyzHeader(1, "binary " + floats({1, 2})) + floats({3}),
       Verdict::header_refused, 0},
      {"padding_in_compressed_data",
       header("x _ y z", "4 1 4 4", "F U F F", "1 4 1 1", 2, "binary_compressed") + compressedZeros(2 * 16),
       Verdict::header_refused, 0},
      {"unknown_data_kind", xyzHeader(1, "binary_packed") + "1 2 3\n", Verdict::header_refused, 0},
      {"header_longer_than_a_megabyte", comments(45000) + xyzHeader(1) + "1 2 3\n", Verdict::header_refused,
       0},
      // Claims that do not fit the file, or PCL's own refusals.
      {"no_points",
       "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\nWIDTH "
       "0\nHEIGHT 1\n"
       "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\nDATA ascii\n",
       Verdict::load_refused, 0},
      {"no_points_line", "FIELDS x y z\nWIDTH 1\nDATA ascii\n1 2 3\n", Verdict::load_refused, 0},
      {"height_without_width", "FIELDS x y z\nHEIGHT 1\nPOINTS 1\nDATA ascii\n1 2 3\n", Verdict::load_refused,
       0},
      {"huge_header",
       "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\nWIDTH "
       "900000000\n"
       "HEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 900000000\nDATA ascii\n1 2 3 4\n",
       Verdict::load_refused, 0},
      {"binary_shorter_than_its_points", xyzHeader(4, "binary") + floats({1, 2, 3, 4, 5, 6}),
       Verdict::load_refused, 0},
      {"compressed_bomb_of_half_the_memory", compressedBombOfHalfTheMemory(), Verdict::load_refused, 0},
      {"compressed_stored_size_unlike_header",
       xyzHeader(4, "binary_compressed") + le32(lzfZeros(100).size()) + le32(100) + lzfZeros(100),
       Verdict::load_refused, 0},
      {"ascii_one_character_short", xyzHeader(2) + "1 2 3\n4 5", Verdict::load_refused, 0},
      // Files PCL reads correctly.
      {"binary_data_starting_with_hash", binaryStartingWithHash(), Verdict::loads, 1123},
      {"binary_data_after_empty_and_version_lines",
       xyzHeader(2, "binary") + "\n# x\nVERSION\n" + std::string(11, '\0'), Verdict::loads, 2},
      {"header_after_a_hundred_comment_lines", comments(100) + xyzHeader(2) + asciiPoints(2), Verdict::loads,
       2},
      {"ascii_single_characters_without_final_newline", header("x", "4", "F", "1", 3, "ascii") + "1\n2\n3",
       Verdict::loads, 3},
      {"comment_after_ascii_data_line", xyzHeader(2) + "# written by hand\n" + asciiPoints(2), Verdict::loads,
       2},
      {"only_fields_points_and_data", "FIELDS x y z\nPOINTS 2\nDATA ascii\n" + asciiPoints(2), Verdict::loads,
       2},
      {"columns_for_fields", "COLUMNS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 2\nDATA ascii\n" + asciiPoints(2),
       Verdict::loads, 2},
      {"width_zero_without_height", "FIELDS x y z\nWIDTH 0\nPOINTS 2\nDATA ascii\n" + asciiPoints(2),
       Verdict::loads, 2},
      {"organised_two_by_two", "FIELDS x y z\nWIDTH 2\nHEIGHT 2\nPOINTS 4\nDATA ascii\n" + asciiPoints(4),
       Verdict::loads, 4},
      {"crlf_line_ends",
       "VERSION 0.7\r\nFIELDS x y z\r\nSIZE 4 4 4\r\nTYPE f f f\r\nPOINTS 2\r\nDATA ascii\r\n1 2 3\r\n4 5 "
       "6\r\n",
       Verdict::loads, 2},
      {"doubles_and_bytes", header("x y z v", "8 8 8 1", "F F F U", "1 1 1 2", 1, "ascii") + "1 2 3 4 5\n",
       Verdict::loads, 1},
      // Keyword orders that change nothing PCL sizes by.
      {"version_after_fields_and_twice",
       "FIELDS x y z\nVERSION 0.7\nSIZE 4 4 4\nTYPE F F F\nPOINTS 2\nVERSION .7\nDATA ascii\n" +
           asciiPoints(2),
       Verdict::loads, 2},
      {"viewpoint_first",
       "VIEWPOINT 0 0 0 1 0 0 0\nFIELDS x y z\nWIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n" + asciiPoints(2),
       Verdict::loads, 2},
      {"viewpoint_of_nine_values_before_width",
       "FIELDS x y z\nVIEWPOINT 0 0 0 1 0 0 0 5 6\nWIDTH 2\nPOINTS 2\nDATA ascii\n" + asciiPoints(2),
       Verdict::loads, 2},
      {"viewpoint_after_points_in_any_number_form",
       "FIELDS x y z\nWIDTH 2\nHEIGHT 1\nPOINTS 2\nVIEWPOINT 0.0 -0 1e-3 +1 0 0 .0\nDATA ascii\n" +
           asciiPoints(2),
       Verdict::loads, 2},
      {"height_first", "HEIGHT 2\nFIELDS x y z\nWIDTH 2\nPOINTS 4\nDATA ascii\n" + asciiPoints(4),
       Verdict::loads, 4},
      {"height_before_width", "FIELDS x y z\nHEIGHT 2\nWIDTH 2\nPOINTS 4\nDATA ascii\n" + asciiPoints(4),
       Verdict::loads, 4},
      {"points_before_width",
       "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nPOINTS 4\nWIDTH 2\nHEIGHT 2\nDATA binary\n" +
           floats({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
       Verdict::loads, 4},
      {"data_ascii_in_capitals", xyzHeader(2, "ASCII") + asciiPoints(2), Verdict::loads, 2},
      {"data_line_holding_a_point", xyzHeader(2, "ascii-1.722589 -0.143634 -0.216288") + asciiPoints(2),
       Verdict::loads, 2},
      // Padding, which PCL skips whatever its SIZE and TYPE.
      {"padding_of_one_byte_float",
       header("x y z _", "4 4 4 1", "F F F F", "1 1 1 1", 2, "ascii") + repeat("1 2 3 0\n", 2),
       Verdict::loads, 2},
      {"padding_untyped_of_one_byte",
       "FIELDS x y z _\nSIZE 4 4 4 1\nPOINTS 2\nDATA ascii\n" + repeat("1 2 3 0\n", 2), Verdict::loads, 2},
      {"padding_of_any_kind_in_binary",
       header("x _ y z", "4 3 4 4", "F X F F", "1 2 1 1", 2, "binary") + floats({1}) + std::string(6, '\0') +
           floats({2, 3, 4}) + std::string(6, '\0') + floats({5, 6}),
       Verdict::loads, 2},
      // Organised HD clouds: memory, not the file's size, bounds them.
      {"compressed_1920x1080", compressedOrganisedCloud(1920, 1080), Verdict::loads, 1920 * 1080},
      {"compressed_4096x3072", compressedOrganisedCloud(4096, 3072), Verdict::loads, 4096 * 3072},
  };
}

// dir_ is declared before file_, and members are built in order of declaration, so file_'s
// initialiser can already use the directory.
class ViewerFileTest : public ::testing::TestWithParam<ViewerFile> {
 protected:
  TempDir dir_;
  const std::string file_ = (dir_ / "input_points.pcd").string();
};

// Each case writes its file, then checks the header reader and the full load separately, so a file
// refused at the header is also shown to be refused by loadPointCloud.
TEST_P(ViewerFileTest, IsRefusedBeforePclOrLoadsWithItsPoints) {
  const ViewerFile& param = GetParam();
  writeFile(file_, param.content);
  Cloud cloud;
  // A point with x of 42 sits in the cloud before the load; finding it unchanged afterwards shows
  // that a refused load did not clear or partly fill the cloud.
  pcl::PointXYZRGB marker;
  marker.x = 42.0f;
  cloud.push_back(marker);

  EXPECT_EQ(readPcdHeader(file_).has_value(), param.verdict != Verdict::header_refused);
  const bool loaded = loadPointCloud(file_, cloud);
  if (param.verdict == Verdict::loads) {
    ASSERT_TRUE(loaded);
    EXPECT_EQ(cloud.size(), param.points);
    // Multiplied in size_t so that a large width and height cannot wrap the way 32-bit unsigned
    // values would.
    EXPECT_EQ(std::size_t(cloud.width) * cloud.height, param.points);
  } else {
    EXPECT_FALSE(loaded);
    ASSERT_EQ(cloud.size(), 1u) << "a refused file must leave the cloud as it was";
    EXPECT_EQ(cloud[0].x, 42.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ViewerFileTest, ::testing::ValuesIn(viewerFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

// The header gives WIDTH 0 and neither TYPE, COUNT nor HEIGHT, yet the record is expected to hold
// width 3 from POINTS, height 1, type 'F' for 4-byte fields and count 1.
TEST(ViewerFileHeaderTest, RecordIsTheHeaderAsPclCompletesIt) {
  TempDir dir;
  const std::string file = (dir / "input_points.pcd").string();
  const std::string text = "# note\nFIELDS x y z\nSIZE 4 4 4\nWIDTH 0\nPOINTS 3\nDATA binary_compressed\n";
  // A packed size of 5 and an unpacked size of 36, which is 3 points of 12 bytes; the five 'z'
  // bytes are not valid LZF, which is fine because only the header is read.
  writeFile(file, text + le32(5) + le32(36) + "zzzzz");
  const std::optional<PcdHeader> header = readPcdHeader(file);
  ASSERT_TRUE(header);
  ASSERT_EQ(header->fields.size(), 3u);
  EXPECT_EQ(header->fields[1].name, "y");
  EXPECT_EQ(header->fields[1].size, 4u);
  EXPECT_EQ(header->fields[1].type, 'F');
  EXPECT_EQ(header->fields[1].count, 1u);
  EXPECT_EQ(header->width, 3u);
  EXPECT_EQ(header->height, 1u);
  EXPECT_EQ(header->points, 3u);
  EXPECT_EQ(header->storage, PcdStorage::binary_compressed);
  // data_offset points at the first size word, right after the DATA line's line feed, not at the
  // LZF bytes.
  EXPECT_EQ(header->data_offset, text.size());
  // 13 is the two 4-byte sizes plus the 5 bytes after them.
  EXPECT_EQ(header->file_size, text.size() + 13);
  EXPECT_EQ(header->compressed_size, 5u);
  EXPECT_EQ(header->uncompressed_size, 36u);
}

// The load's bound is a share of what the system reports as its memory.
TEST(PhysicalMemoryTest, IsWhatTheSystemReports) {
  // Each line of /proc/meminfo reads as a key, a number in kB and a unit; the rest of a line is
  // skipped until the key MemTotal: appears.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kilobytes = 0;
  while (meminfo >> key >> kilobytes && key != "MemTotal:")
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  ASSERT_EQ(key, "MemTotal:");
  // Compared in KiB by integer division, since the system reports no finer figure.
  EXPECT_EQ(platform::physicalMemoryBytes() / 1024, kilobytes);
}

// Files PCL's own writers make, in each of their three forms.
enum class Writer { ascii, binary, binary_compressed };
// The order of both enums must match the name arrays in nameOf, which index them by their integer
// value.
enum class Shape { coloured, organised_with_holes, without_colour };

struct Written {
  Writer writer;
  Shape shape;
};

// Gives the parameterised test names, such as binary_compressed_organised_with_holes.
std::string nameOf(const Written& w) {
  static const char* const writers[] = {"ascii", "binary", "binary_compressed"};
  static const char* const shapes[] = {"coloured", "organised_with_holes", "without_colour"};
  return std::string(writers[int(w.writer)]) + "_" + shapes[int(w.shape)];
}

void PrintTo(const Written& w, std::ostream* os) {
  *os << nameOf(w);
}

// The fixed seed 7 makes every run write the same coordinates. The organised shape is 64x48 =
// 3,072 points, of which the 615 with i % 5 == 0 are holes.
Cloud cloudOfShape(Shape shape) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
  const bool organised = shape == Shape::organised_with_holes;
  Cloud cloud(organised ? 64 : 1000, organised ? 48 : 1);
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    pcl::PointXYZRGB& p = cloud[i];
    p.x = coordinate(random), p.y = coordinate(random), p.z = coordinate(random) + 4.0f;
    // r wraps every 256 points and g every 768, so colours differ from point to point and a
    // shifted load would show up in the rgba check.
    p.r = std::uint8_t(i), p.g = std::uint8_t(i / 3), p.b = 200, p.a = 0;
    if (organised && i % 5 == 0) p.x = p.y = p.z = std::numeric_limits<float>::quiet_NaN();
  }
  // Clouds with NaN holes are marked as not dense.
  cloud.is_dense = !organised;
  return cloud;
}

template <typename Point>
int save(Writer writer, const std::string& file, const pcl::PointCloud<Point>& cloud) {
  // Returns PCL's status, where 0 means written; -1 is reached only for a value outside the enum.
  switch (writer) {
    case Writer::ascii:
      return pcl::io::savePCDFileASCII(file, cloud);
    case Writer::binary:
      return pcl::io::savePCDFileBinary(file, cloud);
    case Writer::binary_compressed:
      return pcl::io::savePCDFileBinaryCompressed(file, cloud);
  }
  return -1;
}

// The same position, to the 8 significant digits of PCL's ASCII writer.
bool samePosition(const pcl::PointXYZRGB& a, const pcl::PointXYZRGB& b) {
  // A hole in the written point must come back with all three coordinates NaN; only x is tested on
  // the written side, because cloudOfShape sets all three together.
  if (std::isnan(a.x)) return std::isnan(b.x) && std::isnan(b.y) && std::isnan(b.z);
  // A tolerance relative to the written value: for u = 2.5 the gap may be at most 2.5e-6, about
  // the eighth significant digit; a coordinate of exactly 0 must come back exact.
  const auto close = [](float u, float v) { return std::fabs(u - v) <= 1e-6f * std::fabs(u); };
  return close(a.x, b.x) && close(a.y, b.y) && close(a.z, b.z);
}

class PclWrittenFileTest : public ::testing::TestWithParam<Written> {};

TEST_P(PclWrittenFileTest, LoadsAsPclWroteIt) {
  TempDir dir;
  const std::string file = (dir / "input_points.pcd").string();
  const Cloud written = cloudOfShape(GetParam().shape);
  if (GetParam().shape == Shape::without_colour) {
    pcl::PointCloud<pcl::PointXYZ> plain;
    // copyPointCloud keeps x y z and drops colour, so the rgba check below is skipped for this
    // shape.
    pcl::copyPointCloud(written, plain);  // x y z with PCL's padding field in binary form
    ASSERT_EQ(save(GetParam().writer, file, plain), 0);
  } else {
    ASSERT_EQ(save(GetParam().writer, file, written), 0);
  }

  Cloud loaded;
  // The guarded load reads what PCL itself wrote, in each of the three forms, with no loss of
  // points, size or colour.
  ASSERT_TRUE(loadPointCloud(file, loaded));
  ASSERT_EQ(loaded.size(), written.size());
  EXPECT_EQ(loaded.width, written.width);
  EXPECT_EQ(loaded.height, written.height);
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_TRUE(samePosition(written[i], loaded[i])) << "point " << i;
    if (GetParam().shape != Shape::without_colour) {
      ASSERT_EQ(written[i].rgba, loaded[i].rgba) << "point " << i;
    }
  }
}

// 3 writers times 3 shapes give 9 cases.
std::vector<Written> allWritten() {
  std::vector<Written> all;
  for (Writer writer : {Writer::ascii, Writer::binary, Writer::binary_compressed})
    for (Shape shape : {Shape::coloured, Shape::organised_with_holes, Shape::without_colour})
      all.push_back({writer, shape});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Writers, PclWrittenFileTest, ::testing::ValuesIn(allWritten()),
                         [](const auto& info) { return nameOf(info.param); });

// Other point types through PCL's writers load into the viewer's cloud just
// as PCL alone loads them (missing fields as PCL leaves them, padding for the
// alignment of some types in binary form).
enum class PointKind { xyzi, xyzrgba, normal, xyzl, fpfh };

struct WrittenKind {
  Writer writer;
  PointKind kind;
  bool organised;
};

// Organised cases get the suffix _organised, so each of the 30 combinations has its own test name.
std::string nameOf(const WrittenKind& w) {
  static const char* const writers[] = {"ascii", "binary", "binary_compressed"};
  static const char* const kinds[] = {"xyzi", "xyzrgba", "normal", "xyzl", "fpfh"};
  return std::string(writers[int(w.writer)]) + "_" + kinds[int(w.kind)] + (w.organised ? "_organised" : "");
}

void PrintTo(const WrittenKind& w, std::ostream* os) {
  *os << nameOf(w);
}

// Every field of every point gets a value of its own; the holes keep NaN
// positions.
template <typename Point>
pcl::PointCloud<Point> cloudOfKind(bool organised) {
  // The positions, holes included, come from cloudOfShape, so both clouds share the same size and
  // layout.
  const Cloud positions = cloudOfShape(organised ? Shape::organised_with_holes : Shape::coloured);
  pcl::PointCloud<Point> cloud;
  pcl::copyPointCloud(positions, cloud);
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    // Overwrites the point as a run of floats, padding included; for point 100 and float 4 the
    // value is 100 % 97 + 1.0, which is 4.0. For holes the first three floats are left as the copy
    // made them.
    float* values = reinterpret_cast<float*>(&cloud[i]);
    const bool hole = std::isnan(positions[i].x);
    for (std::size_t v = 0; v < sizeof(Point) / sizeof(float); ++v)
      if (!hole || v >= 3) values[v] = float(i % 97) + 0.25f * float(v);
  }
  return cloud;
}

template <typename Point>
void writeKind(Writer writer, bool organised, const std::string& file) {
  ASSERT_EQ(save(writer, file, cloudOfKind<Point>(organised)), 0);
}

// Compares bit patterns, so a NaN matches a NaN with the same bits, while 0 and -0 count as
// different.
bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

class PclWrittenKindTest : public ::testing::TestWithParam<WrittenKind> {};

// The reference is PCL's own loadPCDFile into the same XYZRGB type, so fields missing from the
// file are expected exactly as PCL leaves them, not as any set value.
TEST_P(PclWrittenKindTest, LoadsAsPclAloneLoadsIt) {
  TempDir dir;
  const std::string file = (dir / "input_points.pcd").string();
  const WrittenKind& w = GetParam();
  switch (w.kind) {
    case PointKind::xyzi:
      writeKind<pcl::PointXYZI>(w.writer, w.organised, file);
      break;
    case PointKind::xyzrgba:
      writeKind<pcl::PointXYZRGBA>(w.writer, w.organised, file);
      break;
    case PointKind::normal:
      writeKind<pcl::PointNormal>(w.writer, w.organised, file);
      break;
    case PointKind::xyzl:
      writeKind<pcl::PointXYZL>(w.writer, w.organised, file);
      break;
    case PointKind::fpfh:
      writeKind<pcl::FPFHSignature33>(w.writer, w.organised, file);
      break;
  }
  // An ASSERT inside writeKind returns only from writeKind, so the test stops here if that write
  // failed.
  if (HasFatalFailure()) return;

  Cloud unguarded;
  ASSERT_EQ(pcl::io::loadPCDFile<pcl::PointXYZRGB>(file, unguarded), 0);
  Cloud loaded;
  ASSERT_TRUE(loadPointCloud(file, loaded));
  ASSERT_EQ(loaded.size(), unguarded.size());
  EXPECT_EQ(loaded.width, unguarded.width);
  EXPECT_EQ(loaded.height, unguarded.height);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    ASSERT_TRUE(sameBits(loaded[i].x, unguarded[i].x) && sameBits(loaded[i].y, unguarded[i].y) &&
                sameBits(loaded[i].z, unguarded[i].z))
        << "point " << i;
    ASSERT_EQ(loaded[i].rgba, unguarded[i].rgba) << "point " << i;
  }
}

// 3 writers times 5 kinds times 2 layouts give 30 cases.
std::vector<WrittenKind> allWrittenKinds() {
  std::vector<WrittenKind> all;
  for (Writer writer : {Writer::ascii, Writer::binary, Writer::binary_compressed})
    for (PointKind kind :
         {PointKind::xyzi, PointKind::xyzrgba, PointKind::normal, PointKind::xyzl, PointKind::fpfh})
      for (bool organised : {false, true}) all.push_back({writer, kind, organised});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Writers, PclWrittenKindTest, ::testing::ValuesIn(allWrittenKinds()),
                         [](const auto& info) { return nameOf(info.param); });

// Only a regular file is read, links followed: a FIFO would block the open
// until someone writes to it.
class FileNodeTest : public ::testing::Test {
 protected:
  // Written before each test, as a target for the link that must load; two ASCII points.
  void SetUp() override { writeFile(good_, xyzHeader(2) + asciiPoints(2)); }

  // The load's result, or nothing when it does not return within the time
  // (the FIFO is then opened for writing, so that it does return).
  std::optional<bool> loadReturning(const fs::path& file) {
    // The load runs on its own thread, so a load that blocks does not hang the test itself.
    auto load = std::async(std::launch::async, [file] {
      Cloud cloud;
      return loadPointCloud(file.string(), cloud);
    });
    if (load.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return load.get();
    // A non-blocking open for writing succeeds while a reader is waiting, which lets a blocked
    // open for reading return; closing then gives it end of file.
    const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    // Waits for the load to finish before returning, so the thread does not outlive the cloud and
    // the file it uses.
    load.wait();
    return std::nullopt;
  }

  TempDir dir_;
  const fs::path good_ = dir_ / "good.pcd";
  const fs::path file_ = dir_ / "input_points.pcd";
};

TEST_F(FileNodeTest, FifoIsRefusedWithoutWaitingForAWriter) {
  // A FIFO has no writer here, so any plain open for reading would wait forever; the test expects
  // false before the 20 s limit.
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(loadReturning(file_), std::optional<bool>(false));
}

TEST_F(FileNodeTest, LinkToAFifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The link resolves to a FIFO, so following the link must not bypass the check on the file's
  // kind.
  fs::create_symlink(dir_ / "fifo", file_);
  EXPECT_EQ(loadReturning(file_), std::optional<bool>(false));
}

TEST_F(FileNodeTest, DirectoryIsRefused) {
  // A directory at the file's path must give false, not an error from a later read.
  fs::create_directory(file_);
  Cloud cloud;
  EXPECT_FALSE(loadPointCloud(file_.string(), cloud));
}

TEST_F(FileNodeTest, DanglingLinkIsRefused) {
  // The link points at a file that does not exist.
  fs::create_symlink(dir_ / "gone.pcd", file_);
  Cloud cloud;
  EXPECT_FALSE(loadPointCloud(file_.string(), cloud));
}

TEST_F(FileNodeTest, LinkToAGoodFileLoads) {
  // A link to a regular file is followed and loads the file's 2 points.
  fs::create_symlink(good_, file_);
  Cloud cloud;
  EXPECT_TRUE(loadPointCloud(file_.string(), cloud));
  EXPECT_EQ(cloud.size(), 2u);
}

// Points so far out that one would empty the whole view become NaN, which
// the viewer leaves out; every nearer finite one is kept as PCL reads it.
struct FarValue {
  const char* name;
  const char* text;
  bool shown;
};

void PrintTo(const FarValue& v, std::ostream* os) {
  *os << v.name;
}

class FarPointTest : public ::testing::TestWithParam<FarValue> {};

// Only the middle point's y varies; points 0 and 2 must come through unchanged either way.
TEST_P(FarPointTest, OnlyThatPointIsLeftOut) {
  TempDir dir;
  const std::string file = (dir / "input_points.pcd").string();
  const std::string value = GetParam().text;
  writeFile(file, xyzHeader(3) + "1 2 3\n0.5 " + value + " 1\n4 5 6\n");
  Cloud cloud;
  ASSERT_TRUE(loadPointCloud(file, cloud));
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud[0].x, 1.0f);
  EXPECT_EQ(cloud[2].z, 6.0f);
  if (GetParam().shown) {
    // Compared against the same text parsed with stof, so a value that is kept must match its
    // parse exactly, without rounding.
    EXPECT_EQ(cloud[1].y, std::stof(value));
    EXPECT_EQ(cloud[1].x, 0.5f);
  } else {
    EXPECT_TRUE(std::isnan(cloud[1].x) && std::isnan(cloud[1].y) && std::isnan(cloud[1].z));
    // Once a point is set to NaN, the cloud must no longer claim to be dense.
    EXPECT_FALSE(cloud.is_dense);
  }
}

// Between magnitudes 1.99e7 and 2e7 lies the boundary: -1.99e7 is kept and 2e7 is not, while 3e38,
// though finite, is dropped like the infinities.
INSTANTIATE_TEST_SUITE_P(Values, FarPointTest,
                         ::testing::Values(FarValue{"infinite", "inf", false},
                                           FarValue{"minus_infinite", "-inf", false},
                                           FarValue{"three_e38", "3e38", false},
                                           FarValue{"a_million", "1e6", true},
                                           FarValue{"utm_northing", "5412345.5", true},
                                           FarValue{"just_inside_the_view", "-1.99e7", true},
                                           FarValue{"where_the_view_fails", "2e7", false},
                                           FarValue{"beyond_the_view", "-1e8", false},
                                           FarValue{"sixteen_bit_millimetres", "65535", true},
                                           FarValue{"negative_ten_metres", "-10", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
