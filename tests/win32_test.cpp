// Windows-only cases: the long-path form every wide call gets, and the error texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform.h"
#include "path.h"
#include "platform_win32.h"

namespace {

TEST(Win32, LongPathForm) {
  // The current directory belongs to the whole process, so a test whose expected paths contain
  // C:\windows sets it for itself and stops here if that fails.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
  struct Case {
    const char* in;
    const wchar_t* want;
  } cases[] = {
      {"dump", L"\\\\?\\C:\\windows\\dump"},
      {"dump/a", L"\\\\?\\C:\\windows\\dump\\a"},
      {".", L"\\\\?\\C:\\windows"},
      {"..\\dump", L"\\\\?\\C:\\dump"},
      {"C:\\x\\..\\y", L"\\\\?\\C:\\y"},
      {"C:/x/./y", L"\\\\?\\C:\\x\\y"},
      {"C:dump", L"\\\\?\\C:\\windows\\dump"},
      {"\\dump", L"\\\\?\\C:\\dump"},
      {"\\\\srv\\share\\x", L"\\\\?\\UNC\\srv\\share\\x"},
      {"//srv/share/x", L"\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
      {"\\\\?\\UNC\\srv\\share", L"\\\\?\\UNC\\srv\\share"},
      {"\xE4\xB8\xAD", L"\\\\?\\C:\\windows\\\u4e2d"},
      {"dump\\a.", L"\\\\?\\C:\\windows\\dump\\a."},  // a listed name, as it is
      {"\\\\srv\\share\\x\\..\\..\\y", L"\\\\?\\UNC\\srv\\share\\y"},
      {"\\\\.\\C:\\r1", L"\\\\?\\C:\\r1"},  // normalised once, then verbatim
      {"\\\\.\\C:\\r1\\..\\r2", L"\\\\?\\C:\\r2"},
      {"C:..\\r1", L"\\\\?\\C:\\r1"},
      {"C:", L"\\\\?\\C:\\windows"},
      {"\\r1\\d.", L"\\\\?\\C:\\r1\\d."},  // a root's own names, as typed
      {"\\r1\\y ", L"\\\\?\\C:\\r1\\y "},
      {"C:r1\\CON", L"\\\\?\\C:\\windows\\r1\\CON"},
      {"C:..\\r1\\nul.txt", L"\\\\?\\C:\\r1\\nul.txt"},
      {"\\\\?\\C:\\r1\\CON", L"\\\\?\\C:\\r1\\CON"},  // below a root: as listed
      {"\\\\?\\C:\\r1\\x.", L"\\\\?\\C:\\r1\\x."},
      {"\\\\?\\C:\\r1\\y ", L"\\\\?\\C:\\r1\\y "},
      {"", L""},  // names nothing, so that the call fails
  };
  for (const Case& c : cases) EXPECT_EQ(platform::win32::LongPath(c.in), c.want) << c.in;
}

TEST(Win32, ChildrenOfEveryRootFormReachTheSystemVerbatim) {
  // The root is made whole once; a listed name appended to it never goes through
  // GetFullPathNameW, which would make "nul.txt" a device and trim "x." to "x".
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
  // `folder` is the verbatim form of `root` with no trailing separator; the loop below adds the
  // one before the name.
  const struct {
    const char* root;
    const wchar_t* folder;
  } cases[] = {
      {"\\r1", L"\\\\?\\C:\\r1"},
      {"C:r1", L"\\\\?\\C:\\windows\\r1"},
      {"C:..\\r1", L"\\\\?\\C:\\r1"},
      {"C:\\r1", L"\\\\?\\C:\\r1"},
      {"\\\\.\\C:\\r1", L"\\\\?\\C:\\r1"},
      {"..\\r1", L"\\\\?\\C:\\r1"},
      {"r1", L"\\\\?\\C:\\windows\\r1"},
  };
  for (const auto& c : cases) {
    // The prefix is built once per root and reused for all four names, so only LongPath sees the
    // joined path. For root "C:..\r1" and name "x.", the result must be \\?\C:\r1\x. with its
    // final dot kept.
    const std::string prefix = path::ChildPrefix(platform::SystemPath(c.root), path::kWindows);
    for (const char* name : {"nul.txt", "CON", "x.", "y "}) {
      // Building the wide string from a char range widens byte by byte, which is right only for
      // ASCII names; a name outside ASCII would need a real conversion here.
      const std::wstring want = std::wstring(c.folder) + L"\\" +
                                std::wstring(name, name + std::strlen(name));
      EXPECT_EQ(platform::win32::LongPath(prefix + name), want) << c.root << " " << name;
    }
  }
}

// The kind depends on attributes and tag together. A tag counts only when the reparse attribute is
// set, and a reparse point with some other tag keeps the kind its directory bit gives. The
// exception is a folder with the reparse attribute and tag 0, which is a link.
TEST(Win32, OnlySymbolicLinksAndJunctionsAreLinks) {
  constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;
  constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD kCloud = 0x9000001A;       // IO_REPARSE_TAG_CLOUD_6, OneDrive
  constexpr DWORD kDedup = 0x80000013;       // IO_REPARSE_TAG_DEDUP
  constexpr DWORD kAppExecLink = 0x8000001B; // IO_REPARSE_TAG_APPEXECLINK
  const struct {
    const char* what;
    DWORD attributes;
    DWORD tag;
    platform::Kind want;
  } cases[] = {
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, platform::Kind::kRegular},
      {"plain folder", kDir, 0, platform::Kind::kDirectory},
      {"symbolic link to a file", kReparse, IO_REPARSE_TAG_SYMLINK, platform::Kind::kLink},
      {"symbolic link to a folder", kDir | kReparse, IO_REPARSE_TAG_SYMLINK,
       platform::Kind::kLink},
      {"junction", kDir | kReparse, IO_REPARSE_TAG_MOUNT_POINT, platform::Kind::kLink},
      {"Wine's link to a folder", kDir | kReparse, 0, platform::Kind::kLink},
      {"cloud-file folder", kDir | kReparse, kCloud, platform::Kind::kDirectory},
      {"cloud file", kReparse, kCloud, platform::Kind::kRegular},
      {"deduplicated file", kReparse, kDedup, platform::Kind::kRegular},
      {"app execution alias", kReparse, kAppExecLink, platform::Kind::kRegular},
      {"a tag without the attribute", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK,
       platform::Kind::kRegular},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::win32::KindOf(c.attributes, c.tag), c.want) << c.what;
}

// Only the returned string is compared, so no such file has to exist. At 40000 characters the name
// is past both MAX_PATH and the 32,767 characters Windows accepts in an extended path, so a fixed
// buffer of either size would fail here.
TEST(Win32, LongPathHasNoLengthLimit) {
  const std::string deep = "C:\\" + std::string(40000, 'a');
  EXPECT_EQ(platform::win32::LongPath(deep), L"\\\\?\\C:\\" + std::wstring(40000, L'a'));
}

// The system's wording varies with the display language, so the checks cover only what surrounds
// it: the operation and path in front, and the absence of line breaks.
TEST(Win32, ErrorTextsAreOneLineInUtf8) {
  const platform::Error err = platform::Error::System("open", "\xE4\xB8\xAD", ERROR_FILE_NOT_FOUND);
  const std::string prefix = "open \xE4\xB8\xAD: ";
  // Strictly longer than the prefix, so that some message must follow the colon and space.
  ASSERT_GT(err.Text().size(), prefix.size());
  EXPECT_EQ(err.Text().substr(0, prefix.size()), prefix);
  // System message texts usually end in a carriage return and line feed, and neither may remain.
  EXPECT_EQ(err.Text().find_first_of("\r\n"), std::string::npos);
}

}  // namespace
