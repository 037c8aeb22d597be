// Fixed frames from PNG files, for exact, repeatable test input.
#pragma once

#include <XnStatus.h>
#include <XnTypes.h>

#include <algorithm>
#include <string>
#include <vector>

namespace virtualcam {

// A 640x480 single-channel 16-bit PNG of millimetres.
// XN_STATUS_OS_FILE_READ_FAILED: the file cannot be read;
// XN_STATUS_CORRUPT_FILE: it is no image; XN_STATUS_BAD_PARAM: wrong size or kind.
XnStatus loadFrameFile(const std::string& path, std::vector<XnDepthPixel>& depth);

// A 640x480 8-bit three-channel PNG, delivered in RGB order; same statuses.
XnStatus loadFrameFile(const std::string& path, std::vector<XnRGB24Pixel>& colour);

// A node's frame from a PNG file: while one is set, every frame is that one,
// in place of the built-in scene.
template <class Pixel>
class FileFrame {
 public:
  // Loads `path`; an empty path returns to the scene. A file that cannot be
  // used leaves the frame and its path as they were.
  XnStatus load(const std::string& path) {
    std::vector<Pixel> pixels;
    if (!path.empty()) {
      const XnStatus status = loadFrameFile(path, pixels);
      if (status != XN_STATUS_OK) return status;
    }
    pixels_.swap(pixels);
    path_ = path;
    return XN_STATUS_OK;
  }

  const std::string& path() const { return path_; }

  // Copies the frame into `map` (a whole frame); false while there is none.
  bool copyTo(Pixel* map) const {
    if (pixels_.empty()) return false;
    std::copy(pixels_.begin(), pixels_.end(), map);
    return true;
  }

 private:
  std::vector<Pixel> pixels_;  // empty: the built-in scene
  std::string path_;
};

}  // namespace virtualcam
