#include "pcd_guard.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <pcl/io/pcd_io.h>

namespace {

// Parses a whole unsigned decimal number, as PCD header counts are written.
bool parseCount(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}

// PCL's reader trusts the header: garbage can crash it, and a header that
// claims more points than the file holds makes it allocate without bound
// (already while reading the header). The header is therefore checked here
// first, and only a file whose claimed points fit its size goes to PCL.
bool headerFitsFile(const std::string& file_name)
{
    std::error_code ec;
    const std::uint64_t file_size = std::filesystem::file_size(file_name, ec);
    std::ifstream in(file_name, std::ios::binary);
    if (ec || !in)
        return false;

    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> counts;
    std::uint64_t width = 0, height = 1, points = 0;
    bool has_width = false, has_points = false;
    std::string data_type;
    std::string line;
    for (int line_number = 0; line_number < 64 && data_type.empty() && std::getline(in, line); ++line_number) {
        std::istringstream tokens(line);
        std::string keyword;
        if (!(tokens >> keyword) || keyword[0] == '#')
            continue;
        std::vector<std::string> values;
        for (std::string value; tokens >> value;)
            values.push_back(value);
        std::uint64_t number = 0;
        if (keyword == "SIZE" || keyword == "COUNT") {
            std::vector<std::uint64_t>& target = keyword == "SIZE" ? sizes : counts;
            for (const std::string& value : values) {
                if (!parseCount(value, number) || number > 0xFFFF)
                    return false;
                target.push_back(number);
            }
        } else if (keyword == "WIDTH" || keyword == "HEIGHT" || keyword == "POINTS") {
            if (values.size() != 1 || !parseCount(values[0], number) || number > 0xFFFFFFFFull)
                return false;
            if (keyword == "WIDTH") { width = number; has_width = true; }
            if (keyword == "HEIGHT") height = number;
            if (keyword == "POINTS") { points = number; has_points = true; }
        } else if (keyword == "DATA") {
            data_type = values.empty() ? std::string("?") : values[0];
        }
    }
    const std::streamoff data_offset = in.tellg();
    if (data_type.empty() || sizes.empty() || (!has_width && !has_points) || data_offset < 0)
        return false;
    if (!counts.empty() && counts.size() != sizes.size())
        return false;

    std::uint64_t point_step = 0, values_per_point = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::uint64_t count = counts.empty() ? 1 : counts[i];
        point_step += sizes[i] * count;
        values_per_point += count;
    }
    points = std::max(points, width * height);  // each at most 2^32: no overflow
    if (point_step == 0 || values_per_point == 0)
        return false;

    // ASCII needs at least a digit and a separator per value, binary the
    // whole point; LZF cannot shrink data by much more than 100 to 1.
    const std::uint64_t body_size = file_size - std::uint64_t(data_offset);
    if (data_type == "ascii")
        return points <= body_size / (2 * values_per_point);
    if (data_type == "binary")
        return points <= body_size / point_step;
    if (data_type == "binary_compressed")
        return points <= (body_size * 100) / point_step;
    return false;
}

} // namespace

bool loadPointCloud(const std::string& file_name, pcl::PointCloud<pcl::PointXYZRGB>& cloud)
{
    try {
        if (!headerFitsFile(file_name))
            return false;
        pcl::PointCloud<pcl::PointXYZRGB> loaded;
        if (pcl::io::loadPCDFile<pcl::PointXYZRGB>(file_name, loaded) != 0)
            return false;
        cloud.swap(loaded);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

