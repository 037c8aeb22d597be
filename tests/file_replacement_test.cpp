// The file replacement on its own, without a camera: what a save does to the
// user's files (links, modes, owners, read-only files, a directory in the
// way), a full disk, a write that fails, and interrupts. Cases where
// permissions matter run as user 65534 (root may write any file), cases that
// end their process in a copy of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>
#include <stdexcept>

#include "file_replacement.h"
#include "rerun.h"

using namespace testsupport;

namespace {

const std::string kOld = "old content\n";
const char* const kCannotWrite = "the target cannot be written";
const char* const kIncomplete = "file: could not be written completely (is the disk full?)";

// The test's file, in the working directory.
const char* const kTarget = "file";

std::vector<unsigned char> bytesOf(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

const std::exception_ptr& cannotWrite() {
  static const std::exception_ptr error = std::make_exception_ptr(std::runtime_error(kCannotWrite));
  return error;
}

// Replaces kTarget in the working directory by what `write` writes.
SaveOutcome replace(const WriteFunction& write) {
  return outcomeOf([&write] { replaceFile(kTarget, cannotWrite(), write); });
}

// In a copy of the test: the replacement in the directory the original
// prepared, and its outcome reported.
void reportReplacement(const fs::path& dir, const WriteFunction& write) {
  reportOutcomeIn(dir, [&write] { replaceFile(kTarget, cannotWrite(), write); });
}

WriteFunction writing(const std::string& content) {
  return [content](const std::string& name) { return writeBytes(name, bytesOf(content), cannotWrite()); };
}

bool hasTemporary(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".tmp") return true;
  return false;
}

// ---------------------------------------------------------------- the user's files

constexpr fs::perms k0666 = k0644 | fs::perms::group_write | fs::perms::others_write;

// Adds an entry to a file's ACL (setfacl, from Debian's acl package).
void setAcl(const fs::path& file, const std::string& entry) {
  if (capture({"/bin/sh", "-c", "setfacl -m '" + entry + "' '" + file.string() + "' && echo ok"}) != "ok")
    throw std::runtime_error("setfacl cannot set an ACL on " + file.string());
}

const std::string kNew = "new content\n";

struct FileCase {
  const char* name;
  bool asNobody;
  void (*arrange)(const fs::path& dir);
  const char* error;    // "" when the replacement succeeds
  const char* written;  // the file kTarget leads to, which then holds kNew
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

const FileCase kFileCases[] = {
    {"mode_and_owner_kept_as_root", false,
     [](const fs::path& dir) { makeFile(dir / kTarget, kOld, k0640, kNobody); }, "", kTarget},
    {"new_file", false, [](const fs::path&) {}, "", kTarget},
    {"link_into_a_subdirectory", false,
     [](const fs::path& dir) {
       fs::create_directory(dir / "store");
       makeFile(dir / "store" / "real", kOld, k0600);
       fs::create_symlink("store/real", dir / kTarget);
     },
     "", "store/real"},
    {"chain_of_links", false,
     [](const fs::path& dir) {
       fs::create_directory(dir / "store");
       makeFile(dir / "store" / "real", kOld, k0644);
       fs::create_symlink("real", dir / "store" / "latest");
       fs::create_symlink(dir / "store" / "latest", dir / kTarget);
     },
     "", "store/real"},
    {"dangling_link", false,
     [](const fs::path& dir) {
       fs::create_directory(dir / "store");
       fs::create_symlink("store/new", dir / kTarget);
     },
     "", "store/new"},
    {"mode_0600_kept_as_user", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / kTarget, kOld, k0600, kNobody);
     },
     "", kTarget},
    {"read_only_file_as_user", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / kTarget, kOld, k0444, kNobody);
     },
     kCannotWrite, ""},
    {"read_only_link_target_as_user", true,
     [](const fs::path& dir) {
       giveToNobody(dir);
       makeFile(dir / "old", kOld, k0444, kNobody);
       fs::create_symlink("old", dir / kTarget);
     },
     kCannotWrite, ""},
    // Written in place: the directory takes no new file.
    {"writable_file_in_unwritable_directory", true,
     [](const fs::path& dir) { makeFile(dir / kTarget, kOld, k0644, kNobody); }, "", kTarget},
    {"unwritable_directory_without_the_file", true, [](const fs::path&) {}, kCannotWrite, ""},
    {"target_is_a_directory", false,
     [](const fs::path& dir) {
       fs::create_directory(dir / kTarget);
       writeFile(dir / kTarget / "inside", "kept");
     },
     kCannotWrite, ""},
    // The replacement carries the old file's ACL, and with it its exact permissions.
    {"acl_kept_as_root", false,
     [](const fs::path& dir) {
       makeFile(dir / kTarget, kOld, k0640);
       setAcl(dir / kTarget, "user:nobody:rw-");
     },
     "", kTarget},
    // A sticky directory lets only a file's owner rename over it: a file
    // others may write is then written in place, as a direct write would.
    {"writable_file_of_another_user_in_a_sticky_directory", true,
     [](const fs::path& dir) {
       fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
       makeFile(dir / kTarget, kOld, k0666);
     },
     "", kTarget},
    // Refused before it is opened: opening a FIFO would wait for a reader.
    {"target_is_a_fifo", false,
     [](const fs::path& dir) {
       if (mkfifo((dir / kTarget).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
     },
     kCannotWrite, ""},
};

class FileCaseTest : public ::testing::TestWithParam<FileCase> {
 protected:
  TempDir dir_;
};

// The replacement writes through links, keeps modes and owners, refuses what
// the user may not write with the caller's error, and leaves nothing else
// changed or behind.
TEST_P(FileCaseTest, ChangesOnlyTheFileItWrites) {
  const FileCase& c = GetParam();
  if (const char* prepared = copyDirectory()) return reportReplacement(prepared, writing(kNew));
  if (c.asNobody) {
    const std::string obstacle = nobodyCannotRun(fs::read_symlink("/proc/self/exe"));
    if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  }
  c.arrange(dir_.path());
  const Snapshot before = snapshot(dir_.path());

  ScopedCwd inDir(dir_.path());
  const SaveOutcome outcome = c.asNobody ? outcomeAsNobody(dir_.path()) : replace(writing(kNew));
  EXPECT_EQ(outcome.error, c.error);
  EXPECT_TRUE(outcome.handlersRestored) << "Ctrl+C must end the program as before once the save is over";

  Snapshot after = snapshot(dir_.path());
  const std::string written = c.written;
  if (!written.empty()) {
    ASSERT_EQ(after.count(written), 1u);
    EXPECT_EQ(after[written].content, kNew);
    acceptWritten(after, before, written);
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Files, FileCaseTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- writes that fail

class FailedWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir_ / kTarget, kOld); }

  // The old file is whole and nothing else is there.
  void expectOldFileAlone() {
    EXPECT_EQ(readFile(dir_ / kTarget), kOld);
    EXPECT_EQ(dirEntries(dir_.path()), std::vector<std::string>{kTarget});
  }

  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
};

// A write that reports an incomplete file, or raises, costs nothing.
TEST_F(FailedWriteTest, AnIncompleteOrFailingWriteKeepsTheOldFile) {
  const SaveOutcome incomplete = replace([](const std::string& name) {
    writeFile(name, "half");
    return false;
  });
  EXPECT_EQ(incomplete.error, kIncomplete);
  EXPECT_TRUE(incomplete.handlersRestored);
  expectOldFileAlone();

  const SaveOutcome raised = replace([](const std::string& name) -> bool {
    writeFile(name, "half");
    throw std::logic_error("the writer's own error");
  });
  EXPECT_EQ(raised.error, "the writer's own error");
  EXPECT_TRUE(raised.handlersRestored);
  expectOldFileAlone();
}

// The caller's error comes out as the very object it gave, type and all.
TEST_F(FailedWriteTest, TheCallersErrorKeepsItsType) {
  fs::remove(dir_ / kTarget);
  fs::create_directory(dir_ / kTarget);
  struct CallersError : std::runtime_error {
    CallersError() : std::runtime_error("the caller's") {}
  };
  EXPECT_THROW(replaceFile(kTarget, std::make_exception_ptr(CallersError()), writing(kNew)), CallersError);
}

// A new file gets the mode a direct write would give it under the umask.
TEST_F(FailedWriteTest, ANewFileGetsTheModeADirectWriteWouldGive) {
  fs::remove(dir_ / kTarget);
  const mode_t previous = umask(027);
  const SaveOutcome outcome = replace(writing(kNew));
  writeFile(dir_ / "direct", kNew);
  umask(previous);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(fs::status(dir_ / kTarget).permissions(), k0640);
  EXPECT_EQ(fs::status(dir_ / kTarget).permissions(), fs::status(dir_ / "direct").permissions());
}

// ---------------------------------------------------------------- a full disk

// 241 bytes: with a suffix of its own a new file's name would pass the file
// system's limit of 255.
const std::string kLongName(241, 'n');

struct FullDiskCase {
  const char* name;
  const char* holder;  // the file that holds the old content; kTarget is a link to it when it differs
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
  *os << c.name;
}

const FullDiskCase kFullDiskCases[] = {
    {"plain_file", kTarget},
    {"link_to_a_long_name", kLongName.c_str()},
};

class FullDiskTest : public ::testing::TestWithParam<FullDiskCase> {
 protected:
  TempDir dir_;
};

// A full disk, whether it shows in the write or already at the new file,
// costs nothing, however long the target's name.
TEST_P(FullDiskTest, KeepsTheOldFileByteForByte) {
  const FullDiskCase& c = GetParam();
  const auto disk = ScopedMount::tmpfs(dir_.path(), "64k");
  if (!disk) GTEST_SKIP() << "cannot mount a tmpfs here";
  const ScopedCwd onDisk(dir_.path());  // the mount's, not the directory beneath it
  writeFile(dir_ / c.holder, kOld);
  if (std::string(c.holder) != kTarget) fs::create_symlink(c.holder, dir_ / kTarget);
  const Snapshot before = snapshot(dir_.path());

  const SaveOutcome tooLarge = replace(writing(std::string(1 << 20, 'x')));
  EXPECT_EQ(tooLarge.error, kIncomplete);
  EXPECT_EQ(snapshot(dir_.path()), before);

  // Not a byte left: the write fails at once.
  {
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, '\0');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const SaveOutcome noRoom = replace(writing(std::string(1 << 16, 'x')));
  EXPECT_EQ(noRoom.error, kIncomplete);
  Snapshot after = snapshot(dir_.path());
  after.erase("filler");
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Targets, FullDiskTest, ::testing::ValuesIn(kFullDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- signals

// Set in the copy: the signal it ignores before the replacement.
const char* const kIgnoredVariable = "DEPTHCAM_TEST_IGNORED";
// Set in the copy: the file-size limit it runs under, in bytes.
const char* const kFileSizeVariable = "DEPTHCAM_TEST_FILE_SIZE_LIMIT";

// Writes half the new content, raises the signal, then writes the rest.
bool writeWithSignal(const std::string& name, int signal) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << kNew.substr(0, 4) << std::flush;
  raise(signal);
  out << kNew.substr(4);
  out.close();
  return static_cast<bool>(out);
}

struct InterruptCase {
  const char* name;
  int signal;
  bool ignored;  // the process ignores it before the save
};

void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << c.name;
}

const InterruptCase kInterruptCases[] = {
    {"SIGINT", SIGINT, false},
    {"SIGTERM", SIGTERM, false},
    {"SIGHUP", SIGHUP, false},
    {"SIGQUIT", SIGQUIT, false},  // Ctrl+\ (its core dump is off in the copy)
    // A background job's Ctrl+C stays ignored: the save completes.
    {"ignored_SIGINT", SIGINT, true},
};

class InterruptTest : public ::testing::TestWithParam<InterruptCase> {};

void limitInCopy(int resource, rlim_t limit) {
  const struct rlimit value = {limit, limit};
  if (setrlimit(resource, &value) != 0) throw std::runtime_error("setrlimit");
}

// An interrupt in the middle of the write removes the new file and ends the
// process as the signal would; the old file stays whole.
TEST_P(InterruptTest, RemovesTheNewFileAndEndsAsTheSignalWould) {
  const InterruptCase& c = GetParam();
  if (const char* prepared = copyDirectory()) {
    limitInCopy(RLIMIT_CORE, 0);
    if (std::getenv(kIgnoredVariable)) signal(c.signal, SIG_IGN);
    return reportReplacement(prepared,
                             [&c](const std::string& name) { return writeWithSignal(name, c.signal); });
  }
  // Made only here: the copy that ends by the signal would leave its own behind.
  const TempDir dir;
  writeFile(dir / kTarget, kOld);
  std::vector<std::string> env = {copyEnvironment(dir.path())};
  if (c.ignored) env.push_back(std::string(kIgnoredVariable) + "=1");
  const auto copy = startThisTestAgain(dir.path(), {}, env);
  const std::optional<int> status = copy->waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());

  if (c.ignored) {
    EXPECT_EQ(*status, 0) << copy->out() << copy->err();
    EXPECT_EQ(parseOutcome(copy->out())->error, "");
    EXPECT_EQ(readFile(dir / kTarget), kNew);
  } else {
    EXPECT_EQ(*status, 128 + c.signal) << copy->out() << copy->err();
    EXPECT_EQ(readFile(dir / kTarget), kOld);
  }
  EXPECT_FALSE(hasTemporary(dir.path()));
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{kTarget});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file-size limit (ulimit -f) below the new file fails the write like a
// full disk instead of ending the process; the limit's signal is handled as
// before once the save is over.
TEST(FileSizeLimitTest, FailsTheWriteAndKeepsTheOldFile) {
  if (const char* prepared = copyDirectory()) {
    limitInCopy(RLIMIT_FSIZE, std::stoul(std::getenv(kFileSizeVariable)));
    return reportReplacement(prepared, writing(std::string(1 << 20, 'x')));
  }
  const TempDir dir;
  writeFile(dir / kTarget, kOld);
  const auto copy = startThisTestAgain(
      dir.path(), {}, {copyEnvironment(dir.path()), std::string(kFileSizeVariable) + "=65536"});
  ASSERT_EQ(copy->waitExit(std::chrono::seconds(60)), 0) << copy->out() << copy->err();
  const std::optional<SaveOutcome> outcome = parseOutcome(copy->out());
  ASSERT_TRUE(outcome.has_value()) << copy->out();
  EXPECT_EQ(outcome->error, kIncomplete);
  EXPECT_TRUE(outcome->handlersRestored);
  EXPECT_EQ(readFile(dir / kTarget), kOld);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{kTarget});
}

// ---------------------------------------------------------------- other users

// Set in the copy that reads: the directory it watches.
const char* const kReaderVariable = "DEPTHCAM_TEST_READ_IN";
const char* const kStopFile = "stop";

// The reader's part, as another user: tries to open every new file that
// appears in `dir` until the stop file does, and says how often it saw one
// and how often it could open it.
void readEveryNewFile(const fs::path& dir) {
  std::cout << "reader ready" << std::endl;
  int seen = 0, opened = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / kStopFile) && std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".tmp") continue;
      ++seen;
      const int file = open(entry.path().c_str(), O_RDONLY);
      if (file >= 0) {
        ++opened;
        close(file);
      }
    }
  }
  std::cout << "reader saw " << seen << " opened " << opened << std::endl;
}

// Writes the new content slowly, so that the new file is there for a while.
bool writeSlowly(const std::string& name) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 50 && out; ++i) {
    out << chunk << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.close();
  return static_cast<bool>(out);
}

// A private file stays private while it is replaced: another user on the
// machine, watching the directory, can open none of the new files.
TEST(OtherUserTest, CannotOpenTheNewFileWhileItIsWritten) {
  if (const char* watched = std::getenv(kReaderVariable)) return readEveryNewFile(watched);
  const std::string obstacle = nobodyCannotRun(fs::read_symlink("/proc/self/exe"));
  if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  const TempDir dir;
  fs::permissions(dir.path(), k0644 | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  makeFile(dir / kTarget, kOld, k0600);

  const auto reader =
      startThisTestAgain(dir.path(), kAsNobody, {std::string(kReaderVariable) + "=" + dir.path().string()});
  ASSERT_TRUE(reader->waitForOutput("reader ready", std::chrono::seconds(30))) << reader->err();
  {
    const ScopedCwd inDir(dir.path());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(replace(writeSlowly).error, "");
  }
  writeFile(dir / kStopFile, "");
  ASSERT_EQ(reader->waitExit(std::chrono::seconds(30)), 0) << reader->err();
  const std::string out = reader->out();
  int seen = 0, opened = -1;
  ASSERT_EQ(
      std::sscanf(out.substr(out.find("reader saw")).c_str(), "reader saw %d opened %d", &seen, &opened), 2)
      << out;
  EXPECT_GT(seen, 0) << "the reader never saw a new file: the test shows nothing";
  EXPECT_EQ(opened, 0) << "another user opened the new file " << opened << " times";
  EXPECT_EQ(fs::status(dir / kTarget).permissions(), k0600);
}

}  // namespace
