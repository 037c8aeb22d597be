// Fixed frames from PNG files, for exact, repeatable test input.
#pragma once

#include <XnStatus.h>
#include <XnTypes.h>

#include <string>
#include <vector>

namespace virtualcam {

// A 640x480 single-channel 16-bit PNG of millimetres.
// XN_STATUS_OS_FILE_READ_FAILED: the file cannot be read;
// XN_STATUS_CORRUPT_FILE: it is no image; XN_STATUS_BAD_PARAM: wrong size or kind.
XnStatus loadDepthFile(const std::string& path, std::vector<XnDepthPixel>& depth);

// A 640x480 8-bit three-channel PNG, delivered in RGB order; same statuses.
XnStatus loadColourFile(const std::string& path, std::vector<XnRGB24Pixel>& colour);

}  // namespace virtualcam
