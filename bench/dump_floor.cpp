// The floors of the coordinate dump: writes the lines of a file to standard
// output, one flush per line as the dump does, and reports on standard error
// how many lines it wrote, how long the writing took (reading the lines in is
// not timed) and how many conversions it made.
//
//   dump_floor LINES_FILE              the writes alone
//   dump_floor LINES_FILE --convert    before each projective line, the one
//                                      projective-to-real-world call the dump
//                                      makes for it, on the depth node of
//                                      SamplesConfig.xml in the working
//                                      directory
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <XnCppWrapper.h>

namespace {

struct Line {
  std::string text;
  std::optional<XnPoint3D> proj;  // set on the dump's "proj.x: ..." lines
};

std::optional<XnPoint3D> projectivePoint(const std::string& text) {
  XnPoint3D point{};
  if (std::sscanf(text.c_str(), "proj.x: %f proj.y: %f proj.z: %f", &point.X, &point.Y, &point.Z) != 3)
    return std::nullopt;
  return point;
}

// The depth node the program converts on, kept alive with its context.
class DepthNode {
 public:
  DepthNode() {
    xn::EnumerationErrors errors;
    check(context_.InitFromXmlFile("SamplesConfig.xml", script_, &errors), "opening SamplesConfig.xml");
    check(context_.FindExistingNode(XN_NODE_TYPE_DEPTH, depth_), "finding the depth node");
  }
  void convert(const XnPoint3D& proj, XnPoint3D& real) {
    depth_.ConvertProjectiveToRealWorld(1, &proj, &real);
  }

 private:
  static void check(XnStatus status, const char* what) {
    if (status != XN_STATUS_OK)
      throw std::runtime_error(std::string(what) + ": " + xnGetStatusString(status));
  }
  xn::Context context_;
  xn::ScriptNode script_;
  xn::DepthGenerator depth_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool convert = argc == 3 && std::string(argv[2]) == "--convert";
  if (argc != 2 && !convert) {
    std::cerr << "usage: dump_floor LINES_FILE [--convert] > output\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<Line> lines;
  for (std::string text; std::getline(in, text);) {
    auto proj = convert ? projectivePoint(text) : std::nullopt;
    lines.push_back({std::move(text), proj});
  }
  try {
    std::optional<DepthNode> depth;
    if (convert) depth.emplace();

    size_t conversions = 0;
    XnPoint3D real{};
    const auto start = std::chrono::steady_clock::now();
    for (const Line& line : lines) {
      if (line.proj) {
        depth->convert(*line.proj, real);
        ++conversions;
      }
      std::cout << line.text << std::endl;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cerr << lines.size() << " " << elapsed.count() << " " << conversions << "\n";
  } catch (const std::exception& error) {
    std::cerr << "dump_floor: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
