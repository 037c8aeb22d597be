// OpenNI mock nodes standing in for the camera where a test needs frames that
// no file of the virtual camera can give (other sizes, exact maxima).
#pragma once

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <XnCppWrapper.h>
#include <XnPropNames.h>

#include "kinect.h"

namespace testsupport {

inline void check(XnStatus status, const char* what) {
  if (status != XN_STATUS_OK) throw std::runtime_error(std::string(what) + ": " + xnGetStatusString(status));
}

class MockCamera {
 public:
  explicit MockCamera(XnUInt32 maxDepth = 10000, double focal = 800.0) {
    check(context_.Init(), "init");
    check(context_.CreateMockNode(XN_NODE_TYPE_DEPTH, "MockDepth", depth_), "depth node");
    check(context_.CreateMockNode(XN_NODE_TYPE_IMAGE, "MockImage", image_), "image node");
    check(depth_.SetIntProperty(XN_PROP_DEVICE_MAX_DEPTH, maxDepth), "max depth");
    const XnFieldOfView fov{2.0 * std::atan(320.0 / focal), 2.0 * std::atan(240.0 / focal)};
    check(depth_.SetGeneralProperty(XN_PROP_FIELD_OF_VIEW, sizeof(fov), &fov), "fov");
    check(image_.SetPixelFormat(XN_PIXEL_FORMAT_RGB24), "pixel format");
    setDepth(640, 480, std::vector<XnDepthPixel>(640 * 480, 0));
    setImage(640, 480, std::vector<XnUInt8>(640 * 480 * 3, 0));
  }

  // Makes `samples` (row-major, width x height) the current depth frame.
  void setDepth(XnUInt32 width, XnUInt32 height, const std::vector<XnDepthPixel>& samples) {
    check(depth_.SetMapOutputMode(XnMapOutputMode{width, height, 30}), "depth mode");
    check(depth_.SetData(++frame_, 0, XnUInt32(samples.size() * sizeof(XnDepthPixel)), samples.data()),
          "depth data");
  }

  // Makes `bytes` (RGB24, or `format`) the current image frame.
  void setImage(XnUInt32 width, XnUInt32 height, const std::vector<XnUInt8>& bytes,
                XnPixelFormat format = XN_PIXEL_FORMAT_RGB24) {
    check(image_.SetPixelFormat(format), "image format");
    check(image_.SetMapOutputMode(XnMapOutputMode{width, height, 30}), "image mode");
    check(image_.SetData(++frame_, 0, XnUInt32(bytes.size()), bytes.data()), "image data");
  }

  // Wrappers for a camera object to own, bound to the mock nodes.
  std::unique_ptr<xn::DepthGenerator> newDepthWrapper() {
    return std::make_unique<xn::DepthGenerator>(depth_.GetHandle());
  }
  std::unique_ptr<xn::ImageGenerator> newImageWrapper() {
    return std::make_unique<xn::ImageGenerator>(image_.GetHandle());
  }

  xn::MockDepthGenerator& depth() { return depth_; }

 private:
  xn::Context context_;
  xn::MockDepthGenerator depth_;
  xn::MockImageGenerator image_;
  XnUInt32 frame_ = 0;
};

// A camera object on mock nodes, with its attributes open to the test.
class MockKinect : public Kinect {
 public:
  explicit MockKinect(MockCamera& camera) {
    setImageGenerator(camera.newImageWrapper().release());
    setDepthGenerator(camera.newDepthWrapper().release());
    setup();
  }
  using Kinect::color_image;
  using Kinect::depth_generator;
  using Kinect::depth_image;
  using Kinect::depth_meta;
  using Kinect::image_generator;
  using Kinect::image_meta;
};

// Row-major depth map of one value.
inline std::vector<XnDepthPixel> uniformDepth(XnUInt32 width, XnUInt32 height, XnDepthPixel value) {
  return std::vector<XnDepthPixel>(size_t(width) * height, value);
}

}  // namespace testsupport
