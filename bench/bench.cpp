// Benchmarks of the program's hot paths, each measured beside its floor in the
// same run: the live per-frame work, the full-frame save, the coordinate dump,
// and the live path's memory. Prints one table of medians and ratios.
//
//   depthcam_bench [--quick] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <new>
#include <optional>

#include <pcl/io/pcd_io.h>
#include <pcl/point_types.h>

#include <opencv2/core.hpp>

#include "depth_reference.h"
#include "gui.h"
#include "kinect.h"
#include "mock_camera.h"

using namespace testsupport;

// ------------------------------------------------------------ allocation count

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// ------------------------------------------------------------ frames

struct FramePair {
  std::vector<XnDepthPixel> depth;
  std::vector<XnUInt8> rgb;
};

// One frame pair of the virtual camera's built-in scene, registered.
FramePair sceneFrames() {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  writeFile(dir / "SamplesConfig.xml", configXml(true, true));
  SingleKinect kinect;
  kinect.update();
  kinect.update();
  FramePair frames;
  const XnDepthPixel* depth = kinect.getDepthMetaData()->Data();
  frames.depth.assign(depth, depth + 640 * 480);
  const cv::Mat_<cv::Vec3b>& bgr = *kinect.getColorImage();
  for (int r = 0; r < 480; ++r)
    for (int c = 0; c < 640; ++c) {
      const cv::Vec3b p = bgr(r, c);
      frames.rgb.insert(frames.rgb.end(), {p[2], p[1], p[0]});
    }
  return frames;
}

// Every depth from 1 to 9,999 mm, scattered over the frame: the histogram's
// worst case, and every pixel in the save's range.
FramePair distinctDepthFrames() {
  FramePair frames;
  frames.depth.resize(640 * 480);
  // 7919 is prime and shares no factor with 9999, so i*7919 mod 9999 takes every value 0..9998
  // once per 9,999 consecutive i, and the frame's 307,200 pixels give each depth about 31 times:
  // i=0 gives 1, i=1 gives 7920, i=2 gives 5840.
  for (size_t i = 0; i < frames.depth.size(); ++i) frames.depth[i] = XnDepthPixel(1 + (i * 7919) % 9999);
  frames.rgb.resize(640 * 480 * 3);
  // The narrowing to XnUInt8 keeps only the low byte, so the colours just vary from byte to byte
  // and row to row.
  for (size_t i = 0; i < frames.rgb.size(); ++i) frames.rgb[i] = XnUInt8(i * 31 + i / 640);
  return frames;
}

// Each pair is built once, on the first call, and shared by every benchmark after it; any name
// other than "scene" selects the distinct-depth pair.
const FramePair& frames(const std::string& name) {
  static const FramePair scene = sceneFrames();
  static const FramePair distinct = distinctDepthFrames();
  return name == "scene" ? scene : distinct;
}

struct LiveRig {
  // The member initializer hands camera to kinect, which is only sound because camera is declared
  // above kinect and so is constructed first; swapping the two fields would pass an unconstructed
  // camera.
  explicit LiveRig(const FramePair& f) : kinect(camera) {
    camera.setDepth(640, 480, f.depth);
    camera.setImage(640, 480, f.rgb);
  }
  MockCamera camera;
  MockKinect kinect;
};

// ------------------------------------------------------------ live path

void BM_Live(benchmark::State& state, std::string scene) {
  // The rig and frame copy are set up outside the timed loop, so each iteration times only reading
  // a frame and building the depth image.
  LiveRig rig(frames(scene));
  for (auto _ : state) {
    rig.kinect.readFrames();
    rig.kinect.makeDepthImage();
    // Without these two calls the optimiser could drop the image writes, since nothing reads the
    // image inside the loop.
    benchmark::DoNotOptimize(rig.kinect.getDepthImage()->data);
    benchmark::ClobberMemory();
  }
}

void BM_LiveReference(benchmark::State& state, std::string scene) {
  LiveRig rig(frames(scene));
  cv::Mat_<cv::Vec3b> reference(480, 640);
  // The device maximum is read once, outside the loop, as the reference function needs it for
  // every frame.
  const int max_depth = rig.kinect.depth_generator->GetDeviceMaxDepth();
  for (auto _ : state) {
    rig.kinect.readFrames();
    referenceDepthImage(*rig.kinect.depth_meta, max_depth, reference);
    benchmark::DoNotOptimize(reference.data);
    benchmark::ClobberMemory();
  }
  // After timing, the program's image is built from the same last frame; a NORM_INF of 0 means
  // every channel of every pixel matches, and any difference marks the run as errored, which
  // MedianCollector records and main turns into exit status 1.
  rig.kinect.makeDepthImage();
  if (cv::norm(reference, *rig.kinect.getDepthImage(), cv::NORM_INF) != 0.0)
    state.SkipWithError("the depth image differs from the reference");
}

// Copying the bytes the live path must move: the colour frame in, the depth
// map read, the depth image out.
void BM_LiveFloor(benchmark::State& state, std::string scene) {
  const FramePair& f = frames(scene);
  std::vector<XnUInt8> color(f.rgb.size()), depth_copy(f.depth.size() * 2), image(640 * 480 * 3),
      image_source(640 * 480 * 3, 1);
  for (auto _ : state) {
    std::memcpy(color.data(), f.rgb.data(), f.rgb.size());
    std::memcpy(depth_copy.data(), f.depth.data(), depth_copy.size());
    std::memcpy(image.data(), image_source.data(), image.size());
    benchmark::DoNotOptimize(color.data());
    benchmark::DoNotOptimize(depth_copy.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
}

// ------------------------------------------------------------ save

void BM_Save(benchmark::State& state) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // The save writes into the temporary working directory, and each iteration overwrites the same
  // file there.
  LiveRig rig(frames("distinct"));
  rig.kinect.readFrames();
  for (auto _ : state) rig.kinect.savePointCloud(0.0, 10.0);
}

// PCL's own ASCII write of the same finished cloud to the same directory.
void BM_SaveFloor(benchmark::State& state) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  LiveRig rig(frames("distinct"));
  rig.kinect.readFrames();
  // The program's own save produces the cloud, which is read back so that PCL writes exactly the
  // points the save wrote; the false argument asks for ASCII output.
  rig.kinect.savePointCloud(0.0, 10.0);
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  pcl::io::loadPCDFile("input_points.pcd", cloud);
  for (auto _ : state) pcl::io::savePCDFile("floor.pcd", cloud, false);
}

// The one conversion call per pixel that the save must make: the part of
// its cost that PCL's bare write does not have.
void BM_SaveConversions(benchmark::State& state) {
  LiveRig rig(frames("distinct"));
  rig.kinect.readFrames();
  const xn::DepthMetaData& meta = *rig.kinect.depth_meta;
  for (auto _ : state) {
    // One point per call, 640x480 calls per iteration, with the output reused so only the call
    // itself is timed.
    XnPoint3D real{};
    for (XnUInt32 y = 0; y < meta.YRes(); ++y)
      for (XnUInt32 x = 0; x < meta.XRes(); ++x) {
        const XnPoint3D proj{float(x), float(y), float(meta(x, y))};
        rig.kinect.depth_generator->ConvertProjectiveToRealWorld(1, &proj, &real);
        benchmark::DoNotOptimize(real);
      }
  }
}

// ------------------------------------------------------------ dump

struct DumpRates {
  double program = 0;                 // lines per second
  double floor = 0;                   // the flushed writes alone
  double floor_with_conversions = 0;  // and the conversion call per pixel
  // Whole lines counted in the measured window; shown in the dump row of the table.
  double lines = 0;
};

size_t countLines(const std::string& text) {
  return size_t(std::count(text.begin(), text.end(), '\n'));
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Counts non-overlapping matches, since each search resumes after the previous match: "aa"
  // occurs twice in "aaaa", not three times.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// How fast the floor writes the lines of `lines_file` in `dir` (lines per
// second), or 0 when it did not write them all. With `conversions`, it also
// makes the conversion call of every projective line on the camera of `dir`.
double floorRate(const fs::path& dir, const fs::path& lines_file, size_t lines,
                 std::optional<size_t> conversions) {
  // The floor program reports on standard error three numbers, lines written, seconds taken and
  // conversions made, which are parsed in that order below.
  std::vector<std::string> argv{DEPTHCAM_DUMP_FLOOR_PATH, lines_file.string()};
  if (conversions) argv.push_back("--convert");
  Program floor(dir, argv);
  floor.waitExit(std::chrono::seconds(120));
  std::istringstream report(floor.err());
  size_t floor_lines = 0, floor_conversions = 0;
  double floor_seconds = 0;
  report >> floor_lines >> floor_seconds >> floor_conversions;
  // A crash, a short write or a wrong conversion count leaves these numbers off, and the rate
  // becomes 0, which the table shows as a 0 ratio.
  if (floor_lines != lines || floor_seconds <= 0 || floor_conversions != conversions.value_or(0)) return 0;
  return double(lines) / floor_seconds;
}

// Runs the real program to its dump stage under a private X server, measures
// how fast its output file grows, then has the floor write the same lines,
// bare and with the conversion call per pixel.
DumpRates measureDump(double seconds) {
  DumpRates rates;
  TempDir dir;
  writeFile(dir / "SamplesConfig.xml", configXml(true, true));
  VirtualDisplay x;
  Program program(dir.path(), {}, x.env());
  const std::string viewer = x.waitForWindow("Input Viewer");
  // Without the first window the program never reached its viewer, and every rate stays 0.
  if (viewer.empty()) return rates;
  x.closeLikeWindowManager(viewer);
  const std::string window = x.waitForWindow("depth_image");
  // Presses 's' up to 100 times, waiting 300 ms each for the save message, so the program has
  // about 30 s to react.
  for (int i = 0; i < 100 && !program.waitForOutput("save pointcloud", std::chrono::milliseconds(300)); ++i)
    x.key(window, "s");
  if (!program.waitForOutput("\nproj.x: ", std::chrono::seconds(30))) return rates;

  const fs::path out = program.outputPath();
  // Sampling starts half a second after the first dump line, and the size difference over the
  // sleep is what the rate is taken from.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto size0 = fs::file_size(out);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto size1 = fs::file_size(out);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - t0;
  program.stop();

  // The whole lines written in the window.
  std::string text = readFile(out).substr(size0, size1 - size0);
  // Drops the partial line at the start of the window. With no newline at all, find gives npos and
  // npos+1 wraps to 0, so nothing is erased here, but the next erase starts at 0 and empties the
  // text, giving 0 lines.
  text.erase(0, text.find('\n') + 1);
  text.erase(text.rfind('\n') + 1);
  const size_t lines = countLines(text);
  rates.lines = double(lines);
  // Divided by the measured wall time, not by the requested seconds, so a late wake-up does not
  // inflate the rate.
  rates.program = double(lines) / elapsed.count();

  writeFile(dir / "lines.txt", text);
  // Projective lines are counted by their "proj.x: " prefix; the first line has no newline before
  // it and is checked on its own.
  const size_t projective_lines = (text.rfind("proj.x: ", 0) == 0 ? 1 : 0) + countOf(text, "\nproj.x: ");
  rates.floor = floorRate(dir.path(), dir / "lines.txt", lines, std::nullopt);
  rates.floor_with_conversions = floorRate(dir.path(), dir / "lines.txt", lines, projective_lines);
  return rates;
}

// ------------------------------------------------------------ memory

struct MemoryUse {
  double rss_growth_kb = 0;
  double allocations_per_frame = 0;
};

MemoryUse measureLiveMemory(int frames_to_run) {
  LiveRig rig(frames("scene"));
  // 200 warm-up frames let first-frame allocations and buffer growth happen before the counters
  // are sampled.
  for (int i = 0; i < 200; ++i) {
    rig.kinect.readFrames();
    rig.kinect.makeDepthImage();
  }
  const long rss0 = residentKiB();
  const std::uint64_t allocations0 = g_allocations.load();
  for (int i = 0; i < frames_to_run; ++i) {
    rig.kinect.readFrames();
    rig.kinect.makeDepthImage();
  }
  MemoryUse use;
  // The counter includes every operator new in the process during these frames, from any thread or
  // library, divided over the frames run.
  use.allocations_per_frame = double(g_allocations.load() - allocations0) / frames_to_run;
  // Resident size may also shrink, so this value can be negative.
  use.rss_growth_kb = double(residentKiB() - rss0);
  return use;
}

// ------------------------------------------------------------ table

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  // Collects times by function name as runs arrive, then hands them on so the console output is
  // still printed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) errors.push_back(run.benchmark_name() + ": " + run.error_message);
      // With several repetitions each iteration run overwrites this entry, so last holds the final
      // repetition; the median aggregate is kept apart and preferred by time().
      if (run.run_type == Run::RT_Iteration) last[run.run_name.function_name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        median[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median over the repetitions, or the one run when there is one.
  double time(const std::string& name) const {
    auto it = median.find(name);
    if (it != median.end()) return it->second;
    auto one = last.find(name);
    return one != last.end() ? one->second : 0.0;
  }
  std::map<std::string, double> median, last;
  std::vector<std::string> errors;
};

void row(const std::string& name, const std::string& value, double ratio, const std::string& target) {
  std::cout << std::left << std::setw(44) << name << std::right << std::setw(16) << value << std::setw(10)
            << std::fixed << std::setprecision(2) << ratio << "x   " << target << "\n";
}

std::string ms(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << value << " ms";
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  // The final 0 leaves an OPEN_NI_INSTALL_PATH already set in the environment in place.
  setenv("OPEN_NI_INSTALL_PATH", DEPTHCAM_OPENNI_ROOT, 0);
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick")
      quick = true;
    else
      args.push_back(argv[i]);
  }
  std::string repetitions = quick ? "--benchmark_repetitions=1" : "--benchmark_repetitions=7";
  std::string min_time = quick ? "--benchmark_min_time=0.01" : "--benchmark_min_time=0.3";
  // The two flags go right after the program name, before any flags from the command line; the
  // strings they point into live until main returns.
  args.insert(args.begin() + 1, {repetitions.data(), min_time.data()});
  // Initialize removes the flags it recognises and updates count to match.
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());

  for (const std::string scene : {"scene", "distinct"}) {
    benchmark::RegisterBenchmark(("live/" + scene).c_str(), BM_Live, scene)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("live_reference/" + scene).c_str(), BM_LiveReference, scene)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("live_floor/" + scene).c_str(), BM_LiveFloor, scene)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("save", BM_Save)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("save_floor", BM_SaveFloor)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("save_conversions", BM_SaveConversions)->Unit(benchmark::kMillisecond);

  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  // The dump and memory measurements run after the benchmark library has shut down, outside its
  // timing.
  const DumpRates dump = measureDump(quick ? 0.5 : 3.0);
  const MemoryUse memory = measureLiveMemory(quick ? 500 : 10000);

  std::cout << "\n"
            << std::left << std::setw(44) << "case" << std::right << std::setw(16) << "median"
            << std::setw(11) << "ratio"
            << "   target\n";
  for (const std::string scene : {"scene", "distinct"}) {
    // The target column is printed text only; nothing compares the ratios with it.
    const double live = collector.time("live/" + scene);
    row("live per frame (" + scene + ") / memcpy floor", ms(live),
        live / collector.time("live_floor/" + scene), "<= 4");
    row("live per frame (" + scene + ") / plain reference", ms(live),
        live / collector.time("live_reference/" + scene), "<= 1");
  }
  const double save = collector.time("save");
  const double save_floor = collector.time("save_floor");
  // 307,200 is 640 by 480, one point per pixel of the distinct-depth frame.
  row("save, 307,200 points / PCL's bare write", ms(save), save / save_floor, "<= 1.10");
  const double conversions = collector.time("save_conversions");
  row("  (PCL's write + 307,200 conversion calls)", ms(save_floor + conversions),
      (save_floor + conversions) / save_floor, "the save's own floor");
  std::ostringstream dump_rate;
  dump_rate << std::fixed << std::setprecision(0) << dump.program << " lines/s";
  row("dump (" + std::to_string(size_t(dump.lines)) + " lines) / flushed-write floor", dump_rate.str(),
      dump.program > 0 ? dump.floor / dump.program : 0.0, "<= 1.2");
  std::ostringstream dump_floor_rate;
  dump_floor_rate << std::fixed << std::setprecision(0) << dump.floor_with_conversions << " lines/s";
  row("  (writes + 307,200 conversion calls/pass)", dump_floor_rate.str(),
      dump.floor_with_conversions > 0 ? dump.floor / dump.floor_with_conversions : 0.0,
      "the dump's own floor");
  std::ostringstream growth, allocations;
  growth << std::fixed << std::setprecision(0) << memory.rss_growth_kb << " KB";
  allocations << std::fixed << std::setprecision(2) << memory.allocations_per_frame;
  std::cout << std::left << std::setw(44)
            << ("live RSS growth over " + std::to_string(quick ? 500 : 10000) + " frames") << std::right
            << std::setw(16) << growth.str() << "             < 1024 KB\n";
  std::cout << std::left << std::setw(44) << "live heap allocations per frame" << std::right << std::setw(16)
            << allocations.str() << "             <= 1\n";
  for (const std::string& error : collector.errors) std::cout << "error: " << error << "\n";
  // The exit status reflects only benchmark errors, such as a depth image that differs from the
  // reference, not the targets.
  return collector.errors.empty() ? 0 : 1;
}
