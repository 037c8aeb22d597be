// The viewer stage inside this process, on a private X server: what it still
// holds once its window has been closed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <atomic>
#include <fstream>
#include <future>

#include "gui.h"
#include "kinect.h"

using namespace testsupport;

namespace {

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What the process holds, with the memory it freed given back to the system.
long heldKb() {
  malloc_trim(0);
  return residentKb();
}

class ViewerStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& entry : x_.env()) {
      const size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
  }

  // Runs the stage on `file` and closes its window as a window manager would.
  void viewAndClose(const fs::path& file) {
    std::atomic<bool> returned{false};
    auto closer = std::async(std::launch::async, [&] {
      while (!returned) {
        const std::string viewer = x_.waitForWindow("Input Viewer", 5);
        if (viewer.empty()) continue;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let it render the cloud
        x_.closeLikeWindowManager(viewer);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    kinect_.viewPCD(file.string());
    returned = true;
  }

  VirtualDisplay x_;
  TempDir dir_;
  Kinect kinect_;
};

#if defined(__SANITIZE_ADDRESS__)
#define DEPTHCAM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEPTHCAM_ASAN 1
#endif
#endif

TEST_F(ViewerStageTest, ClosingTheViewerGivesTheCloudsMemoryBack) {
#ifdef DEPTHCAM_ASAN
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: residence shows nothing here";
#endif
  const size_t points = 3000000;
  {
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    cloud.resize(points);
    for (size_t i = 0; i < points; ++i) {
      cloud[i].x = float(i % 1000) * 0.001f;
      cloud[i].y = float(i / 1000 % 1000) * 0.001f;
      cloud[i].z = 1.5f + float(i / 1000000);
      cloud[i].r = 255;
    }
    ASSERT_EQ(pcl::io::savePCDFileBinary((dir_ / "input_points.pcd").string(), cloud), 0);
  }
  // A first, empty view: the viewer's own first-time set-up is not measured.
  viewAndClose(dir_ / "missing.pcd");
  const long before = heldKb();

  viewAndClose(dir_ / "input_points.pcd");
  const long cloudKb = long(points * sizeof(pcl::PointXYZRGB) / 1024);
  EXPECT_LT(heldKb() - before, cloudKb / 4)
      << "KB still held after the stage; the loaded cloud is " << cloudKb << " KB";
}

}  // namespace
