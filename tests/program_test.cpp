// The whole program on the virtual camera, in real windows on a private X
// server: the viewer, the live windows, the saves on 's', and the dump.
#include <gtest/gtest.h>

#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <XnCppWrapper.h>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "gui.h"

using namespace testsupport;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const double kFocal = 120 / (2 * 0.1042);  // the virtual camera's default ZPD / (2 ZPPS)

// More red pixels than this: the red square below is in view.
constexpr int kRedSquareShown = 500;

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

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Depths in mm that change along every row and down every column, so a
// swapped index or a neighbour's depth changes the dump's text. Pixels on a
// diagonal pattern have no reading; the top rows lie beyond the cloud's 10 m.
cv::Mat dumpDepthFrame() {
  cv::Mat depth(kHeight, kWidth, CV_16UC1);
  for (int v = 0; v < kHeight; ++v)
    for (int u = 0; u < kWidth; ++u) {
      const int mm = (3 * v + 7 * u) % 29 == 0 ? 0 : v < 20 ? 10000 + 50 * u + 7 * v : 500 + 3 * u + 11 * v;
      depth.at<std::uint16_t>(v, u) = static_cast<std::uint16_t>(mm);
    }
  return depth;
}

// A smooth BGR gradient: JPEG keeps it close, so the cloud's colours can be
// checked against the file.
cv::Mat dumpColourFrame() {
  cv::Mat bgr(kHeight, kWidth, CV_8UC3);
  for (int v = 0; v < kHeight; ++v)
    for (int u = 0; u < kWidth; ++u)
      bgr.at<cv::Vec3b>(v, u) =
          cv::Vec3b(static_cast<uchar>(u * 255 / 639), static_cast<uchar>(v * 255 / 479),
                    static_cast<uchar>(255 - (u + v) * 255 / 1118));
  return bgr;
}

void requireOk(XnStatus status, const std::string& call) {
  if (status != XN_STATUS_OK) throw std::runtime_error(call + ": " + xnGetStatusString(status));
}

// OpenNI's conversion of `projective` by the camera of `config`, opened in
// this process and registered to the colour view as the program sets it up.
std::vector<XnPoint3D> realWorldAsConfigured(const fs::path& config,
                                             const std::vector<XnPoint3D>& projective) {
  // Declared so that the nodes go before the script and the context.
  xn::Context context;
  xn::ScriptNode script;
  xn::ImageGenerator image;
  xn::DepthGenerator depth;
  requireOk(context.InitFromXmlFile(config.c_str(), script), "InitFromXmlFile");
  requireOk(context.FindExistingNode(XN_NODE_TYPE_IMAGE, image), "FindExistingNode(image)");
  requireOk(context.FindExistingNode(XN_NODE_TYPE_DEPTH, depth), "FindExistingNode(depth)");
  requireOk(depth.GetAlternativeViewPointCap().SetViewPoint(image), "SetViewPoint");
  std::vector<XnPoint3D> real(projective.size());
  requireOk(depth.ConvertProjectiveToRealWorld(static_cast<XnUInt32>(projective.size()), projective.data(),
                                               real.data()),
            "ConvertProjectiveToRealWorld");
  return real;
}

// One pass of the dump as `std::cout << float` prints it: every pixel in
// row-major order, its projective line, then its real-world line.
std::vector<std::string> expectedDumpPass(const fs::path& config, const cv::Mat& depth) {
  std::vector<XnPoint3D> projective;
  projective.reserve(kWidth * kHeight);
  for (int v = 0; v < kHeight; ++v)
    for (int u = 0; u < kWidth; ++u)
      projective.push_back(XnPoint3D{static_cast<float>(u), static_cast<float>(v),
                                     static_cast<float>(depth.at<std::uint16_t>(v, u))});
  const std::vector<XnPoint3D> real = realWorldAsConfigured(config, projective);
  std::vector<std::string> lines;
  lines.reserve(2 * projective.size());
  for (size_t k = 0; k < projective.size(); ++k) {
    std::ostringstream proj, world;
    proj << "proj.x: " << projective[k].X << " proj.y: " << projective[k].Y << " proj.z: " << projective[k].Z;
    world << "real.x: " << real[k].X << " real.y: " << real[k].Y << " real.z: " << real[k].Z;
    lines.push_back(proj.str());
    lines.push_back(world.str());
  }
  return lines;
}

class ProgramTest : public ::testing::Test {
 protected:
  // The red pixels in the viewer once it has drawn the cloud. Under load
  // the first frame can take seconds, so look again until it shows or the
  // time is up.
  // `keys` go to the viewer before each look: it may not take them while it starts.
  int redPixelsOnceDrawn(const std::string& viewer, const std::string& screenshotName,
                         const std::string& keys = "") {
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    int red = 0;
    while (red <= kRedSquareShown && std::chrono::steady_clock::now() < deadline) {
      if (!keys.empty()) x_.key(viewer, keys);
      std::this_thread::sleep_for(milliseconds(500));
      red = redPixels(x_.screenshot(artifactDir() / screenshotName, viewer));
    }
    return red;
  }

  void SetUp() override { writeFile(dir_ / "SamplesConfig.xml", configXml(true, true)); }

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
  // Frames from files, so the test knows every depth the dump converts and
  // the colour frame the JPEG is made of. Absolute paths: this process opens
  // the same configuration from another working directory.
  const cv::Mat depthFrame = dumpDepthFrame(), colourFrame = dumpColourFrame();
  ASSERT_TRUE(cv::imwrite((dir_ / "depth.png").string(), depthFrame));
  ASSERT_TRUE(cv::imwrite((dir_ / "colour.png").string(), colourFrame));
  const fs::path config = dir_ / "SamplesConfig.xml";
  writeFile(config, configXml(true, true, {{"ImageFile", {"string", (dir_ / "colour.png").string()}}},
                              {{"DepthFile", {"string", (dir_ / "depth.png").string()}}}));
  start();
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty());
  EXPECT_GT(redPixelsOnceDrawn(viewer, "viewer.png"), kRedSquareShown) << "the saved cloud is not shown";
  EXPECT_FALSE(x_.windowVisible("color_image")) << "the live stage must wait for the viewer";

  x_.closeLikeWindowManager(viewer);
  depthWindow_ = x_.waitForWindow("depth_image");
  ASSERT_FALSE(depthWindow_.empty()) << program_->out() << program_->err();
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
    for (const std::string label : {"proj.x: ", " proj.y: ", " proj.z: "})
      numbers.erase(numbers.find(label), label.size());
    ASSERT_EQ(numbers.find_first_of(".e"), std::string::npos) << pass[i];
    if (pass[i].size() > 9 && pass[i].compare(pass[i].size() - 10, 10, " proj.z: 0") == 0)
      sawNoReading = true;
  }
  EXPECT_TRUE(sawNoReading);
  // Every line of the pass, against the depths and OpenNI's conversion here.
  const std::vector<std::string> expected = expectedDumpPass(config, depthFrame);
  const size_t differing =
      std::mismatch(expected.begin(), expected.end(), pass.begin()).first - expected.begin();
  EXPECT_EQ(differing, expected.size())
      << "first differing line of the pass, index " << differing << ":\n  printed:  " << pass[differing]
      << "\n  expected: " << expected[differing];

  // The JPEG is what cv::imwrite with its defaults writes for the frame.
  TempDir reference;
  ASSERT_TRUE(cv::imwrite((reference / "color_image.jpg").string(), colourFrame));
  const std::string jpegBytes = readFile(dir_ / "color_image.jpg");
  const std::string imwriteBytes = readFile(reference / "color_image.jpg");
  EXPECT_TRUE(jpegBytes == imwriteBytes) << "color_image.jpg differs from cv::imwrite's: " << jpegBytes.size()
                                         << " bytes, cv::imwrite " << imwriteBytes.size();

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
    writeFile(file,
              "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\n"
              "WIDTH 900000000\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 900000000\nDATA ascii\n1 2 3 4\n");
  if (kind == "negative_width")
    writeFile(file,
              "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH -5\nHEIGHT 1\n"
              "POINTS 5\nDATA ascii\n1 2 3\n");
  if (kind == "no_points")
    writeFile(file,
              "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\n"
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
                         ::testing::Values("no_file", "empty_file", "garbage", "huge_header",
                                           "negative_width", "no_points"),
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

// The program's surroundings: no display or one without the viewer's OpenGL,
// standard output closed or failing, a configuration path that is no regular
// file. Each run reports one clear line and loses nothing; none aborts or hangs.
enum class Screen { Private, Unset, Missing, NoGlx, EightBit, NoGlxConfigs };
enum class Config { Camera, Absent, Directory, LinkToDirectory, Fifo };
enum class Console { Captured, Closed, DevFull, FillsDuringDump };

struct Surrounding {
  const char* name;
  Screen screen;
  Config config;
  Console console;
  // The whole standard output, when it is captured and the run ends before
  // the live stage; {display} stands for the private display's name.
  const char* out;
  const char* err;  // the whole standard error
};

void PrintTo(const Surrounding& s, std::ostream* os) {
  *os << s.name;
}

const char* const kMissingDisplay = ":9999";

const Surrounding kSurroundings[] = {
    {"display_unset", Screen::Unset, Config::Camera, Console::Captured,
     "no display could be opened: DISPLAY is not set\n", ""},
    {"display_missing", Screen::Missing, Config::Camera, Console::Captured,
     "no display could be opened at DISPLAY=:9999\n", ""},
    // Servers the viewer cannot draw on (VTK would abort): without GLX, with
    // an 8-bit screen (Xvfb has no GLX there), with no configuration that fits.
    {"display_without_glx", Screen::NoGlx, Config::Camera, Console::Captured,
     "no display could be opened: the X server at DISPLAY={display} offers no OpenGL\n", ""},
    {"display_of_8_bits", Screen::EightBit, Config::Camera, Console::Captured,
     "no display could be opened: the X server at DISPLAY={display} offers no OpenGL\n", ""},
    {"display_without_viewer_visual", Screen::NoGlxConfigs, Config::Camera, Console::Captured,
     "no display could be opened: the X server at DISPLAY={display} offers no OpenGL visual with RGBA colour "
     "and a depth buffer\n",
     ""},
    // The camera is opened first: its failures read as they always do.
    {"display_unset_camera_fails", Screen::Unset, Config::Absent, Console::Captured, "File not found!\n", ""},
    {"config_directory", Screen::Private, Config::Directory, Console::Captured,
     "Failed to read from the file!\n", ""},
    {"config_link_to_directory", Screen::Private, Config::LinkToDirectory, Console::Captured,
     "Failed to read from the file!\n", ""},
    {"config_fifo", Screen::Private, Config::Fifo, Console::Captured, "Failed to read from the file!\n", ""},
    // Saves made; the dump then goes on into the null device.
    {"stdout_closed", Screen::Private, Config::Camera, Console::Closed, nullptr, ""},
    // Saves made; the dump does not start.
    {"stdout_full", Screen::Private, Config::Camera, Console::DevFull, nullptr,
     "standard output could not be written\n"},
    {"stdout_fills_during_dump", Screen::Private, Config::Camera, Console::FillsDuringDump, nullptr,
     "standard output could not be written\n"},
};

class SurroundingTest : public ProgramTest, public ::testing::WithParamInterface<Surrounding> {
 protected:
  std::vector<std::string> environment(Screen screen) {
    if (screen == Screen::Unset) return {"DISPLAY"};
    if (screen == Screen::Missing) return {std::string("DISPLAY=") + kMissingDisplay};
    if (screen == Screen::NoGlx) return ownDisplay("1280x1024x24", {"-extension", "GLX"}).env();
    if (screen == Screen::EightBit) return ownDisplay("1280x1024x8", {}).env();
    std::vector<std::string> env = x_.env();
    if (screen == Screen::NoGlxConfigs) {
      env.push_back("LD_PRELOAD=" + toolPath("no_glx_configs.so"));
      // A sanitized build wants its runtime first among the libraries.
      const char* asan = std::getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    }
    return env;
  }

  // The name the program's display goes by in its messages.
  std::string displayName() const { return own_ ? own_->display() : x_.display(); }

  const VirtualDisplay& ownDisplay(const std::string& screen, const std::vector<std::string>& options) {
    own_.emplace(screen, options);
    return *own_;
  }

  // Presses 's' until both files are saved (the cloud appears only once
  // complete) or the program ends.
  bool pressSaveUntilSaved() {
    for (int i = 0; i < 100 && program_->running(); ++i) {
      x_.key(depthWindow_, "s");
      for (int j = 0; j < 6 && !fs::exists(dir_ / "input_points.pcd"); ++j)
        std::this_thread::sleep_for(milliseconds(50));
      if (fs::exists(dir_ / "input_points.pcd")) return true;
    }
    return fs::exists(dir_ / "input_points.pcd");
  }

  std::string standardOutputTarget(pid_t pid) const {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec).string();
  }

  std::optional<VirtualDisplay> own_;  // a server of the row's own kind
};

TEST_P(SurroundingTest, ReportsOneLineAndLosesNothing) {
  const Surrounding& s = GetParam();
  const fs::path config = dir_ / "SamplesConfig.xml";
  if (s.config != Config::Camera) fs::remove(config);
  if (s.config == Config::Directory) fs::create_directory(config);
  if (s.config == Config::LinkToDirectory) fs::create_directory_symlink(dir_.path(), config);
  if (s.config == Config::Fifo) {
    ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
  }
  if (s.screen == Screen::Missing && fs::exists(std::string("/tmp/.X11-unix/X") + (kMissingDisplay + 1))) {
    GTEST_SKIP() << "display " << kMissingDisplay << " exists here";
  }

  StandardOutput console;
  TempDir smallDiskDir;
  std::unique_ptr<ScopedMount> smallDisk;
  if (s.console == Console::Closed) console = StandardOutput::closed();
  if (s.console == Console::DevFull) console = StandardOutput::file("/dev/full");
  if (s.console == Console::FillsDuringDump) {
    // The save lines fit, a few thousand dump lines later the disk is full.
    smallDisk = ScopedMount::tmpfs(smallDiskDir.path(), "256k");
    if (!smallDisk) GTEST_SKIP() << "cannot mount a tmpfs here";
    console = StandardOutput::file((smallDiskDir / "stdout").string());
  }
  program_ =
      std::make_unique<Program>(dir_.path(), std::vector<std::string>{}, environment(s.screen), console);

  if (s.out) {
    const auto status = program_->waitExit(seconds(30));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_EQ(*status, 0);
    std::string out = s.out;
    const std::string::size_type placeholder = out.find("{display}");
    if (placeholder != std::string::npos) out.replace(placeholder, 9, displayName());
    EXPECT_EQ(program_->out(), out);
    EXPECT_EQ(program_->err(), s.err);
    EXPECT_FALSE(fs::exists(dir_ / "input_points.pcd"));
    return;
  }

  passViewer();
  if (s.console == Console::Closed) {
    // The display connection is open by now; it must not have taken fd 1.
    EXPECT_EQ(standardOutputTarget(program_->pid()), "/dev/null");
  }
  ASSERT_TRUE(pressSaveUntilSaved()) << program_->err();
  EXPECT_GT(fs::file_size(dir_ / "color_image.jpg"), 0u);
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  ASSERT_EQ(pcl::io::loadPCDFile((dir_ / "input_points.pcd").string(), cloud), 0);
  EXPECT_GT(cloud.size(), 100000u);

  if (s.console == Console::Closed) {
    std::this_thread::sleep_for(seconds(1));
    EXPECT_TRUE(program_->running()) << "the dump goes on into the null device";
    EXPECT_EQ(standardOutputTarget(program_->pid()), "/dev/null");
    program_->stop();
  } else {
    const auto status = program_->waitExit(seconds(60));
    ASSERT_TRUE(status.has_value()) << "the program did not stop on the failing output";
    EXPECT_EQ(*status, 0);
  }
  EXPECT_EQ(program_->err(), s.err);
  if (s.console == Console::FillsDuringDump) {
    const std::string out = readFile(smallDiskDir / "stdout");
    EXPECT_EQ(out.rfind("save color_image\nsave pointcloud\nproj.x: 0 proj.y: 0 proj.z: ", 0), 0u)
        << out.substr(0, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(Surroundings, SurroundingTest, ::testing::ValuesIn(kSurroundings),
                         [](const auto& info) { return std::string(info.param.name); });

// The red square with one far point beside it, or moved far away as a whole.
// A point far enough out (infinite, as far as a float goes, or just where the
// view measurably fails) would stretch the view until nothing shows and is
// left out; nearer ones are kept and the square stays in view. A cloud far
// from the origin is found with the viewer's reset key.
struct FarView {
  const char* name;
  std::optional<std::array<float, 3>> outlier;  // the far point's x, y and z
  float offset;                                 // added to each coordinate of the square
  const char* keys;                             // sent to the viewer before each look
};

void PrintTo(const FarView& view, std::ostream* os) {
  *os << view.name;
}

const float kInfinity = std::numeric_limits<float>::infinity();

const FarView kFarViews[] = {
    {"infinite", {{0, 0, kInfinity}}, 0, ""},
    {"three_e38", {{0, 0, 3e38f}}, 0, ""},
    {"a_million_behind", {{0, 0, 1e6f}}, 0, ""},
    {"ten_million_behind", {{0, 0, 1e7f}}, 0, ""},
    {"ten_million_aside", {{1e7f, 0, 1.5f}}, 0, ""},
    {"twenty_million_aside", {{2e7f, 0, 1.5f}}, 0, ""},
    {"square_offset_2e5_after_reset", std::nullopt, 2e5f, "r"},
};

class FarPointViewTest : public ProgramTest, public ::testing::WithParamInterface<FarView> {};

TEST_P(FarPointViewTest, TheSquareIsStillShown) {
  const FarView& view = GetParam();
  const fs::path file = dir_ / "input_points.pcd";
  writeRedCloud(file);
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  ASSERT_EQ(pcl::io::loadPCDFile(file.string(), cloud), 0);
  for (pcl::PointXYZRGB& p : cloud) p.x += view.offset, p.y += view.offset, p.z += view.offset;
  if (view.outlier) {
    pcl::PointXYZRGB far;
    far.x = (*view.outlier)[0], far.y = (*view.outlier)[1], far.z = (*view.outlier)[2];
    far.r = 255, far.g = 0, far.b = 0;
    cloud.push_back(far);
  }
  pcl::io::savePCDFileASCII(file.string(), cloud);

  start();
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty()) << program_->out() << program_->err();
  const std::string screenshot = std::string("far-point-") + view.name + ".png";
  EXPECT_GT(redPixelsOnceDrawn(viewer, screenshot, view.keys), kRedSquareShown);
}

INSTANTIATE_TEST_SUITE_P(Points, FarPointViewTest, ::testing::ValuesIn(kFarViews),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
