// The real program when its saves meet trouble. A full disk: a small tmpfs
// mounted over its working directory, filled so that the JPEG does not fit, or
// so that the JPEG fits and the point cloud does not. Either way the run ends
// with status 0 and one clear line, "save color_image" appears only when the
// JPEG was written, the files that were there are unchanged byte for byte,
// and no temporary file is left behind. The user's files: links, modes,
// owners, read-only files and directories, the run as an unprivileged user
// where permissions matter. An interrupt in the middle of a save.
// (The read-only directory, the frame without depths in range and the viewer
// closed by the window manager are in program_test.cpp.)
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>

#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <opencv2/imgcodecs.hpp>

#include "gui.h"
#include "rerun.h"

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
  const char* diskSize;       // the tmpfs's, as mount takes it
  const char* fileSizeLimit;  // the program's (ulimit -f, as prlimit takes it), or nullptr
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << c.name;
}

const FullDiskCase kCases[] = {
    // At most a few KiB left: the JPEG of the scene (some 30 KiB) does not fit.
    {"jpeg", 0, false, "8m", nullptr},
    // A JPEG of the scene is far below 1 MiB; its cloud is several MiB of text.
    {"cloud", 1 << 20, true, "8m", nullptr},
    // Room on the disk, but a file-size limit the JPEG fits and the cloud does not.
    {"cloud_over_the_file_size_limit", 60 << 20, true, "64m", "1048576"},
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
  const auto disk = ScopedMount::tmpfs(dir_.path(), c.diskSize);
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

  std::vector<std::string> argv;
  if (c.fileSizeLimit) argv = {"prlimit", std::string("--fsize=") + c.fileSizeLimit, programPath()};
  program_ = std::make_unique<Program>(dir_.path(), argv, x_.env());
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

// ---------------------------------------------------------------- the user's files

const std::string kOldPicture = "old picture";
const std::string kOldCloud = "old cloud";
const char* const kSaved = "save color_image\nsave pointcloud\n";
const char* const kJpegError = "color_image.jpg: the colour image could not be written\n";
const char* const kCloudError =
    "save color_image\n: [pcl::PCDWriter::writeASCII] Could not open file for writing!\n";

struct FileCase {
  const char* name;
  bool asNobody;
  void (*arrange)(const fs::path& dir);
  const char* out;    // the console output; when both saves succeed, its start (the dump follows)
  const char* image;  // the file color_image.jpg leads to, when the JPEG is written
  const char* cloud;  // the file input_points.pcd leads to, when the cloud is written
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

const FileCase kFileCases[] = {
    {"links_written_through", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       fs::create_directory(dir / "store");
       giveToNobody(dir / "store");
       makeFile(dir / "store" / "photo.jpg", kOldPicture, k0644, kNobody);
       makeFile(dir / "store" / "cloud.pcd", kOldCloud, k0644, kNobody);
       fs::create_symlink("store/photo.jpg", dir / "color_image.jpg");
       fs::create_symlink(dir / "store" / "cloud.pcd", dir / "input_points.pcd");
     },
     kSaved, "store/photo.jpg", "store/cloud.pcd"},
    {"modes_kept", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / "color_image.jpg", kOldPicture, k0640, kNobody);
       makeFile(dir / "input_points.pcd", kOldCloud, k0600, kNobody);
     },
     kSaved, "color_image.jpg", "input_points.pcd"},
    {"owners_and_modes_kept_as_root", false,
     [](const fs::path& dir) {
       makeFile(dir / "color_image.jpg", kOldPicture, k0640, kNobody);
       makeFile(dir / "input_points.pcd", kOldCloud, k0600, kNobody);
     },
     kSaved, "color_image.jpg", "input_points.pcd"},
    {"writable_files_in_an_unwritable_directory", true,
     [](const fs::path& dir) {
       makeFile(dir / "color_image.jpg", kOldPicture, k0644, kNobody);
       makeFile(dir / "input_points.pcd", kOldCloud, k0640, kNobody);
     },
     kSaved, "color_image.jpg", "input_points.pcd"},
    {"read_only_image", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / "color_image.jpg", kOldPicture, k0444, kNobody);
       makeFile(dir / "input_points.pcd", kOldCloud, k0644, kNobody);
     },
     kJpegError, "", ""},
    {"read_only_cloud", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / "color_image.jpg", kOldPicture, k0644, kNobody);
       makeFile(dir / "input_points.pcd", kOldCloud, k0444, kNobody);
     },
     kCloudError, "color_image.jpg", ""},
    {"image_is_a_directory", false,
     [](const fs::path& dir) { fs::create_directory(dir / "color_image.jpg"); }, kJpegError, "", ""},
    {"cloud_is_a_directory", false,
     [](const fs::path& dir) { fs::create_directory(dir / "input_points.pcd"); }, kCloudError,
     "color_image.jpg", ""},
};

class FileCaseTest : public ::testing::TestWithParam<FileCase> {
 protected:
  // The program, as nobody where the row asks, with a runtime directory of
  // that user's own.
  void start(bool asNobody) {
    std::vector<std::string> argv;
    std::vector<std::string> env = x_.env();
    if (asNobody) {
      argv = kAsNobody;
      argv.push_back(programPath());
      giveToNobody(home_.path());
      fs::permissions(home_.path(), fs::perms::owner_all, fs::perm_options::replace);
      env.push_back("XDG_RUNTIME_DIR=" + home_.path().string());
      env.push_back("HOME=" + home_.path().string());
    }
    program_ = std::make_unique<Program>(dir_.path(), argv, env);
  }

  // Presses 's' in the live window until `text` is printed or the program ends.
  bool pressSaveUntil(const std::string& window, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      x_.key(window, "s");
      if (program_->waitForOutput(text, milliseconds(300))) return true;
      if (!program_->running()) return false;
    }
    return false;
  }

  TempDir dir_;
  TempDir home_;
  VirtualDisplay x_;
  std::unique_ptr<Program> program_;
};

// The saves write through links, keep modes and owners, refuse what the
// user may not write with the existing messages, and change nothing else.
TEST_P(FileCaseTest, ChangesOnlyTheFilesItSaves) {
  const FileCase& c = GetParam();
  if (c.asNobody) {
    const std::string obstacle = nobodyCannotRun(programPath());
    if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  }
  writeFile(dir_ / "SamplesConfig.xml", configXml(true, true));
  c.arrange(dir_.path());
  const Snapshot before = snapshot(dir_.path());

  start(c.asNobody);
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty()) << program_->out() << program_->err();
  x_.closeLikeWindowManager(viewer);
  const std::string live = x_.waitForWindow("depth_image");
  ASSERT_FALSE(live.empty()) << "the live stage did not start: " << program_->out() << program_->err();

  const std::string image = c.image, cloud = c.cloud;
  const bool goesOn = !cloud.empty();
  ASSERT_TRUE(pressSaveUntil(live, goesOn ? "save pointcloud" : "\n")) << program_->out() << program_->err();
  if (goesOn) {
    program_->stop();
    EXPECT_EQ(program_->out().rfind(c.out, 0), 0u) << program_->out().substr(0, 200);
  } else {
    EXPECT_EQ(program_->waitExit(seconds(20)), 0);
    EXPECT_EQ(program_->out(), c.out);
  }

  Snapshot after = snapshot(dir_.path());
  if (!image.empty()) {
    EXPECT_EQ(cv::imread((dir_ / image).string()).size(), cv::Size(640, 480));
    acceptWritten(after, before, image);
  }
  if (goesOn) {
    pcl::PointCloud<pcl::PointXYZRGB> points;
    EXPECT_EQ(pcl::io::loadPCDFile((dir_ / cloud).string(), points), 0);
    EXPECT_GT(points.size(), 100000u);
    acceptWritten(after, before, cloud);
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Saves, FileCaseTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- interrupts

class InterruptedSaveTest : public ::testing::TestWithParam<int> {
 protected:
  // The temporary file of the cloud, once the save has begun writing it.
  std::optional<fs::path> cloudTemporary() const {
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".input_points.pcd.", 0) == 0 && name.find(".tmp") != std::string::npos)
        return entry.path();
    }
    return std::nullopt;
  }

  TempDir dir_;
  VirtualDisplay x_;
};

// Ctrl+C or SIGTERM in the middle of the cloud's save: the old cloud stays,
// the temporary goes, and the program ends by that signal.
TEST_P(InterruptedSaveTest, KeepsTheOldCloudAndLeavesNoTemporary) {
  const int signal = GetParam();
  // Every pixel at 1 m: 307,200 points, some 13 MB of text to write.
  cv::imwrite((dir_ / "near.png").string(), cv::Mat(480, 640, CV_16UC1, cv::Scalar(1000)));
  writeFile(dir_ / "SamplesConfig.xml", configXml(true, true, {}, {{"DepthFile", {"string", "near.png"}}}));
  writeFile(dir_ / "input_points.pcd", kOldCloud);

  // SIGQUIT's default action dumps core: not into the test's directory.
  Program program(dir_.path(), {"prlimit", "--core=0", programPath()}, x_.env());
  const std::string viewer = x_.waitForWindow("Input Viewer");
  ASSERT_FALSE(viewer.empty()) << program.out() << program.err();
  x_.closeLikeWindowManager(viewer);
  const std::string live = x_.waitForWindow("depth_image");
  ASSERT_FALSE(live.empty()) << program.out() << program.err();

  bool interrupted = false;
  for (int i = 0; i < 100 && !interrupted && program.running(); ++i) {
    x_.key(live, "s");
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(300);
    while (!interrupted && std::chrono::steady_clock::now() < deadline) {
      if (cloudTemporary()) {
        kill(program.pid(), signal);
        interrupted = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  ASSERT_TRUE(interrupted) << "the cloud's save was never seen under way: " << program.out();
  EXPECT_EQ(program.waitExit(seconds(20)), 128 + signal);
  EXPECT_EQ(program.out(), "save color_image\n");
  EXPECT_EQ(readFile(dir_ / "input_points.pcd"), kOldCloud);
  EXPECT_FALSE(cloudTemporary()) << cloudTemporary()->string();
  EXPECT_EQ(dirEntries(dir_.path()), (std::vector<std::string>{"SamplesConfig.xml", "color_image.jpg",
                                                               "input_points.pcd", "near.png"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedSaveTest, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const auto& info) { return "SIG" + std::string(sigabbrev_np(info.param)); });

}  // namespace
