/*
 * Reads a PNG file into memory, decodes it with OpenCV and copies it into a full 640x480 depth or
 * RGB frame. The returned status tells an unreadable file from an undecodable one and from one of
 * the wrong size or pixel kind. Both loaders build the frame in a fresh vector and swap it into
 * the caller's only on success, so a failed load leaves the output as it was.
 */
#include "FrameFiles.h"

#include "CameraModel.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace virtualcam {

namespace {

// Reading the bytes ourselves tells a missing file from a broken one, and
// keeps OpenCV from logging about paths.
XnStatus decodeFile(const std::string& path, cv::Mat& image) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return XN_STATUS_OS_FILE_READ_FAILED;
  const std::vector<uchar> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file counts as unreadable rather than corrupt, since there are no bytes to decode.
  if (in.bad() || bytes.empty()) return XN_STATUS_OS_FILE_READ_FAILED;
  // IMREAD_UNCHANGED keeps the file's own bit depth and channel count, so the type checks below
  // see what the file holds.
  image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  return image.empty() ? XnStatus(XN_STATUS_CORRUPT_FILE) : XnStatus(XN_STATUS_OK);
}

bool hasFrameSize(const cv::Mat& image) {
  return image.cols == static_cast<int>(kWidth) && image.rows == static_cast<int>(kHeight);
}

}  // namespace

XnStatus loadFrameFile(const std::string& path, std::vector<XnDepthPixel>& depth) {
  cv::Mat image;
  const XnStatus status = decodeFile(path, image);
  if (status != XN_STATUS_OK) return status;
  if (!hasFrameSize(image) || image.type() != CV_16UC1) return XN_STATUS_BAD_PARAM;

  std::vector<XnDepthPixel> loaded(kPixelCount);
  for (int row = 0; row < image.rows; ++row) {
    const auto* source = image.ptr<std::uint16_t>(row);
    // Rows are read through ptr() one at a time, and row r lands at offset r * 640 in the flat
    // frame.
    std::copy(source, source + image.cols, loaded.begin() + row * image.cols);
  }
  depth.swap(loaded);
  return XN_STATUS_OK;
}

XnStatus loadFrameFile(const std::string& path, std::vector<XnRGB24Pixel>& colour) {
  cv::Mat image;
  const XnStatus status = decodeFile(path, image);
  if (status != XN_STATUS_OK) return status;
  if (!hasFrameSize(image) || image.type() != CV_8UC3) return XN_STATUS_BAD_PARAM;

  // OpenCV decodes to BGR; the image map is RGB.
  std::vector<XnRGB24Pixel> loaded(kPixelCount);
  for (int row = 0; row < image.rows; ++row) {
    const auto* source = image.ptr<cv::Vec3b>(row);
    XnRGB24Pixel* target = loaded.data() + row * image.cols;
    for (int col = 0; col < image.cols; ++col)
      target[col] = XnRGB24Pixel{source[col][2], source[col][1], source[col][0]};
  }
  colour.swap(loaded);
  return XN_STATUS_OK;
}

}  // namespace virtualcam
