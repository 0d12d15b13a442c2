// What the first argument asks for, and the help that fits a terminal.
#include "usage.h"

#include <gtest/gtest.h>

namespace {

// Whole words in exact case count: "--help=x", "--versio", "--HELP" and the empty string all mean
// sorting.
TEST(Usage, OnlyTheExactWordsAskForHelpOrTheVersion) {
  const struct {
    const char* first;
    // Setting it only adds "/?": "--help" still asks for help, and "/?x" still sorts.
    bool slash;  // "/?" asks for help, as on Windows
    Request asked;
  } cases[] = {
      {"--help", false, Request::kHelp},     {"-h", false, Request::kHelp},
      {"--version", false, Request::kVersion}, {"/?", true, Request::kHelp},
      {"/?", false, Request::kSort},          {"--help", true, Request::kHelp},
      {"./--help", false, Request::kSort},    {"--HELP", false, Request::kSort},
      {"--help=x", false, Request::kSort},    {"-help", false, Request::kSort},
      {"--versio", false, Request::kSort},    {"-v", false, Request::kSort},
      {"-", false, Request::kSort},           {"", false, Request::kSort},
      {"dump", false, Request::kSort},        {"/?x", true, Request::kSort},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Asked(c.first, c.slash), c.asked) << c.first << " " << c.slash;
}

TEST(Usage, TheHelpFitsAnEightyColumnTerminal) {
  // With no lines at all, the loop below would pass without checking anything.
  ASSERT_FALSE(HelpLines().empty());
  // At most 79, counted in bytes, which are columns only for ASCII text.
  for (std::string_view line : HelpLines()) EXPECT_LT(line.size(), 80u) << line;
  // Searching back from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest open.
  EXPECT_EQ(VersionLine().rfind("sigsort ", 0), 0u);
}

}  // namespace
