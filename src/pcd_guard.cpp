#include "pcd_guard.h"
#include "platform.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <pcl/io/pcd_io.h>

// PCL's reader trusts the header: garbage can crash it, a layout keyword after
// the point count makes it write past the cloud it allocated, and a header that
// claims more points than the file holds makes it allocate without bound
// (already while reading the header). The header is therefore read here first,
// as PCL would read it, and only a file whose claimed points fit its size and
// the machine's memory goes to PCL.

namespace {

// ---------------------------------------------------------------- bounds

// A header is a dozen short lines; only comments make it long. A megabyte
// leaves room for any notes, and a file that never reaches DATA is not read
// to its end.
const std::size_t kMaxHeaderBytes = std::size_t(1) << 20;

// PCL keeps widths, heights, point counts and byte offsets into its cloud in
// 32-bit unsigned integers: larger values wrap around inside it.
const std::uint64_t kPclUnsignedLimit = std::numeric_limits<std::uint32_t>::max();

// PCL reads sizes and counts into an int and adds up a point's bytes in one.
const std::uint64_t kPclIntLimit = std::numeric_limits<int>::max();

// binary_compressed data starts with its compressed and its uncompressed
// size, 32 bits each.
const std::uint64_t kStoredSizesBytes = 8;

// LZF's longest back-reference copies 264 bytes for 3 bytes of input: no LZF
// data unpacks to more than 88 times its size.
const std::uint64_t kLzfMostExpansion = 88;

// Compressed data may legitimately unpack to 88 times its size (a flat HD
// cloud does), so no multiple of the file's size tells a cloud from a bomb:
// 569 KB of LZF can claim 50 million points. The load is bounded by the
// machine instead: at most this share of its physical memory, which leaves
// the rest to the viewer's own copy of the points and to everything else.
const std::uint64_t kLoadShareOfMemory = 4;  // one quarter

// One point this far out (in any unit) takes the whole view with it. Beside
// a 1 m square 1.5 m in front of the PCL viewer (Mesa llvmpipe), the square
// still showed with the point 1e7 or 1.5e7 to its side, or 1e7 or 3e7 farther
// along the line of sight, and vanished with it 2e7 to the side or 4e7
// farther (as with an infinite point or 3e38). Points at this distance or
// beyond are left out; real maps lie well inside (UTM northings reach 1e7 m).
const float kFarthestCoordinate = 2.0e7f;

// ---------------------------------------------------------------- keywords

// The header keywords, in the order PCL's writers put them. FIELDS to COUNT
// lay out a point, and PCL needs them in this order.
enum class Keyword { version, fields, size, type, count, width, height, viewpoint, points, data };

bool describesLayout(Keyword keyword) {
  return keyword == Keyword::fields || keyword == Keyword::size || keyword == Keyword::type ||
         keyword == Keyword::count;
}

struct KeywordName {
  const char* text;
  Keyword keyword;
};

// COLUMNS is the old name of FIELDS, which PCL still reads.
const KeywordName kKeywordNames[] = {
    {"VERSION", Keyword::version}, {"FIELDS", Keyword::fields}, {"COLUMNS", Keyword::fields},
    {"SIZE", Keyword::size},       {"TYPE", Keyword::type},     {"COUNT", Keyword::count},
    {"WIDTH", Keyword::width},     {"HEIGHT", Keyword::height}, {"VIEWPOINT", Keyword::viewpoint},
    {"POINTS", Keyword::points},   {"DATA", Keyword::data}};

// Enough of a word to tell which keyword, if any, it starts with.
const std::size_t kLongestKeyword = sizeof "VIEWPOINT" - 1;

std::optional<Keyword> keywordNamed(std::string_view word) {
  for (const KeywordName& name : kKeywordNames)
    if (word == name.text) return name.keyword;
  return std::nullopt;
}

// PCL takes a line for a keyword as soon as its first word starts with one.
std::optional<Keyword> keywordStarting(std::string_view word) {
  for (const KeywordName& name : kKeywordNames)
    if (word.substr(0, std::strlen(name.text)) == name.text) return name.keyword;
  return std::nullopt;
}

// ---------------------------------------------------------------- words

// White space as PCL's stream extraction sees it (the C locale's).
bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The first word of a line, by which PCL tells what the line is.
std::string_view firstWord(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size() && isSpace(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !isSpace(line[end])) ++end;
  return line.substr(begin, end - begin);
}

// The words of a header line as PCL splits it to count and read its values.
std::vector<std::string_view> splitWords(std::string_view line) {
  static const char* const separators = " \t\r";
  std::vector<std::string_view> words;
  std::size_t begin = line.find_first_not_of(separators);
  while (begin != std::string_view::npos) {
    const std::size_t end = std::min(line.find_first_of(separators, begin), line.size());
    words.push_back(line.substr(begin, end - begin));
    begin = line.find_first_not_of(separators, end);
  }
  return words;
}

// A whole finite decimal number, as PCL's stream extraction reads a float.
bool parseFloat(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);  // from_chars takes no '+'
  const char* const end = text.data() + text.size();
  float value = 0;
  const std::from_chars_result result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

// A whole unsigned decimal number no larger than `limit`.
bool parseNumber(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
  const char* const end = text.data() + text.size();
  const std::from_chars_result result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && value <= limit;
}

// ---------------------------------------------------------------- reading the header

// What the header's lines say, before PCL's defaults fill the gaps (an
// empty list is a line that is not there).
struct HeaderLines {
  std::vector<std::string> names;
  std::vector<unsigned> sizes;
  std::string types;
  std::vector<unsigned> counts;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> points;
  PcdStorage storage = PcdStorage::ascii;
  std::uint64_t data_offset = 0;
};

using Values = std::vector<std::string_view>;

// One number per field, each at least `lowest`.
bool readFieldNumbers(const Values& values, std::size_t field_count, std::uint64_t lowest,
                      std::vector<unsigned>& numbers) {
  if (values.size() != field_count) return false;
  for (std::string_view value : values) {
    std::uint64_t number = 0;
    if (!parseNumber(value, kPclIntLimit, number) || number < lowest) return false;
    numbers.push_back(unsigned(number));
  }
  return true;
}

// One letter per field; PCL would read only the first letter of a longer word.
bool readFieldTypes(const Values& values, std::size_t field_count, std::string& types) {
  if (values.size() != field_count) return false;
  for (std::string_view value : values) {
    if (value.size() != 1) return false;
    types += char(std::toupper(static_cast<unsigned char>(value[0])));
  }
  return true;
}

bool readCount(const Values& values, std::optional<std::uint64_t>& count) {
  std::uint64_t number = 0;
  if (values.size() != 1 || !parseNumber(values[0], kPclUnsignedLimit, number)) return false;
  count = number;
  return true;
}

bool startsWithAscii(std::string_view word) {
  const std::string_view ascii = "ascii";
  if (word.size() < ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != ascii[i]) return false;
  return true;
}

// PCL tells the storage by the first value's prefix: binary_compressed, then
// binary, and anything else is ASCII. Binary data must start on the next line;
// ASCII in any case and with the first point on the DATA line (a writer that
// forgot the line feed) reads as ASCII from the next line.
bool readStorage(const Values& values, PcdStorage& storage) {
  if (values.size() == 1 && values[0] == "binary")
    storage = PcdStorage::binary;
  else if (values.size() == 1 && values[0] == "binary_compressed")
    storage = PcdStorage::binary_compressed;
  else if (!values.empty() && startsWithAscii(values[0]))
    storage = PcdStorage::ascii;
  else
    return false;
  return true;
}

// PCL needs seven values and reads the first seven as numbers; the viewer
// places the cloud by them.
bool readViewpoint(const Values& values) {
  const std::size_t needed = 7;
  if (values.size() < needed) return false;
  return std::all_of(values.begin(), values.begin() + needed, parseFloat);
}

// Takes the values of one keyword's line into `lines`.
bool readValues(Keyword keyword, const Values& values, HeaderLines& lines) {
  const std::size_t field_count = lines.names.size();
  switch (keyword) {
    case Keyword::version:
      return true;  // PCL does not look at it
    case Keyword::fields:
      lines.names.assign(values.begin(), values.end());
      return !values.empty();
    case Keyword::size:
      return readFieldNumbers(values, field_count, 1, lines.sizes);
    case Keyword::type:
      return readFieldTypes(values, field_count, lines.types);
    case Keyword::count:
      // PCL drops a field of no values from its list: no writer makes one.
      return readFieldNumbers(values, field_count, 1, lines.counts);
    case Keyword::width:
      return readCount(values, lines.width);
    case Keyword::height:
      return readCount(values, lines.height);
    case Keyword::viewpoint:
      return readViewpoint(values);
    case Keyword::points:
      return readCount(values, lines.points);
    case Keyword::data:
      return readStorage(values, lines.storage);
  }
  return false;
}

// Whether PCL reads a keyword at this place as written. VERSION may come
// anywhere. PCL sizes its cloud at POINTS and its rows at WIDTH with the point
// size known at that line, so a layout keyword after either makes it write
// past the cloud; a layout keyword out of order or repeated makes it misread
// or refuse the file. Of the others, each comes once: which one a second
// meant is anybody's guess.
class KeywordOrder {
 public:
  bool accepts(Keyword keyword) {
    if (keyword == Keyword::version) return true;
    if (seen(keyword)) return false;
    if (describesLayout(keyword) &&
        (seen(Keyword::width) || seen(Keyword::points) || (last_layout_ && keyword < *last_layout_)))
      return false;
    if (describesLayout(keyword)) last_layout_ = keyword;
    seen_ |= bit(keyword);
    return true;
  }

 private:
  static unsigned bit(Keyword keyword) { return 1u << unsigned(keyword); }
  bool seen(Keyword keyword) const { return (seen_ & bit(keyword)) != 0; }

  unsigned seen_ = 0;
  std::optional<Keyword> last_layout_;
};

// Reads the header's lines from the start of the file up to and with DATA.
std::optional<HeaderLines> readHeaderLines(std::string_view head) {
  HeaderLines lines;
  KeywordOrder order;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = head.find('\n', begin);
    if (end == std::string_view::npos)
      return std::nullopt;  // no DATA line, with its end of line, within the bound
    const std::string_view line = head.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;  // PCL skips empty lines
    const std::string_view word = firstWord(line);
    if (word.empty()) return std::nullopt;  // PCL ends its header at a blank line
    if (word[0] == '#') continue;
    // PCL finds the keyword and splits the values by two different sets
    // of white space; they agree when a line has no vertical tab or form feed.
    if (line.find_first_of("\v\f") != std::string_view::npos) return std::nullopt;
    const Values words = splitWords(line);
    const std::optional<Keyword> keyword = keywordNamed(words[0]);
    if (!keyword || !order.accepts(*keyword)) return std::nullopt;
    if (!readValues(*keyword, Values(words.begin() + 1, words.end()), lines)) return std::nullopt;
    if (*keyword == Keyword::data) {
      lines.data_offset = begin;
      return lines;
    }
  }
}

// The sizes each PCL type comes in.
bool sizeFitsType(unsigned size, char type) {
  switch (type) {
    case 'B':
      return size == sizeof(bool);
    case 'I':
    case 'U':
      return size == 1 || size == 2 || size == 4 || size == 8;
    case 'F':
      return size == 4 || size == 8;
  }
  return false;
}

// PCL's name for padding: bytes it keeps in the point but never reads as
// values, whatever SIZE and TYPE say (its binary writer fills gaps with them).
bool isPadding(const PcdField& field) {
  return field.name == "_";
}

// The header as PCL's reader completes it. PCL refuses TYPE without SIZE and
// COUNT without TYPE; without SIZE and TYPE a field is one 4-byte float;
// without HEIGHT the cloud is one row, and without WIDTH (or with WIDTH 0)
// that row holds POINTS points.
std::optional<PcdHeader> completeHeader(const HeaderLines& lines) {
  if (lines.names.empty() || (!lines.types.empty() && lines.sizes.empty()) ||
      (!lines.counts.empty() && lines.types.empty()))
    return std::nullopt;
  PcdHeader header{};
  for (std::size_t i = 0; i < lines.names.size(); ++i) {
    PcdField field{lines.names[i], 4, 'F', 1};
    if (!lines.sizes.empty()) field.size = lines.sizes[i];
    if (!lines.types.empty()) field.type = lines.types[i];
    if (!lines.counts.empty()) field.count = lines.counts[i];
    // Untyped, PCL would write a 4-byte float into SIZE bytes.
    if (!isPadding(field) && (lines.types.empty() ? field.size != 4 : !sizeFitsType(field.size, field.type)))
      return std::nullopt;
    // PCL unpacks compressed data by the sizes of the fields but padding,
    // and places it by offsets that count the padding: the points would come
    // out shifted. Its own compressed writer leaves padding out.
    if (isPadding(field) && lines.storage == PcdStorage::binary_compressed) return std::nullopt;
    header.fields.push_back(field);
  }
  header.points = lines.points.value_or(0);
  header.height = lines.height.value_or(1);
  header.width = lines.width.value_or(0);
  if (!lines.height && header.width == 0) header.width = header.points;
  header.storage = lines.storage;
  header.data_offset = lines.data_offset;
  return header;
}

// What PCL makes of a line it reads after DATA.
enum class LineAfterData { end_of_file, skipped, changes_reading, ends_header };

// Reads one line after DATA (the first word whole, at most a keyword's length
// of it kept) and tells what PCL makes of it.
LineAfterData readLineAfterData(std::istream& in) {
  int c = in.get();
  if (c == EOF) return LineAfterData::end_of_file;
  if (c == '\n') return LineAfterData::skipped;  // an empty line
  while (c != '\n' && c != EOF && isSpace(char(c))) c = in.get();
  std::string word;
  while (c != '\n' && c != EOF && !isSpace(char(c))) {
    if (word.size() < kLongestKeyword) word += char(c);
    c = in.get();
  }
  if (c != '\n' && c != EOF) in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  if (word.empty()) return LineAfterData::ends_header;  // a blank line
  if (word[0] == '#') return LineAfterData::skipped;
  const std::optional<Keyword> keyword = keywordStarting(word);
  if (!keyword) return LineAfterData::ends_header;
  return *keyword == Keyword::version ? LineAfterData::skipped : LineAfterData::changes_reading;
}

// PCL goes on reading header lines after DATA, up to the first one that is
// neither empty, a comment nor a keyword, and acts on the keywords it meets
// there: such data would be read in another way than the header says.
// Binary data may well begin with '#' or a line feed; PCL skips those lines
// and reads the data all the same.
bool pclReadsKeywordAfterData(std::istream& in) {
  LineAfterData line = LineAfterData::skipped;
  while (line == LineAfterData::skipped) line = readLineAfterData(in);
  return line == LineAfterData::changes_reading;
}

std::uint64_t littleEndian32(const unsigned char* bytes) {
  return std::uint64_t(bytes[0]) | std::uint64_t(bytes[1]) << 8 | std::uint64_t(bytes[2]) << 16 |
         std::uint64_t(bytes[3]) << 24;
}

// The two sizes in front of binary_compressed data, as PCL's writer stores
// them (in the machine's order: little-endian wherever PCL runs).
void readStoredSizes(std::istream& in, PcdHeader& header) {
  unsigned char stored[kStoredSizesBytes];
  in.clear();
  if (header.file_size - header.data_offset < sizeof stored ||
      !in.seekg(std::streamoff(header.data_offset)) ||
      !in.read(reinterpret_cast<char*>(stored), sizeof stored))
    return;
  header.compressed_size = littleEndian32(stored);
  header.uncompressed_size = littleEndian32(stored + 4);
}

// ---------------------------------------------------------------- judging the header

std::uint64_t pointStep(const PcdHeader& header) {
  std::uint64_t bytes = 0;
  for (const PcdField& field : header.fields) bytes += std::uint64_t(field.size) * field.count;
  return bytes;
}

std::uint64_t valuesPerPoint(const PcdHeader& header) {
  std::uint64_t values = 0;
  for (const PcdField& field : header.fields) values += field.count;
  return values;
}

// Whether the data after the header can hold the points the header claims
// (called once they are known to fit PCL's 32-bit byte offsets).
bool bodyHoldsPoints(const PcdHeader& header) {
  const std::uint64_t body_size = header.file_size - header.data_offset;
  const std::uint64_t point_bytes = header.points * pointStep(header);
  switch (header.storage) {
    case PcdStorage::ascii:
      // Every value takes a character and a separator, but the file's last one.
      return header.points * valuesPerPoint(header) * 2 - 1 <= body_size;
    case PcdStorage::binary:
      return point_bytes <= body_size;
    case PcdStorage::binary_compressed:
      // PCL sizes its cloud by the stored uncompressed size, whatever the
      // header says: both must agree, and with what the file can unpack to.
      return body_size >= kStoredSizesBytes && header.compressed_size <= body_size - kStoredSizesBytes &&
             header.uncompressed_size == point_bytes &&
             point_bytes <= header.compressed_size * kLzfMostExpansion;
  }
  return false;
}

// The most memory the load holds at once: PCL's copy of the points (twice
// for compressed data, packed and unpacked) and the XYZRGB cloud.
std::uint64_t loadBytes(const PcdHeader& header) {
  const std::uint64_t copies = header.storage == PcdStorage::binary_compressed ? 2 : 1;
  return header.points * (sizeof(pcl::PointXYZRGB) + copies * pointStep(header));
}

std::uint64_t loadBytesAllowed() {
  return platform::physicalMemoryBytes() / kLoadShareOfMemory;
}

bool headerFitsFile(const PcdHeader& header) {
  // A cloud without points shows nothing either way, and PCL's conversion
  // of an empty cloud takes the address of its first (absent) point. PCL
  // multiplies width and height in 32 bits: a product that wraps around to
  // POINTS passes its own check, and then it fills rows it never allocated.
  if (header.points == 0 || header.width * header.height != header.points) return false;
  const std::uint64_t point_step = pointStep(header);
  if (point_step > kPclIntLimit || header.points * point_step > kPclUnsignedLimit) return false;
  if (!bodyHoldsPoints(header)) return false;
  return loadBytes(header) <= loadBytesAllowed();
}

// ---------------------------------------------------------------- the loaded cloud

bool nearEnoughToView(const pcl::PointXYZRGB& point) {
  return std::fabs(point.x) < kFarthestCoordinate && std::fabs(point.y) < kFarthestCoordinate &&
         std::fabs(point.z) < kFarthestCoordinate;
}

// The viewer leaves NaN points out; an infinite or too far one would
// take the whole view with it instead.
void hidePointsTooFarToView(pcl::PointCloud<pcl::PointXYZRGB>& cloud) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (pcl::PointXYZRGB& point : cloud) {
    if (!nearEnoughToView(point)) {
      point.x = point.y = point.z = nan;
      cloud.is_dense = false;
    }
  }
}

}  // namespace

std::optional<PcdHeader> readPcdHeader(const std::string& file_name) {
  // A FIFO would block the open until a writer comes and a device might
  // never end: only a regular file is read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_name, ec)) return std::nullopt;
  const std::uint64_t file_size = std::filesystem::file_size(file_name, ec);
  std::ifstream in(file_name, std::ios::binary);
  if (ec || !in) return std::nullopt;

  std::string head(std::size_t(std::min<std::uint64_t>(file_size, kMaxHeaderBytes)), '\0');
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(std::size_t(in.gcount()));
  const std::optional<HeaderLines> lines = readHeaderLines(head);
  std::optional<PcdHeader> header = lines ? completeHeader(*lines) : std::nullopt;
  if (!header) return std::nullopt;
  header->file_size = file_size;

  in.clear();
  if (!in.seekg(std::streamoff(header->data_offset)) || pclReadsKeywordAfterData(in)) return std::nullopt;
  if (header->storage == PcdStorage::binary_compressed) readStoredSizes(in, *header);
  return header;
}

bool loadPointCloud(const std::string& file_name, pcl::PointCloud<pcl::PointXYZRGB>& cloud) {
  try {
    const std::optional<PcdHeader> header = readPcdHeader(file_name);
    if (!header || !headerFitsFile(*header)) return false;
    pcl::PointCloud<pcl::PointXYZRGB> loaded;
    if (pcl::io::loadPCDFile<pcl::PointXYZRGB>(file_name, loaded) != 0) return false;
    hidePointsTooFarToView(loaded);
    cloud.swap(loaded);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
