#include "copy.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sigsort-copy-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    if (mounted_) umount(mounted_->c_str());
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
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Whether `dir` exists on another file system than the fixture's folder.
  bool OnAnotherFileSystem(const fs::path& dir) const {
    struct stat a, b;
    return stat(dir.c_str(), &b) == 0 && stat(root_.c_str(), &a) == 0 && a.st_dev != b.st_dev;
  }

  fs::path root_;
  std::optional<std::string> mounted_;
};

// A copy whose source is shown and opened by the same path, as on POSIX.
CopyResult CopyFileFrom(const std::string& dst, const std::string& src) {
  return CopyFile(dst, src, src);
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST_F(CopyTest, CopiesEveryByte) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32768},
                        std::size_t{100'003}}) {
    const std::string content = Pattern(n);
    const std::string src = Make("src", content);
    const std::string dst = (root_ / "dst").string();
    const CopyResult r = CopyFileFrom(dst, src);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.written, static_cast<std::int64_t>(n));
    EXPECT_EQ(Read(dst), content) << n;
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"dst", "src"}));
    fs::remove(dst);
  }
}

TEST_F(CopyTest, CopiesAcrossFileSystems) {
  // The kernel copies only within one kind of file system; elsewhere the bytes stream.
  const fs::path other = "/dev/shm";
  if (!OnAnotherFileSystem(other)) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string content = Pattern(200'000);
  const std::string dst = (other / ("sigsort-copy-test-" + std::to_string(getpid()))).string();
  const CopyResult r = CopyFileFrom(dst, Make("src", content));
  const std::string copied = Read(dst);
  fs::remove(dst);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.written, 200'000);
  EXPECT_EQ(copied, content);
}

TEST_F(CopyTest, ReplacesALongerOlderCopyWhole) {
  const std::string dst = Make("dst", std::string(5000, 'o'));
  const CopyResult r = CopyFileFrom(dst, Make("src", "new"));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Read(dst), "new");
}

TEST_F(CopyTest, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  const std::string victim = Make("victim", "precious");
  const fs::path dst = root_ / "dst";
  fs::create_symlink(victim, dst);
  const CopyResult r = CopyFileFrom(dst.string(), Make("src", "payload"));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(fs::is_symlink(dst));
  EXPECT_EQ(Read(dst.string()), "payload");
  EXPECT_EQ(Read(victim), "precious");
}

TEST_F(CopyTest, ALinkAtTheTemporaryNameIsLeftAlone) {
  const std::string victim = Make("victim", "precious");
  const fs::path planted = root_ / (".sigsort-" + std::to_string(getpid()) + "-0.tmp");
  fs::create_symlink(victim, planted);
  const std::string dst = (root_ / "dst").string();
  const CopyResult r = CopyFileFrom(dst, Make("src", "payload"));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Read(dst), "payload");
  EXPECT_EQ(Read(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(Names(root_).size(), 4u);  // dst, src, victim and the planted link
}

// A stop request cannot be taken back, so each case asks for it in a child process.
void ExpectAbandoned(const std::string& dst, const std::string& src) {
  EXPECT_EXIT(
      {
        platform::CatchStopRequests();
        std::raise(SIGINT);
        const CopyResult r = CopyFileFrom(dst, src);
        const bool ok = r.err.Text() == "write " + dst + ": Interrupted system call" &&
                        !fs::exists(dst) && platform::StopRequested();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CopyTest, AStopRequestAbandonsTheCopyInTheKernel) {
  ExpectAbandoned((root_ / "dst").string(), Make("src", Pattern(100'000)));
  EXPECT_EQ(Names(root_), std::vector<std::string>{"src"});
}

TEST_F(CopyTest, AStopRequestAbandonsTheStreamedCopy) {
  const fs::path other = "/dev/shm";
  if (!OnAnotherFileSystem(other)) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path dir = other / ("sigsort-copy-test-" + std::to_string(getpid()));
  fs::create_directory(dir);
  ExpectAbandoned((dir / "dst").string(), Make("src", Pattern(100'000)));
  const std::vector<std::string> left = Names(dir);
  fs::remove_all(dir);
  EXPECT_TRUE(left.empty());
}

TEST_F(CopyTest, MissingSourceCreatesNothing) {
  const std::string src = (root_ / "nothing").string();
  const CopyResult r = CopyFileFrom((root_ / "dst").string(), src);
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.Text(), "open " + src + ": No such file or directory");
  EXPECT_TRUE(Names(root_).empty());
}

TEST_F(CopyTest, MissingFolderIsReportedUnderTheDestinationsName) {
  const std::string dst = (root_ / "img" / "0001.jpg").string();
  const CopyResult r = CopyFileFrom(dst, Make("src", "data"));
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.Text(), "open " + dst + ": No such file or directory");
  EXPECT_EQ(Names(root_), std::vector<std::string>{"src"});
}

TEST_F(CopyTest, UnreadableSourceLeavesNoTemporaryFile) {
  const fs::path src = root_ / "folder";
  fs::create_directory(src);
  const CopyResult r = CopyFileFrom((root_ / "dst").string(), src.string());
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.err.Text(), "read " + src.string() + ": Is a directory");
  EXPECT_EQ(Names(root_), std::vector<std::string>{"folder"});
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
  const CopyResult r = CopyFileFrom(dst, Make("src", Pattern(n)));
  EXPECT_EQ(r.err.Text(), "write " + dst + ": No space left on device");
  EXPECT_GT(r.written, 0);
  EXPECT_LT(r.written, static_cast<std::int64_t>(n));
  EXPECT_EQ(Read(dst), "old");
  EXPECT_EQ(Names(small), std::vector<std::string>{"0001.jpg"});
}

}  // namespace
