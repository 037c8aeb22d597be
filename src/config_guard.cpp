#include "config_guard.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <XnOS.h>

// OpenNI reads its configuration with TinyXML, which trusts the file: it
// recurses once per nested element and overflows the stack on deep nesting,
// compares each attribute with all earlier ones of its element (quadratic
// time), and holds the whole file in memory. The file is therefore scanned
// here first, the way that reader splits it into comments, sections, tags and
// quoted values, and refused where it goes beyond bounds far above any real
// configuration. Where the scan could part ways with the reader, the file is
// refused: an under-count could let a crash through.

namespace {

// ---------------------------------------------------------------- bounds

// A camera configuration is a few kilobytes; padded to 2 GB one takes OpenNI
// 26 s and 2 GB of memory to read.
const std::uintmax_t kMaxConfigBytes = std::uintmax_t(1) << 20;

// The reader overflows an 8 MB stack at some 40,000 levels of nesting, a 1 MB
// one at some 5,000. A configuration nests five deep.
const int kMaxDepth = 1000;

// 30,000 attributes on one element take the reader 6 s, 120,000 two minutes;
// a 1 MiB file of elements with 1,000 each still takes it over a second, with
// 100 each a fifth of one. A configuration's elements have at most four.
const int kMaxAttributes = 100;

// ---------------------------------------------------------------- the scan

// The text and the scan's place in it, with the nesting depth there.
struct Scan {
  std::string_view xml;
  std::size_t at;
  int depth;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isQuote(char c) {
  return c == '"' || c == '\'';
}

bool startsWith(const Scan& scan, std::string_view text) {
  return scan.xml.compare(scan.at, text.size(), text) == 0;
}

bool startsWithAnyCase(const Scan& scan, std::string_view text) {
  if (scan.xml.size() - scan.at < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = scan.xml[scan.at + i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != text[i]) return false;
  }
  return true;
}

// What the reader takes for an element's name after '<': an ASCII letter, '_'
// or any byte from 127 up (parts of UTF-8 characters).
bool startsElement(const Scan& scan) {
  if (scan.at + 1 >= scan.xml.size()) return false;
  const unsigned char c = static_cast<unsigned char>(scan.xml[scan.at + 1]);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 127;
}

// Moves past the first `end` from `from` on, or to the end of the text.
void skipPast(Scan& scan, std::size_t from, std::string_view end) {
  const std::size_t found = scan.xml.find(end, from);
  scan.at = found == std::string_view::npos ? scan.xml.size() : found + end.size();
}

// At a start tag's '<': counts its attributes (one '=' each outside quoted
// values) and goes into the element, or past it when it closes itself. False
// when the element goes beyond the bounds or a quote stands where the reader
// would not take it for a value's.
bool enterStartTag(Scan& scan) {
  const std::string_view xml = scan.xml;
  int attributes = 0;
  bool value_next = false;  // after '=' and any spaces
  for (std::size_t i = scan.at + 1; i < xml.size(); ++i) {
    const char c = xml[i];
    if (c == '>' || (c == '/' && i + 1 < xml.size() && xml[i + 1] == '>')) {
      const bool closes_itself = c == '/';
      scan.at = i + (closes_itself ? 2 : 1);
      if (scan.depth + 1 > kMaxDepth) return false;
      if (!closes_itself) ++scan.depth;
      return true;
    }
    if (c == '=') {
      if (++attributes > kMaxAttributes) return false;
      value_next = true;
    } else if (isQuote(c)) {
      if (!value_next) return false;
      const std::size_t close = xml.find(c, i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      value_next = false;
    } else if (!isSpace(c)) {
      value_next = false;  // an unquoted value runs to a space, '/' or '>', as in the reader
    }
  }
  scan.at = xml.size();  // the file ends in the tag: nothing deeper follows
  return true;
}

// At "<?xml" (in any case), which the reader takes for a declaration: it
// skips quoted values there, which may hold '>'. The scan follows it only
// where the first '>' ends it for certain: every quote in it opens a value
// after '=' that holds no space and closes before that '>'.
bool skipDeclaration(Scan& scan) {
  const std::string_view xml = scan.xml;
  const std::size_t end = xml.find('>', scan.at);
  if (end == std::string_view::npos) {
    scan.at = xml.size();
    return true;
  }
  bool value_next = false;
  for (std::size_t i = scan.at; i < end; ++i) {
    const char c = xml[i];
    if (c == '=') {
      value_next = true;
    } else if (isQuote(c)) {
      const std::size_t close = xml.find(c, i + 1);
      if (!value_next || close > end) return false;
      for (std::size_t j = i + 1; j < close; ++j)
        if (isSpace(xml[j])) return false;
      i = close;
      value_next = false;
    } else if (!isSpace(c)) {
      value_next = false;
    }
  }
  scan.at = end + 1;
  return true;
}

// Walks the text as the reader splits it. Text between markup holds no '<'
// for it; comments, CDATA sections and end tags run to their ends; any other
// markup that is not an element (a DOCTYPE, a processing instruction) ends at
// its first '>', quotes or not.
bool withinBounds(std::string_view xml) {
  Scan scan{xml, 0, 0};
  while ((scan.at = xml.find('<', scan.at)) != std::string_view::npos) {
    if (startsWithAnyCase(scan, "<?xml")) {
      if (!skipDeclaration(scan)) return false;
    } else if (startsWith(scan, "<!--")) {
      skipPast(scan, scan.at + 4, "-->");
    } else if (startsWith(scan, "<![CDATA[")) {
      skipPast(scan, scan.at + 9, "]]>");
    } else if (startsWith(scan, "</")) {
      if (scan.depth > 0) --scan.depth;
      skipPast(scan, scan.at, ">");
    } else if (startsElement(scan)) {
      if (!enterStartTag(scan)) return false;
    } else {
      skipPast(scan, scan.at, ">");
    }
  }
  return true;
}

// The file's first bytes: all of them, or more than `limit` when it is
// larger. Empty when it cannot be opened.
std::string readAtMost(const char* file_name, std::uintmax_t limit) {
  std::string content;
  std::ifstream in(file_name, std::ios::binary);
  char buffer[4096];
  while (in && content.size() <= limit) {
    in.read(buffer, sizeof(buffer));
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return content;
}

}  // namespace

XnStatus checkConfigurationFile(const char* file_name) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status file = fs::status(file_name, error);
  // A missing file is left for OpenNI to report; a directory would make it
  // allocate without bound, and a FIFO would block the read for ever.
  if (!fs::exists(file)) return XN_STATUS_OK;
  if (!fs::is_regular_file(file)) return XN_STATUS_OS_FILE_READ_FAILED;
  // An unreadable file reads as empty here: OpenNI reports it.
  const std::string xml = readAtMost(file_name, kMaxConfigBytes);
  if (xml.size() > kMaxConfigBytes || !withinBounds(xml)) return XN_STATUS_CORRUPT_FILE;
  return XN_STATUS_OK;
}
