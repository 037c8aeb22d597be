// Runs the running test again in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// Starts the running test again, alone, in a new process of this binary
// whose command line follows `prefix` (kAsNobody, say): the way to run part
// of a test as another user, or where it may end its process. The copy tells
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

}  // namespace testsupport
