// The real program when the camera cannot be opened: it prints OpenNI's text
// for the failing status, one line end, nothing else, and exits with 0.
#include <gtest/gtest.h>

#include <optional>

#include "process.h"

using namespace testsupport;

namespace {

struct OpenFailure {
  const char* name;
  std::optional<std::string> config;  // no config: the file is absent
  const char* expectedOutput;
};

// Elements nested `depth` deep inside the root.
std::string nestedXml(int depth) {
  std::string xml = "<OpenNI>";
  for (int i = 0; i < depth; ++i) xml += "<a>";
  for (int i = 0; i < depth; ++i) xml += "</a>";
  return xml + "</OpenNI>";
}

const OpenFailure kFailures[] = {
    {"missing", std::nullopt, "File not found!\n"},
    {"empty", std::string(""), "The file is corrupted!\n"},
    {"malformed", std::string("<OpenNI><ProductionNodes><Node type=\"Depth\">"), "The file is corrupted!\n"},
    {"depth_only", configXml(false, true), "No match found\n"},
    {"image_only", configXml(true, false), "No match found\n"},
    {"unknown_vendor",
     std::string("<OpenNI><ProductionNodes><Node type=\"Image\"><Query><Vendor>NoSuchVendor</Vendor>"
                 "</Query></Node></ProductionNodes></OpenNI>"),
     "Can't create any node of the requested type!\n"},
    // Deep enough to overflow the stack of OpenNI's XML reader.
    {"deeply_nested", nestedXml(200000), "The file is corrupted!\n"},
    {"unreadable_depth_file", configXml(true, true, {}, {{"DepthFile", {"string", "missing.png"}}}), nullptr},
};

void PrintTo(const OpenFailure& c, std::ostream* os) {
  *os << c.name;
}

class OpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailureTest, PrintsOnlyTheStatusTextAndExitsWithZero) {
  const OpenFailure& failure = GetParam();
  TempDir workdir;
  if (failure.config) writeFile(workdir / "SamplesConfig.xml", *failure.config);

  // Arguments change nothing.
  Program program(workdir.path(), {programPath(), "--ignored", "argument"});
  const auto status = program.waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 0);
  const std::string out = program.out();
  if (failure.expectedOutput) {
    EXPECT_EQ(out, failure.expectedOutput);
  } else {
    // Only OpenNI's text, whatever it is, on one line.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
  EXPECT_EQ(program.err(), "");
  EXPECT_FALSE(fs::exists(workdir / "input_points.pcd"));
  EXPECT_FALSE(fs::exists(workdir / "color_image.jpg"));
}

INSTANTIATE_TEST_SUITE_P(Configs, OpenFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
