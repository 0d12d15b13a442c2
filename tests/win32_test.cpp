// Windows-only cases: the long-path form every wide call gets, and the error texts.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform.h"
#include "platform_win32.h"

namespace {

TEST(Win32, LongPathForm) {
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
  };
  for (const Case& c : cases) EXPECT_EQ(platform::win32::LongPath(c.in), c.want) << c.in;
}

TEST(Win32, LongPathHasNoLengthLimit) {
  const std::string deep = "C:\\" + std::string(40000, 'a');
  EXPECT_EQ(platform::win32::LongPath(deep), L"\\\\?\\C:\\" + std::wstring(40000, L'a'));
}

TEST(Win32, ErrorTextsAreOneLineInUtf8) {
  const platform::Error err = platform::SystemError("open", "\xE4\xB8\xAD", ERROR_FILE_NOT_FOUND);
  const std::string prefix = "open \xE4\xB8\xAD: ";
  ASSERT_GT(err.text().size(), prefix.size());
  EXPECT_EQ(err.text().substr(0, prefix.size()), prefix);
  EXPECT_EQ(err.text().find_first_of("\r\n"), std::string::npos);
}

}  // namespace
