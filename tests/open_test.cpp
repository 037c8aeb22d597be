// The real program when the camera cannot be opened: it prints OpenNI's text
// for the failing status, one line end, nothing else, and exits with 0. Runs
// without a display, so that a configuration the camera opens with ends at
// the display check.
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

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// The virtual camera's configuration with `extra` among its nodes.
std::string cameraConfigWith(const std::string& extra) {
  std::string xml = configXml(true, true);
  return xml.insert(xml.find("  </ProductionNodes>"), extra);
}

// One element with `count` attributes.
std::string elementWithAttributes(int count) {
  std::string element = "<Extra";
  for (int i = 0; i < count; ++i) element += " a" + std::to_string(i) + "=\"\"";
  return element + "/>";
}

// Deep enough to overflow the stack of OpenNI's XML reader, and small enough
// to pass the bound on the file's size (700 KB).
const std::string kReaderCrashingNest = repeated("<a>", 100000) + repeated("</a>", 100000);

// The camera opens: the run goes on to the display check.
const char* const kOpened = "no display could be opened: DISPLAY is not set\n";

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

    // Bounds that keep OpenNI's reader from spending long on a file: its size
    // (1 MiB), the attributes of one element (100), the nesting (1,000 levels,
    // the camera's configuration taking two).
    {"larger_than_a_mebibyte", cameraConfigWith("<!--" + std::string(1 << 20, 'x') + "-->"),
     "The file is corrupted!\n"},
    {"one_element_of_120000_attributes", cameraConfigWith(elementWithAttributes(120000)),
     "The file is corrupted!\n"},
    {"attributes_at_the_bound", cameraConfigWith(elementWithAttributes(100)), kOpened},
    {"attributes_past_the_bound", cameraConfigWith(elementWithAttributes(101)), "The file is corrupted!\n"},
    {"nested_to_the_bound", cameraConfigWith(repeated("<a>", 997) + "<b/>" + repeated("</a>", 997)), kOpened},
    {"nested_past_the_bound", cameraConfigWith(repeated("<a>", 998) + "<b/>" + repeated("</a>", 998)),
     "The file is corrupted!\n"},

    // What the reader does not nest, however many tags it holds.
    {"siblings", cameraConfigWith(repeated("<a/>", 2000) + repeated("<b></b>", 2000)), kOpened},
    {"commented_out_elements",
     cameraConfigWith("<!--\n" + repeated("<Property type=\"int\" name=\"P\" value=\"1\"/>\n", 1000) +
                      repeated("<Configuration>\n", 1001) + "-->\n"),
     kOpened},
    {"cdata_section_of_tags", cameraConfigWith("<Extra><![CDATA[" + repeated("<x>", 1001) + "]]></Extra>"),
     kOpened},
    {"tags_in_quoted_values",
     cameraConfigWith("<Extra a=\"" + repeated("<x>", 1001) + "\" b='" + repeated("<y>", 1001) + "'/>"),
     kOpened},
    {"declaration_and_processing_instruction",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?note a='1'?>\n" + configXml(true, true), kOpened},

    // Where the reader ends a construct sooner than XML would, the scan must
    // too: what follows nests for it.
    {"processing_instruction_ends_at_its_first_gt", cameraConfigWith("<?note >" + kReaderCrashingNest + "?>"),
     "The file is corrupted!\n"},
    {"doctype_ends_at_its_first_gt", "<!DOCTYPE OpenNI [ <!ENTITY e \">" + kReaderCrashingNest + "\"> ]>",
     "The file is corrupted!\n"},
    {"unquoted_value_ends_at_gt", cameraConfigWith("<Extra a=" + kReaderCrashingNest + "/>"),
     "The file is corrupted!\n"},
    // A declaration whose end the scan cannot tell for certain is refused.
    {"declaration_quoting_a_gt", "<?xml version=\"1.0\" note=\">\"?>\n" + configXml(true, true),
     "The file is corrupted!\n"},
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
  Program program(workdir.path(), {programPath(), "--ignored", "argument"}, {"DISPLAY"});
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
