// The child processes the window tests rely on: what they are given (working
// directory, environment, tools found in PATH), what a program that cannot
// start looks like, and a tool stopped at its deadline.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui.h"

using namespace testsupport;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ChildProgramTest, RunsInItsWorkdirWithTheExtraEntriesReplacingInheritedOnes) {
  TempDir dir;
  setenv("DEPTHCAM_PROBE", "inherited", 1);
  Program env(dir.path(), {"env"}, {"DEPTHCAM_PROBE=extra", "DEPTHCAM_ADDED=a=b"});
  ASSERT_EQ(env.waitExit(seconds(30)), 0) << env.err();
  const std::string out = "\n" + env.out();
  EXPECT_NE(out.find("\nDEPTHCAM_PROBE=extra\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("DEPTHCAM_PROBE=inherited"), std::string::npos) << "a second entry: " << out;
  EXPECT_NE(out.find("\nDEPTHCAM_ADDED=a=b\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nPATH="), std::string::npos) << "the rest of the environment is kept: " << out;
  unsetenv("DEPTHCAM_PROBE");

  Program pwd(dir.path(), {"pwd", "-P"});
  ASSERT_EQ(pwd.waitExit(seconds(30)), 0);
  EXPECT_EQ(pwd.out(), fs::canonical(dir.path()).string() + "\n");
}

TEST(ChildProgramTest, ThatCannotStartEndsWithStatus127) {
  TempDir dir;
  Program missingTool(dir.path(), {(dir / "no-such-tool").string()});
  EXPECT_EQ(missingTool.waitExit(seconds(10)), 127);
  Program missingWorkdir(dir / "no-such-dir", {"true"});
  EXPECT_EQ(missingWorkdir.waitExit(seconds(10)), 127);
}

TEST(CaptureTest, StopsAToolAtItsDeadlineAndKeepsWhatItPrinted) {
  const std::string out = capture({"sh", "-c", "echo ready; exec sleep 600"}, {}, milliseconds(500));
  EXPECT_EQ(out, "ready");
}

}  // namespace
