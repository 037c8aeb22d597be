// The viewer's guarded load of a point-cloud file.
#pragma once

#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Loads a PCD file into `cloud` only when its header is sane and the points it
// claims fit the file's size; otherwise (or when PCL fails) returns false and
// leaves `cloud` as it was.
bool loadPointCloud(const std::string& file_name, pcl::PointCloud<pcl::PointXYZRGB>& cloud);
