// The walk, on both builds, over small trees made here.
#include "walk.h"

#include "classify.h"
#include "tree_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using platform::Error;
using platform::Kind;

namespace {

class WalkTest : public TreeTest {
 protected:
  // The path the walk shows for `rel` below the root.
  std::string Shown(const std::string& rel) const {
    std::string p = root_ + platform::kPaths.separator;
    for (char c : rel) p += c == '/' ? platform::kPaths.separator : c;
    return p;
  }

  struct Visit {
    std::string path;
    bool examined;  // the entry came with its kind
    Kind kind;
    std::string err;
  };

  // Walks root_ (or `root`), recording every visit; `then` runs after each is recorded.
  Error Record(std::vector<Visit>* visits,
               const std::function<Error(const std::string&)>& then = {},
               const std::string& root = {}) {
    return Walk(root.empty() ? root_ : root,
                [&](const std::string& path, const platform::Folder&, std::string_view,
                    const Kind* kind, const Error& err) -> Error {
                  visits->push_back({path, kind != nullptr, kind ? *kind : Kind::kUnknown,
                                     err ? err.Text() : ""});
                  if (err) return err;
                  return then ? then(path) : Error();
                });
  }
  static std::vector<std::string> Paths(const std::vector<Visit>& visits) {
    std::vector<std::string> paths;
    for (const Visit& v : visits) paths.push_back(v.path);
    return paths;
  }

};

TEST_F(WalkTest, DepthFirstPreOrderWithNamesSortedByBytes) {
  Make({"a.dat", "B.dat", "IMG_9", "IMG_10", "a/z", "a/b/y", "Z/x"});
  std::vector<Visit> visits;
  ASSERT_FALSE(Record(&visits));
  std::vector<std::string> want = {root_};
  for (const char* rel : {"B.dat", "IMG_10", "IMG_9", "Z", "Z/x", "a", "a/b", "a/b/y", "a/z",
                          "a.dat"})
    want.push_back(Shown(rel));
  EXPECT_EQ(Paths(visits), want);
  EXPECT_EQ(visits[0].kind, Kind::kDirectory);
  EXPECT_EQ(visits[1].kind, Kind::kRegular);
  EXPECT_EQ(visits[4].kind, Kind::kDirectory);
}

TEST_F(WalkTest, TheRootIsShownAsTypedAndTheRestCleaned) {
  Make({"a/v"});
  const std::string typed = root_ + platform::kPaths.separator + "." + platform::kPaths.separator;
  std::vector<Visit> visits;
  ASSERT_FALSE(Record(&visits, {}, typed));
  EXPECT_EQ(Paths(visits), (std::vector<std::string>{typed, Shown("a"), Shown("a/v")}));
}

TEST_F(WalkTest, ALinkToAFolderIsVisitedButNotEntered) {
  Make({"real/inner", "v"});
  std::error_code ec;
  fs::create_directory_symlink(base_ / "tree" / "real", base_ / "tree" / "link", ec);
  if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
  std::vector<Visit> visits;
  ASSERT_FALSE(Record(&visits));
  EXPECT_EQ(Paths(visits), (std::vector<std::string>{root_, Shown("link"), Shown("real"),
                                                     Shown("real/inner"), Shown("v")}));
  EXPECT_EQ(visits[1].kind, Kind::kLink);
}

TEST_F(WalkTest, AFoldersListIsReadBeforeItIsVisited) {
  // What is added to a folder at its visit is not seen; what is added to a folder the walk
  // has not come to yet is.
  Make({"a/old", "b/old"});
  std::vector<Visit> visits;
  ASSERT_FALSE(Record(&visits, [&](const std::string& path) {
    if (path == Shown("a")) {
      std::ofstream(base_ / "tree" / "a" / "new") << "x";
      std::ofstream(base_ / "tree" / "b" / "new") << "x";
    }
    return Error();
  }));
  EXPECT_EQ(Paths(visits), (std::vector<std::string>{root_, Shown("a"), Shown("a/old"),
                                                     Shown("b"), Shown("b/new"),
                                                     Shown("b/old")}));
}

TEST_F(WalkTest, AVisitorsErrorEndsTheWalkAndIsItsResult) {
  Make({"a", "b", "c/d"});
  std::vector<Visit> visits;
  const Error stop = Error::System("stop", "here", 1);
  const Error err = Record(&visits, [&](const std::string& path) {
    return path == Shown("b") ? stop : Error();
  });
  EXPECT_EQ(err.Text(), stop.Text());
  EXPECT_EQ(Paths(visits), (std::vector<std::string>{root_, Shown("a"), Shown("b")}));
}

TEST_F(WalkTest, ARootThatCannotBeExaminedGoesToTheVisitorWithItsFailure) {
  const std::string missing = (base_ / "missing").string();
  std::vector<Visit> visits;
  const Error err = Record(&visits, {}, missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.op(), "lstat");
  EXPECT_EQ(err.path(), missing);
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_FALSE(visits[0].examined);
  EXPECT_EQ(visits[0].err, err.Text());
}

TEST_F(WalkTest, ARootThatIsAFileIsVisitedAlone) {
  Make({"f"});
  const std::string file = Shown("f");
  std::vector<Visit> visits;
  ASSERT_FALSE(Record(&visits, {}, file));
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].path, file);
  EXPECT_EQ(visits[0].kind, Kind::kRegular);
}

TEST_F(WalkTest, AFolderReplacedByALinkAfterItWasListedIsVisitedAsTheLinkNotEntered) {
  // Listed as a folder; by the time the walk comes to it, a link to a folder outside the
  // tree stands in its place.
  Make({"a", "b/inner", "c"});
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "x";
  std::error_code ec;
  fs::create_directory_symlink(outside, base_ / "probe", ec);
  if (ec) GTEST_SKIP() << "no folder links here: " << ec.message();
  if (platform::kPaths.separator == '\\')
    GTEST_SKIP() << "Win32 has no open relative to a folder: a folder is named by its path, "
                    "and a link put in its place between listing and entering is followed";
  std::vector<Visit> visits;
  ASSERT_FALSE(Record(&visits, [&](const std::string& path) {
    if (path == Shown("a")) {
      fs::remove_all(base_ / "tree" / "b");
      fs::create_directory_symlink(outside, base_ / "tree" / "b");
    }
    return Error();
  }));
  EXPECT_EQ(Paths(visits), (std::vector<std::string>{root_, Shown("a"), Shown("b"), Shown("c")}));
  EXPECT_EQ(visits[2].kind, Kind::kLink);
  EXPECT_EQ(visits[2].err, "");
}

#ifdef __linux__
// The descriptors the process has open now.
int OpenDescriptors() {
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
    ++n;
  return n - 1;  // the iterator's own
}

// Holds the soft limit on open files at `limit` while it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A chain of `levels` folders, each with a file "a" in it, and a file "z" beside the chain
// at the top: `rels` gets every path below the root in the walk's order; the result is the
// files.
std::vector<std::string> Chain(int levels, std::vector<std::string>* rels) {
  std::string dir;
  std::vector<std::string> files;
  for (int i = 0; i < levels; ++i) {
    if (i) dir += '/';
    dir.append(1, 'd').append(std::to_string(i));
    rels->push_back(dir);
    rels->push_back(dir + "/a");
    files.push_back(dir + "/a");
  }
  rels->push_back("z");
  files.push_back("z");
  return files;
}
#endif

TEST_F(WalkTest, TheWalkHoldsOneOpenFolderForEachLevelItIsIn) {
#ifndef __linux__
  GTEST_SKIP() << "the open descriptors are counted in /proc/self/fd, which only Linux has";
#else
  std::vector<std::string> rels;
  const std::vector<std::string> files = Chain(6, &rels);
  for (const std::string& f : files) Make({f.c_str()});
  const int before = OpenDescriptors();
  std::vector<Visit> visits;
  std::vector<int> held;  // at each visit of a file, beyond those open before the walk
  ASSERT_FALSE(Record(&visits, [&](const std::string& path) {
    for (const std::string& f : files)
      if (path == Shown(f)) held.push_back(OpenDescriptors() - before);
    return Error();
  }));
  // d0/a is visited with the root and d0 open, d0/.../d5/a with seven, and z, beside the
  // chain, with the root alone: the folders climbed out of are let go.
  EXPECT_EQ(held, (std::vector<int>{2, 3, 4, 5, 6, 7, 1}));
  EXPECT_EQ(OpenDescriptors(), before);
#endif
}

#ifdef __linux__
// The size of the process's table of descriptors, as the kernel shows it.
long TableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}
#endif

TEST(Descriptors, RoomIsMadeForThoseAskedForWithinTheLimitAndNothingIsLeftOpen) {
#ifndef __linux__
  GTEST_SKIP() << "the table's size is shown in /proc/self/status, which only Linux has";
#else
  const long before = TableSize();
  ASSERT_GT(before, 0);
  const int open = OpenDescriptors();
  const std::size_t asked = static_cast<std::size_t>(before) * 4;
  platform::ReserveHandles(asked);
  EXPECT_GE(TableSize(), static_cast<long>(asked));
  EXPECT_EQ(OpenDescriptors(), open);
  // Beyond the limit, the room goes up to it, and no further.
  {
    const rlim_t limit = static_cast<rlim_t>(asked) * 2 + 100;
    FileLimit lowered(limit);
    ASSERT_TRUE(lowered.ok());
    platform::ReserveHandles(asked * 64);
    EXPECT_GE(TableSize(), static_cast<long>(limit));
    EXPECT_LT(TableSize(), static_cast<long>(limit) * 2);
    EXPECT_EQ(OpenDescriptors(), open);
  }
#endif
}

TEST_F(WalkTest, ATreeDeeperThanTheDescriptorsLeftIsWalkedWhole) {
#ifndef __linux__
  GTEST_SKIP() << "a limit on open descriptors (RLIMIT_NOFILE) is POSIX's";
#else
  // Each case leaves the walk this many descriptors beyond those open now: too few to hold
  // every folder of the chain, and then also too few to leave room for a file's.
  std::vector<std::string> rels;
  const std::vector<std::string> files = Chain(16, &rels);
  for (const std::string& f : files) Make({f.c_str()});
  std::vector<std::string> want = {root_};
  for (const std::string& r : rels) want.push_back(Shown(r));
  for (int room : {8, 5, 3}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " descriptors");
    std::vector<Visit> visits;
    std::vector<std::string> failures;
    Error err;
    {
      FileLimit limit(static_cast<rlim_t>(OpenDescriptors() + room));
      ASSERT_TRUE(limit.ok());
      err = Record(&visits, [&](const std::string& path) {
        // The visitor opens each file, as a sniff does, with the walk's folders open.
        for (const std::string& f : files) {
          if (path != Shown(f)) continue;
          platform::File file;
          if (platform::Code c = platform::OpenRead(path, &file))
            failures.push_back(Error::System("open", path, c).Text());
        }
        return Error();
      });
    }
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(Paths(visits), want);
  }
#endif
}

TEST_F(WalkTest, AHeadReaderAnswersOnlyARegularFileReadWholeAndHoldsNoDescriptor) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux reads heads without descriptors; elsewhere every sniff opens";
#else
  std::unique_ptr<platform::HeadReader> reader;
  if (const platform::Code c = platform::HeadReader::Make(&reader))
    GTEST_SKIP() << "this kernel or sandbox gives no io_uring: " << platform::SystemMessage(c);
  const fs::path tree = base_ / "tree";
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(tree / name, std::ios::binary) << bytes;
  };
  write("long", "\xFF\xD8\xFF" "0123456789abcdefgh");
  write("whole", "ABCDEFGHIJKLMNOP");
  write("short", "ABCDE");
  write("empty", "");
  fs::create_symlink("long", tree / "link");
  fs::create_directory(tree / "folder");
  ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0644), 0);
  platform::Folder folder;
  ASSERT_EQ(platform::OpenFolder(root_, &folder), 0);
  const platform::Folder byPath = platform::PathOnly(folder);
  struct Case {
    const char* name;
    const platform::Folder* in;
    const char* head;  // null: not plain
  };
  const Case cases[] = {
      {"long", &folder, "\xFF\xD8\xFF" "0123456789abc"},
      {"whole", &folder, "ABCDEFGHIJKLMNOP"},
      {"short", &folder, nullptr},
      {"empty", &folder, nullptr},
      {"link", &folder, nullptr},    // never through a link
      {"folder", &folder, nullptr},  // opens, but does not read
      {"fifo", &folder, nullptr},    // opens without a writer, and reads nothing
      {"gone", &folder, nullptr},
      {"long", &byPath, nullptr},    // no descriptor to open it in
  };
  const int before = OpenDescriptors();
  // Twice, so that the second batch finds the ring's table of files empty again.
  for (int round = 0; round < 2; ++round) {
    unsigned char heads[std::size(cases)][kHeaderSize];
    platform::HeadReader::Request asks[std::size(cases)];
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      asks[k].folder = cases[k].in;
      asks[k].name = cases[k].name;
      asks[k].head = heads[k];
      asks[k].plain = !cases[k].head;  // each answer is seen to be set
    }
    reader->Read(asks, std::size(cases), kHeaderSize);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      SCOPED_TRACE(std::string(cases[k].name) + (cases[k].in == &byPath ? " by path" : ""));
      ASSERT_EQ(asks[k].plain, cases[k].head != nullptr);
      if (cases[k].head) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(heads[k]), kHeaderSize),
                  std::string(cases[k].head, kHeaderSize));
      }
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
#endif
}

}  // namespace
