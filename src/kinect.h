// Camera classes for one depth camera reached through OpenNI 1.x.
#pragma once

#include <string>

#include <XnCppWrapper.h>
#include <opencv2/core.hpp>

// Size of the colour frame, the depth map and the two display images.
extern const int IMAGE_WIDTH;
extern const int IMAGE_HEIGHT;

// The per-camera objects and the operations on frames. Every pointer owns
// its object; all are null until the derived class acquires them.
class Kinect {
 public:
  Kinect();
  virtual ~Kinect();

  Kinect(const Kinect&) = delete;
  Kinect& operator=(const Kinect&) = delete;

  void setImageGenerator(xn::ImageGenerator* generator);
  void setDepthGenerator(xn::DepthGenerator* generator);
  void setIndex(int value);

  xn::DepthMetaData* getDepthMetaData();
  cv::Mat_<cv::Vec3b>* getColorImage();
  cv::Mat_<cv::Vec3b>* getDepthImage();
  cv::Mat_<double>* getCameraMatrix();
  int getIndex();

  // Registers depth to the colour viewpoint, allocates the frame records,
  // the two images and the camera matrix.
  void setup();
  // Fetches the current frame pair into the metadata records and the
  // colour image (BGR).
  void readFrames();

  XnStatus projectiveToRealWorld(const XnPoint3D* proj, XnPoint3D* real);
  XnStatus realWorldToProjective(const XnPoint3D* real, XnPoint3D* proj);

  // Renders the depth map as a cumulative-histogram shading into depth_image.
  void makeDepthImage();
  // Writes every pixel whose depth lies strictly between the limits (metres)
  // as a coloured point to "input_points.pcd".
  void savePointCloud(double near_limit, double far_limit);
  // Shows a saved point-cloud file until the viewer is closed.
  void viewPCD(std::string file_name);

 protected:
  int index;
  cv::Mat_<double>* camera_matrix;
  xn::ImageGenerator* image_generator;
  xn::DepthGenerator* depth_generator;
  xn::ImageMetaData* image_meta;
  cv::Mat_<cv::Vec3b>* color_image;
  xn::DepthMetaData* depth_meta;
  cv::Mat_<cv::Vec3b>* depth_image;
};

// A Kinect that also owns the OpenNI context opened from "SamplesConfig.xml".
class SingleKinect : public Kinect {
 public:
  SingleKinect();
  virtual ~SingleKinect();

  // Waits for a new frame pair and reads it.
  void update();
  // Live colour and depth windows; on the key 's' saves the JPEG file and
  // the point cloud, then returns.
  void display();

 protected:
  xn::Context* context;

 private:
  void open();
  void releaseContext();
};
