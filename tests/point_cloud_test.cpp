// The point-cloud save: which pixels become points, where they lie, their
// colours, the file PCL writes, and what a failed save leaves behind.
#include <gtest/gtest.h>

#include <pcl/exceptions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include "mock_camera.h"
#include "rerun.h"

using namespace testsupport;

namespace {

// Focal length in pixels that the mock camera is built with; every expected x and y below divides
// by it.
const double kFocal = 800.0;

// Splits on '\n' with getline, so a final newline adds no empty entry: 11 header lines plus 307200
// point lines give 307200 + 11 entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

class PointCloudTest : public ::testing::Test {
 protected:
  // camera_ is declared before kinect_, so it is built first and kinect_ gets a camera that
  // already exists.
  PointCloudTest() : camera_(10000, kFocal), kinect_(camera_) {}

  // Colour of the pixel at (row, column), as RGB bytes of the map.
  static std::vector<XnUInt8> patternImage() {
    // The bytes wrap modulo 256. Pixel (10, 6) is red 6, green 10, blue 16, and column 639 gives
    // red 127.
    std::vector<XnUInt8> rgb(640 * 480 * 3);
    for (int r = 0; r < 480; ++r)
      for (int c = 0; c < 640; ++c) {
        XnUInt8* p = &rgb[(size_t(r) * 640 + c) * 3];
        p[0] = XnUInt8(c);      // red
        p[1] = XnUInt8(r);      // green
        p[2] = XnUInt8(c + r);  // blue
      }
    return rgb;
  }

  // The colour image stays 640x480 whatever the depth size is. Both frames are set before
  // readFrames, so the Kinect reads them as one pair. The default argument builds a fresh pattern
  // on each call.
  void frame(XnUInt32 width, XnUInt32 height, const std::vector<XnDepthPixel>& depth,
             const std::vector<XnUInt8>& rgb = patternImage()) {
    camera_.setDepth(width, height, depth);
    camera_.setImage(640, 480, rgb);
    kinect_.readFrames();
  }

  // EXPECT rather than ASSERT: a load that fails returns an empty cloud, and the size checks that
  // follow then fail.
  pcl::PointCloud<pcl::PointXYZRGB> load() {
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    EXPECT_EQ(pcl::io::loadPCDFile((dir_ / "input_points.pcd").string(), cloud), 0);
    return cloud;
  }

  // The members are built in the order declared: the directory first, then the move into it, so
  // every save lands in dir_. Destruction runs in reverse, so the old working directory is
  // restored before the directory is removed.
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  MockCamera camera_;
  MockKinect kinect_;
};

// With limits 0 and 10 m, depths of 0 mm, 10000 mm and 65535 mm are all dropped. Only 9999 mm and
// 1 mm survive.
TEST_F(PointCloudTest, OnlyDepthsStrictlyInsideTheLimitsBecomePoints) {
  std::vector<XnDepthPixel> depth(640 * 480, 0);
  depth[10 * 640 + 5] = 10000;  // far limit: excluded
  depth[10 * 640 + 6] = 9999;
  depth[20 * 640 + 320] = 1;
  depth[30 * 640 + 0] = 0;
  depth[479 * 640 + 639] = 65535;
  frame(640, 480, depth);
  kinect_.savePointCloud(0.0, 10.0);

  const auto cloud = load();
  // Height 1 means the file holds a flat list of points, not a 640x480 grid.
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud.height, 1u);
  // Row-major: row 10 before row 20. X = (u - 320) Z / f, Y = (240 - v) Z / f, in metres.
  EXPECT_NEAR(cloud[0].x, (6 - 320) * 9.999 / kFocal, 1e-5);
  EXPECT_NEAR(cloud[0].y, (240 - 10) * 9.999 / kFocal, 1e-5);
  EXPECT_FLOAT_EQ(cloud[0].z, 9.999f);
  EXPECT_EQ(int(cloud[0].r), 6);
  EXPECT_EQ(int(cloud[0].g), 10);
  EXPECT_EQ(int(cloud[0].b), 16);
  // This point lies at u = 320, v = 20, so x is 0 and y is (240 - 20) * 0.001 / 800.
  EXPECT_NEAR(cloud[1].x, 0.0, 1e-7);
  EXPECT_NEAR(cloud[1].y, 220 * 0.001 / kFocal, 1e-7);
  EXPECT_FLOAT_EQ(cloud[1].z, 0.001f);

  // The limits are the caller's: a narrower range drops the far point.
  kinect_.savePointCloud(0.0005, 5.0);
  // Of the two points, 0.001 m lies inside 0.0005 to 5 m and 9.999 m does not.
  EXPECT_EQ(load().size(), 1u);
}

TEST_F(PointCloudTest, FullFrameFileHasTheHeaderAndOneLinePerPixel) {
  std::vector<XnDepthPixel> depth(640 * 480);
  // The depths run from 500 to 9499 mm, all inside 0 to 10 m, so every pixel becomes a point.
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = XnDepthPixel(500 + i % 9000);
  std::vector<XnUInt8> rgb = patternImage();
  rgb[0] = rgb[1] = rgb[2] = 0;           // pixel (0,0) black
  rgb[3] = 10, rgb[4] = 20, rgb[5] = 30;  // pixel (0,1) R,G,B = 10,20,30
  frame(640, 480, depth, rgb);
  kinect_.savePointCloud(0.0, 10.0);

  const auto text = lines(readFile(dir_ / "input_points.pcd"));
  // There are 11 header lines plus one line for each of the 640 * 480 = 307200 pixels.
  ASSERT_EQ(text.size(), 11u + 307200u);
  const std::vector<std::string> header(text.begin(), text.begin() + 11);
  const std::vector<std::string> expected = {"# .PCD v0.7 - Point Cloud Data file format",
                                             "VERSION 0.7",
                                             "FIELDS x y z rgb",
                                             "SIZE 4 4 4 4",
                                             "TYPE F F F U",  // today's PCL writes rgb as the packed word
                                             "COUNT 1 1 1 1",
                                             "WIDTH 307200",
                                             "HEIGHT 1",
                                             "VIEWPOINT 0 0 0 1 0 0 0",
                                             "POINTS 307200",
                                             "DATA ascii"};
  EXPECT_EQ(header, expected);
  // Top-left pixel first: (0 - 320) * 500 / 800 mm = -0.2 m, (240 - 0) * 500 / 800 mm = 0.15 m.
  std::istringstream first(text[11]);
  double x = 0, y = 0;
  std::string z, packed, rest;
  first >> x >> y >> z >> packed >> rest;
  EXPECT_NEAR(x, -0.2, 1e-7);
  EXPECT_NEAR(y, 0.15, 1e-7);
  EXPECT_EQ(z, "0.5");
  EXPECT_EQ(packed, "0");  // black, and alpha 0
  EXPECT_EQ(rest, "");
  // The packed word is 10 << 16 | 20 << 8 | 30 = 655360 + 5120 + 30 = 660510, with alpha 0.
  EXPECT_EQ(text[12].substr(text[12].rfind(' ') + 1), "660510");  // 0x000A141E

  const auto cloud = load();
  ASSERT_EQ(cloud.size(), 307200u);
  // Every 997th point is sampled. getColorImage is in BGR order, so index 0 is checked against
  // blue.
  for (size_t i = 0; i < cloud.size(); i += 997) {
    const int r = int(i / 640), c = int(i % 640);
    const cv::Vec3b bgr = (*kinect_.getColorImage())(r, c);
    ASSERT_EQ(cloud[i].b, bgr[0]) << i;
    ASSERT_EQ(cloud[i].g, bgr[1]) << i;
    ASSERT_EQ(cloud[i].r, bgr[2]) << i;
    // Depths are in millimetres and z is in metres.
    ASSERT_FLOAT_EQ(cloud[i].z, depth[i] / 1000.0f) << i;
  }
}

TEST_F(PointCloudTest, NothingInRangeRaisesAndKeepsTheOldFile) {
  writeFile(dir_ / "input_points.pcd", "old cloud");
  // The three depths are zero, exactly the far limit, and well beyond it. Each one leaves no
  // point, so each save must throw.
  for (XnDepthPixel value : {XnDepthPixel(0), XnDepthPixel(10000), XnDepthPixel(40000)}) {
    frame(640, 480, uniformDepth(640, 480, value));
    try {
      kinect_.savePointCloud(0.0, 10.0);
      FAIL() << "no exception for depth " << value;
    } catch (const pcl::IOException& e) {
      EXPECT_STREQ(e.what(), ": [pcl::PCDWriter::writeASCII] Input point cloud has no data!");
    }
  }
  EXPECT_EQ(readFile(dir_ / "input_points.pcd"), "old cloud");
  // A single entry means the failed saves left no temporary or partial file behind.
  EXPECT_EQ(dirEntries(dir_.path()), std::vector<std::string>{"input_points.pcd"});
}

// Once the working directory is removed, no new file can be created in it, so the open fails.
TEST_F(PointCloudTest, UnopenableTargetRaisesPclsError) {
  frame(640, 480, uniformDepth(640, 480, 1000));
  // A working directory that no longer exists cannot be written, even by root.
  const fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  ScopedCwd inGone(gone);
  fs::remove(gone);
  try {
    kinect_.savePointCloud(0.0, 10.0);
    FAIL() << "no exception";
  } catch (const pcl::IOException& e) {
    EXPECT_STREQ(e.what(), ": [pcl::PCDWriter::writeASCII] Could not open file for writing!");
  }
}

TEST_F(PointCloudTest, DepthMapsOfOtherSizesAreWalkedInsideTheColourImage) {
  // 320x240: colours from the top-left of the colour image.
  frame(320, 240, uniformDepth(320, 240, 1000));
  kinect_.savePointCloud(0.0, 10.0);
  auto cloud = load();
  ASSERT_EQ(cloud.size(), 320u * 240u);
  // Index 321 is 1 * 320 + 1, which is row 1, column 1, so red and green are both 1.
  EXPECT_EQ(int(cloud[321].r), 1);  // row 1, column 1
  EXPECT_EQ(int(cloud[321].g), 1);

  // 1280x1024: only the part under the 640x480 colour image.
  frame(1280, 1024, uniformDepth(1280, 1024, 1000));
  kinect_.savePointCloud(0.0, 10.0);
  cloud = load();
  // Only the 640x480 part under the colour image becomes points.
  ASSERT_EQ(cloud.size(), 640u * 480u);
  // The last point is row 479, column 639, so red is 639 % 256 = 127 and green is 479 % 256 = 223.
  EXPECT_EQ(int(cloud[640 * 480 - 1].r), 639 % 256);
  EXPECT_EQ(int(cloud[640 * 480 - 1].g), 479 % 256);
}

// A full disk must not cost the last good cloud: PCL's writer would truncate
// it and report success.
TEST_F(PointCloudTest, FullDiskKeepsTheOldFileByteForByte) {
  const fs::path disk = dir_ / "disk";
  fs::create_directory(disk);
  const auto mounted = ScopedMount::tmpfs(disk, "4m");
  // Mounting needs privileges; without them the test is skipped rather than failed.
  if (!mounted) GTEST_SKIP() << "cannot mount a small tmpfs here";

  // The 1 MiB old file leaves about 3 MiB of the 4 MiB disk free.
  const std::string old(1 << 20, 'x');
  writeFile(disk / "input_points.pcd", old);
  ScopedCwd onDisk(disk);
  std::vector<XnDepthPixel> depth(640 * 480);
  // The depths run from 1 to 9998 mm, so all 307200 pixels are written.
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = XnDepthPixel(1 + i % 9998);
  frame(640, 480, depth);  // about 13 MB of text: does not fit in what is left
  try {
    kinect_.savePointCloud(0.0, 10.0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message must name the file that could not be saved.
    EXPECT_NE(std::string(e.what()).find("input_points.pcd"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(disk / "input_points.pcd"), old);
  EXPECT_EQ(dirEntries(disk), std::vector<std::string>{"input_points.pcd"});
}

// ---------------------------------------------------------------- the user's files

SaveOutcome save(Kinect& kinect) {
  // Runs a save with the limits used throughout, 0 to 10 m, and gives its outcome.
  return outcomeOf([&kinect] { kinect.savePointCloud(0.0, 10.0); });
}

const char* const kCannotOpen = ": [pcl::PCDWriter::writeASCII] Could not open file for writing!";

// asNobody picks outcomeAsNobody instead of a save in this process. arrange builds the directory's
// contents before the snapshot.
struct SaveCase {
  const char* name;
  bool asNobody;
  void (*arrange)(const fs::path& dir);
  const char* error;    // what() of the save's exception; "" when it succeeds
  // written is relative to the test directory. It is "" exactly when error is not "".
  const char* written;  // the file input_points.pcd leads to, which then holds the cloud
};

// Lets gtest print a case by its name.
void PrintTo(const SaveCase& c, std::ostream* os) {
  *os << c.name;
}

const SaveCase kSaveCases[] = {
    {"mode_and_owner_kept_as_root", false,
     [](const fs::path& dir) { makeFile(dir / "input_points.pcd", "old cloud", k0640, kNobody); }, "",
     "input_points.pcd"},
    {"link_into_a_subdirectory", false,
     [](const fs::path& dir) {
       fs::create_directory(dir / "store");
       makeFile(dir / "store" / "cloud.pcd", "old cloud", k0600);
       // A relative link target is resolved against the link's own directory, so it reaches
       // store/cloud.pcd.
       fs::create_symlink("store/cloud.pcd", dir / "input_points.pcd");
     },
     "", "store/cloud.pcd"},
    {"chain_of_links", false,
     [](const fs::path& dir) {
       fs::create_directory(dir / "store");
       makeFile(dir / "store" / "cloud.pcd", "old cloud", k0644);
       fs::create_symlink("cloud.pcd", dir / "store" / "latest");
       // An absolute link points to a relative link, so the save must follow two hops to reach the
       // file.
       fs::create_symlink(dir / "store" / "latest", dir / "input_points.pcd");
     },
     "", "store/cloud.pcd"},
    {"dangling_link", false,
     [](const fs::path& dir) {
       fs::create_directory(dir / "store");
       // The link's target does not exist yet, and the save creates it through the link.
       fs::create_symlink("store/new.pcd", dir / "input_points.pcd");
     },
     "", "store/new.pcd"},
    {"mode_0600_kept_as_user", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / "input_points.pcd", "old cloud", k0600, kNobody);
     },
     "", "input_points.pcd"},
    {"read_only_file_as_user", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / "input_points.pcd", "old cloud", k0444, kNobody);
     },
     kCannotOpen, ""},
    {"read_only_link_target_as_user", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / "old.pcd", "old cloud", k0444, kNobody);
       fs::create_symlink("old.pcd", dir / "input_points.pcd");
     },
     kCannotOpen, ""},
    {"writable_file_in_unwritable_directory", true,
     [](const fs::path& dir) { makeFile(dir / "input_points.pcd", "old cloud", k0644, kNobody); }, "",
     "input_points.pcd"},
    {"unwritable_directory_without_the_file", true, [](const fs::path&) {}, kCannotOpen, ""},
    {"target_is_a_directory", false,
     [](const fs::path& dir) {
       // The file inside shows that a directory in the target's place is left with its contents.
       fs::create_directory(dir / "input_points.pcd");
       writeFile(dir / "input_points.pcd" / "inside", "kept");
     },
     kCannotOpen, ""},
};

// Adds the case parameter to the fixture, so each case gets its own directory and mock camera.
class SaveCaseTest : public PointCloudTest, public ::testing::WithParamInterface<SaveCase> {};

// A save writes through links, keeps modes and owners, refuses what the user
// may not write with PCL's error, and leaves nothing else changed or behind.
TEST_P(SaveCaseTest, ChangesOnlyTheFileItWrites) {
  const SaveCase& c = GetParam();
  frame(32, 24, uniformDepth(32, 24, 1000));
  // In the copy outcomeAsNobody starts, the directory is arranged and checked by its original.
  if (const char* prepared = copyDirectory())
    return reportOutcomeIn(prepared, [this] { kinect_.savePointCloud(0.0, 10.0); });
  if (c.asNobody) {
    // Checks the test binary itself, found through /proc/self/exe. The case is skipped when user
    // 65534 could not run it.
    const std::string obstacle = nobodyCannotRun(fs::read_symlink("/proc/self/exe"));
    if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  }
  c.arrange(dir_.path());
  const Snapshot before = snapshot(dir_.path());

  // Cases with asNobody run through outcomeAsNobody on the directory; the others save in this
  // process through save.
  const SaveOutcome outcome = c.asNobody ? outcomeAsNobody(dir_.path()) : save(kinect_);
  EXPECT_EQ(outcome.error, c.error);
  // Checked for every case, failures included.
  EXPECT_TRUE(outcome.handlersRestored) << "Ctrl+C must end the program as before once the save is over";

  Snapshot after = snapshot(dir_.path());
  const std::string written = c.written;
  if (!written.empty()) {
    ASSERT_EQ(after.count(written), 1u);
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    EXPECT_EQ(pcl::io::loadPCDFile((dir_ / written).string(), cloud), 0);
    // The 32x24 frame at 1000 mm gives 768 points.
    EXPECT_EQ(cloud.size(), 32u * 24u);
    // After the cloud is checked, acceptWritten is given the written path before the comparison on
    // the next line, which then covers every other entry in the directory.
    acceptWritten(after, before, written);
  }
  EXPECT_EQ(after, before);
}

// Test names are the cases' names, as PrintTo also prints them.
INSTANTIATE_TEST_SUITE_P(Files, SaveCaseTest, ::testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
