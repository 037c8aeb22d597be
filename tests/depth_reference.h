// The cumulative-histogram shading written the plain way: a float table of
// the device maximum's size, read through the metadata's element operator.
// The reference for the exact bytes of Kinect::makeDepthImage (tests) and for
// its speed (benchmarks). Maps must fit the image.
#pragma once

#include <vector>

#include <XnCppWrapper.h>
#include <opencv2/core.hpp>

namespace testsupport {

inline void referenceDepthImage(const xn::DepthMetaData& meta, int max_depth, cv::Mat_<cv::Vec3b>& out) {
  std::vector<float> hist(static_cast<size_t>(max_depth), 0.0f);
  unsigned readings = 0;
  for (XnUInt32 y = 0; y < meta.YRes(); ++y)
    for (XnUInt32 x = 0; x < meta.XRes(); ++x) {
      const int d = meta(x, y);
      if (d != 0 && d < max_depth) {
        hist[d] += 1.0f;
        ++readings;
      }
    }
  for (int i = 1; i < max_depth; ++i) hist[i] += hist[i - 1];
  if (readings != 0)
    for (int i = 1; i < max_depth; ++i)
      hist[i] =
          static_cast<float>(static_cast<unsigned>((1.0f - hist[i] / static_cast<float>(readings)) * 256.0f));
  for (XnUInt32 y = 0; y < meta.YRes(); ++y)
    for (XnUInt32 x = 0; x < meta.XRes(); ++x) {
      const int d = meta(x, y);
      const uchar v = static_cast<uchar>(static_cast<int>(d < max_depth ? hist[d] : 0.0f) & 0xFF);
      out.at<cv::Vec3b>(int(y), int(x)) = cv::Vec3b(0, v, v);
    }
}

}  // namespace testsupport
