// The whole program on the virtual camera, in real windows on a private X
// server: the viewer, the live windows, the saves on 's', and the dump.
#include <gtest/gtest.h>

#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

#include "gui.h"

using namespace testsupport;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const double kFocal = 120 / (2 * 0.1042);  // the virtual camera's default ZPD / (2 ZPPS)


// Pixels of the screenshot close to pure red.
int redPixels(const cv::Mat& bgr) {
  cv::Mat mask;
  cv::inRange(bgr, cv::Scalar(0, 0, 200), cv::Scalar(60, 60, 255), mask);
  return cv::countNonZero(mask);
}

// A dense red square of points a metre and a half in front of the viewer.
void writeRedCloud(const fs::path& file) {
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  for (int i = 0; i < 200; ++i)
    for (int j = 0; j < 200; ++j) {
      pcl::PointXYZRGB p;
      p.x = -0.5f + i * 0.005f;
      p.y = -0.5f + j * 0.005f;
      p.z = 1.5f;
      p.r = 255, p.g = 0, p.b = 0;
      cloud.push_back(p);
    }
  pcl::io::savePCDFileASCII(file.string(), cloud);
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "SamplesConfig.xml", configXml(true, true));
  }

  void start() { program_ = std::make_unique<Program>(dir_.path(), std::vector<std::string>{}, x_.env()); }

  // Brings up the live windows by closing the viewer, or with its quit key.
  void passViewer(bool withQuitKey = false) {
    const std::string viewer = x_.waitForWindow("Input Viewer");
    ASSERT_FALSE(viewer.empty()) << program_->out() << program_->err();
    if (withQuitKey) {
      std::this_thread::sleep_for(seconds(1));
      x_.key(viewer, "q");
    } else {
      x_.closeLikeWindowManager(viewer);
    }
    depthWindow_ = x_.waitForWindow("depth_image");
    ASSERT_FALSE(depthWindow_.empty()) << "the live stage did not start: " << program_->out();
    ASSERT_FALSE(x_.waitForWindow("color_image").empty());
  }

  // Presses 's' until the output shows `text` (a key can land in the first
  // poll, which does not count) or the program ends.
  bool pressSaveUntil(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      x_.key(depthWindow_, "s");
      if (program_->waitForOutput(text, milliseconds(300))) return true;
      if (!program_->running()) return false;
    }
    return false;
  }

  TempDir dir_;
  VirtualDisplay x_;
  std::unique_ptr<Program> program_;
  std::string depthWindow_;
};

TEST_F(ProgramTest, ViewerThenLiveWindowsThenSavesThenDump) {
  writeRedCloud(dir_ / "input_points.pcd");
  start();
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty());
  std::this_thread::sleep_for(seconds(2));  // let it render
  const cv::Mat view = x_.screenshot(artifactDir() / "viewer.png", viewer);
  EXPECT_GT(redPixels(view), 500) << "the saved cloud is not shown";
  EXPECT_FALSE(x_.windowVisible("color_image")) << "the live stage must wait for the viewer";

  x_.closeLikeWindowManager(viewer);
  depthWindow_ = x_.waitForWindow("depth_image");
  ASSERT_FALSE(depthWindow_.empty());
  ASSERT_FALSE(x_.waitForWindow("color_image").empty());
  EXPECT_FALSE(x_.windowVisible("Input Viewer"));
  std::this_thread::sleep_for(seconds(1));
  const std::string colorWindow = x_.waitForWindow("color_image");
  x_.raise(colorWindow);
  x_.screenshot(artifactDir() / "color_image.png", colorWindow);
  x_.raise(depthWindow_);
  x_.screenshot(artifactDir() / "depth_image.png", depthWindow_);
  EXPECT_EQ(program_->out(), "");

  ASSERT_TRUE(pressSaveUntil("save pointcloud")) << program_->out();
  // The dump follows: wait for the first pass to be complete and the next begun.
  ASSERT_TRUE(program_->waitForOutput("\nproj.x: 0 proj.y: 0 proj.z: ", seconds(30)));
  std::string out;
  for (int i = 0; i < 600; ++i) {
    out = program_->out();
    size_t lines = std::count(out.begin(), out.end(), '\n');
    if (lines > 2 + 614400 + 2) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  program_->stop();

  std::istringstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "save color_image");
  std::getline(in, line);
  EXPECT_EQ(line, "save pointcloud");
  std::vector<std::string> pass;
  while (pass.size() < 614402 && std::getline(in, line)) pass.push_back(line);
  ASSERT_EQ(pass.size(), 614402u);
  EXPECT_EQ(pass[0].rfind("proj.x: 0 proj.y: 0 proj.z: ", 0), 0u) << pass[0];
  EXPECT_EQ(pass[1].rfind("real.x: ", 0), 0u) << pass[1];
  EXPECT_NE(pass[1].find(" real.y: "), std::string::npos);
  EXPECT_NE(pass[1].find(" real.z: "), std::string::npos);
  EXPECT_EQ(pass[614398].rfind("proj.x: 639 proj.y: 479 proj.z: ", 0), 0u) << pass[614398];
  EXPECT_EQ(pass[614400].rfind("proj.x: 0 proj.y: 0 proj.z: ", 0), 0u) << "a pass is 614,400 lines";
  // Whole numbers print without a decimal point; pixels without a reading still print.
  bool sawNoReading = false;
  for (size_t i = 0; i < 614400; i += 2) {
    std::string numbers = pass[i];
    for (const std::string label : {"proj.x: ", " proj.y: ", " proj.z: "}) numbers.erase(numbers.find(label), label.size());
    ASSERT_EQ(numbers.find_first_of(".e"), std::string::npos) << pass[i];
    if (pass[i].size() > 9 && pass[i].compare(pass[i].size() - 10, 10, " proj.z: 0") == 0) sawNoReading = true;
  }
  EXPECT_TRUE(sawNoReading);

  // The JPEG and the cloud come from one frame pair: every point's colour is
  // the JPEG's at the pixel it projects to, within JPEG's error.
  const cv::Mat jpeg = cv::imread((dir_ / "color_image.jpg").string());
  ASSERT_EQ(jpeg.size(), cv::Size(640, 480));
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  ASSERT_EQ(pcl::io::loadPCDFile((dir_ / "input_points.pcd").string(), cloud), 0);
  ASSERT_GT(cloud.size(), 100000u);
  double error = 0;
  size_t compared = 0;
  for (size_t i = 0; i < cloud.size(); i += 7) {
    const auto& p = cloud[i];
    const int u = int(std::lround(p.x * kFocal / p.z + 320)), v = int(std::lround(240 - p.y * kFocal / p.z));
    if (u < 0 || u >= 640 || v < 0 || v >= 480) continue;
    const cv::Vec3b bgr = jpeg.at<cv::Vec3b>(v, u);
    error += std::abs(bgr[0] - p.b) + std::abs(bgr[1] - p.g) + std::abs(bgr[2] - p.r);
    ++compared;
  }
  ASSERT_GT(compared, 10000u);
  EXPECT_LT(error / compared / 3, 8.0) << "mean colour difference per channel";
}

// Any file that does not load gives an empty view, and the run goes on.
class EmptyViewTest : public ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EmptyViewTest, ShowsNoPointsAndGoesOnToTheLiveStage) {
  const std::string kind = GetParam();
  const fs::path file = dir_ / "input_points.pcd";
  if (kind == "empty_file") writeFile(file, "");
  if (kind == "garbage") writeFile(file, std::string("\x89PNG\r\n\x1a\n\xff\x00garbage", 18));
  if (kind == "huge_header")
    writeFile(file, "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\n"
                    "WIDTH 900000000\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 900000000\nDATA ascii\n1 2 3 4\n");
  if (kind == "negative_width")
    writeFile(file, "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH -5\nHEIGHT 1\n"
                    "POINTS 5\nDATA ascii\n1 2 3\n");
  if (kind == "no_points")
    writeFile(file, "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\n"
                    "WIDTH 0\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 0\nDATA ascii\n");
  const std::string before = fs::exists(file) ? readFile(file) : "";
  start();
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty()) << program_->out() << program_->err();
  std::this_thread::sleep_for(seconds(1));
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(redPixels(x_.screenshot(artifactDir() / ("empty-view-" + kind + ".png"), viewer)), 0);
  x_.closeLikeWindowManager(viewer);
  EXPECT_FALSE(x_.waitForWindow("depth_image").empty()) << program_->out() << program_->err();
  EXPECT_EQ(program_->out(), "");
  if (fs::exists(file)) {
    EXPECT_EQ(readFile(file), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EmptyViewTest,
                         ::testing::Values("no_file", "empty_file", "garbage", "huge_header", "negative_width",
                                           "no_points"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(ProgramTest, ViewerQuitKeyThenOtherKeysDoNotSave) {
  start();
  passViewer(/*withQuitKey=*/true);
  for (int i = 0; i < 5; ++i) {
    x_.key(depthWindow_, "a Escape space q x");
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::this_thread::sleep_for(seconds(1));
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(program_->out(), "");
  EXPECT_FALSE(fs::exists(dir_ / "color_image.jpg"));
  EXPECT_TRUE(x_.windowVisible("depth_image"));
  ASSERT_TRUE(pressSaveUntil("save pointcloud"));
}

TEST_F(ProgramTest, NothingInRangeReportsThePclErrorAndKeepsTheOldCloud) {
  cv::imwrite((dir_ / "far.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(10000)));
  writeFile(dir_ / "SamplesConfig.xml", configXml(true, true, {}, {{"DepthFile", {"string", "far.png"}}}));
  writeFile(dir_ / "input_points.pcd", "the last good cloud");
  start();
  passViewer();
  ASSERT_TRUE(pressSaveUntil("no data!"));
  const auto status = program_->waitExit(seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(program_->out(),
            "save color_image\n: [pcl::PCDWriter::writeASCII] Input point cloud has no data!\n");
  EXPECT_EQ(readFile(dir_ / "input_points.pcd"), "the last good cloud");
  EXPECT_TRUE(fs::exists(dir_ / "color_image.jpg"));
}

TEST_F(ProgramTest, UnwritableDirectoryReportsTheJpegError) {
  writeFile(dir_ / "color_image.jpg", "old picture");
  const auto readOnly = ScopedMount::readOnly(dir_.path());
  if (!readOnly) GTEST_SKIP() << "cannot make a read-only mount here";

  start();
  passViewer();
  ASSERT_TRUE(pressSaveUntil("color_image.jpg"));
  const auto status = program_->waitExit(seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(program_->out(), "color_image.jpg: the colour image could not be written\n");
  EXPECT_EQ(readFile(dir_ / "color_image.jpg"), "old picture");
}

// One point that no camera measured among the red square (infinite, or as
// far as a float goes) would stretch the view until nothing shows.
class FarPointViewTest : public ProgramTest, public ::testing::WithParamInterface<float> {};

TEST_P(FarPointViewTest, TheOtherPointsAreStillShown) {
  const fs::path file = dir_ / "input_points.pcd";
  writeRedCloud(file);
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  ASSERT_EQ(pcl::io::loadPCDFile(file.string(), cloud), 0);
  pcl::PointXYZRGB far;
  far.z = GetParam();
  far.r = 255, far.g = 0, far.b = 0;
  cloud.push_back(far);
  pcl::io::savePCDFileASCII(file.string(), cloud);

  start();
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty()) << program_->out() << program_->err();
  std::this_thread::sleep_for(seconds(2));  // let it render
  const std::string name = std::isinf(GetParam()) ? "inf" : "3e38";
  EXPECT_GT(redPixels(x_.screenshot(artifactDir() / ("far-point-" + name + ".png"), viewer)), 500);
}

INSTANTIATE_TEST_SUITE_P(Points, FarPointViewTest,
                         ::testing::Values(std::numeric_limits<float>::infinity(), 3e38f),
                         [](const auto& info) { return std::isinf(info.param) ? "infinite" : "three_e38"; });

}  // namespace
