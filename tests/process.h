// Runs the real program (or any tool) as a child process in a working
// directory of the test's choosing, with its standard output and error
// captured in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

namespace testsupport {

inline std::string programPath() {
  return DEPTHCAM_BINARY_PATH;
}

// This process's environment with `extra` ("NAME=value") added, each
// replacing an entry of the same name; a bare "NAME" removes the variable.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& added : extra) {
    const size_t equals = added.find('=');
    const std::string prefix = added.substr(0, equals) + "=";
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
                  entries.end());
    if (equals != std::string::npos) entries.push_back(added);
  }
  return entries;
}

// The null-terminated pointer array exec takes, over strings that outlive it.
inline std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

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
  // Starts `argv` (the program by default; argv[0] without a '/' is looked up
  // in PATH) in `workdir`. Extra environment entries are "NAME=value"; a bare
  // "NAME" removes the variable. A program that cannot be started ends at
  // once with status 127.
  //
  // The tests run OpenCV's and PCL's threads: a forked copy of this process
  // could deadlock on a lock another thread held (the allocator's, say), so
  // the child is made by posix_spawn, which runs no code of ours before exec.
  explicit Program(const fs::path& workdir, std::vector<std::string> argv = {},
                   const std::vector<std::string>& extraEnv = {}, const StandardOutput& output = {}) {
    if (argv.empty()) argv.push_back(programPath());
    std::vector<std::string> env = environmentWith(extraEnv);
    const std::vector<char*> args = cStrings(argv);
    const std::vector<char*> envp = cStrings(env);
    SpawnSetup setup;
    const bool ready = setup.inNewProcessGroup() && setup.input("/dev/null") &&
                       setup.standardOutput(output, outputs_ / "stdout") &&
                       setup.output(2, outputs_ / "stderr") && setup.workingDirectory(workdir);
    if (!ready ||
        posix_spawnp(&pid_, args[0], &setup.actions, &setup.attributes, args.data(), envp.data()) != 0) {
      pid_ = -1;
      status_ = 127;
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
  // What the child is given before it execs: its own process group (so stop()
  // reaches what it starts), its standard streams and its working directory.
  struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool inNewProcessGroup() {
      return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP) == 0 &&
             posix_spawnattr_setpgroup(&attributes, 0) == 0;
    }
    bool input(const char* path) {
      return posix_spawn_file_actions_addopen(&actions, 0, path, O_RDONLY, 0) == 0;
    }
    bool output(int fd, const fs::path& path) {
      return posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                              0600) == 0;
    }
    bool standardOutput(const StandardOutput& wanted, const fs::path& capture) {
      switch (wanted.kind) {
        case StandardOutput::Closed:
          return posix_spawn_file_actions_addclose(&actions, 1) == 0;
        case StandardOutput::File:
          return output(1, wanted.path);
        default:
          return output(1, capture);
      }
    }
    bool workingDirectory(const fs::path& dir) {
      return posix_spawn_file_actions_addchdir_np(&actions, dir.c_str()) == 0;
    }
  };

  TempDir outputs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `argv` to its end (stopped after `timeout`) and gives its standard
// output, trailing newlines cut.
inline std::string capture(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  Program tool(fs::current_path(), argv, extraEnv);
  if (!tool.waitExit(timeout)) tool.stop();
  std::string out = tool.out();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The command prefix that runs what follows as user 65534, for the cases where
// permissions matter (root may write any file).
inline const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};

// Why user 65534 could not run `binary` here ("" when it can): it needs the
// binary, the private OpenNI root and the modules listed there.
inline std::string nobodyCannotRun(const fs::path& binary) {
  const fs::path ni = fs::path(DEPTHCAM_OPENNI_ROOT) / "var/lib/ni";
  std::string tests = "test -x '" + binary.string() + "' && test -r '" + (ni / "modules.xml").string() +
                      "' && test -r '" + (ni / "licenses.xml").string() + "'";
  const std::string modules = readFile(ni / "modules.xml");
  const std::regex modulePath("path=\"([^\"']*)\"");
  for (std::sregex_iterator m(modules.begin(), modules.end(), modulePath), end; m != end; ++m)
    tests += " && test -r '" + (*m)[1].str() + "'";
  std::vector<std::string> command = kAsNobody;
  command.insert(command.end(), {"/bin/sh", "-c", tests + " && echo ok"});
  if (capture(command) == "ok") return "";
  return "user 65534 cannot reach " + binary.string() + " or the OpenNI root " + ni.string();
}

}  // namespace testsupport
