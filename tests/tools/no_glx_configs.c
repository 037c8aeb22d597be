/* Preloaded into the program, makes the X server look as if its GLX had no
 * frame buffer configuration at all: no X server at hand lacks one where it
 * has GLX. */
#include <GL/glx.h>
#include <stddef.h>

GLXFBConfig* glXChooseFBConfig(Display* display, int screen, const int* attributes, int* count) {
  (void)display;
  (void)screen;
  (void)attributes;
  *count = 0;
  return NULL;
}
