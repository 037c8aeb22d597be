// The camera classes: construction on the virtual camera, set-up, frame reads,
// and the guards on colour maps that do not fit the colour image.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgcodecs.hpp>

#include "kinect.h"
#include "mock_camera.h"
#include "support.h"

using namespace testsupport;

namespace {

// Re-exports the protected members of Kinect and SingleKinect as public, so the tests can compare
// each getter with the raw pointer it should hand out.
class OpenKinect : public SingleKinect {
 public:
  using Kinect::camera_matrix;
  using Kinect::color_image;
  using Kinect::depth_generator;
  using Kinect::depth_image;
  using Kinect::depth_meta;
  using Kinect::image_generator;
  using Kinect::image_meta;
  using SingleKinect::context;
};

// A working directory whose configuration serves fixed frames: depth rises
// along the row, and the colour pixel at (row 5, column 7) is (R,G,B) = (10,20,30).
class FileCameraTest : public ::testing::Test {
 protected:
  // Depth is 500 + column + row, so (row 240, column 320) holds 1060 and the largest sample, 500 +
  // 639 + 479 = 1618, fits in uint16_t; a 16-bit PNG keeps these values exactly.
  void SetUp() override {
    depth_ = cv::Mat_<uint16_t>(480, 640);
    for (int r = 0; r < 480; ++r)
      for (int c = 0; c < 640; ++c) depth_(r, c) = static_cast<uint16_t>(500 + c + r);
    cv::Mat_<cv::Vec3b> bgr(480, 640, cv::Vec3b(1, 2, 3));
    // OpenCV writes channels as B,G,R, so (30,20,10) lands in the file as RGB (10,20,30).
    bgr(5, 7) = cv::Vec3b(30, 20, 10);
    ASSERT_TRUE(cv::imwrite((dir_ / "depth.png").string(), depth_));
    ASSERT_TRUE(cv::imwrite((dir_ / "image.png").string(), bgr));
    // ZPD 100 and ZPPS 0.0625 give a focal length of 100 / (2 × 0.0625) = 800, the value the
    // construction test expects in the camera matrix.
    writeFile(dir_ / "SamplesConfig.xml", configXml(true, true, {{"ImageFile", {"string", "image.png"}}},
                                                    {{"DepthFile", {"string", "depth.png"}},
                                                     {"ZPD", {"int", "100"}},
                                                     {"ZPPS", {"real", "0.0625"}}}));
  }

  TempDir dir_;
  // Members are built in declaration order, so dir_ exists before cwd_ enters it; they are
  // destroyed in reverse, so the old directory is restored before dir_ is removed.
  ScopedCwd cwd_{dir_.path()};
  cv::Mat_<uint16_t> depth_;
};

TEST_F(FileCameraTest, ConstructionOpensAndSetsUpEverything) {
  OpenKinect kinect;
  EXPECT_NE(kinect.context, nullptr);
  EXPECT_NE(kinect.image_generator, nullptr);
  EXPECT_NE(kinect.depth_generator, nullptr);
  ASSERT_NE(kinect.image_meta, nullptr);
  ASSERT_NE(kinect.depth_meta, nullptr);
  EXPECT_EQ(kinect.getDepthMetaData(), kinect.depth_meta);
  EXPECT_EQ(kinect.getColorImage(), kinect.color_image);
  EXPECT_EQ(kinect.getDepthImage(), kinect.depth_image);
  EXPECT_EQ(kinect.getCameraMatrix(), kinect.camera_matrix);

  EXPECT_TRUE(kinect.depth_generator->GetAlternativeViewPointCap().IsViewPointAs(*kinect.image_generator));
  // Through the const accessor: the non-const one hands out a reference to
  // OpenNI's packed (misaligned) pointer, which UBSan reports when bound here.
  const xn::DepthMetaData& meta = *kinect.depth_meta;
  EXPECT_EQ(meta.Data(), nullptr) << "no frame is read during construction";

  for (cv::Mat_<cv::Vec3b>* image : {kinect.color_image, kinect.depth_image}) {
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->rows, 480);
    EXPECT_EQ(image->cols, 640);
    EXPECT_EQ(image->type(), CV_8UC3);
    EXPECT_TRUE(image->isContinuous());
  }

  // The principal point (320,240) is the centre of the 640x480 frame, and 800 is the focal length
  // derived from the configured ZPD and ZPPS.
  const cv::Mat_<double> expected = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 800, 240, 0, 0, 1);
  ASSERT_NE(kinect.camera_matrix, nullptr);
  ASSERT_EQ(kinect.camera_matrix->size(), cv::Size(3, 3));
  EXPECT_EQ(cv::norm(*kinect.camera_matrix, expected, cv::NORM_INF), 0.0);

  EXPECT_EQ(kinect.getIndex(), 0);
  // A negative index is stored and returned unchanged.
  kinect.setIndex(-42);
  EXPECT_EQ(kinect.getIndex(), -42);
}

TEST_F(FileCameraTest, UpdateReadsTheFramePairAndKeepsThePointers) {
  OpenKinect kinect;
  cv::Mat_<cv::Vec3b>* color = kinect.color_image;
  xn::DepthMetaData* depth_meta = kinect.depth_meta;

  kinect.update();
  ASSERT_EQ(kinect.depth_meta->XRes(), 640u);
  ASSERT_EQ(kinect.depth_meta->YRes(), 480u);
  for (int r : {0, 240, 479})
    for (int c : {0, 320, 639}) EXPECT_EQ((*kinect.depth_meta)(c, r), depth_(r, c));

  EXPECT_EQ((*color)(5, 7), cv::Vec3b(30, 20, 10));  // RGB 10,20,30 stored as BGR
  EXPECT_EQ((*color)(0, 0), cv::Vec3b(1, 2, 3));
  const cv::Mat first = color->clone();

  kinect.readFrames();  // the same map again: each read swaps a fresh copy
  EXPECT_EQ(cv::norm(first, *color, cv::NORM_INF), 0.0);
  kinect.update();
  EXPECT_EQ(cv::norm(first, *color, cv::NORM_INF), 0.0);

  // The pointers stay the same across reads, so a pointer taken once keeps seeing each new frame.
  EXPECT_EQ(kinect.color_image, color);
  EXPECT_EQ(kinect.depth_meta, depth_meta);
}

// Camera matrix from the depth node's properties, on mock nodes.
struct FocalCase {
  XnUInt64 zpd;
  double zpps;
  double expected;
};

void PrintTo(const FocalCase& c, std::ostream* os) {
  *os << "ZPD " << c.zpd << ", ZPPS " << c.zpps;
}

class FocalLengthTest : public ::testing::TestWithParam<FocalCase> {};

// Focal length is ZPD / (2 × ZPPS): 120 / 0.2084 ≈ 575.8; 2^63 / 1.0 is exactly representable as a
// double; a zero ZPPS gives infinity, and 0 / 0 gives NaN.
TEST_P(FocalLengthTest, CameraMatrixUsesTwiceThePixelSize) {
  const FocalCase& c = GetParam();
  MockCamera camera;
  check(camera.depth().SetIntProperty("ZPD", c.zpd), "ZPD");
  check(camera.depth().SetRealProperty("ZPPS", c.zpps), "ZPPS");
  // Mock nodes lack the viewpoint capability: set-up completes all the same.
  MockKinect kinect(camera);
  const cv::Mat_<double>& m = *kinect.getCameraMatrix();
  // NaN never compares equal to itself, so that case is checked with isnan instead of EXPECT_EQ.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(m(0, 0)));
  } else {
    EXPECT_EQ(m(0, 0), c.expected);
    EXPECT_EQ(m(1, 1), c.expected);
  }
  EXPECT_EQ(m(0, 2), 320.0);
  EXPECT_EQ(m(1, 2), 240.0);
  EXPECT_EQ(m(2, 2), 1.0);
  EXPECT_EQ(m(0, 1), 0.0);
  EXPECT_EQ(m(2, 0), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Properties, FocalLengthTest,
                         ::testing::Values(FocalCase{100, 0.0625, 800.0},
                                           FocalCase{120, 0.1042, 120 / (2 * 0.1042)},
                                           FocalCase{XnUInt64(1) << 63, 0.5, 9223372036854775808.0},
                                           FocalCase{100, 0.0, std::numeric_limits<double>::infinity()},
                                           FocalCase{0, 0.0, std::numeric_limits<double>::quiet_NaN()}));

// A colour map the colour image cannot take is refused with a clear text.
struct BadColourMap {
  XnUInt32 width, height;
  XnPixelFormat format;
  // Exactly the size the given width, height and format need, so the mock node accepts the map and
  // only the camera's own check can refuse it.
  size_t bytes;
  // Text that the error message must contain, and also what gtest prints for the case.
  const char* found;
};

void PrintTo(const BadColourMap& c, std::ostream* os) {
  *os << c.found;
}

class BadColourMapTest : public ::testing::TestWithParam<BadColourMap> {};

TEST_P(BadColourMapTest, ReadFramesRaisesInsteadOfReadingPastTheMap) {
  const BadColourMap& c = GetParam();
  MockCamera camera;
  MockKinect kinect(camera);
  // Set after construction, so set-up runs on the default 640x480 RGB map and only the read meets
  // the bad one.
  camera.setImage(c.width, c.height, std::vector<XnUInt8>(c.bytes, 9), c.format);
  try {
    kinect.readFrames();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.found), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("expected 640x480 RGB24"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Maps, BadColourMapTest,
    ::testing::Values(BadColourMap{320, 240, XN_PIXEL_FORMAT_RGB24, 320 * 240 * 3, "320x240"},
                      BadColourMap{1280, 1024, XN_PIXEL_FORMAT_RGB24, 1280 * 1024 * 3, "1280x1024"},
                      BadColourMap{640, 480, XN_PIXEL_FORMAT_GRAYSCALE_8_BIT, 640 * 480, "pixel format 3"}));

TEST(MockKinectTest, ReadFramesSwapsRedAndBlueOfEveryPixel) {
  MockCamera camera;
  MockKinect kinect(camera);
  std::vector<XnUInt8> rgb(640 * 480 * 3);
  // Each byte differs from its neighbours (0, 7, 14 for the first pixel), so a missing or wrong
  // channel swap shows up in the comparison.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<XnUInt8>(i * 7 + i / 3);
  camera.setImage(640, 480, rgb);
  kinect.readFrames();
  const cv::Mat_<cv::Vec3b>& color = *kinect.getColorImage();
  // Steps of 37 rows and 29 columns sample the frame up to row 470 and column 638.
  for (int r = 0; r < 480; r += 37)
    for (int c = 0; c < 640; c += 29) {
      // Byte offset of the pixel's first channel: for row 1, column 0 it is 640 × 3 = 1920.
      const size_t at = (size_t(r) * 640 + c) * 3;
      EXPECT_EQ(color(r, c), cv::Vec3b(rgb[at + 2], rgb[at + 1], rgb[at])) << r << "," << c;
    }
}

}  // namespace
