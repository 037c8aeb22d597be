// The virtual camera's fixed geometry and the defaults of its properties.
#pragma once

#include <XnTypes.h>

namespace virtualcam {

inline constexpr const char* kVendor = "VirtualCam";
inline constexpr const char* kImageNodeName = "VirtualImage";
inline constexpr const char* kDepthNodeName = "VirtualDepth";
inline constexpr XnVersion kNodeVersion = {1, 0, 0, 0};

inline constexpr XnUInt32 kWidth = 640;
inline constexpr XnUInt32 kHeight = 480;
inline constexpr XnUInt32 kPixelCount = kWidth * kHeight;
// Principal point: the image centre, as OpenNI's projective conversion assumes.
inline constexpr double kCentreU = kWidth / 2.0;
inline constexpr double kCentreV = kHeight / 2.0;

inline constexpr XnUInt32 kDefaultFrameRate = 30;
inline constexpr XnUInt32 kMinFrameRate = 1;
inline constexpr XnUInt32 kMaxFrameRate = 1000;

// Zero-plane distance (mm) and zero-plane pixel size (mm): the focal length in
// pixels is ZPD / (2 * ZPPS), about 575.8 with the defaults.
inline constexpr XnUInt64 kDefaultZeroPlaneDistance = 120;
inline constexpr double kDefaultZeroPlanePixelSize = 0.1042;
inline constexpr XnUInt64 kDefaultMaxDepth = 10000;

// Nearer than this the sensor sees nothing, like a structured-light camera.
inline constexpr double kMinReadableDepthMm = 400.0;
// The depth camera sits this far to the side of the colour camera.
inline constexpr double kDepthCameraOffsetMetres = -0.025;

inline double focalLengthPixels(double zeroPlaneDistance, double zeroPlanePixelSize) {
  return zeroPlaneDistance / (2.0 * zeroPlanePixelSize);
}

inline const double kDefaultFocalLength =
    focalLengthPixels(static_cast<double>(kDefaultZeroPlaneDistance), kDefaultZeroPlanePixelSize);

}  // namespace virtualcam
