// Linked into the program in the sanitizer build only (DEPTHCAM_SANITIZE).
//
// LeakSanitizer names the library of a leaked block from the libraries still
// loaded at exit. Mesa unloads its software rasteriser (swrast_dri.so) when
// the viewer's X display is closed, so the blocks it never freed would be
// reported without a library name and could not be suppressed by one. Opening
// the driver once with RTLD_NODELETE keeps it mapped for the life of the
// process; Mesa's own dlopen then shares this copy, and lsan.supp can name it.
#include <dlfcn.h>

namespace {

struct PinGlDriver {
  PinGlDriver() { dlopen(DEPTHCAM_GL_DRIVER, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE); }
} pin;

}  // namespace
