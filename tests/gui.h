// A private X server per test, and the xdotool / ImageMagick calls that drive
// and photograph the program's windows in it.
#pragma once

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "process.h"

namespace testsupport {

inline std::string toolPath(const char* name) {
  return std::string(DEPTHCAM_TOOLS_PATH) + "/" + name;
}

class VirtualDisplay {
 public:
  // `screen` as Xvfb takes it (width x height x depth); `options` go after.
  explicit VirtualDisplay(const std::string& screen = "1280x1024x24",
                          const std::vector<std::string>& options = {})
      : server_(fs::current_path(), serverCommand(screen, options)) {
    fs::permissions(runtime_.path(), fs::perms::owner_all, fs::perm_options::replace);
    for (int i = 0; i < 200 && number_.empty(); ++i) {
      const std::string out = server_.out();
      if (!out.empty() && out.back() == '\n')
        number_ = out.substr(0, out.size() - 1);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (number_.empty()) throw std::runtime_error("Xvfb did not start: " + server_.err());
  }

  std::string display() const { return ":" + number_; }
  // Environment entries for a program that runs on this display.
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display(), "XDG_RUNTIME_DIR=" + runtime_.path().string()};
  }

  // The id of the visible window with exactly this name, or "" after `seconds`
  // (xdotool's --sync alone would wait for ever if the program died).
  std::string waitForWindow(const std::string& name, int seconds = 30) const {
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string ids;
    // xdotool gives up at once, with nothing found, when a window it looks at
    // goes away during the search (another window closing): search again.
    while (ids.empty()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds(0)) break;
      ids = onDisplay({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + name + "$"}, left);
      if (ids.empty()) std::this_thread::sleep_for(milliseconds(100));
    }
    return ids.substr(0, ids.find('\n'));
  }

  bool windowVisible(const std::string& name) const {
    return !onDisplay({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}).empty();
  }

  // `keys` as xdotool names them, separated by spaces ("a Escape space").
  void key(const std::string& window, const std::string& keys) const {
    std::vector<std::string> argv{"xdotool", "key", "--window", window};
    std::istringstream names(keys);
    for (std::string name; names >> name;) argv.push_back(name);
    onDisplay(argv);
  }

  // No window manager stacks the windows: bring one to the top for a picture.
  void raise(const std::string& window) const {
    onDisplay({"xdotool", "windowraise", window});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  void closeLikeWindowManager(const std::string& window) const { onDisplay({toolPath("wm_close"), window}); }

  // A picture of the whole screen, or of one window.
  cv::Mat screenshot(const fs::path& file, const std::string& window = "root") const {
    onDisplay({"import", "-window", window, file.string()});
    return cv::imread(file.string(), cv::IMREAD_COLOR);
  }

 private:
  static std::vector<std::string> serverCommand(const std::string& screen,
                                                const std::vector<std::string>& options) {
    std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1",  "-screen", "0",
                                  screen,          "-nolisten",  "tcp"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  std::string onDisplay(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return capture(argv, env(), timeout);
  }

  TempDir runtime_;
  Program server_;
  std::string number_;
};

// Where screenshots are kept for people to look at after a run.
inline fs::path artifactDir() {
  const fs::path path = DEPTHCAM_ARTIFACT_PATH;
  fs::create_directories(path);
  return path;
}

}  // namespace testsupport
