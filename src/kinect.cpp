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
#include "file_replacement.h"
#include "pcd_guard.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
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

// The JPEG is encoded in memory and written as bytes, so that it takes the
// same path as the cloud and a short write shows in the file's size.
void writeJpeg(const std::string& file_name, const cv::Mat& image) {
  const std::exception_ptr cannot_write =
      std::make_exception_ptr(std::runtime_error(file_name + ": the colour image could not be written"));
  std::vector<uchar> jpeg;
  if (!cv::imencode(".jpg", image, jpeg, std::vector<int>())) std::rethrow_exception(cannot_write);
  replaceFile(file_name, cannot_write,
              [&](const std::string& written_name) { return writeBytes(written_name, jpeg, cannot_write); });
}

// The lines of a complete ASCII PCD file of `cloud`: PCL's header, the
// "DATA ascii" line its writer adds to it, and one line per point.
std::uint64_t completeAsciiLines(const pcl::PointCloud<pcl::PointXYZRGB>& cloud) {
  const std::string header = pcl::PCDWriter::generateHeader(cloud);
  return static_cast<std::uint64_t>(std::count(header.begin(), header.end(), '\n')) + 1 + cloud.size();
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
  const std::exception_ptr cannot_open = std::make_exception_ptr(
      pcl::IOException("[pcl::PCDWriter::writeASCII] Could not open file for writing!"));
  const std::uint64_t complete_lines = completeAsciiLines(cloud);
  replaceFile(POINT_CLOUD_FILE, cannot_open, [&cloud, complete_lines](const std::string& written_name) {
    pcl::io::savePCDFile(written_name, cloud, false);
    return countLineEnds(written_name) == complete_lines;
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
