// Test entry point: OpenNI reads its module list from the build's private
// root (which lists the virtual camera) unless the caller chose another.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  setenv("OPEN_NI_INSTALL_PATH", DEPTHCAM_OPENNI_ROOT, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
