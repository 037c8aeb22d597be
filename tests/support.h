// Shared helpers for the tests, benchmarks and fuzz targets: private working
// directories, files, mounts, and configurations for the virtual camera.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A fresh directory under the temp dir (TMPDIR, else /tmp), removed with
// everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "depthcam-test-") {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = fs::temp_directory_path() / (prefix + std::to_string(rd()));
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs the calling scope in another working directory and restores it after.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(previous_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path previous_;
};

// A mount made for one test and undone when it ends. The factories give null
// when the system refuses the mount (the test should then skip).
class ScopedMount {
 public:
  // A tmpfs of `size` (as mount takes it, e.g. "4m") over `at`.
  static std::unique_ptr<ScopedMount> tmpfs(const fs::path& at, const std::string& size) {
    const std::string options = "size=" + size;
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<ScopedMount>(new ScopedMount(at));
  }
  // `dir` made read-only, even for root, by a read-only bind mount onto itself.
  static std::unique_ptr<ScopedMount> readOnly(const fs::path& dir) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return nullptr;
    std::unique_ptr<ScopedMount> guard(new ScopedMount(dir));
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return nullptr;
    return guard;
  }
  ~ScopedMount() { umount2(at_.c_str(), MNT_DETACH); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  explicit ScopedMount(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
};

// Properties handed to a node through the XML's <Configuration>; the key is
// the property name, the value a pair (type: "int"|"real"|"string", value).
using NodeProperties = std::map<std::string, std::pair<std::string, std::string>>;

inline const char* kVirtualVendor = "VirtualCam";

inline std::string nodeXml(const std::string& type, const NodeProperties& props) {
  std::ostringstream xml;
  xml << "    <Node type=\"" << type << "\">\n"
      << "      <Query><Vendor>" << kVirtualVendor << "</Vendor></Query>\n";
  if (!props.empty()) {
    xml << "      <Configuration>\n";
    for (const auto& [name, typed] : props)
      xml << "        <Property type=\"" << typed.first << "\" name=\"" << name << "\" value=\""
          << typed.second << "\"/>\n";
    xml << "      </Configuration>\n";
  }
  xml << "    </Node>\n";
  return xml.str();
}

// An OpenNI configuration with the chosen nodes of the virtual camera.
inline std::string configXml(bool withImage, bool withDepth, const NodeProperties& imageProps = {},
                             const NodeProperties& depthProps = {}) {
  std::ostringstream xml;
  xml << "<OpenNI>\n  <Log writeToConsole=\"false\" writeToFile=\"false\"/>\n"
      << "  <ProductionNodes>\n";
  if (withImage) xml << nodeXml("Image", imageProps);
  if (withDepth) xml << nodeXml("Depth", depthProps);
  xml << "  </ProductionNodes>\n</OpenNI>\n";
  return xml.str();
}

inline void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The names in `dir`, sorted: what a failed save must not leave behind shows.
inline std::vector<std::string> dirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One entry of a directory tree as lstat sees it: enough to tell that a save
// changed nothing but the content of the files it writes.
struct Entry {
  fs::file_type type;
  std::string link;  // a symbolic link's target
  unsigned mode;
  uid_t owner;
  gid_t group;
  std::string content;  // a regular file's bytes
  std::string acl;      // its access control list as the kernel stores it, if it has one
  bool operator==(const Entry& other) const {
    return std::tie(type, link, mode, owner, group, content, acl) ==
           std::tie(other.type, other.link, other.mode, other.owner, other.group, other.content, other.acl);
  }
};

// A file's access control list beyond its mode bits, "" for none.
inline std::string accessControlList(const fs::path& path) {
  char acl[4096];
  const ssize_t size = lgetxattr(path.c_str(), "system.posix_acl_access", acl, sizeof(acl));
  return size > 0 ? std::string(acl, size_t(size)) : std::string();
}

// The start of the content is shown too: it tells an old file from a new one.
inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{type " << int(e.type) << ", link '" << e.link << "', mode 0" << std::oct << e.mode << std::dec
      << ", owner " << e.owner << ":" << e.group << ", " << e.content.size() << " bytes '"
      << e.content.substr(0, 20) << "'" << (e.acl.empty() ? "" : ", an ACL of " + std::to_string(e.acl.size()) + " bytes")
      << "}";
}

// Every entry below a directory, by its path relative to it; links are not followed.
using Snapshot = std::map<std::string, Entry>;

inline Snapshot snapshot(const fs::path& dir) {
  Snapshot entries;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    struct stat info {};
    if (lstat(item.path().c_str(), &info) != 0) throw std::runtime_error("lstat " + item.path().string());
    Entry entry{
        item.symlink_status().type(), "", unsigned(info.st_mode & 07777), info.st_uid, info.st_gid, "", ""};
    if (entry.type == fs::file_type::symlink) entry.link = fs::read_symlink(item.path()).string();
    if (entry.type == fs::file_type::regular) entry.content = readFile(item.path());
    if (entry.type != fs::file_type::symlink) entry.acl = accessControlList(item.path());
    entries[item.path().lexically_relative(dir).string()] = entry;
  }
  return entries;
}

// The unprivileged user the permission cases run as: root may write any file.
inline constexpr uid_t kNobody = 65534;

inline constexpr fs::perms k0444 = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
inline constexpr fs::perms k0600 = fs::perms::owner_read | fs::perms::owner_write;
inline constexpr fs::perms k0640 = k0600 | fs::perms::group_read;
inline constexpr fs::perms k0644 = k0640 | fs::perms::others_read;

// A file with `content`, exactly `mode`, and `owner` as its user and group.
inline void makeFile(const fs::path& path, const std::string& content, fs::perms mode, uid_t owner = 0) {
  writeFile(path, content);
  fs::permissions(path, mode, fs::perm_options::replace);
  if (lchown(path.c_str(), owner, owner) != 0) throw std::runtime_error("chown " + path.string());
}

inline void giveToNobody(const fs::path& path) {
  if (lchown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown " + path.string());
}

// VmRSS of this process, in KiB.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  throw std::runtime_error("no VmRSS in /proc/self/status");
}

}  // namespace testsupport
