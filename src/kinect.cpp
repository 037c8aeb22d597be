// The context must be opened through OpenNI's deprecated one-argument
// InitFromXmlFile (see SingleKinect::open); its header inlines the
// deprecated C call, which GCC and clang report wherever the wrapper is
// compiled.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wattribute-warning"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wattribute-warning"
#endif

#include "kinect.h"
#include "config_guard.h"
#include "pcd_guard.h"
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pcl/exceptions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/visualization/pcl_visualizer.h>

const int IMAGE_WIDTH = 640;
const int IMAGE_HEIGHT = 480;

namespace {

const char* const CONFIG_FILE = "SamplesConfig.xml";
const char* const POINT_CLOUD_FILE = "input_points.pcd";
const char* const COLOR_IMAGE_FILE = "color_image.jpg";

void throwOnFailure(XnStatus status) {
  if (status != XN_STATUS_OK) throw std::runtime_error(xnGetStatusString(status));
}

namespace fs = std::filesystem;

// The file that a write to `path` reaches: symbolic links followed to the
// name they end at, which need not exist yet. A chain longer than the system
// follows is left as it is; opening it then fails.
fs::path linkTarget(const fs::path& path) {
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(target, error)) return target;
    const fs::path link = fs::read_symlink(target, error);
    if (error) return target;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

// True when `path` is absent, or a regular file that this process may open
// for writing. The probe opens it for appending: nothing is changed.
bool isWritableTarget(const fs::path& path) {
  std::error_code error;
  const fs::file_type type = fs::status(path, error).type();
  if (type == fs::file_type::not_found) return true;
  if (type != fs::file_type::regular) return false;
  std::ofstream probe(path, std::ios::binary | std::ios::app);
  return probe.is_open();
}

// Gives a replacement the permission bits and, where the system lets it, the
// owner of the file it replaces.
void keepAttributes(const fs::path& original, const fs::path& replacement) {
  std::error_code error;
  const fs::file_status status = fs::status(original, error);
  if (error) return;
  // The owner first: a change of owner may clear set-id bits.
  platform::copyOwner(original, replacement);
  fs::permissions(replacement, status.permissions(), fs::perm_options::replace, error);
}

// A new, empty file beside a target under a name of its own, removed again
// unless it replaced the target. An interrupt during its life removes it too.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& target);
  ~TemporaryFile();

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  platform::NewFile status() const { return state; }
  std::string name() const { return path.string(); }
  // Renames it over `target`; false when that failed.
  bool replace(const fs::path& target);

 private:
  fs::path path;
  platform::NewFile state;
  bool renamed;
};

TemporaryFile::TemporaryFile(const fs::path& target) : state(platform::NewFile::exists), renamed(false) {
  std::random_device random;
  for (int attempt = 0; attempt < 8 && state == platform::NewFile::exists; ++attempt) {
    path = target;
    path += "." + std::to_string(random()) + ".tmp";
    state = platform::createTemporaryFile(path);
  }
}

TemporaryFile::~TemporaryFile() {
  if (state != platform::NewFile::created) return;
  if (!renamed) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  platform::releaseTemporaryFile();
}

bool TemporaryFile::replace(const fs::path& target) {
  std::error_code error;
  fs::rename(path, target, error);
  renamed = !error;
  return renamed;
}

// Writes a file so that a failed, partial or interrupted write never costs
// what was there: into a new file beside the link's final target (a link is
// written through), flushed to the disk, given the old file's permissions
// and owner, and renamed over it. Where the directory takes no new file the
// file is written in place. write(file_name) writes the whole file and
// returns false when the file came out incomplete; a file it cannot open
// raises the same error as `cannot_open`, which reports every target that
// cannot be written (read-only, a directory).
template <typename Error, typename Write>
void replaceFile(const std::string& target, const Error& cannot_open, Write write) {
  const fs::path final_path = linkTarget(target);
  if (!isWritableTarget(final_path)) throw cannot_open;
  const std::runtime_error incomplete(target + ": could not be written completely (is the disk full?)");

  TemporaryFile temporary(final_path);
  if (temporary.status() == platform::NewFile::no_space) throw incomplete;
  if (temporary.status() != platform::NewFile::created) {
    if (!write(final_path.string()) || !platform::flushFile(final_path)) throw incomplete;
    return;
  }
  if (!write(temporary.name()) || !platform::flushFile(temporary.name())) throw incomplete;
  keepAttributes(final_path, temporary.name());
  if (!temporary.replace(final_path)) throw cannot_open;
  platform::flushDirectory(final_path.parent_path());
}

// Writes `bytes` as the whole file; false when it came out shorter.
template <typename Error>
bool writeBytes(const std::string& file_name, const std::vector<uchar>& bytes, const Error& cannot_open) {
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) throw cannot_open;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file_name, error);
  return !out.fail() && !error && size == bytes.size();
}

// The JPEG is encoded in memory and written as bytes, so that it takes the
// same path as the cloud and a short write shows in the file's size.
void writeJpeg(const std::string& file_name, const cv::Mat& image) {
  const std::runtime_error cannot_write(file_name + ": the colour image could not be written");
  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", image, jpeg, std::vector<int>())) throw cannot_write;
  replaceFile(file_name, cannot_write,
              [&](const std::string& written_name) { return writeBytes(written_name, jpeg, cannot_write); });
}

std::uint64_t countLineEnds(const char* begin, const char* end) {
  return static_cast<std::uint64_t>(std::count(begin, end, '\n'));
}

// Counts the line ends of a file; a truncated ASCII PCD file has fewer.
std::uint64_t countLines(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t lines = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    lines += countLineEnds(buffer.data(), buffer.data() + in.gcount());
  }
  return lines;
}

// The lines of a complete ASCII PCD file of `cloud`: PCL's header, the
// "DATA ascii" line its writer adds to it, and one line per point.
std::uint64_t completeAsciiLines(const pcl::PointCloud<pcl::PointXYZRGB>& cloud) {
  const std::string header = pcl::PCDWriter::generateHeader(cloud);
  return countLineEnds(header.data(), header.data() + header.size()) + 1 + cloud.size();
}

}  // namespace

// ---------------------------------------------------------------- Kinect

Kinect::Kinect()
    : index(0),
      camera_matrix(nullptr),
      image_generator(nullptr),
      depth_generator(nullptr),
      image_meta(nullptr),
      color_image(nullptr),
      depth_meta(nullptr),
      depth_image(nullptr) {}

Kinect::~Kinect() {
  delete image_generator;
  delete depth_generator;
  delete image_meta;
  delete color_image;
  delete depth_meta;
  delete depth_image;
  delete camera_matrix;
  image_generator = nullptr;
  depth_generator = nullptr;
  image_meta = nullptr;
  color_image = nullptr;
  depth_meta = nullptr;
  depth_image = nullptr;
  camera_matrix = nullptr;
}

void Kinect::setImageGenerator(xn::ImageGenerator* generator) {
  image_generator = generator;
}
void Kinect::setDepthGenerator(xn::DepthGenerator* generator) {
  depth_generator = generator;
}
void Kinect::setIndex(int value) {
  index = value;
}
xn::DepthMetaData* Kinect::getDepthMetaData() {
  return depth_meta;
}
cv::Mat_<cv::Vec3b>* Kinect::getColorImage() {
  return color_image;
}
cv::Mat_<cv::Vec3b>* Kinect::getDepthImage() {
  return depth_image;
}
cv::Mat_<double>* Kinect::getCameraMatrix() {
  return camera_matrix;
}
int Kinect::getIndex() {
  return index;
}

void Kinect::setup() {
  // Register depth to the colour camera so a depth pixel and the colour
  // pixel at the same row and column see the same point.
  xn::AlternativeViewPointCapability viewPoint = depth_generator->GetAlternativeViewPointCap();
  viewPoint.SetViewPoint(*image_generator);

  depth_meta = new xn::DepthMetaData();
  image_meta = new xn::ImageMetaData();
  color_image = new cv::Mat_<cv::Vec3b>(IMAGE_HEIGHT, IMAGE_WIDTH);
  depth_image = new cv::Mat_<cv::Vec3b>(IMAGE_HEIGHT, IMAGE_WIDTH);
  camera_matrix = new cv::Mat_<double>(3, 3);

  XnUInt64 F = 0;
  XnDouble pixel_size = 0.0;
  depth_generator->GetIntProperty("ZPD", F);
  depth_generator->GetRealProperty("ZPPS", pixel_size);
  const double f = static_cast<double>(F) / (pixel_size * 2.0);
  *camera_matrix = (cv::Mat_<double>(3, 3) << f, 0.0, 320.0, 0.0, f, 240.0, 0.0, 0.0, 1.0);
}

void Kinect::readFrames() {
  image_generator->GetMetaData(*image_meta);
  depth_generator->GetMetaData(*depth_meta);

  // The copy below takes the whole colour image from the map; a map of
  // another size or layout would be read out of bounds.
  const size_t byte_count = color_image->step * static_cast<size_t>(color_image->rows);
  const bool expected_map = image_meta->Data() != nullptr && image_meta->XRes() == XnUInt32(IMAGE_WIDTH) &&
                            image_meta->YRes() == XnUInt32(IMAGE_HEIGHT) &&
                            image_meta->PixelFormat() == XN_PIXEL_FORMAT_RGB24 &&
                            image_meta->DataSize() >= byte_count;
  if (!expected_map) {
    std::ostringstream message;
    message << "unexpected colour frame: " << image_meta->XRes() << "x" << image_meta->YRes()
            << ", pixel format " << image_meta->PixelFormat() << ", " << image_meta->DataSize() << " bytes"
            << (image_meta->Data() == nullptr ? ", no data" : "") << " (expected " << IMAGE_WIDTH << "x"
            << IMAGE_HEIGHT << " RGB24)";
    throw std::runtime_error(message.str());
  }

  // Copying and swapping red and blue in one pass: converting in place
  // would make OpenCV clone the whole image first.
  const cv::Mat image_map(IMAGE_HEIGHT, IMAGE_WIDTH, CV_8UC3, const_cast<XnUInt8*>(image_meta->Data()));
  cv::cvtColor(image_map, *color_image, cv::COLOR_RGB2BGR, 0);
}

XnStatus Kinect::projectiveToRealWorld(const XnPoint3D* proj, XnPoint3D* real) {
  return depth_generator->ConvertProjectiveToRealWorld(1, proj, real);
}

XnStatus Kinect::realWorldToProjective(const XnPoint3D* real, XnPoint3D* proj) {
  return depth_generator->ConvertRealWorldToProjective(1, real, proj);
}

namespace {

// Every value a 16-bit depth sample can take.
const size_t SAMPLE_VALUES = 65536;

// Counts into depth_hist the readings of each depth and returns how many
// there are. Samples of 0 and samples at or beyond the device maximum have
// no entry: they count as no reading. Counts of a map stay far below 2^24,
// so these whole numbers are exactly what single-precision sums of 1.0
// would hold.
XnUInt32 countReadings(const XnDepthPixel* depth, size_t sample_count, int max_depth,
                       std::vector<XnUInt32>& depth_hist) {
  // Sample by sample: counting runs at once was 6% faster on the camera scene, 20% slower on scattered
  // depths.
  XnUInt32 readings = 0;
  for (size_t i = 0; i < sample_count; ++i) {
    const XnDepthPixel d = depth[i];
    if (d != 0 && d < max_depth) {
      ++depth_hist[d];
      ++readings;
    }
  }
  return readings;
}

// Gives every sample value its brightness: 256 x (1 - the share of readings
// at that depth or nearer), in single precision in that order, truncated to
// its low byte. The farthest reading's depth comes out 0; 0 itself and the
// values without an entry in depth_hist are black.
void brightnessPerDepth(const std::vector<XnUInt32>& depth_hist, XnUInt32 readings, uchar* brightness_of) {
  std::fill(brightness_of, brightness_of + SAMPLE_VALUES, uchar(0));
  if (readings == 0) return;
  const float count = static_cast<float>(readings);
  XnUInt32 readings_so_far = 0;
  for (size_t i = 1; i < depth_hist.size(); ++i) {
    readings_so_far += depth_hist[i];
    const float share = static_cast<float>(readings_so_far) / count;
    const float remaining = 1.0f - share;
    const float brightness = remaining * 256.0f;
    brightness_of[i] = static_cast<uchar>(static_cast<XnUInt32>(brightness) & 0xFF);
  }
}

// Draws the part of the map that fits the image: blue 0, green and red the
// brightness of the pixel's depth.
void drawDepthImage(const XnDepthPixel* depth, XnUInt32 width, XnUInt32 height, const uchar* brightness_of,
                    cv::Mat_<cv::Vec3b>& image) {
  const XnUInt32 rows = std::min(height, XnUInt32(image.rows));
  const XnUInt32 cols = std::min(width, XnUInt32(image.cols));
  for (XnUInt32 y = 0; y < rows; ++y) {
    const XnDepthPixel* row = depth + size_t(y) * width;
    uchar* pixel = image.ptr<uchar>(static_cast<int>(y));
    for (XnUInt32 x = 0; x < cols; ++x, pixel += 3) {
      const uchar v = brightness_of[row[x]];
      pixel[0] = 0;
      pixel[1] = v;
      pixel[2] = v;
    }
  }
}

}  // namespace

void Kinect::makeDepthImage() {
  const int max_depth = static_cast<int>(depth_generator->GetDeviceMaxDepth());
  std::vector<XnUInt32> depth_hist(static_cast<size_t>(max_depth), 0);
  // A byte for every possible sample, so drawing needs no range test. The
  // 64 KiB table lives on the stack, which keeps the frame at one
  // allocation: the live loop runs on the main thread, whose stack (1 MiB
  // on Windows, 8 MiB on Linux) holds it with ample room.
  uchar brightness_of[SAMPLE_VALUES];

  const XnDepthPixel* depth = depth_meta->Data();
  const XnUInt32 width = depth_meta->XRes();
  const XnUInt32 height = depth_meta->YRes();
  const XnUInt32 readings = countReadings(depth, size_t(width) * height, max_depth, depth_hist);
  brightnessPerDepth(depth_hist, readings, brightness_of);
  drawDepthImage(depth, width, height, brightness_of, *depth_image);
}

void Kinect::savePointCloud(double near_limit, double far_limit) {
  pcl::PointCloud<pcl::PointXYZRGB> cloud;
  pcl::PointXYZRGB points;
  points.x = points.y = points.z = 0.0f;
  points.r = points.g = points.b = 0;
  points.a = 0;

  const double near_mm = near_limit * 1000.0;
  const double far_mm = far_limit * 1000.0;
  // Colours come from the same row and column of the colour image, so the
  // walk stays inside it even when the depth map is larger.
  const XnUInt32 rows = std::min(depth_meta->YRes(), XnUInt32(color_image->rows));
  const XnUInt32 cols = std::min(depth_meta->XRes(), XnUInt32(color_image->cols));
  cloud.reserve(size_t(rows) * cols);

  XnPoint3D proj;
  XnPoint3D real;
  for (XnUInt32 y = 0; y < rows; ++y) {
    for (XnUInt32 x = 0; x < cols; ++x) {
      const double d = (*depth_meta)(x, y);
      if (!(d > near_mm && d < far_mm)) continue;
      proj.X = static_cast<float>(x);
      proj.Y = static_cast<float>(y);
      proj.Z = static_cast<float>(d);
      real.X = real.Y = real.Z = 0.0f;
      depth_generator->ConvertProjectiveToRealWorld(1, &proj, &real);
      points.x = static_cast<float>(static_cast<double>(real.X) / 1000.0);
      points.y = static_cast<float>(static_cast<double>(real.Y) / 1000.0);
      points.z = static_cast<float>(static_cast<double>(real.Z) / 1000.0);
      const cv::Vec3b& color = color_image->at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x));
      points.b = color[0];
      points.g = color[1];
      points.r = color[2];
      cloud.push_back(points);
    }
  }

  // An empty cloud would be written as a header-only file over the last
  // good one; refuse it before anything is touched. The text is PCL's own:
  // PCL 1.13 no longer throws here, it would write that header-only file.
  if (cloud.empty()) throw pcl::IOException("[pcl::PCDWriter::writeASCII] Input point cloud has no data!");

  // PCL's text for a file it cannot open; a target that cannot be replaced
  // (read-only, a directory) reads the same.
  const pcl::IOException cannot_open("[pcl::PCDWriter::writeASCII] Could not open file for writing!");
  const std::uint64_t complete_lines = completeAsciiLines(cloud);
  const std::string file_name = POINT_CLOUD_FILE;
  replaceFile(file_name, cannot_open, [&cloud, complete_lines](const std::string& written_name) {
    pcl::io::savePCDFile(written_name, cloud, false);
    return countLines(written_name) == complete_lines;
  });
}

void Kinect::viewPCD(std::string file_name) {
  boost::shared_ptr<pcl::visualization::PCLVisualizer> viewer_input(
      new pcl::visualization::PCLVisualizer("Input Viewer", true));
  viewer_input->initCameraParameters();

  pcl::PointCloud<pcl::PointXYZRGB>::Ptr input(new pcl::PointCloud<pcl::PointXYZRGB>);
  loadPointCloud(file_name, *input);

  pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> rgb_input(input);
  viewer_input->addPointCloud<pcl::PointXYZRGB>(input, rgb_input, "input1", 0);
  viewer_input->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, 1.5, "input1",
                                                 0);

  // The viewer stops on its quit keys or when its window is closed; the
  // program then goes on to the live view.
  while (!viewer_input->wasStopped()) {
    viewer_input->spinOnce(100, false);
    if (viewer_input->wasStopped()) break;
    boost::this_thread::sleep(boost::posix_time::microseconds(100000));
  }
  // The viewer's VTK scene outlives it (a reference cycle its destructor
  // does not break), and with it any cloud still in the scene: take the
  // cloud out first, so that its memory goes back.
  viewer_input->removePointCloud("input1", 0);
  viewer_input->close();
}

// ---------------------------------------------------------------- SingleKinect

SingleKinect::SingleKinect() : context(nullptr) {
  // The base destructor releases the generators and the set-up objects of
  // a failed construction; the context must go first.
  try {
    open();
    setup();
  } catch (...) {
    releaseContext();
    throw;
  }
}

SingleKinect::~SingleKinect() {
  releaseContext();
}

void SingleKinect::releaseContext() {
  delete context;
  context = nullptr;
}

void SingleKinect::open() {
  XnStatus status = XN_STATUS_OK;

  context = new xn::Context();
  status = checkConfigurationFile(CONFIG_FILE);
  // The one-argument form is the one whose context shuts down as a whole
  // when deleted, unbinding the generator wrappers with it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#elif defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#endif
  if (status == XN_STATUS_OK) status = context->InitFromXmlFile(CONFIG_FILE);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#elif defined(_MSC_VER)
#pragma warning(pop)
#endif
  throwOnFailure(status);

  image_generator = new xn::ImageGenerator();
  status = context->FindExistingNode(XN_NODE_TYPE_IMAGE, *image_generator);
  throwOnFailure(status);

  depth_generator = new xn::DepthGenerator();
  status = context->FindExistingNode(XN_NODE_TYPE_DEPTH, *depth_generator);
  throwOnFailure(status);
}

void SingleKinect::update() {
  context->WaitAndUpdateAll();
  readFrames();
}

void SingleKinect::display() {
  bool running = true;
  char key = 0;
  while (running) {
    context->WaitAndUpdateAll();
    readFrames();
    makeDepthImage();

    cv::imshow("color_image", *color_image);
    key = static_cast<char>(cv::waitKey(1));
    cv::imshow("depth_image", *depth_image);
    key = static_cast<char>(cv::waitKey(1));
    if (key != 's') continue;

    writeJpeg(COLOR_IMAGE_FILE, *color_image);
    std::cout << "save color_image" << std::endl;
    savePointCloud(0.0, 10.0);
    std::cout << "save pointcloud" << std::endl;
    running = false;
  }
}
