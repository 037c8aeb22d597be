// Tests of the VirtualCam OpenNI module, driven through OpenNI the way the
// program drives a real camera: a SamplesConfig.xml in the working directory,
// InitFromXmlFile, FindExistingNode, WaitAndUpdateAll.
#include "support.h"

#include <XnCppWrapper.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

// The virtual camera's only mode is VGA, so every frame copy and index below assumes 640 by 480
// pixels, which is 307200 pixels in all.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kPixels = kWidth * kHeight;

// Builds a one-entry property set that gives the named property the type tag "int" and the value
// as decimal text. For example, intProperty("FrameRate", 60) yields {"FrameRate", {"int", "60"}}.
NodeProperties intProperty(const std::string& name, int value) {
  return {{name, {"int", std::to_string(value)}}};
}

// One OpenNI context opened from SamplesConfig.xml in a private working
// directory; members are declared so that the nodes go before the context.
class CameraSession {
 public:
  // cwd_ is built from dir_, so dir_ must stay declared before cwd_. Otherwise cwd_ would read a
  // temporary directory that does not exist yet.
  CameraSession() : cwd_(dir_.path()) {}

  const fs::path& dir() const { return dir_.path(); }

  // Writes the configuration into the session directory and opens it by a relative name, which
  // only resolves because the working directory is that directory. On failure it returns before
  // any node lookup, so image_ and depth_ stay unbound. A node type missing from the XML also
  // leaves its generator invalid, because the lookup results are ignored.
  XnStatus open(const std::string& xml) {
    writeFile(dir_ / "SamplesConfig.xml", xml);
    const XnStatus status = context_.InitFromXmlFile("SamplesConfig.xml", script_, &errors_);
    if (status != XN_STATUS_OK) return status;
    context_.FindExistingNode(XN_NODE_TYPE_IMAGE, image_);
    context_.FindExistingNode(XN_NODE_TYPE_DEPTH, depth_);
    return status;
  }

  // Opens the virtual camera's Image and Depth nodes with these properties.
  XnStatus open(const NodeProperties& imageProps = {}, const NodeProperties& depthProps = {}) {
    // Asks configXml for both the image node and the depth node and passes each node its own
    // property set.
    return open(configXml(true, true, imageProps, depthProps));
  }

  xn::Context& context() { return context_; }
  xn::ImageGenerator& image() { return image_; }
  xn::DepthGenerator& depth() { return depth_; }

  // Copies exactly kPixels 16-bit samples out of the generator's current map. The copy stays fixed
  // when later updates replace the map, and it assumes at least one WaitAndUpdateAll has already
  // run.
  std::vector<XnDepthPixel> depthFrame() const {
    const XnDepthPixel* map = depth_.GetDepthMap();
    return std::vector<XnDepthPixel>(map, map + kPixels);
  }

  // RGB24 uses three bytes per pixel, so the copy is 640 * 480 * 3 = 921600 bytes in R, G, B
  // order.
  std::vector<XnUInt8> imageFrame() const {
    const XnUInt8* map = image_.GetImageMap();
    return std::vector<XnUInt8>(map, map + kPixels * 3);
  }

 private:
  // Declared first, so it is constructed before the working-directory change and destroyed after
  // everything else.
  TempDir dir_;
  ScopedCwd cwd_;
  // Members are destroyed in reverse order, so depth_ and image_ are released before script_ and
  // context_, as the class comment requires.
  xn::Context context_;
  xn::ScriptNode script_;
  xn::EnumerationErrors errors_;
  xn::ImageGenerator image_;
  xn::DepthGenerator depth_;
};

// The path is kept as given, so a relative name resolves against the session directory that the
// session made current.
NodeProperties depthFile(const char* path) {
  return {{"DepthFile", {"string", path}}};
}
NodeProperties imageFile(const char* path) {
  return {{"ImageFile", {"string", path}}};
}

// Turns a status code into OpenNI's own text so that failed assertions print a readable reason.
std::string describeStatus(XnStatus status) {
  return xnGetStatusString(status);
}

// ---------------------------------------------------------------------------
// Registration and initialisation

TEST(VirtualCamSetup, PrivateOpenNIRootListsTheBuiltModule) {
  // main sets this variable without overwriting, so a null value here means neither main nor the
  // caller supplied a root.
  const char* root = std::getenv("OPEN_NI_INSTALL_PATH");
  ASSERT_NE(root, nullptr) << "OpenNI would read the system's module list";
  const std::string modules = readFile(fs::path(root) / "var/lib/ni/modules.xml");
  const std::string library = "libVirtualCam.so";
  // Locates the library name, then searches backwards for the opening quote of the attribute that
  // holds it.
  const auto end = modules.find(library);
  ASSERT_NE(end, std::string::npos) << modules;
  const auto begin = modules.rfind('"', end);
  ASSERT_NE(begin, std::string::npos);
  // The substring runs from just after the quote to the last character of the name. For example,
  // with the quote at 10 and the name at 30, substr(11, 30 + 16 - 10 - 1) gives 35 characters,
  // ending at index 45.
  const fs::path modulePath = modules.substr(begin + 1, end + library.size() - begin - 1);
  EXPECT_TRUE(modulePath.is_absolute()) << modulePath;
  EXPECT_TRUE(fs::exists(modulePath)) << modulePath;
}

TEST(VirtualCamSetup, ShippedSamplesConfigOpensBothNodesSilently) {
  CameraSession session;
  const std::string xml = readFile(fs::path(DEPTHCAM_SOURCE_PATH) / "virtualcam/SamplesConfig.xml");
  ASSERT_FALSE(xml.empty());

  // OpenNI's console log would land in the program's stdout.
  testing::internal::CaptureStdout();
  const XnStatus status = session.open(xml);
  // Starts as an error so that a failed open is never reported as a successful update; the update
  // only runs when the open succeeded.
  XnStatus update = XN_STATUS_ERROR;
  if (status == XN_STATUS_OK) update = session.context().WaitAndUpdateAll();
  // Capture stops before any assertion, so an early fatal failure cannot leave stdout redirected.
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, XN_STATUS_OK) << describeStatus(status);
  EXPECT_EQ(update, XN_STATUS_OK) << describeStatus(update);
  EXPECT_EQ(printed, "");

  for (xn::ProductionNode* node : {static_cast<xn::ProductionNode*>(&session.image()),
                                   static_cast<xn::ProductionNode*>(&session.depth())}) {
    ASSERT_TRUE(node->IsValid());
    // Checks that each node reports the virtual module's vendor, which shows that OpenNI picked
    // this module rather than some other installed one.
    EXPECT_STREQ(node->GetInfo().GetDescription().strVendor, kVirtualVendor);
  }
}

struct NodeSelection {
  const char* name;
  bool image;
  bool depth;
};

// Without these PrintTo overloads, gtest would print the parameter structs as raw bytes in failure
// messages.
void PrintTo(const NodeSelection& param, std::ostream* out) {
  *out << param.name;
}

class VirtualCamNodeSelection : public testing::TestWithParam<NodeSelection> {};

TEST_P(VirtualCamNodeSelection, EachNodeWorksAloneOrTogether) {
  const NodeSelection& selection = GetParam();
  CameraSession session;
  const XnStatus status = session.open(configXml(selection.image, selection.depth));
  ASSERT_EQ(status, XN_STATUS_OK) << describeStatus(status);
  EXPECT_EQ(session.image().IsValid(), selection.image);
  EXPECT_EQ(session.depth().IsValid(), selection.depth);
  // Each WaitAndUpdateAll must advance every generating node, so after three rounds the frame IDs
  // are at least 3. A node left out of the configuration is invalid and is not checked.
  for (int round = 0; round < 3; ++round) ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  if (selection.image) {
    EXPECT_GE(session.image().GetFrameID(), 3u);
  }
  if (selection.depth) {
    EXPECT_GE(session.depth().GetFrameID(), 3u);
  }
}

// The test-name generator uses each case's name as the suffix, for example
// Nodes/VirtualCamNodeSelection.EeachNodeWorksAloneOrTogether/Both.
INSTANTIATE_TEST_SUITE_P(Nodes, VirtualCamNodeSelection,
                         testing::Values(NodeSelection{"ImageOnly", true, false},
                                         NodeSelection{"DepthOnly", false, true},
                                         NodeSelection{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Output modes, formats and properties

TEST(VirtualCamModes, OnlyVgaRgb24AndVgaDepthAreOffered) {
  CameraSession session;
  ASSERT_EQ(session.open(), XN_STATUS_OK);
  xn::ImageGenerator& image = session.image();
  xn::DepthGenerator& depth = session.depth();

  // The same mode checks run on both generators through their shared MapGenerator base.
  for (xn::MapGenerator* node :
       {static_cast<xn::MapGenerator*>(&image), static_cast<xn::MapGenerator*>(&depth)}) {
    XnMapOutputMode mode{};
    ASSERT_EQ(node->GetMapOutputMode(mode), XN_STATUS_OK);
    EXPECT_EQ(mode.nXRes, 640u);
    EXPECT_EQ(mode.nYRes, 480u);
    EXPECT_EQ(mode.nFPS, 30u);
    ASSERT_EQ(node->GetSupportedMapOutputModesCount(), 1u);
    // The array holds room for four modes and count is passed in as that capacity. The call writes
    // back how many it filled, which must be exactly one.
    XnMapOutputMode modes[4] = {};
    XnUInt32 count = 4;
    ASSERT_EQ(node->GetSupportedMapOutputModes(modes, count), XN_STATUS_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(modes[0].nXRes, 640u);
    EXPECT_EQ(modes[0].nYRes, 480u);
    // Setting the one supported mode again succeeds, while a change in resolution or in frame rate
    // is refused.
    EXPECT_EQ(node->SetMapOutputMode(XnMapOutputMode{640, 480, 30}), XN_STATUS_OK);
    EXPECT_NE(node->SetMapOutputMode(XnMapOutputMode{320, 240, 30}), XN_STATUS_OK);
    EXPECT_NE(node->SetMapOutputMode(XnMapOutputMode{640, 480, 60}), XN_STATUS_OK);
  }

  EXPECT_EQ(image.GetPixelFormat(), XN_PIXEL_FORMAT_RGB24);
  EXPECT_TRUE(image.IsPixelFormatSupported(XN_PIXEL_FORMAT_RGB24));
  EXPECT_FALSE(image.IsPixelFormatSupported(XN_PIXEL_FORMAT_YUV422));
  EXPECT_EQ(image.SetPixelFormat(XN_PIXEL_FORMAT_RGB24), XN_STATUS_OK);
  // A refused format must not change the current one, which the read-back afterwards confirms.
  EXPECT_NE(image.SetPixelFormat(XN_PIXEL_FORMAT_GRAYSCALE_8_BIT), XN_STATUS_OK);
  EXPECT_EQ(image.GetPixelFormat(), XN_PIXEL_FORMAT_RGB24);

  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  // The sizes follow from the formats: 640 * 480 * 3 = 921600 bytes of RGB24, and 640 * 480 * 2 =
  // 614400 bytes of 16-bit depth.
  EXPECT_EQ(image.GetDataSize(), 640u * 480u * 3u);
  EXPECT_EQ(depth.GetDataSize(), 640u * 480u * 2u);
}

// Each LensCase pairs the node properties it sets with the values the depth node must report back
// afterwards.
struct LensCase {
  const char* name;
  NodeProperties imageProps;
  NodeProperties depthProps;
  XnUInt64 zeroPlaneDistance;
  double zeroPlanePixelSize;
  XnUInt64 maxDepth;
  XnUInt64 frameRate;
};

void PrintTo(const LensCase& param, std::ostream* out) {
  *out << param.name;
}

class VirtualCamProperties : public testing::TestWithParam<LensCase> {};

TEST_P(VirtualCamProperties, ReadBackAndDriveTheProjection) {
  const LensCase& lens = GetParam();
  CameraSession session;
  const XnStatus status = session.open(lens.imageProps, lens.depthProps);
  ASSERT_EQ(status, XN_STATUS_OK) << describeStatus(status);
  xn::DepthGenerator& depth = session.depth();

  XnUInt64 zeroPlaneDistance = 0, maxDepth = 0, depthRate = 0, imageRate = 0;
  XnDouble zeroPlanePixelSize = 0.0;
  ASSERT_EQ(depth.GetIntProperty("ZPD", zeroPlaneDistance), XN_STATUS_OK);
  ASSERT_EQ(depth.GetRealProperty("ZPPS", zeroPlanePixelSize), XN_STATUS_OK);
  ASSERT_EQ(depth.GetIntProperty("MaxDepth", maxDepth), XN_STATUS_OK);
  ASSERT_EQ(depth.GetIntProperty("FrameRate", depthRate), XN_STATUS_OK);
  // The image node's FrameRate is read too, because both nodes must report the same rate even when
  // only one of them was configured.
  ASSERT_EQ(session.image().GetIntProperty("FrameRate", imageRate), XN_STATUS_OK);
  EXPECT_EQ(zeroPlaneDistance, lens.zeroPlaneDistance);
  EXPECT_DOUBLE_EQ(zeroPlanePixelSize, lens.zeroPlanePixelSize);
  EXPECT_EQ(maxDepth, lens.maxDepth);
  // The device's maximum depth must follow the MaxDepth property and not just echo a fixed value.
  EXPECT_EQ(depth.GetDeviceMaxDepth(), lens.maxDepth);
  EXPECT_EQ(depthRate, lens.frameRate);
  EXPECT_EQ(imageRate, lens.frameRate);

  // OpenNI converts with the field of view it cached at node creation, before
  // the configuration set ZPD and ZPPS: this checks the module refreshed it.
  const double f = lens.zeroPlaneDistance / (2.0 * lens.zeroPlanePixelSize);
  // The points cover the centre, both extreme corners and off-centre points at several depths, so
  // that any error in scale or offset shows up.
  const XnPoint3D projective[] = {
      {320, 240, 1000}, {0, 0, 1000}, {639, 479, 2500}, {100, 400, 733}, {500, 20, 8000}};
  constexpr XnUInt32 kCount = sizeof(projective) / sizeof(projective[0]);
  XnPoint3D world[kCount];
  ASSERT_EQ(depth.ConvertProjectiveToRealWorld(kCount, projective, world), XN_STATUS_OK);
  for (XnUInt32 i = 0; i < kCount; ++i) {
    const XnPoint3D& p = projective[i];
    // The optical centre is (320, 240), and Y changes sign because image rows grow downward. In
    // the Configured case, (0, 0, 1000) maps to x = -320 * 1000 / 800 = -400 and y = 240 * 1000 /
    // 800 = 300.
    const double x = (p.X - 320.0) * p.Z / f;
    const double y = (240.0 - p.Y) * p.Z / f;
    // The tolerance is 1e-3 plus 1e-5 of the expected value, which covers float rounding at the
    // largest coordinates, reached at 8000 mm depth.
    EXPECT_NEAR(world[i].X, x, 1e-3 + 1e-5 * std::abs(x)) << "point " << i;
    EXPECT_NEAR(world[i].Y, y, 1e-3 + 1e-5 * std::abs(y)) << "point " << i;
    EXPECT_FLOAT_EQ(world[i].Z, p.Z) << "point " << i;
  }
}

// The expected values in Defaults (120, 0.1042, 10000, 30) are the module's own defaults. The
// later cases change one thing each and expect those defaults for the rest.
INSTANTIATE_TEST_SUITE_P(
    Lenses, VirtualCamProperties,
    testing::Values(LensCase{"Defaults", {}, {}, 120, 0.1042, 10000, 30},
                    LensCase{"Configured",
                             intProperty("FrameRate", 60),
                             {{"ZPD", {"int", "100"}},
                              {"ZPPS", {"real", "0.0625"}},
                              {"MaxDepth", {"int", "4000"}},
                              {"FrameRate", {"int", "60"}}},
                             100,
                             0.0625,
                             4000,
                             60},
                    // The nodes share one frame clock: setting one sets both.
                    LensCase{"RateOnOneNode", {}, intProperty("FrameRate", 1000), 120, 0.1042, 10000, 1000},
                    LensCase{"SlowestRate", intProperty("FrameRate", 1), {}, 120, 0.1042, 10000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualCamProperties, RefusedCallsLeaveTheNodesWorking) {
  CameraSession session;
  // At 33 characters, the name cannot fit the 4-byte buffer used below but fits the 64-byte one.
  const char* fileName = "a-rather-long-depth-file-name.png";
  ASSERT_TRUE(
      cv::imwrite((session.dir() / fileName).string(), cv::Mat(kHeight, kWidth, CV_16UC1, cv::Scalar(1234))));
  ASSERT_EQ(session.open({}, depthFile(fileName)), XN_STATUS_OK);
  xn::DepthGenerator& depth = session.depth();
  xn::ImageGenerator& image = session.image();

  XnUInt64 value = 0;
  XnDouble real = 0.0;
  // Each of these calls must fail: unknown names, depth-only properties asked of the image node,
  // NaN, a zero rate, a file that does not exist, and a buffer too small.
  EXPECT_NE(depth.GetIntProperty("NoSuchProperty", value), XN_STATUS_OK);
  EXPECT_NE(depth.SetIntProperty("NoSuchProperty", 1), XN_STATUS_OK);
  EXPECT_NE(image.GetIntProperty("ZPD", value), XN_STATUS_OK);
  EXPECT_NE(image.GetRealProperty("ZPPS", real), XN_STATUS_OK);
  EXPECT_NE(depth.SetRealProperty("ZPPS", std::nan("")), XN_STATUS_OK);
  EXPECT_NE(depth.SetIntProperty("FrameRate", 0), XN_STATUS_OK);
  EXPECT_NE(depth.SetStringProperty("DepthFile", "missing.png"), XN_STATUS_OK);
  char tooShort[4] = {};
  EXPECT_NE(depth.GetStringProperty("DepthFile", tooShort, sizeof(tooShort)), XN_STATUS_OK);

  // After all the refusals, every value must still be what the configuration set, and the next
  // frame must still come from the original file.
  char path[64] = {};
  ASSERT_EQ(depth.GetStringProperty("DepthFile", path, sizeof(path)), XN_STATUS_OK);
  EXPECT_STREQ(path, fileName);
  ASSERT_EQ(depth.GetIntProperty("FrameRate", value), XN_STATUS_OK);
  EXPECT_EQ(value, 30u);
  ASSERT_EQ(depth.GetRealProperty("ZPPS", real), XN_STATUS_OK);
  EXPECT_DOUBLE_EQ(real, 0.1042);
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  EXPECT_EQ(session.depthFrame(), std::vector<XnDepthPixel>(kPixels, 1234));
}

// ---------------------------------------------------------------------------
// Configurations that must make the context's initialisation fail

void writeMat(const fs::path& path, const cv::Mat& image) {
  // A failed ASSERT inside a void helper returns only from the helper, so the caller goes on with
  // the file missing or partly written.
  ASSERT_TRUE(cv::imwrite(path.string(), image)) << path;
}

// Describes one configuration that opening must reject. prepare may be null when the properties
// name no file to create.
struct RefusedConfig {
  const char* name;
  NodeProperties imageProps;
  NodeProperties depthProps;
  std::function<void(const fs::path& dir)> prepare;  // writes the files the properties name
};

void PrintTo(const RefusedConfig& param, std::ostream* out) {
  *out << param.name;
}

class VirtualCamRefusedConfig : public testing::TestWithParam<RefusedConfig> {};

TEST_P(VirtualCamRefusedConfig, InitFails) {
  const RefusedConfig& config = GetParam();
  CameraSession session;
  // prepare runs after the session exists, so its files go into the directory that the
  // configuration's relative names resolve against.
  if (config.prepare) config.prepare(session.dir());
  const XnStatus status = session.open(config.imageProps, config.depthProps);
  // The test only requires initialisation to fail, not any particular status code.
  EXPECT_NE(status, XN_STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, VirtualCamRefusedConfig,
    testing::Values(RefusedConfig{"MissingDepthFile", {}, depthFile("missing.png"), nullptr},
                    RefusedConfig{"EightBitDepthFile",
                                  {},
                                  depthFile("d.png"),
                                  [](const fs::path& dir) {
                                    // A single 8-bit channel is rejected because depth files must
                                    // hold 16-bit samples.
                                    writeMat(dir / "d.png", cv::Mat(480, 640, CV_8UC1, cv::Scalar(7)));
                                  }},
                    RefusedConfig{"ColourDepthFile",
                                  {},
                                  depthFile("d.png"),
                                  [](const fs::path& dir) {
                                    // Three 16-bit channels are rejected, because a depth file
                                    // must have exactly one.
                                    writeMat(dir / "d.png", cv::Mat(480, 640, CV_16UC3, cv::Scalar(7, 7, 7)));
                                  }},
                    RefusedConfig{"SmallDepthFile",
                                  {},
                                  depthFile("d.png"),
                                  [](const fs::path& dir) {
                                    // Right depth and channel count, but 320 by 240 instead of 640
                                    // by 480.
                                    writeMat(dir / "d.png", cv::Mat(240, 320, CV_16UC1, cv::Scalar(900)));
                                  }},
                    RefusedConfig{"DepthFileNotAnImage",
                                  {},
                                  depthFile("d.png"),
                                  [](const fs::path& dir) { writeFile(dir / "d.png", "not a picture"); }},
                    RefusedConfig{"DepthFileIsADirectory",
                                  {},
                                  depthFile("d.png"),
                                  [](const fs::path& dir) { fs::create_directory(dir / "d.png"); }},
                    RefusedConfig{"MissingImageFile", imageFile("missing.png"), {}, nullptr},
                    RefusedConfig{"SixteenBitImageFile",
                                  imageFile("i.png"),
                                  {},
                                  [](const fs::path& dir) {
                                    // Image files must be 8 bits per channel, so a 16-bit colour
                                    // file is rejected.
                                    writeMat(dir / "i.png", cv::Mat(480, 640, CV_16UC3, cv::Scalar(1, 2, 3)));
                                  }},
                    RefusedConfig{"GreyImageFile",
                                  imageFile("i.png"),
                                  {},
                                  [](const fs::path& dir) {
                                    // A single grey channel is rejected, because image files must
                                    // have three channels.
                                    writeMat(dir / "i.png", cv::Mat(480, 640, CV_8UC1, cv::Scalar(9)));
                                  }},
                    RefusedConfig{"WideImageFile",
                                  imageFile("i.png"),
                                  {},
                                  [](const fs::path& dir) {
                                    // One column wider than the 640-pixel mode.
                                    writeMat(dir / "i.png", cv::Mat(480, 641, CV_8UC3, cv::Scalar(1, 2, 3)));
                                  }},
                    RefusedConfig{
                        "ImageFileNotAnImage",
                        imageFile("i.png"),
                        {},
                        [](const fs::path& dir) { writeFile(dir / "i.png", std::string(1000, '\x89')); }},
                    RefusedConfig{"FrameRateZero", intProperty("FrameRate", 0), {}, nullptr},
                    RefusedConfig{"FrameRateTooHigh", {}, intProperty("FrameRate", 1001), nullptr},
                    RefusedConfig{"MaxDepthZero", {}, intProperty("MaxDepth", 0), nullptr},
                    RefusedConfig{"MaxDepthBeyondSixteenBits", {}, intProperty("MaxDepth", 70000), nullptr},
                    RefusedConfig{"ZeroPlaneDistanceZero", {}, intProperty("ZPD", 0), nullptr},
                    RefusedConfig{"NegativePixelSize", {}, {{"ZPPS", {"real", "-0.1"}}}, nullptr},
                    RefusedConfig{"UnknownProperty", {}, intProperty("Exposure", 3), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Registration to the colour viewpoint

TEST(VirtualCamViewPoint, RegistersOnlyToTheColourNode) {
  CameraSession session;
  ASSERT_EQ(session.open(), XN_STATUS_OK);
  xn::ImageGenerator& image = session.image();
  xn::DepthGenerator& depth = session.depth();
  // Only the depth node offers the alternative view point, and only the image node is accepted as
  // its target.
  ASSERT_TRUE(depth.IsCapabilitySupported(XN_CAPABILITY_ALTERNATIVE_VIEW_POINT));
  EXPECT_FALSE(image.IsCapabilitySupported(XN_CAPABILITY_ALTERNATIVE_VIEW_POINT));
  xn::AlternativeViewPointCapability viewPoint = depth.GetAlternativeViewPointCap();

  EXPECT_TRUE(viewPoint.IsViewPointSupported(image));
  // The check order matters: not registered at first, registered after SetViewPoint, and back to
  // unregistered after ResetViewPoint.
  EXPECT_FALSE(viewPoint.IsViewPointAs(image));
  ASSERT_EQ(viewPoint.SetViewPoint(image), XN_STATUS_OK);
  EXPECT_TRUE(viewPoint.IsViewPointAs(image));
  ASSERT_EQ(viewPoint.ResetViewPoint(), XN_STATUS_OK);
  EXPECT_FALSE(viewPoint.IsViewPointAs(image));

  // Refused: no node, a node of another type, another vendor's image node,
  // and the image node of another camera (context).
  xn::ImageGenerator unbound;
  // A mock image node in the same context has the right type but another vendor.
  xn::MockImageGenerator foreign;
  ASSERT_EQ(foreign.Create(session.context(), "ForeignImage"), XN_STATUS_OK);
  // A second session gives an image node of the right type and vendor that belongs to a different
  // context.
  CameraSession otherCamera;
  ASSERT_EQ(otherCamera.open(), XN_STATUS_OK);
  for (xn::ProductionNode* other :
       std::vector<xn::ProductionNode*>{&unbound, &depth, &foreign, &otherCamera.image()}) {
    EXPECT_FALSE(viewPoint.IsViewPointSupported(*other));
    EXPECT_NE(viewPoint.SetViewPoint(*other), XN_STATUS_OK);
    EXPECT_FALSE(viewPoint.IsViewPointAs(*other));
  }
  // None of the refused calls may have switched on registration to the session's own image node.
  EXPECT_FALSE(viewPoint.IsViewPointAs(image));
  foreign.Release();  // a mock node never has new data
  // The context must still update normally after the refused calls and the release of the mock.
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
}

// ---------------------------------------------------------------------------
// Frame delivery

struct PacingCase {
  const char* name;
  int frameRate;
  int rounds;
};

void PrintTo(const PacingCase& param, std::ostream* out) {
  *out << param.name;
}

class VirtualCamPacing : public testing::TestWithParam<PacingCase> {};

// A tick boundary falling between the two nodes' updates must not split a pair.
TEST_P(VirtualCamPacing, EveryUpdateDeliversOnePairWithOneIdAndTimestamp) {
  const PacingCase& pacing = GetParam();
  CameraSession session;
  // Both nodes get the same rate, and registration is switched on, so every update produces a
  // registered pair.
  const NodeProperties rate = intProperty("FrameRate", pacing.frameRate);
  ASSERT_EQ(session.open(rate, rate), XN_STATUS_OK);
  ASSERT_EQ(session.depth().GetAlternativeViewPointCap().SetViewPoint(session.image()), XN_STATUS_OK);
  XnUInt32 lastId = 0;
  XnUInt64 lastTimestamp = 0;
  for (int round = 0; round < pacing.rounds; ++round) {
    const XnStatus status = session.context().WaitAndUpdateAll();
    ASSERT_EQ(status, XN_STATUS_OK) << describeStatus(status);
    const XnUInt32 id = session.image().GetFrameID();
    // Both nodes must carry the same ID and timestamp in every round. Otherwise the pair would be
    // built from different ticks.
    ASSERT_EQ(session.depth().GetFrameID(), id) << "round " << round;
    ASSERT_EQ(session.depth().GetTimestamp(), session.image().GetTimestamp()) << "round " << round;
    // IDs must rise strictly. The timestamp check is skipped in round 0 because lastTimestamp
    // starts at 0.
    ASSERT_GT(id, lastId);
    if (round > 0) {
      ASSERT_GT(session.image().GetTimestamp(), lastTimestamp);
    }
    lastId = id;
    lastTimestamp = session.image().GetTimestamp();
  }
}

// Fast runs 1500 updates at 1000 frames per second, so many tick boundaries fall during the
// updates.
INSTANTIATE_TEST_SUITE_P(Rates, VirtualCamPacing,
                         testing::Values(PacingCase{"Nominal", 30, 8}, PacingCase{"Fast", 1000, 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualCamPacing, GenerationStopsAndRestarts) {
  CameraSession session;
  // The rate is set on the image node alone, and the shared clock makes depth follow it.
  ASSERT_EQ(session.open(intProperty("FrameRate", 200), {}), XN_STATUS_OK);
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const XnUInt32 before = session.depth().GetFrameID();

  // After StopGeneratingAll, neither node may report that it is generating, and StartGeneratingAll
  // must bring them back.
  ASSERT_EQ(session.context().StopGeneratingAll(), XN_STATUS_OK);
  EXPECT_FALSE(session.image().IsGenerating());
  EXPECT_FALSE(session.depth().IsGenerating());
  ASSERT_EQ(session.context().StartGeneratingAll(), XN_STATUS_OK);
  EXPECT_TRUE(session.depth().IsGenerating());
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
    // The nodes must stay paired after the restart, and the IDs must go on past their value before
    // the stop.
    EXPECT_EQ(session.depth().GetFrameID(), session.image().GetFrameID());
  }
  EXPECT_GT(session.depth().GetFrameID(), before);
}

// The frames a test writes come back byte for byte, whatever the view point.
TEST(VirtualCamFiles, FramesRepeatTheFilesExactly) {
  CameraSession session;
  cv::Mat depth(kHeight, kWidth, CV_16UC1);
  cv::Mat colour(kHeight, kWidth, CV_8UC3);
  // The fixed seed makes the random frames the same on every run. The upper bounds are exclusive,
  // so the full ranges 0–65535 and 0–255 are covered.
  cv::RNG rng(12345);
  rng.fill(depth, cv::RNG::UNIFORM, 0, 65536);
  rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
  // Samples a sensor would never give are delivered as they are.
  depth.at<std::uint16_t>(0, 0) = 0;
  depth.at<std::uint16_t>(0, 1) = 65535;
  depth.at<std::uint16_t>(479, 639) = 12000;
  colour.at<cv::Vec3b>(10, 20) = cv::Vec3b(30, 20, 10);  // BGR of (R,G,B) = (10,20,30)
  writeMat(session.dir() / "depth.png", depth);
  writeMat(session.dir() / "colour.png", colour);
  const XnStatus status = session.open(imageFile("colour.png"), depthFile("depth.png"));
  ASSERT_EQ(status, XN_STATUS_OK) << describeStatus(status);

  // cv::Mat iterators go row by row, which matches the row-major layout of the depth map.
  std::vector<XnDepthPixel> expectedDepth(depth.begin<std::uint16_t>(), depth.end<std::uint16_t>());
  std::vector<XnUInt8> expectedColour;
  // Reverses each pixel from OpenCV's BGR order into the RGB24 order that the image node delivers.
  for (auto it = colour.begin<cv::Vec3b>(); it != colour.end<cv::Vec3b>(); ++it)
    expectedColour.insert(expectedColour.end(), {(*it)[2], (*it)[1], (*it)[0]});

  // Round 0 is unregistered and rounds 1 and 2 are registered. Frames that come from files must be
  // identical in both cases.
  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      ASSERT_EQ(session.depth().GetAlternativeViewPointCap().SetViewPoint(session.image()), XN_STATUS_OK);
    }
    ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
    const std::vector<XnUInt8> image = session.imageFrame();
    // Pixel (row 10, column 20) starts at byte (10 * 640 + 20) * 3 = 19260 and must read 10, 20,
    // 30 in RGB order.
    ASSERT_EQ(image[(10 * kWidth + 20) * 3 + 0], 10);
    ASSERT_EQ(image[(10 * kWidth + 20) * 3 + 1], 20);
    ASSERT_EQ(image[(10 * kWidth + 20) * 3 + 2], 30);
    ASSERT_TRUE(image == expectedColour) << "round " << round;
    ASSERT_TRUE(session.depthFrame() == expectedDepth) << "round " << round;
  }
  // The property returns the name exactly as configured, still relative.
  char path[64] = {};
  ASSERT_EQ(session.depth().GetStringProperty("DepthFile", path, sizeof(path)), XN_STATUS_OK);
  EXPECT_STREQ(path, "depth.png");
}

// ---------------------------------------------------------------------------
// The built-in scene

struct DepthStats {
  // Holes (zeros) are counted on their own and never reach nearest or farthest. nearest starts at
  // 65535 and farthest at 0, so that the first nonzero sample replaces both.
  int zeros = 0;
  int nearest = 65535;
  int farthest = 0;
  int nearerThanOneMetre = 0;
  int fartherThanEightMetres = 0;
};

// Makes a single pass over a depth frame and collects the hole count, the extremes and the counts
// closer than 1 m and farther than 8 m.
DepthStats statsOf(const std::vector<XnDepthPixel>& depth) {
  DepthStats stats;
  for (XnDepthPixel value : depth) {
    if (value == 0) {
      ++stats.zeros;
      continue;
    }
    stats.nearest = std::min<int>(stats.nearest, value);
    stats.farthest = std::max<int>(stats.farthest, value);
    if (value < 1000) ++stats.nearerThanOneMetre;
    if (value > 8000) ++stats.fartherThanEightMetres;
  }
  return stats;
}

class VirtualCamScene : public testing::TestWithParam<int> {};

TEST_P(VirtualCamScene, DepthHasNearAndFarReadingsWithinRangeAndHoles) {
  const int maxDepth = GetParam();
  CameraSession session;
  ASSERT_EQ(session.open({}, intProperty("MaxDepth", maxDepth)), XN_STATUS_OK);
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const DepthStats stats = statsOf(session.depthFrame());
  EXPECT_GT(stats.zeros, 0);
  // A lower MaxDepth turns more of the scene into zeros, so the bound of 10% holes is only checked
  // when the full 10 m range is allowed.
  if (maxDepth >= 10000) {
    EXPECT_LT(stats.zeros, kPixels / 10);
  }
  // The nearest reading must lie between 400 mm and 1 m.
  EXPECT_GE(stats.nearest, 400);
  EXPECT_LT(stats.nearest, 1000);
  EXPECT_LE(stats.farthest, maxDepth);
  EXPECT_GT(stats.nearerThanOneMetre, 1000);
  // At a maximum of 3000 there can be no readings beyond 8 m, so that check is only made when the
  // maximum is above 8000.
  if (maxDepth > 8000) {
    EXPECT_GT(stats.fartherThanEightMetres, 1000);
  }
}

// The three MaxDepth values are the default, the largest 16-bit value, and a limit that clips part
// of the scene.
INSTANTIATE_TEST_SUITE_P(MaxDepths, VirtualCamScene, testing::Values(10000, 65535, 3000));

TEST(VirtualCamScene, FartherThanMaxDepthReadsZero) {
  // Two contexts at once: each has its own camera.
  CameraSession full;
  ASSERT_EQ(full.open({}, intProperty("MaxDepth", 65535)), XN_STATUS_OK);
  ASSERT_EQ(full.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const std::vector<XnDepthPixel> reference = full.depthFrame();
  CameraSession limited;
  ASSERT_EQ(limited.open({}, intProperty("MaxDepth", 3000)), XN_STATUS_OK);
  ASSERT_EQ(limited.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const std::vector<XnDepthPixel> clipped = limited.depthFrame();
  // Only the sliding object may differ between the two frames; it is nearer
  // than 3 m nowhere, so its pixels obey the same rule.
  int checked = 0;
  for (int i = 0; i < kPixels; ++i) {
    // Pixels that are holes or beyond 3000 in the unclipped frame must read 0. Pixels under 2500
    // must match exactly, and pixels from 2500 to 3000 are not checked.
    if (reference[i] == 0 || reference[i] > 3000) {
      ASSERT_EQ(clipped[i], 0) << "pixel " << i << " reads " << reference[i] << " unclipped";
    } else if (reference[i] < 2500) {
      ASSERT_EQ(clipped[i], reference[i]) << "pixel " << i;
      ++checked;
    }
  }
  // Requires enough exactly matching pixels that the comparison cannot pass on an almost empty
  // frame.
  EXPECT_GT(checked, 10000);
}

TEST(VirtualCamScene, ColourIsVariedAndLive) {
  CameraSession session;
  // At 1000 frames per second, the 30 frames waited for below arrive in about 30 ms.
  ASSERT_EQ(session.open(intProperty("FrameRate", 1000), {}), XN_STATUS_OK);
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const std::vector<XnUInt8> first = session.imageFrame();
  std::set<int> colours;
  for (int i = 0; i < kPixels; ++i)
    colours.insert((first[3 * i] << 16) | (first[3 * i + 1] << 8) | first[3 * i + 2]);
  EXPECT_GT(colours.size(), 200u);

  const XnUInt32 firstId = session.image().GetFrameID();
  // Waits by frame ID rather than by loop count, so the scene has moved at least 30 ticks before
  // the frames are compared.
  while (session.image().GetFrameID() < firstId + 30)
    ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  EXPECT_FALSE(session.imageFrame() == first) << "the scene does not move";
}

// The share of depth edges (a jump of more than 10 cm, or a reading appearing
// or vanishing, from the left neighbour) where the colour changes sharply too.
double edgeAgreement(const std::vector<XnUInt8>& colour, const std::vector<XnDepthPixel>& depth) {
  int depthEdges = 0, shared = 0;
  for (int v = 0; v < kHeight; ++v) {
    for (int u = 1; u < kWidth; ++u) {
      // u starts at 1, so each pixel is compared with its left neighbour in the same row, and rows
      // never wrap.
      const int i = v * kWidth + u;
      const bool depthEdge =
          (depth[i] == 0) != (depth[i - 1] == 0) || std::abs(depth[i] - depth[i - 1]) > 100;
      if (!depthEdge) continue;
      ++depthEdges;
      int colourStep = 0;
      for (int channel = 0; channel < 3; ++channel)
        colourStep += std::abs(colour[3 * i + channel] - colour[3 * (i - 1) + channel]);
      shared += colourStep > 60;
    }
  }
  // A frame without depth edges gives 0 rather than dividing by zero.
  return depthEdges == 0 ? 0.0 : static_cast<double>(shared) / depthEdges;
}

TEST(VirtualCamScene, RegisteredDepthLinesUpWithTheColourFrame) {
  CameraSession session;
  ASSERT_EQ(session.open(), XN_STATUS_OK);
  // The capability handle is taken once and then used to switch registration on and back off.
  xn::AlternativeViewPointCapability viewPoint = session.depth().GetAlternativeViewPointCap();
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const std::vector<XnDepthPixel> unregistered = session.depthFrame();
  const double unregisteredAgreement = edgeAgreement(session.imageFrame(), unregistered);

  ASSERT_EQ(viewPoint.SetViewPoint(session.image()), XN_STATUS_OK);
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const std::vector<XnDepthPixel> registered = session.depthFrame();
  const double registeredAgreement = edgeAgreement(session.imageFrame(), registered);

  // Resetting must bring back the unregistered geometry, which the comparison of the two
  // unregistered frames with the registered one checks.
  ASSERT_EQ(viewPoint.ResetViewPoint(), XN_STATUS_OK);
  ASSERT_EQ(session.context().WaitAndUpdateAll(), XN_STATUS_OK);
  const std::vector<XnDepthPixel> unregisteredAgain = session.depthFrame();

  // Counts the pixels whose depth differs between two frames.
  auto differing = [](const std::vector<XnDepthPixel>& a, const std::vector<XnDepthPixel>& b) {
    int count = 0;
    for (int i = 0; i < kPixels; ++i) count += a[i] != b[i];
    return count;
  };
  // The nearest objects shift by tens of pixels between the two view points.
  EXPECT_GT(differing(unregistered, registered), 5000);
  EXPECT_GT(differing(unregisteredAgain, registered), 5000);
  // Registered depth edges must match colour edges in more than 40% of cases, and at least twice
  // as often as without registration.
  EXPECT_GT(registeredAgreement, 0.4);
  EXPECT_GT(registeredAgreement, 2 * unregisteredAgreement) << unregisteredAgreement;
}

}  // namespace
