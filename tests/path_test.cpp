/*
 * Checks path cleaning, the prefix put before a child's name, and the split into folder and last
 * element. The style is an argument, so POSIX and Windows rules are both tested on either
 * platform. The tests create no files and compare text alone.
 */
#include "path.h"

#include <gtest/gtest.h>

namespace {

struct JoinCase {
  const char* dir;
  const char* name;
  const char* want;
};

TEST(Path, ChildPathsAreCleanOnPosix) {
  // A ".." cancels the element before it, is dropped at the root, and is kept when nothing is left
  // to cancel: in "x/../.." the first removes x and the second stays, giving "../a".
  const JoinCase cases[] = {
      {".", "a", "a"},
      {"./", "a", "a"},
      {"dump", "a", "dump/a"},
      {"dump/", "a", "dump/a"},
      {"dump//x///", "a", "dump/x/a"},
      {"./dump/./x", "a", "dump/x/a"},
      {"dump/x/..", "a", "dump/a"},
      {"dump/..", "a", "a"},
      {"..", "a", "../a"},
      {"../..", "a", "../../a"},
      {"x/../..", "a", "../a"},
      {"/", "a", "/a"},
      {"//", "a", "/a"},
      {"/..", "a", "/a"},
      {"/tmp/../..", "a", "/a"},
      {"a\\b", "c", "a\\b/c"},  // a backslash is part of a name here
      {"C:", "a", "C:/a"},
  };
  for (const JoinCase& c : cases) {
    // The prefix brings its own separator, or is empty for the current folder, so the name is
    // appended as it is.
    EXPECT_EQ(path::ChildPrefix(c.dir, path::kPosix) + c.name, c.want) << c.dir;
  }
}

TEST(Path, ChildPathsAreCleanOnWindows) {
  // A drive or share stays in front whatever ".." follows it. "D:" without a separator means the
  // current folder on that drive, so the child is "D:a"; "D:\a" would be a different file.
  const JoinCase cases[] = {
      {".", "a", "a"},
      {".\\", "a", "a"},
      {"D:\\dump", "a", "D:\\dump\\a"},
      {"D:\\dump\\", "a", "D:\\dump\\a"},
      {"D:/dump/x", "a", "D:\\dump\\x\\a"},
      {"D:\\\\dump\\.\\x\\..", "a", "D:\\dump\\a"},
      {"D:\\", "a", "D:\\a"},
      {"D:\\..", "a", "D:\\a"},
      {"D:", "a", "D:a"},
      {"D:x", "a", "D:x\\a"},
      {"D:..", "a", "D:..\\a"},
      {"\\\\srv\\share", "a", "\\\\srv\\share\\a"},
      {"//srv/share/x/..", "a", "\\\\srv\\share\\a"},
      {"\\\\srv\\share\\..", "a", "\\\\srv\\share\\a"},
      {"\\\\?\\C:\\dump", "a", "\\\\?\\C:\\dump\\a"},
      {"\\\\?\\UNC\\srv\\share", "a", "\\\\?\\UNC\\srv\\share\\a"},
      {"\\dump", "a", "\\dump\\a"},
      {"//srv//x//", "a", "\\\\srv\\x\\a"},  // no share: the server alone
      {"\\\\srv", "a", "\\\\srv\\a"},
      {"\\\\?\\UNC\\srv\\\\x", "a", "\\\\?\\UNC\\srv\\x\\a"},
      {"..\\x\\..\\..", "a", "..\\..\\a"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(path::ChildPrefix(c.dir, path::kWindows) + c.name, c.want) << c.dir;
  }
}

TEST(Path, CleanOfNothingLeftIsDot) {
  EXPECT_EQ(path::Clean("", path::kPosix), ".");
  EXPECT_EQ(path::Clean("a/..", path::kPosix), ".");
  EXPECT_EQ(path::Clean("./.", path::kWindows), ".");
}

TEST(Path, CleanIsStableOnOddWindowsPrefixes) {
  // Dropping the ".\" from ".\w:." would leave "w:.", which names a drive and cleans to "w:", a
  // different place.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {".\\w:.", ".\\w:."},    // a drive-like first element stays behind ".\"
      {"w:.", "w:"},
      {"\\\\?\\\\a", "\\\\?\\a"},  // no device name
      {"\\\\.\\\\", "\\\\.\\"},
      {"\\\\?\\UNC\\\\x", "\\\\?\\UNC\\x"},  // no server
  };
  for (const Case& c : cases) {
    const std::string once = path::Clean(c.in, path::kWindows);
    EXPECT_EQ(once, c.want) << c.in;
    EXPECT_EQ(path::Clean(once, path::kWindows), once) << c.in;
  }
}

struct BaseCase {
  const char* path;
  const char* posix;
  const char* windows;
};

TEST(Path, BaseNameIsTheLastElement) {
  // Only the Windows style splits at a backslash or drops a drive, so "C:0001" is a whole name on
  // POSIX. A root or a bare share has no last element and gives an empty name.
  const BaseCase cases[] = {
      {"0001", "0001", "0001"},
      {"dump/a/0001", "0001", "0001"},
      {"dump/a/0001/", "0001", "0001"},
      {"dump/a/IMG_0001.JPG", "IMG_0001.JPG", "IMG_0001.JPG"},
      {"dump\\a\\0001", "dump\\a\\0001", "0001"},
      {"D:\\dump\\a/0001", "0001", "0001"},
      {"C:0001", "C:0001", "0001"},
      {"\\\\srv\\share", "\\\\srv\\share", ""},
      {"/", "", ""},
  };
  for (const BaseCase& c : cases) {
    EXPECT_EQ(path::BaseName(c.path, path::kPosix), c.posix) << c.path;
    EXPECT_EQ(path::BaseName(c.path, path::kWindows), c.windows) << c.path;
  }
}

TEST(Path, FolderOfKeepsTheSeparator) {
  // The leading "./" stays, unlike in a cleaned child path, so the folder and base name join back
  // into the given path.
  EXPECT_EQ(path::FolderOf("./img/0001.jpg", path::kPosix), "./img/");
  EXPECT_EQ(path::FolderOf(".\\img\\0001.jpg", path::kWindows), ".\\img\\");
  EXPECT_EQ(path::FolderOf("0001.jpg", path::kPosix), "");
}

}  // namespace
