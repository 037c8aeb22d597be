// Parts of a test run again in a process of their own: as another user, or
// where they may end their process. Used for saves, whose outcome the copy
// reports in one line, and what a save may change of a directory.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// Starts the running test again, alone, in a new process of this binary
// whose command line follows `prefix` (kAsNobody, say). The copy tells
// itself from the original by an entry of `extraEnv`. (A forked copy of this
// process could deadlock on a lock another of its threads held, the
// allocator's say.)
inline std::unique_ptr<Program> startThisTestAgain(const fs::path& workdir, std::vector<std::string> prefix,
                                                   const std::vector<std::string>& extraEnv) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  prefix.push_back(fs::read_symlink("/proc/self/exe").string());
  prefix.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  return std::make_unique<Program>(workdir, prefix, extraEnv);
}

// Set in a copy started by copyEnvironment: the directory the original prepared.
inline const char* const kCopyDirVariable = "DEPTHCAM_TEST_COPY_IN";

inline std::string copyEnvironment(const fs::path& dir) {
  return std::string(kCopyDirVariable) + "=" + dir.string();
}

// In a copy, the directory to work in; null in the original.
inline const char* copyDirectory() {
  return std::getenv(kCopyDirVariable);
}

// The handlers of the signals a save catches: it must leave them as it found them.
inline std::vector<void (*)(int)> interruptHandlers() {
  std::vector<void (*)(int)> handlers;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    handlers.push_back(action.sa_handler);
  }
  return handlers;
}

struct SaveOutcome {
  std::string error;      // what() of the exception the save raised, "" for none
  bool handlersRestored;  // the signals are handled as before the save
};

inline SaveOutcome outcomeOf(const std::function<void()>& save) {
  const auto before = interruptHandlers();
  SaveOutcome outcome{"", false};
  try {
    save();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.handlersRestored = interruptHandlers() == before;
  return outcome;
}

inline const std::string kOutcomeLine = "save outcome: ";

// The copy's part: the save in the directory its original prepared, and its
// outcome as one line on standard output ("save outcome: 1 error text").
inline void reportOutcomeIn(const fs::path& dir, const std::function<void()>& save) {
  ScopedCwd inDir(dir);
  const SaveOutcome outcome = outcomeOf(save);
  std::cout << kOutcomeLine << outcome.handlersRestored << ' ' << outcome.error << std::endl;
}

// The outcome a copy reported, among gtest's own lines.
inline std::optional<SaveOutcome> parseOutcome(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(kOutcomeLine, 0) == 0 && line.size() >= kOutcomeLine.size() + 2)
      return SaveOutcome{line.substr(kOutcomeLine.size() + 2), line[kOutcomeLine.size()] == '1'};
  return std::nullopt;
}

// The running test's save as user 65534, since root may write any file: the
// test again, as that user, saves in `dir` and reports.
inline SaveOutcome outcomeAsNobody(const fs::path& dir) {
  const auto copy = startThisTestAgain(dir, kAsNobody, {copyEnvironment(dir)});
  const std::optional<int> status = copy->waitExit(std::chrono::seconds(60));
  const std::optional<SaveOutcome> outcome = status == 0 ? parseOutcome(copy->out()) : std::nullopt;
  if (!outcome)
    throw std::runtime_error("the save as user 65534 did not finish, status " +
                             (status ? std::to_string(*status) : "none after 60 s") + ":\n" + copy->out() +
                             copy->err());
  return *outcome;
}

// A file a save wrote holds new content: its entry is then compared without
// its content, or not at all when the save created it.
inline void acceptWritten(Snapshot& after, const Snapshot& before, const std::string& written) {
  ASSERT_EQ(after.count(written), 1u) << written;
  if (before.count(written)) {
    after[written].content = before.at(written).content;
  } else {
    EXPECT_EQ(after[written].type, fs::file_type::regular) << written;
    after.erase(written);
  }
}

}  // namespace testsupport
