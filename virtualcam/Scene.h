// The built-in scene: a room with a floor, a back wall with a doorway onto a
// far corridor, a dark absorbing panel and coloured objects from about 0.5 m
// to 13 m, one of them sliding sideways with the frame number.
#pragma once

#include <XnTypes.h>

namespace virtualcam {

// A pinhole camera looking down +Z with +Y up and its principal point at the
// image centre, placed on the X axis of the colour camera's frame.
struct ViewPoint {
  double focalLength;  // pixels
  double offsetX;      // metres from the colour camera
};

// The pixels a render touches: columns u0..u1 of rows v0..v1 (empty if u1 < u0).
struct PixelWindow {
  int u0 = 0, u1 = -1, v0 = 0, v1 = -1;
  bool empty() const { return u1 < u0 || v1 < v0; }
};

// Renders one node's frames into its own 640x480 buffer. Only the sliding
// object moves, so a frame seen from the same view point as the previous one
// re-casts just the window that object left and entered; the buffer must then
// still hold the previous frame (invalidate() after writing anything else).
class SceneRenderer {
 public:
  void renderColour(XnUInt32 frameId, const ViewPoint& view, XnRGB24Pixel* out);
  // Depth is the Z coordinate in millimetres, 0 where the sensor gets no
  // reading: the absorbing panel, silhouette edges, nearer than 0.4 m or
  // farther than maxDepth.
  void renderDepth(XnUInt32 frameId, const ViewPoint& view, XnDepthPixel maxDepth, XnDepthPixel* out);
  void invalidate() { valid_ = false; }

 private:
  PixelWindow windowToCast(XnUInt32 frameId, const ViewPoint& view, XnDepthPixel maxDepth);

  bool valid_ = false;
  ViewPoint lastView_{0.0, 0.0};
  XnDepthPixel lastMaxDepth_ = 0;
  PixelWindow lastMovingBounds_;
};

}  // namespace virtualcam
