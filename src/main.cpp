#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <string>

#include "kinect.h"
#include "platform.h"

namespace {

// Writes one line of three labelled coordinates, flushed, exactly as the
// stream's default float output would print them ("%g": 6 significant
// digits, "C" locale), in one write instead of six insertions. Returns
// whether standard output took it.
bool printPoint(const char* label_x, const char* label_y, const char* label_z, const XnPoint3D& point) {
  char line[128];
  char* end = line;
  const char* const labels[3] = {label_x, label_y, label_z};
  const float values[3] = {point.X, point.Y, point.Z};
  for (int i = 0; i < 3; ++i) {
    for (const char* c = labels[i]; *c != '\0'; ++c) *end++ = *c;
    end =
        std::to_chars(end, line + sizeof(line), static_cast<double>(values[i]), std::chars_format::general, 6)
            .ptr;
  }
  std::cout.write(line, end - line);
  return static_cast<bool>(std::cout << std::endl);
}

// Prints every pixel of the current frame, projective and real-world.
// Returns false, at the first line standard output did not take.
bool printCoordinates(SingleKinect& kinect, XnPoint3D& proj, XnPoint3D& real) {
  const xn::DepthMetaData* depth_meta = kinect.getDepthMetaData();
  const XnDepthPixel* depth = depth_meta->Data();
  // A map of another size is read only where it has samples.
  const int map_width = static_cast<int>(depth_meta->XRes());
  const int rows = std::min(IMAGE_HEIGHT, static_cast<int>(depth_meta->YRes()));
  const int cols = std::min(IMAGE_WIDTH, map_width);
  for (int i = 0; i < rows; i++) {
    for (int j = 0; j < cols; j++) {
      proj.X = static_cast<float>(j);
      proj.Y = static_cast<float>(i);
      proj.Z = static_cast<float>(depth[i * map_width + j]);
      if (kinect.projectiveToRealWorld(&proj, &real) != XN_STATUS_OK) real.X = real.Y = real.Z = 0.0f;
      if (!printPoint("proj.x: ", " proj.y: ", " proj.z: ", proj) ||
          !printPoint("real.x: ", " real.y: ", " real.z: ", real))
        return false;
    }
  }
  return true;
}

}  // namespace

int main() {
  platform::openStandardStreams();
  try {
    SingleKinect kinect;
    platform::requireDisplay();

    kinect.viewPCD(std::string("./input_points.pcd"));
    kinect.display();

    // Frame after frame, for as long as standard output takes the lines:
    // once it fails (a full disk, a reader gone) it stays failed, and
    // the dump would go on printing into nothing.
    XnPoint3D proj;
    XnPoint3D real;
    bool running = static_cast<bool>(std::cout);
    while (running) {
      kinect.update();
      running = printCoordinates(kinect, proj, real);
    }
    std::cerr << "standard output could not be written" << std::endl;
  } catch (std::exception& ex) {
    std::cout << ex.what() << std::endl;
    // Where standard output is lost, the reason still has to reach someone.
    if (!std::cout) std::cerr << ex.what() << std::endl;
  }
  return 0;
}
