// The real program when the disk fills up under its saves: a small tmpfs
// mounted over its working directory, filled so that the JPEG does not fit, or
// so that the JPEG fits and the point cloud does not. Either way the run ends
// with status 0 and one clear line, "save color_image" appears only when the
// JPEG was written, the files that were there are unchanged byte for byte,
// and no temporary file is left behind.
// (The read-only directory, the frame without depths in range and the viewer
// closed by the window manager are in program_test.cpp.)
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <opencv2/imgcodecs.hpp>

#include "gui.h"

using namespace testsupport;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::uintmax_t freeBytes(const fs::path& dir) {
  struct statvfs fs_info {};
  if (statvfs(dir.c_str(), &fs_info) != 0) throw std::runtime_error("statvfs failed");
  return std::uintmax_t(fs_info.f_bavail) * fs_info.f_frsize;
}

// Fills the disk under `file` until at most `leave` bytes are free.
void fillDisk(const fs::path& file, std::uintmax_t leave) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(4096, '\0');
  while (out && freeBytes(file.parent_path()) > leave + block.size()) out.write(block.data(), block.size());
  out.flush();
  // On a full disk the last block may not have fitted: that is the point.
}

struct FullDiskCase {
  const char* name;
  std::uintmax_t leaveFree;  // what is left on the disk before 's'
  bool jpegFits;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

const FullDiskCase kCases[] = {
    // At most a few KiB left: the JPEG of the scene (some 30 KiB) does not fit.
    {"jpeg", 0, false},
    // A JPEG of the scene is far below 1 MiB; its cloud is several MiB of text.
    {"cloud", 1 << 20, true},
};

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {
 protected:
  // Presses 's' in the live window until the program ends (each save run ends it).
  bool pressSaveUntilExit(const std::string& window) {
    for (int i = 0; i < 100 && program_->running(); ++i) {
      x_.key(window, "s");
      if (program_->waitExit(milliseconds(300))) return true;
    }
    return program_->waitExit(seconds(60)).has_value();
  }

  TempDir dir_;
  VirtualDisplay x_;
  std::unique_ptr<Program> program_;
};

TEST_P(FullDiskTest, ReportsOneLineAndKeepsTheOldFiles) {
  const FullDiskCase& c = GetParam();
  const auto disk = ScopedMount::tmpfs(dir_.path(), "8m");
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";

  const std::string oldJpeg = "old picture\n" + std::string(3000, '\xd8');
  const std::string oldCloud =
      "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\n"
      "TYPE F F F U\nCOUNT 1 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n"
      "0.1 0.2 1.5 16711680\n-0.1 0.2 1.5 65280\n";
  writeFile(dir_ / "SamplesConfig.xml", configXml(true, true));
  writeFile(dir_ / "color_image.jpg", oldJpeg);
  writeFile(dir_ / "input_points.pcd", oldCloud);
  fillDisk(dir_ / "filler", c.leaveFree);
  ASSERT_LE(freeBytes(dir_.path()), c.leaveFree + 8192);

  program_ = std::make_unique<Program>(dir_.path(), std::vector<std::string>{}, x_.env());
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty()) << program_->out() << program_->err();
  x_.closeLikeWindowManager(viewer);
  const std::string live = x_.waitForWindow("depth_image");
  ASSERT_FALSE(live.empty()) << "the live stage did not start: " << program_->out();

  ASSERT_TRUE(pressSaveUntilExit(live)) << "the program did not end: " << program_->out();
  EXPECT_EQ(program_->waitExit(milliseconds(0)), 0);

  const std::string out = program_->out();
  const std::string saved = "save color_image\n";
  const bool reportedJpeg = out.rfind(saved, 0) == 0;
  EXPECT_EQ(reportedJpeg, c.jpegFits) << out;
  const std::string error = reportedJpeg ? out.substr(saved.size()) : out;
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << out;
  EXPECT_NE(error.find(c.jpegFits ? "input_points.pcd" : "color_image.jpg"), std::string::npos) << out;
  EXPECT_EQ(out.find("save pointcloud"), std::string::npos) << out;

  EXPECT_EQ(readFile(dir_ / "input_points.pcd"), oldCloud);
  if (c.jpegFits) {
    const cv::Mat jpeg = cv::imread((dir_ / "color_image.jpg").string());
    EXPECT_EQ(jpeg.size(), cv::Size(640, 480)) << "the new JPEG replaces the old one whole";
  } else {
    EXPECT_EQ(readFile(dir_ / "color_image.jpg"), oldJpeg);
  }
  EXPECT_EQ(dirEntries(dir_.path()),
            (std::vector<std::string>{"SamplesConfig.xml", "color_image.jpg", "filler", "input_points.pcd"}));
}

INSTANTIATE_TEST_SUITE_P(Saves, FullDiskTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
