// Runs the real program as a child process in a working directory of the
// test's choosing, with its standard output and error captured in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace testsupport {

inline std::string programPath() { return DEPTHCAM_BINARY_PATH; }

// What a Program's standard output is: the capture file that out() reads (by
// default), closed, or another file opened for writing (e.g. "/dev/full").
struct StandardOutput {
  enum Kind { Captured, Closed, File } kind = Captured;
  std::string path;  // for File
  static StandardOutput closed() { return {Closed, {}}; }
  static StandardOutput file(std::string path) { return {File, std::move(path)}; }
};

class Program {
 public:
  // Starts `argv` (the program by default) in `workdir`. Extra environment
  // entries are "NAME=value"; a bare "NAME" removes the variable (glibc's putenv).
  explicit Program(const fs::path& workdir, std::vector<std::string> argv = {},
                   const std::vector<std::string>& extraEnv = {}, const StandardOutput& output = {}) {
    if (argv.empty()) argv.push_back(programPath());
    const std::string outPath = output.kind == StandardOutput::File ? output.path : (outputs_ / "stdout").string();
    const std::string errPath = (outputs_ / "stderr").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      const bool closed = output.kind == StandardOutput::Closed;
      int out = closed ? -1 : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      if ((out < 0 && !closed) || err < 0 || in < 0 || chdir(workdir.c_str()) != 0) _exit(127);
      dup2(in, 0);
      if (closed) close(1);
      else dup2(out, 1);
      dup2(err, 2);
      for (const auto& entry : extraEnv) putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the program has ended within `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  bool running() { return !waitExit(std::chrono::milliseconds(0)); }

  // Ends the program (and only the process group it started), if it runs.
  void stop() {
    if (status_ || pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    if (!waitExit(std::chrono::seconds(5))) {
      kill(-pid_, SIGKILL);
      waitExit(std::chrono::seconds(5));
    }
  }

  std::string out() const { return readFile(outputPath()); }
  fs::path outputPath() const { return outputs_ / "stdout"; }
  std::string err() const { return readFile(outputs_ / "stderr"); }

  // Waits until standard output contains `text`, or the program ends.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      if (!running()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  TempDir outputs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
