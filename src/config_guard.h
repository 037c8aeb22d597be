// The guard of the camera configuration, a file that comes from outside:
// what OpenNI's XML reader would not survive, or would spend long on, is
// refused before it reads the file.
#pragma once

#include <XnStatus.h>

// The status to report for the configuration `file_name` before OpenNI reads
// it: XN_STATUS_OK where OpenNI may read it (a missing file too, which OpenNI
// reports itself), XN_STATUS_OS_FILE_READ_FAILED for a path that is no regular
// file (links followed), XN_STATUS_CORRUPT_FILE for a file beyond the bounds
// (its size, the nesting of its elements, the attributes of one element).
XnStatus checkConfigurationFile(const char* file_name);
