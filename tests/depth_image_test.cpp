// The cumulative-histogram shading of the depth map: exact values for the
// cases that show its arithmetic, and the guards on maps and samples that do
// not fit the table or the image.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "depth_reference.h"
#include "mock_camera.h"

using namespace testsupport;

namespace {

struct ShadeCase {
  const char* name;
  XnUInt32 maxDepth;
  XnUInt32 width, height;
  // Depth of the sample at index i of the map.
  std::function<XnDepthPixel(size_t)> depthAt;
  // Expected brightness (green = red, blue 0) of the drawn pixel at index i.
  std::function<uchar(size_t)> expectedAt;
};

const size_t kFrame = 640 * 480;

const ShadeCase kCases[] = {
    {"all_zero", 10000, 640, 480, [](size_t) { return XnDepthPixel(0); }, [](size_t) { return uchar(0); }},
    {"one_depth", 10000, 640, 480, [](size_t) { return XnDepthPixel(1500); },
     [](size_t) { return uchar(0); }},
    {"one_depth_with_holes", 10000, 640, 480, [](size_t i) { return XnDepthPixel(i % 2 ? 1500 : 0); },
     [](size_t) { return uchar(0); }},
    {"two_equal_halves", 10000, 640, 480, [](size_t i) { return XnDepthPixel(i < kFrame / 2 ? 800 : 3000); },
     [](size_t i) { return uchar(i < kFrame / 2 ? 128 : 0); }},
    {"one_near_pixel", 10000, 640, 480, [](size_t i) { return XnDepthPixel(i == 1234 ? 600 : 4000); },
     [](size_t i) { return uchar(i == 1234 ? 255 : 0); }},
    // 1 - 43371/87425 in single precision, times 256, truncates to 129 (128 in double).
    {"single_precision", 10000, 640, 480,
     [](size_t i) {
       return XnDepthPixel(i < 43371 ? 1000 : i < 43371 + 44054 ? 2000 : 0);
     },
     [](size_t i) { return uchar(i < 43371 ? 129 : 0); }},
    // Samples at or above the device maximum are no readings.
    {"beyond_device_maximum", 5000, 640, 480,
     [](size_t i) {
       return XnDepthPixel(i % 3 == 0 ? 1000 : i % 3 == 1 ? 2000 : 5000 + i % 60000);
     },
     [](size_t i) { return uchar(i % 3 == 0 ? 128 : 0); }},
    {"device_maximum_zero", 0, 640, 480, [](size_t i) { return XnDepthPixel(i % 7); },
     [](size_t) { return uchar(0); }},
};

void PrintTo(const ShadeCase& c, std::ostream* os) {
  *os << c.name;
}

class DepthImageTest : public ::testing::TestWithParam<ShadeCase> {};

TEST_P(DepthImageTest, ShadesEveryPixelExactly) {
  const ShadeCase& c = GetParam();
  MockCamera camera(c.maxDepth);
  MockKinect kinect(camera);
  std::vector<XnDepthPixel> depth(size_t(c.width) * c.height);
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = c.depthAt(i);
  camera.setDepth(c.width, c.height, depth);
  kinect.readFrames();
  kinect.makeDepthImage();

  const cv::Mat_<cv::Vec3b>& image = *kinect.getDepthImage();
  size_t mismatches = 0;
  for (size_t i = 0; i < depth.size(); ++i) {
    const uchar v = c.expectedAt(i);
    if (image(int(i / 640), int(i % 640)) != cv::Vec3b(0, v, v) && mismatches++ < 5)
      ADD_FAILURE() << "pixel " << i << ": " << image(int(i / 640), int(i % 640)) << ", expected " << int(v);
  }
  EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Maps, DepthImageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pseudo-random maps against the plain algorithm: runs of one depth of every
// length, samples around the device maximum, rows of odd widths.
struct RandomMapCase {
  const char* name;
  XnUInt32 maxDepth;
  XnUInt32 width, height;
  int highestSample;
  int longestRun;
};

const RandomMapCase kRandomMaps[] = {
    {"scattered_full_range", 65535, 640, 480, 65535, 1},
    {"runs_across_the_maximum", 5000, 640, 480, 5003, 40},
    {"long_runs_with_holes", 10000, 640, 480, 10000, 700},
    {"odd_width_runs", 16384, 7, 5, 16390, 3},
    {"maximum_of_one", 1, 640, 480, 2, 5},
};

void PrintTo(const RandomMapCase& c, std::ostream* os) {
  *os << c.name;
}

class DepthImageRandomTest : public ::testing::TestWithParam<RandomMapCase> {};

TEST_P(DepthImageRandomTest, MatchesThePlainAlgorithm) {
  const RandomMapCase& c = GetParam();
  std::mt19937 random(c.maxDepth + c.width);
  std::uniform_int_distribution<int> sample(0, c.highestSample), run_length(1, c.longestRun);
  std::vector<XnDepthPixel> depth(size_t(c.width) * c.height);
  for (size_t i = 0; i < depth.size();) {
    const XnDepthPixel d = XnDepthPixel(random() % 4 == 0 ? 0 : sample(random));
    for (int run = run_length(random); run > 0 && i < depth.size(); --run) depth[i++] = d;
  }
  MockCamera camera(c.maxDepth);
  MockKinect kinect(camera);
  camera.setDepth(c.width, c.height, depth);
  kinect.readFrames();
  cv::Mat_<cv::Vec3b> expected(480, 640, cv::Vec3b(7, 7, 7));
  kinect.getDepthImage()->setTo(cv::Vec3b(7, 7, 7));
  referenceDepthImage(*kinect.getDepthMetaData(), int(c.maxDepth), expected);
  kinect.makeDepthImage();

  cv::Mat differs;
  cv::compare(*kinect.getDepthImage(), expected, differs, cv::CMP_NE);
  EXPECT_EQ(cv::countNonZero(differs.reshape(1)), 0);
}

INSTANTIATE_TEST_SUITE_P(Maps, DepthImageRandomTest, ::testing::ValuesIn(kRandomMaps),
                         [](const auto& info) { return std::string(info.param.name); });

// A smaller map draws its own rows and columns and keeps the rest; a larger
// one is counted whole but drawn only where the image has pixels.
TEST(DepthImageSizeTest, MapsOfOtherSizesStayInsideTheImage) {
  MockCamera camera;
  MockKinect kinect(camera);
  cv::Mat_<cv::Vec3b>& image = *kinect.getDepthImage();

  image.setTo(cv::Vec3b(7, 7, 7));
  std::vector<XnDepthPixel> small(320 * 240, 2000);
  small[0] = 1000;
  camera.setDepth(320, 240, small);
  kinect.readFrames();
  kinect.makeDepthImage();
  EXPECT_EQ(image(0, 0), cv::Vec3b(0, 255, 255));
  EXPECT_EQ(image(239, 319), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(image(240, 0), cv::Vec3b(7, 7, 7));
  EXPECT_EQ(image(0, 320), cv::Vec3b(7, 7, 7));
  EXPECT_EQ(image(479, 639), cv::Vec3b(7, 7, 7));

  // 1280x1024: the left half of each row is near, the right half far, so
  // every drawn pixel (all in the left half) is near.
  std::vector<XnDepthPixel> large(1280 * 1024);
  for (size_t i = 0; i < large.size(); ++i) large[i] = (i % 1280) < 640 ? 1000 : 3000;
  camera.setDepth(1280, 1024, large);
  kinect.readFrames();
  kinect.makeDepthImage();
  EXPECT_EQ(image(0, 0), cv::Vec3b(0, 128, 128));
  EXPECT_EQ(image(479, 639), cv::Vec3b(0, 128, 128));
}

}  // namespace
