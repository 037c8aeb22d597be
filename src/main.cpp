#include <algorithm>
#include <exception>
#include <iostream>
#include <string>

#include "kinect.h"

int main()
{
    try {
        SingleKinect kinect;

        kinect.viewPCD(std::string("./input_points.pcd"));
        kinect.display();

        // Every pixel of every frame, projective and real-world.
        XnPoint3D proj;
        XnPoint3D real;
        bool running = true;
        while (running) {
            kinect.update();
            const xn::DepthMetaData* depth_meta = kinect.getDepthMetaData();
            const XnDepthPixel* depth = depth_meta->Data();
            // A map of another size is read only where it has samples.
            const int map_width = static_cast<int>(depth_meta->XRes());
            const int rows = std::min(IMAGE_HEIGHT, static_cast<int>(depth_meta->YRes()));
            const int cols = std::min(IMAGE_WIDTH, map_width);
            for (int i = 0; i < rows; i++) {
                for (int j = 0; j < cols; j++) {
                    proj.X = static_cast<float>(j);
                    proj.Y = static_cast<float>(i);
                    proj.Z = static_cast<float>(depth[i * map_width + j]);
                    if (kinect.projectiveToRealWorld(&proj, &real) != XN_STATUS_OK)
                        real.X = real.Y = real.Z = 0.0f;
                    std::cout << "proj.x: " << proj.X << " proj.y: " << proj.Y << " proj.z: " << proj.Z << std::endl;
                    std::cout << "real.x: " << real.X << " real.y: " << real.Y << " real.z: " << real.Z << std::endl;
                }
            }
        }
    } catch (std::exception& ex) {
        std::cout << ex.what() << std::endl;
    }
    return 0;
}
