// The walk, on both builds, over small trees made here.
#include "walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::Error;
using platform::Kind;

namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("sigsort-walk-" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directories(base_ / "tree"));
    root_ = (base_ / "tree").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  void Make(std::initializer_list<const char*> files) {
    for (const char* rel : files) {
      const fs::path p = base_ / "tree" / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
  }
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

  fs::path base_;
  std::string root_;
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

}  // namespace
