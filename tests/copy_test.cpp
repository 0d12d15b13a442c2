// The copy, on both builds. Cases that need what only one platform has (a tmpfs to fill,
// a signal, a file link Wine cannot show) stand behind #ifdef here, in the test alone.
#include "copy.h"
#include "copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND. windows.h stays out: its CopyFile macro
// would rename ours.
constexpr platform::Code kNotFound = 2;
constexpr platform::Code kFolderNotFound = 3;
#else
constexpr platform::Code kNotFound = ENOENT;
constexpr platform::Code kFolderNotFound = ENOENT;
#endif

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("sigsort-copy-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(root_));
  }
  void TearDown() override {
#ifndef _WIN32
    if (mounted_) umount(mounted_->c_str());
#endif
    fs::remove_all(root_);
  }

  std::string Make(const std::string& name, const std::string& content) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The names in a folder, to see that no temporary file was left behind.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  fs::path root_;
  std::optional<std::string> mounted_;
};

// A copy whose source is shown and opened by the same path.
CopyResult Copy(const std::string& dst, const std::string& src) { return CopyFile(dst, src, src); }

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST_F(CopyTest, CopiesEveryByte) {
  // Up to past two of the buffers that a streamed copy goes through.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32768},
                        std::size_t{100'003}, std::size_t{(2u << 20) + 7}}) {
    const std::string content = Pattern(n);
    const std::string src = Make("src", content);
    const std::string dst = Path("dst");
    const CopyResult r = Copy(dst, src);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.written, static_cast<std::int64_t>(n));
    EXPECT_EQ(Read(dst), content) << n;
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"dst", "src"}));
    fs::remove(dst);
  }
}

TEST_F(CopyTest, ReplacesALongerOlderCopyWhole) {
  const std::string dst = Make("dst", std::string(5000, 'o'));
  const CopyResult r = Copy(dst, Make("src", "new"));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Read(dst), "new");
}

TEST_F(CopyTest, SomethingAtTheTemporaryNameIsLeftAlone) {
  // Another run's leftover, or something planted: the copy takes the next name, whether it
  // lands on a fresh name or over a copy that stands (which an unnamed file reaches through
  // a temporary name too).
  for (const bool existing : {false, true}) {
    const std::string dst = Path("dst");
    if (existing) Make("dst", "old copy");
    const fs::path planted = TempFile::NextName(dst);
    std::ofstream(planted, std::ios::binary) << "precious";
    const CopyResult r = Copy(dst, Make("src", "payload"));
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(Read(dst), "payload") << existing;
    EXPECT_EQ(Read(planted.string()), "precious") << existing;
    EXPECT_EQ(Names(root_).size(), 3u) << existing;  // dst, src and the planted file
    fs::remove(dst);
    fs::remove(planted);
  }
}

TEST_F(CopyTest, FailuresNameTheSideThatFailedAndLeaveNothing) {
  const std::string missingSrc = Path("nothing");
  const std::string src = Make("src", "data");
  const std::string dstInMissingFolder = Path("img/0001.jpg");
  struct Case {
    const char* what;
    std::string dst, src;
    std::string op, path;
    platform::Code code;
  } cases[] = {
      {"missing source", Path("dst"), missingSrc, "open", missingSrc, kNotFound},
      {"missing folder", dstInMissingFolder, src, "open", dstInMissingFolder, kFolderNotFound},
  };
  for (const Case& c : cases) {
    const CopyResult r = Copy(c.dst, c.src);
    EXPECT_EQ(r.written, 0) << c.what;
    EXPECT_EQ(r.err.kind(), platform::Error::Kind::kSystem) << c.what;
    EXPECT_EQ(r.err.op(), c.op) << c.what;
    EXPECT_EQ(r.err.path(), c.path) << c.what;
    EXPECT_EQ(r.err.code(), c.code) << c.what << ": " << r.err.Text();
    EXPECT_EQ(Names(root_), std::vector<std::string>{"src"}) << c.what;
  }
}

TEST_F(CopyTest, AFolderAtTheDestinationFailsTheRenameAndKeepsNoTemporaryFile) {
  fs::create_directories(root_ / "dst" / "inside");
  const CopyResult r = Copy(Path("dst"), Make("src", "data"));
  EXPECT_EQ(r.err.op(), "rename") << r.err.Text();
  EXPECT_EQ(r.err.path(), Path("dst"));
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"dst", "src"}));
  EXPECT_EQ(Names(root_ / "dst"), std::vector<std::string>{"inside"});
}

TEST_F(CopyTest, AnErrorsTextIsMadeFromItsParts) {
  const CopyResult r = Copy(Path("dst"), Path("nothing"));
  EXPECT_EQ(r.err.Text(), "open " + Path("nothing") + ": " + platform::SystemMessage(kNotFound));
  EXPECT_EQ(platform::Error::ShortWrite("./img/a.jpg").Text(), "write ./img/a.jpg: short write");
  EXPECT_EQ(platform::Error::Abandoned("./img/a.jpg").Text(),
            "write ./img/a.jpg: " + platform::SystemMessage(platform::kInterrupted));
  EXPECT_FALSE(platform::Error());
}

TEST_F(CopyTest, TheTemporaryFileGoesWithItsOwnerUnlessCommitted) {
  const std::string dst = Path("dst");
  {
    TempFile tmp;
    ASSERT_FALSE(TempFile::Create(dst, &tmp));
    // An unnamed file shows no name at all; a temporary name shows as one.
    const std::size_t shown = Names(root_).size();
    EXPECT_LE(shown, 1u);
    TempFile moved = std::move(tmp);  // ownership moves; the file is still there
    EXPECT_TRUE(moved.file().IsOpen());
    EXPECT_FALSE(tmp.file().IsOpen());
    EXPECT_EQ(Names(root_).size(), shown);
  }
  EXPECT_TRUE(Names(root_).empty());
  TempFile tmp;
  ASSERT_FALSE(TempFile::Create(dst, &tmp));
  std::size_t put = 0;
  ASSERT_EQ(platform::Write(tmp.file(), "abc", 3, &put), 0);
  ASSERT_FALSE(tmp.Commit(dst));
  tmp = TempFile();  // letting go of a committed file keeps it
  EXPECT_EQ(Names(root_), std::vector<std::string>{"dst"});
  EXPECT_EQ(Read(dst), "abc");
}

TEST_F(CopyTest, AProcessThatEndsWithoutItsCleanupLeavesNoTemporaryFile) {
  // The child ends as a kill would end it, running no destructor: the file must go with
  // the process, while it is written and once it is whole but not yet named.
  {
    TempFile probe;
    ASSERT_FALSE(TempFile::Create(Path("dst"), &probe));
    if (probe.Named())
      GTEST_SKIP() << "the temporary folder's file system holds no unnamed file, and this "
                      "system has no delete disposition";
  }
  const std::string src = Make("src", Pattern(300'000));
  struct Case {
    const char* what;
    bool whole;
  } cases[] = {{"while it is written", false}, {"once it is whole", true}};
  for (const Case& c : cases) {
    const std::string dst = Path(std::string("dst-") + (c.whole ? "whole" : "part"));
    EXPECT_EXIT(
        {
          TempFile tmp;
          bool ok;
          if (c.whole) {
            ok = !WriteCopy(dst, src, platform::Folder(), src, nullptr, &tmp).err;
          } else {
            std::size_t put = 0;
            ok = !TempFile::Create(dst, &tmp) &&
                 platform::Write(tmp.file(), "partial", 7, &put) == 0;
          }
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
    EXPECT_EQ(Names(root_), std::vector<std::string>{"src"}) << c.what;
  }
}

#ifndef _WIN32

// Whether `dir` exists on another file system than the fixture's folder.
bool OnAnotherFileSystem(const fs::path& dir, const fs::path& root) {
  struct stat a, b;
  return stat(dir.c_str(), &b) == 0 && stat(root.c_str(), &a) == 0 && a.st_dev != b.st_dev;
}

TEST_F(CopyTest, CopiesAcrossFileSystems) {
  // The kernel copies only within one kind of file system; elsewhere the bytes stream.
  const fs::path other = "/dev/shm";
  if (!OnAnotherFileSystem(other, root_)) GTEST_SKIP() << "no second file system at /dev/shm";
  // Less than one streaming buffer, and more than two.
  for (std::size_t n : {std::size_t{200'000}, std::size_t{(2u << 20) + 5}}) {
    const std::string content = Pattern(n);
    const std::string dst = (other / ("sigsort-copy-test-" + std::to_string(getpid()))).string();
    const CopyResult r = Copy(dst, Make("src", content));
    const std::string copied = Read(dst);
    fs::remove(dst);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.written, static_cast<std::int64_t>(n));
    EXPECT_EQ(copied, content);
  }
}

TEST_F(CopyTest, ACopyWhoseCloseCanWaitIsNamedAndLeftOpenForItsTaker) {
  // A tmpfs does nothing at a close, so a copy there may be closed after its commit, on
  // another thread; without MayCloseLate, Commit closes it and checks that close, and a
  // copy that went by a temporary name (as every copy does once destinations have been seen
  // to stand) hands over only the second handle that kept its lock until the rename.
  const fs::path shm = "/dev/shm";
  struct statfs sfs;
  if (statfs(shm.c_str(), &sfs) != 0 || sfs.f_type != TMPFS_MAGIC)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  const fs::path dir = shm / ("sigsort-late-" + std::to_string(getpid()));
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string src = Make("src", Pattern(70'000));
  for (const bool late : {true, false}) {
    for (const bool standing : {false, true}) {
      const std::string dst = (dir / "dst").string();
      if (standing) std::ofstream(dst) << "an older copy";
      TempFile tmp;
      ASSERT_FALSE(WriteCopy(dst, src, platform::Folder(), src, nullptr, &tmp).err);
      if (late) tmp.MayCloseLate();
      ASSERT_FALSE(tmp.Commit(dst));
      platform::File spent = tmp.Spent();
      EXPECT_EQ(spent.IsOpen(), late || DestinationsStand()) << standing;
      EXPECT_FALSE(tmp.Spent().IsOpen()) << "handed over once";
      tmp = TempFile();
      EXPECT_FALSE(spent.Close()) << standing;
      EXPECT_EQ(Read(dst), Read(src)) << late << standing;
      EXPECT_EQ(Names(dir), std::vector<std::string>{"dst"}) << late << standing;
      fs::remove(dst);
    }
  }
  fs::remove_all(dir);
}

TEST_F(CopyTest, ACopyReplacesWhatStandsWhateverItsMakerSawThere) {
  // Once a copy has replaced a destination, later ones go by a temporary name, whatever
  // their maker told; one whose name the run had not given is linked there straight, and
  // one over a file that came meanwhile (an earlier copy of the same name, or a file the
  // run did not put there) still replaces it whole. Only a file at a name the run had not
  // given tells that others put files in the output. One whose maker saw a file there has
  // its write-out started early, and takes the name all the same, whether that file still
  // stands or not.
  const std::string src = Make("src", Pattern(5000));
  ASSERT_FALSE(Copy(Make("first", "an older copy"), src).err);
  if (!DestinationsStand())
    GTEST_SKIP() << "copies here are not unnamed files, so they are never linked";
  const bool outsidersBefore = OutsidersStand();  // another case in this process, if any
  enum Maker { kToldNothing, kSawOne, kNotGiven };
  for (const Maker maker : {kToldNothing, kSawOne, kNotGiven}) {
    for (const bool standing : {false, true}) {
      const std::string dst = Path("dst");
      if (standing) Make("dst", "what came meanwhile");
      TempFile tmp;
      ASSERT_FALSE(WriteCopy(dst, src, platform::Folder(), src, nullptr, &tmp).err);
      if (maker == kSawOne)
        tmp.SomethingStood();
      else if (maker == kNotGiven)
        tmp.NameNotGiven();
      const platform::Error err = tmp.Commit(dst);
      EXPECT_FALSE(err) << err.Text();
      tmp = TempFile();
      EXPECT_EQ(Read(dst), Read(src)) << maker << standing;
      EXPECT_EQ(Names(root_), (std::vector<std::string>{"dst", "first", "src"}))
          << maker << standing;
      if (!outsidersBefore) {
        EXPECT_EQ(OutsidersStand(), maker == kNotGiven && standing) << maker << standing;
      }
      fs::remove(dst);
    }
  }
}

TEST(GivenNames, ANameAddedIsAlwaysFoundAgainAndANewOneSeldom) {
  // A new name found sends its copy to look at its destination for nothing; a name added and
  // not found would have its copy linked first where an earlier one stands, and take that
  // for a file from outside the run, so that every copy after it looks again.
  constexpr int kNames = 20000;  // more copies than in most dumps
  const auto name = [](int i) { return "./img/IMG_" + std::to_string(i) + ".jpg"; };
  GivenNames given;
  int found = 0;
  for (int i = 0; i < kNames; ++i) found += given.Add(name(i));
  EXPECT_LT(found, kNames / 100);
  int lost = 0;
  for (int i = 0; i < kNames; ++i) lost += !given.Add(name(i));
  EXPECT_EQ(lost, 0);
}

// Wine shows a Unix link to a file as a plain file, so these are POSIX cases.
TEST_F(CopyTest, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  const std::string victim = Make("victim", "precious");
  const fs::path dst = root_ / "dst";
  fs::create_symlink(victim, dst);
  const CopyResult r = Copy(dst.string(), Make("src", "payload"));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(fs::is_symlink(dst));
  EXPECT_EQ(Read(dst.string()), "payload");
  EXPECT_EQ(Read(victim), "precious");
}

TEST_F(CopyTest, ALinkAtTheTemporaryNameIsLeftAlone) {
  const std::string victim = Make("victim", "precious");
  for (const bool existing : {false, true}) {
    const std::string dst = Path("dst");
    if (existing) Make("dst", "old copy");
    const fs::path planted = TempFile::NextName(dst);
    ASSERT_EQ(planted.parent_path(), root_);
    fs::create_symlink(victim, planted);
    const CopyResult r = Copy(dst, Make("src", "payload"));
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(Read(dst), "payload") << existing;
    EXPECT_EQ(Read(victim), "precious") << existing;
    EXPECT_TRUE(fs::is_symlink(planted)) << existing;
    EXPECT_EQ(Names(root_).size(), 4u) << existing;  // dst, src, victim and the planted link
    fs::remove(dst);
    fs::remove(planted);
  }
}

TEST_F(CopyTest, UnreadableSourceLeavesNoTemporaryFile) {
  const fs::path src = root_ / "folder";
  fs::create_directory(src);
  const CopyResult r = Copy(Path("dst"), src.string());
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.op(), "read");
  EXPECT_EQ(r.err.path(), src.string());
  EXPECT_EQ(r.err.code(), EISDIR);
  EXPECT_EQ(Names(root_), std::vector<std::string>{"folder"});
}

// A stop request cannot be taken back, so each case asks for it in a child process.
void ExpectAbandoned(const std::string& dst, const std::string& src) {
  EXPECT_EXIT(
      {
        platform::CatchStopRequests();
        std::raise(SIGINT);
        const CopyResult r = Copy(dst, src);
        const bool ok = r.err.kind() == platform::Error::Kind::kAbandoned &&
                        r.err.Text() == "write " + dst + ": Interrupted system call" &&
                        !fs::exists(dst) && platform::StopRequested();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CopyTest, AStopRequestAbandonsTheCopyInTheKernel) {
  ExpectAbandoned(Path("dst"), Make("src", Pattern(100'000)));
  EXPECT_EQ(Names(root_), std::vector<std::string>{"src"});
}

TEST_F(CopyTest, AStopRequestAbandonsTheStreamedCopy) {
  const fs::path other = "/dev/shm";
  if (!OnAnotherFileSystem(other, root_)) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path dir = other / ("sigsort-copy-test-" + std::to_string(getpid()));
  fs::create_directory(dir);
  ExpectAbandoned((dir / "dst").string(), Make("src", Pattern(100'000)));
  const std::vector<std::string> left = Names(dir);
  fs::remove_all(dir);
  EXPECT_TRUE(left.empty());
}

TEST_F(CopyTest, FullDiskPartWayKeepsTheOldCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path small = root_ / "small";
  fs::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted_ = small.string();

  const std::string dst = (small / "0001.jpg").string();
  std::ofstream(dst, std::ios::binary) << "old";
  const std::size_t n = 256 * 1024;
  const CopyResult r = Copy(dst, Make("src", Pattern(n)));
  EXPECT_EQ(r.err.op(), "write");
  EXPECT_EQ(r.err.path(), dst);
  EXPECT_EQ(r.err.code(), ENOSPC);
  EXPECT_GT(r.written, 0);
  EXPECT_LT(r.written, static_cast<std::int64_t>(n));
  EXPECT_EQ(Read(dst), "old");
  EXPECT_EQ(Names(small), std::vector<std::string>{"0001.jpg"});
}

// Whether a lock that bars reading stands anywhere on the file open as `fd`, asked through
// an open file of its own, as another process would ask.
bool LockedFromElsewhere(int fd) {
  const int other = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (other < 0) return false;
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;  // from 0 to the end: every byte
  const bool asked = fcntl(other, F_OFD_GETLK, &lock) == 0;
  close(other);
  return asked && lock.l_type != F_UNLCK;
}

TEST_F(CopyTest, OnlyAnUnnamedCopyThatWillTakeATemporaryNameIsLockedAndBeforeIt) {
  // A copy linked straight to its name never has a temporary one, and asks for no lock; one
  // renamed over what stands is locked on its maker's thread, while it has no name yet.
  const std::string src = Make("src", Pattern(10'000));
  const struct {
    const char* what;
    void (TempFile::*seen)();
    bool locked;
  } cases[] = {
      {"a name the run had not given", &TempFile::NameNotGiven, false},
      {"something stood at the destination", &TempFile::SomethingStood, true},
  };
  for (const auto& c : cases) {
    const std::string dst = Path("dst");
    std::ofstream(dst) << "an older copy";
    TempFile tmp;
    ASSERT_FALSE(WriteCopy(dst, src, platform::Folder(), src, nullptr, &tmp).err) << c.what;
    if (tmp.Named()) GTEST_SKIP() << "the temporary folder's file system holds no unnamed file";
    const int fd = static_cast<int>(tmp.file().native());
    ASSERT_FALSE(LockedFromElsewhere(fd)) << c.what << ": locked as it is made";
    tmp.MayCloseLate();
    (tmp.*c.seen)();
    EXPECT_EQ(LockedFromElsewhere(fd), c.locked) << c.what;
    EXPECT_FALSE(tmp.Commit(dst)) << c.what;
    EXPECT_EQ(Read(dst), Read(src)) << c.what;
    tmp = TempFile();
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"dst", "src"})) << c.what;
    fs::remove(dst);
  }
}

#endif  // !_WIN32

}  // namespace

TEST(Leftovers, TheRunOfATemporaryNameIsReadFromItAlone) {
  const struct {
    const char* name;
    unsigned long owner;  // 0: not a temporary name
  } cases[] = {
      {".sigsort-4242-0.tmp", 4242},
      {".sigsort-1-17.tmp", 1},
      {".sigsort-4242-0.tmp.jpg", 0},  // a copy of one, by a run on "."
      {".sigsort--0.tmp", 0},
      {".sigsort-42-.tmp", 0},
      {".sigsort-4a2-0.tmp", 0},
      {".sigsort-42-0-1.tmp", 0},
      {"sigsort-42-0.tmp", 0},
      {".sigsort-99999999999999999999-0.tmp", 0},  // more digits than any process id
      {".sigsort-42-99999999999999999999.tmp", 0},
      // An id past what the system's ids hold (32 bits on Windows) is no run's.
      {".sigsort-99999999999-1.tmp",
       sizeof(unsigned long) >= 8 ? static_cast<unsigned long>(99999999999ULL) : 0UL},
  };
  for (const auto& c : cases) EXPECT_EQ(TempOwner(c.name), c.owner) << c.name;
}

TEST(Leftovers, OnlyTheFilesOfARunThatIsGoneAreLeftovers) {
  using State = platform::ProcessState;
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t written = 1'700'000'000 * kSecond;
  const struct {
    const char* what;
    State owner;
    bool leftover;
  } cases[] = {
      {"no process has the id", {State::Kind::kGone, 0}, true},
      {"the run that wrote it still runs", {State::Kind::kRunning, written - 60 * kSecond}, false},
      {"the id was taken by a process started since",
       {State::Kind::kRunning, written + 60 * kSecond}, true},
      {"a start within the clocks' slack", {State::Kind::kRunning, written + kSecond}, false},
      {"a running process whose start cannot be told", {State::Kind::kRunning, 0}, false},
      {"nothing can be told of the id", {State::Kind::kUnknown, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLeftOver(c.owner, written), c.leftover) << c.what;
}

TEST_F(CopyTest, ALeftoverGoesAndALiveRunsTemporaryFileStays) {
  const fs::path img = root_ / "img";
  fs::create_directory(img);
  const std::string mine = ".sigsort-" + std::to_string(platform::ProcessId()) + "-0.tmp";
  // No process has the id 4194304: Linux gives none that high (PID_MAX_LIMIT), and Windows
  // gives none near it on a machine that runs tests.
  const std::string gone = ".sigsort-4194304-0.tmp";
  for (const std::string& name : {mine, gone, std::string("a.jpg")})
    std::ofstream(img / name) << "x";
  ASSERT_EQ(platform::Process(4194304).kind, platform::ProcessState::Kind::kGone);
  RemoveLeftovers(img.string());
  EXPECT_EQ(Names(img), (std::vector<std::string>{mine, "a.jpg"}));
}

// A temporary file as a run makes one: created where nothing stands, and locked.
platform::File MadeAndLocked(const std::string& path) {
  platform::File file;
  EXPECT_EQ(platform::CreateExclusive(path, &file), 0) << path;
  EXPECT_EQ(platform::LockInUse(file), 0) << path;
  return file;
}

TEST_F(CopyTest, ATemporaryFileWhoseLockIsHeldStaysWhateverItsRunsIdSays) {
  // A run in another PID namespace or Wine prefix, or on another host, has an id that means
  // nothing here: its lock keeps its files. A run of an older sigsort takes none, and its
  // files stay by its id alone, as before.
  const fs::path img = root_ / "img";
  fs::create_directory(img);
  const std::string mine = std::to_string(platform::ProcessId());
  ASSERT_EQ(platform::Process(4194304).kind, platform::ProcessState::Kind::kGone);
  const struct {
    std::string name;
    bool locked;
    bool stays;
  } cases[] = {
      {".sigsort-4194304-0.tmp", true, true},
      {".sigsort-4194304-1.tmp", false, false},
      {".sigsort-" + mine + "-0.tmp", true, true},
      {".sigsort-" + mine + "-1.tmp", false, true},
  };
  std::vector<platform::File> held;
  std::vector<std::string> staying;
  for (const auto& c : cases) {
    const std::string path = (img / c.name).string();
    if (c.locked)
      held.push_back(MadeAndLocked(path));
    else
      std::ofstream(path) << "x";
    if (c.stays) staying.push_back(c.name);
  }
  RemoveLeftovers(img.string());
  std::sort(staying.begin(), staying.end());
  EXPECT_EQ(Names(img), staying);
  // Let go of, the locks keep nothing.
  held.clear();
  RemoveLeftovers(img.string());
  EXPECT_EQ(Names(img), (std::vector<std::string>{".sigsort-" + mine + "-0.tmp",
                                                  ".sigsort-" + mine + "-1.tmp"}));
}

TEST_F(CopyTest, ALockLastsWhileAHandleOfItsFileIsOpenAndBarsNoRead) {
  const std::string path = Path(".sigsort-4194304-0.tmp");
  const platform::Folder here;
  platform::File file, probe;
  ASSERT_EQ(platform::CreateExclusive(path, &file), 0);
  // Whoever judges the file holds off its lock meanwhile, as a run that made it a moment
  // before finds.
  ASSERT_EQ(platform::OpenUnlocked(here, path, &probe), 0);
  EXPECT_TRUE(platform::LockHeld(platform::LockInUse(file)));
  probe.Close();
  ASSERT_EQ(platform::LockInUse(file), 0);
  EXPECT_TRUE(platform::LockHeld(platform::OpenUnlocked(here, path, &probe)));
  // Windows' locks bar reads and writes of the bytes they cover; this one covers none.
  std::size_t put = 0;
  ASSERT_EQ(platform::Write(file, "abc", 3, &put), 0);
  platform::File reader;
  ASSERT_EQ(platform::OpenRead(path, &reader), 0);
  char bytes[4] = {};
  std::size_t got = 0;
  EXPECT_EQ(platform::Read(reader, bytes, sizeof bytes, &got), 0);
  EXPECT_EQ(std::string(bytes, got), "abc");
  reader.Close();
  // A second handle keeps the lock once the first is closed, as a file closed before its
  // rename needs.
  platform::File keeper;
  ASSERT_EQ(platform::Duplicate(file, &keeper), 0);
  ASSERT_EQ(file.Close(), 0);
  EXPECT_TRUE(platform::LockHeld(platform::OpenUnlocked(here, path, &probe)));
  keeper.Close();
  EXPECT_EQ(platform::OpenUnlocked(here, path, &probe), 0);
  probe.Close();
}
