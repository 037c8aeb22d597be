#include "platform.h"

#include <stdexcept>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace platform {

// ---------------------------------------------------------------- files

// ---------------------------------------------------------------- the process

} // namespace platform

// Included after all other code: Xlib's macros (None, Status, Bool...) must
// not reach it.
#if defined(DEPTHCAM_HAVE_X11)
#include <X11/Xlib.h>
#endif

namespace platform {

void openStandardStreams()
{
#if defined(__unix__) || defined(__APPLE__)
    // open() takes the lowest free number, so each missing descriptor is
    // filled in turn.
    const int flags_of[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", flags_of[fd]);
        if (opened != -1 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
#endif
}

void requireDisplay()
{
#if defined(DEPTHCAM_HAVE_X11)
    // The toolkits abort the process when they cannot reach the X server;
    // asking first lets the failure be reported like any other.
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr) {
        XCloseDisplay(display);
        return;
    }
    const std::string name = XDisplayName(nullptr);
    if (name.empty())
        throw std::runtime_error("no display could be opened: DISPLAY is not set");
    throw std::runtime_error("no display could be opened at DISPLAY=" + name);
#endif
}

} // namespace platform
