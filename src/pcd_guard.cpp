#include "pcd_guard.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// PCL goes on reading header lines after DATA: it skips empty lines and
// comments and takes any line that starts like one of its keywords, up to the
// first line it does not know. Data that begins like that would be read in
// another way than the header says.
bool pclReadsOnAfterData(std::istream& in)
{
    static const char* const keywords[] = {"VERSION", "FIELDS", "COLUMNS", "SIZE", "TYPE", "COUNT",
                                           "WIDTH", "HEIGHT", "VIEWPOINT", "POINTS", "DATA", "#"};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::istringstream tokens(line);
        std::string first;
        if (!(tokens >> first))
            return false;
        for (const char* keyword : keywords)
            if (first.compare(0, std::strlen(keyword), keyword) == 0)
                return true;
        return false;
    }
    return false;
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
    size_t field_count = 0, type_count = 0;
    std::string data_type;
    std::string line;
    for (int line_number = 0; line_number < 64 && data_type.empty() && std::getline(in, line); ++line_number) {
        if (line.empty())
            continue;
        std::istringstream tokens(line);
        std::string keyword;
        if (!(tokens >> keyword))
            return false;  // PCL ends its header at a blank (but not empty) line
        if (keyword[0] == '#')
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
        } else if (keyword == "FIELDS" || keyword == "COLUMNS") {
            field_count = values.size();
        } else if (keyword == "TYPE") {
            type_count = values.size();
        } else if (keyword == "DATA") {
            data_type = values.empty() ? std::string("?") : values[0];
        } else if (keyword != "VERSION" && keyword != "VIEWPOINT") {
            // PCL recognises keywords by their first letters only and reads
            // on in its own way after a line it does not know; what is checked
            // here must be what it reads.
            return false;
        }
    }
    const std::streamoff data_offset = in.tellg();
    if (!data_type.empty() && pclReadsOnAfterData(in))
        return false;
    if (data_type.empty() || sizes.empty() || (!has_width && !has_points) || data_offset < 0)
        return false;
    if (!counts.empty() && counts.size() != sizes.size())
        return false;
    // Every field needs its name, size and type.
    if (field_count != sizes.size() || type_count != sizes.size())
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
    // A cloud without points shows nothing either way, and PCL's conversion
    // of an empty cloud takes the address of its first (absent) point.
    if (points == 0)
        return false;

    // ASCII needs at least a digit and a separator per value, binary the
    // whole point; LZF cannot shrink data by much more than 100 to 1.
    const std::uint64_t body_size = file_size - std::uint64_t(data_offset);
    if (data_type == "ascii")
        return points <= body_size / (2 * values_per_point);
    if (data_type == "binary")
        return points <= body_size / point_step;
    if (data_type != "binary_compressed" || points > (body_size * 100) / point_step)
        return false;

    // Compressed data starts with its compressed and uncompressed sizes (32-bit
    // little-endian). PCL sizes its buffer by the second one, whatever the
    // header says: both must agree with the header and the file.
    unsigned char stored[8];
    in.clear();
    if (body_size < sizeof stored || !in.seekg(data_offset) || !in.read(reinterpret_cast<char*>(stored), sizeof stored))
        return false;
    const auto le32 = [](const unsigned char* p) {
        return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 | std::uint64_t(p[3]) << 24;
    };
    const std::uint64_t compressed_size = le32(stored);
    const std::uint64_t uncompressed_size = le32(stored + 4);
    return compressed_size <= body_size - sizeof stored && points <= 0xFFFFFFFFull / point_step &&
           uncompressed_size == points * point_step;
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

