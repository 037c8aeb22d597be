#include "platform.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#endif

namespace platform {

// ---------------------------------------------------------------- files

namespace {

#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

// The temporary file an interrupt removes. The name is written only while no
// handler is installed; the state tells the handler whether the file is there
// to remove (lock-free, so safe to use in a signal handler).
PathChar temporary_name[4096];

enum TemporaryState { no_file, creating, interrupted_while_creating, file_exists };
std::atomic<int> temporary_state(no_file);
// The signal that came while the file was being created; the creator ends
// the process with it once the file is gone again.
std::atomic<int> pending_signal(0);
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler uses these");

#ifdef _WIN32
const int interrupt_signals[] = {SIGINT, SIGTERM, SIGBREAK};
using PreviousHandling = void (*)(int);
#else
const int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
using PreviousHandling = struct sigaction;
#endif
const int interrupt_signal_count = sizeof(interrupt_signals) / sizeof(interrupt_signals[0]);
PreviousHandling previous_handling[interrupt_signal_count];
bool installed[interrupt_signal_count];

void removeTemporary() {
#ifdef _WIN32
  _wunlink(temporary_name);
#else
  unlink(temporary_name);
#endif
}

// Ends the process as the signal would have: with its default handling,
// which takes over once the handler returns (the signal is blocked until then).
void endBySignal(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

extern "C" void removeTemporaryAndEnd(int signal_number) {
  // While the file is being created it may or may not exist yet: leave the
  // removal and the end to the creator, which looks at the state next.
  int state = creating;
  if (temporary_state.compare_exchange_strong(state, interrupted_while_creating)) {
    pending_signal.store(signal_number);
    return;
  }
  if (state == interrupted_while_creating) return;
  if (state == file_exists) removeTemporary();
  endBySignal(signal_number);
}

#ifdef _WIN32

void installInterruptHandlers() {
  for (int i = 0; i < interrupt_signal_count; ++i) {
    previous_handling[i] = std::signal(interrupt_signals[i], removeTemporaryAndEnd);
    installed[i] = previous_handling[i] != SIG_ERR;
    // A signal the process ignores stays ignored.
    if (previous_handling[i] == SIG_IGN) std::signal(interrupt_signals[i], SIG_IGN);
  }
}

void restoreInterruptHandlers() {
  for (int i = 0; i < interrupt_signal_count; ++i)
    if (installed[i]) std::signal(interrupt_signals[i], previous_handling[i]);
}

NewFile createNewFile(const std::filesystem::path& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return NewFile::created;
  }
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return NewFile::exists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return NewFile::no_space;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return NewFile::refused;
    default:
      return NewFile::failed;
  }
}

#else

void installInterruptHandlers() {
  struct sigaction handling;
  std::memset(&handling, 0, sizeof(handling));
  handling.sa_handler = removeTemporaryAndEnd;
  // One interrupt at a time: a second one waits until the first has ended the process.
  sigemptyset(&handling.sa_mask);
  for (int i = 0; i < interrupt_signal_count; ++i) sigaddset(&handling.sa_mask, interrupt_signals[i]);
  for (int i = 0; i < interrupt_signal_count; ++i) {
    installed[i] = false;
    if (sigaction(interrupt_signals[i], nullptr, &previous_handling[i]) != 0) continue;
    // A signal the process ignores (a background job's Ctrl+C) stays ignored.
    if (previous_handling[i].sa_handler == SIG_IGN) continue;
    installed[i] = sigaction(interrupt_signals[i], &handling, nullptr) == 0;
  }
}

void restoreInterruptHandlers() {
  for (int i = 0; i < interrupt_signal_count; ++i)
    if (installed[i]) sigaction(interrupt_signals[i], &previous_handling[i], nullptr);
}

NewFile createNewFile(const std::filesystem::path& path) {
  // Owner only from the start: no other user may open it while it fills.
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file >= 0) {
    close(file);
    return NewFile::created;
  }
  switch (errno) {
    case EEXIST:
      return NewFile::exists;
    case ENOSPC:
    case EDQUOT:
      return NewFile::no_space;
    case EACCES:
    case EPERM:
    case EROFS:
      return NewFile::refused;
    default:
      return NewFile::failed;
  }
}

#endif

}  // namespace

NewFile createTemporaryFile(const std::filesystem::path& path) {
  const std::basic_string<PathChar> name = path.native();
  if (name.size() >= sizeof(temporary_name) / sizeof(temporary_name[0])) return NewFile::failed;
  std::copy(name.begin(), name.end(), temporary_name);
  temporary_name[name.size()] = 0;

  // The handlers are in place before the file exists, so that no interrupt
  // can leave it behind.
  temporary_state.store(creating);
  installInterruptHandlers();
  const NewFile result = createNewFile(path);
  const int state = temporary_state.exchange(result == NewFile::created ? file_exists : no_file);
  if (state == interrupted_while_creating) {
    if (result == NewFile::created) removeTemporary();
    endBySignal(pending_signal.load());
  }
  if (result != NewFile::created) restoreInterruptHandlers();
  return result;
}

void releaseTemporaryFile() {
  temporary_state.store(no_file);
  restoreInterruptHandlers();
}

#ifdef _WIN32

bool flushFile(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(file) != 0;
  CloseHandle(file);
  return flushed;
}

// NTFS makes a rename durable with the file system's own journal.
void flushDirectory(const std::filesystem::path&) {}

// Ownership of a new file follows the creating user; nothing to copy.
void copyOwner(const std::filesystem::path&, const std::filesystem::path&) {}

// A new file takes its access control list from its directory.
void copyAccessControl(const std::filesystem::path&, const std::filesystem::path&) {}

// There is no file-size signal.
void treatFileSizeLimitAsWriteError() {}
void restoreFileSizeLimitSignal() {}

// Windows keeps no mode bits; std::filesystem shows a writable file so.
std::filesystem::perms newFilePermissions() {
  using std::filesystem::perms;
  return perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
         perms::others_read | perms::others_write;
}

#else

bool flushFile(const std::filesystem::path& path) {
  // fsync works on a descriptor of either kind; a file may allow only one.
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (file < 0) return false;
  const bool flushed = fsync(file) == 0;
  return close(file) == 0 && flushed;
}

void flushDirectory(const std::filesystem::path& directory) {
  const std::filesystem::path name = directory.empty() ? std::filesystem::path(".") : directory;
  const int file = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file < 0) return;
  // Some file systems cannot flush a directory; the rename stands all the same.
  fsync(file);
  close(file);
}

void copyOwner(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat original;
  if (stat(from.c_str(), &original) != 0) return;
  // The owner and group, else at least the group (a group the user is in).
  if (chown(to.c_str(), original.st_uid, original.st_gid) != 0 &&
      chown(to.c_str(), static_cast<uid_t>(-1), original.st_gid) != 0) {
  }
}

void copyAccessControl(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  // The list as the kernel stores it; setting it also sets the mode bits it
  // implies. A file without one, or a file system without them, has none.
  const char* const name = "system.posix_acl_access";
  const ssize_t size = getxattr(from.c_str(), name, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> acl(static_cast<size_t>(size));
  const ssize_t read = getxattr(from.c_str(), name, acl.data(), acl.size());
  if (read > 0) setxattr(to.c_str(), name, acl.data(), static_cast<size_t>(read), 0);
#else
  (void)from;
  (void)to;
#endif
}

namespace {
struct sigaction file_size_handling;
bool file_size_handling_saved = false;
}  // namespace

void treatFileSizeLimitAsWriteError() {
  // Ignored, the signal leaves the write to fail with EFBIG.
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  file_size_handling_saved = sigaction(SIGXFSZ, &ignore, &file_size_handling) == 0;
}

void restoreFileSizeLimitSignal() {
  if (file_size_handling_saved) sigaction(SIGXFSZ, &file_size_handling, nullptr);
  file_size_handling_saved = false;
}

std::filesystem::perms newFilePermissions() {
  // umask can only be read by setting it: put it straight back.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<std::filesystem::perms>(0666 & ~mask);
}

#endif

}  // namespace platform

// ---------------------------------------------------------------- the machine

namespace platform {

std::uint64_t physicalMemoryBytes() {
  const std::uint64_t unknown = std::uint64_t(4) << 30;
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) && status.ullTotalPhys > 0) return status.ullTotalPhys;
  return unknown;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return unknown;
  return std::uint64_t(pages) * std::uint64_t(page_size);
#else
  return unknown;
#endif
}

}  // namespace platform

// ---------------------------------------------------------------- the process

// Included after all other code: Xlib's macros (None, Status, Bool...) must
// not reach it.
#if defined(DEPTHCAM_HAVE_X11)
#include <X11/Xlib.h>
#if defined(DEPTHCAM_HAVE_GLX)
#include <GL/glx.h>
#endif
#endif

namespace platform {

void openStandardStreams() {
#if defined(__unix__) || defined(__APPLE__)
  // open() takes the lowest free number, so each missing descriptor is
  // filled in turn.
  const int flags_of[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", flags_of[fd]);
    if (opened != -1 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
#endif
}

#if defined(DEPTHCAM_HAVE_X11)
namespace {

#if defined(DEPTHCAM_HAVE_GLX)
// Whether the screen has a frame buffer configuration the viewer can draw in:
// the viewer's own request (RGBA, a depth buffer, double buffered, else single
// buffered), which it cannot do without.
bool hasViewerVisual(Display* display) {
  for (const int double_buffered : {True, False}) {
    // Name and value pairs, ended by None: GLX reads them as one array.
    const int attributes[][2] = {{GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT},
                                 {GLX_RENDER_TYPE, GLX_RGBA_BIT},
                                 {GLX_RED_SIZE, 1},
                                 {GLX_GREEN_SIZE, 1},
                                 {GLX_BLUE_SIZE, 1},
                                 {GLX_ALPHA_SIZE, 1},
                                 {GLX_DEPTH_SIZE, 1},
                                 {GLX_DOUBLEBUFFER, double_buffered},
                                 {None, 0}};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), &attributes[0][0], &count);
    if (configs != nullptr) XFree(configs);
    if (configs != nullptr && count > 0) return true;
  }
  return false;
}
#endif

// What the viewer would miss on the display (its OpenGL), as the end of the
// message; empty when nothing is missing or nothing can be asked.
std::string missingOpenGL(Display* display) {
#if defined(DEPTHCAM_HAVE_GLX)
  int error_base = 0;
  int event_base = 0;
  if (!glXQueryExtension(display, &error_base, &event_base)) return "offers no OpenGL";
  if (!hasViewerVisual(display)) return "offers no OpenGL visual with RGBA colour and a depth buffer";
#else
  (void)display;
#endif
  return "";
}

}  // namespace
#endif

void requireDisplay() {
#if defined(DEPTHCAM_HAVE_X11)
  // The toolkits abort the process when they cannot reach the X server, and
  // the viewer when the server has no OpenGL for it; asking first lets the
  // failure be reported like any other.
  Display* display = XOpenDisplay(nullptr);
  const std::string name = XDisplayName(nullptr);
  if (display != nullptr) {
    const std::string missing = missingOpenGL(display);
    XCloseDisplay(display);
    if (missing.empty()) return;
    throw std::runtime_error("no display could be opened: the X server at DISPLAY=" + name + " " + missing);
  }
  if (name.empty()) throw std::runtime_error("no display could be opened: DISPLAY is not set");
  throw std::runtime_error("no display could be opened at DISPLAY=" + name);
#endif
}

}  // namespace platform
