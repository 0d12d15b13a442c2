// The text of the status line: grouped numbers, sizes for a person, and a line that never
// takes the terminal's last column, whatever the folder's name.
#include "status.h"

#include <gtest/gtest.h>

namespace {

TEST(Status, NumbersAndSizesReadForAPerson) {
  const struct {
    std::uint64_t n;
    const char* grouped;
    const char* bytes;
  } cases[] = {
      {0, "0", "0 B"},
      {999, "999", "999 B"},
      {1000, "1,000", "1.0 kB"},
      {12345, "12,345", "12.3 kB"},
      {999999, "999,999", "999.9 kB"},
      {1000000, "1,000,000", "1.0 MB"},
      {1234567890, "1,234,567,890", "1.2 GB"},
      {4294967296, "4,294,967,296", "4.2 GB"},
      {18446744073709551615u, "18,446,744,073,709,551,615", "18.4 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Grouped(c.n), c.grouped) << c.n;
    EXPECT_EQ(Bytes(c.n), c.bytes) << c.n;
  }
}

TEST(Status, FitsTheTerminalAndShowsTheEndOfTheFolder) {
  const Counts counts{12345, 1234, 567, 1234567890, 0};
  const std::string head = "12,345 files, 1,234 folders, 567 copied (1.2 GB), 0 failed";
  const struct {
    std::string folder;
    unsigned columns;
    std::string want;
  } cases[] = {
      {"dump/a/b", 120, head + "  dump/a/b"},
      {"dump/a/b", 0, head + "  dump/a/b"},  // width unknown: 80
      // Exactly the room there is, and one column more than that.
      {"dump/a/b", static_cast<unsigned>(head.size() + 2 + 8 + 1), head + "  dump/a/b"},
      {"dump/a/b", static_cast<unsigned>(head.size() + 2 + 8), head + "  .../a/b"},
      {"dump/" + std::string(100, 'x') + "/deep", 80,
       head + "  ..." + std::string(80 - 1 - head.size() - 2 - 3 - 5, 'x') + "/deep"},
      // Too little room for the folder: the counts alone; then the size of the copies goes,
      // the folders, the files, and only then are the copied and failed counts cut short.
      {"dump/a/b", static_cast<unsigned>(head.size() + 1 + 3), head},
      {"dump/a/b", static_cast<unsigned>(head.size()),
       "12,345 files, 1,234 folders, 567 copied, 0 failed"},
      {"dump/a/b", 40, "12,345 files, 567 copied, 0 failed"},
      {"dump/a/b", 30, "567 copied, 0 failed"},
      {"dump/a/b", 21, "567 copied, 0 failed"},
      {"dump/a/b", 12, "567 copied,"},
      {"dump/a/b", 1, ""},
      // Wide characters count two columns; a character is never cut in half.
      {"dump/中文目录", 80, head + "  dump/中文目录"},
      {"dump/中文目录", static_cast<unsigned>(head.size() + 2 + 3 + 5 + 1), head + "  ...目录"},
      // What would move the cursor or start a sequence shows as "?".
      {"dump/a\nb\x1b[2J\x7f", 80, head + "  dump/a?b?[2J?"},
      {"dump/\xff\xc3(\xc2\x85\xed\xa0\x80", 80, head + "  dump/?" "?(????"},
  };
  for (const auto& c : cases) {
    const std::string text = StatusText(counts, c.folder, c.columns);
    EXPECT_EQ(text, c.want) << c.folder << " in " << c.columns;
    const unsigned columns = c.columns == 0 ? 80 : c.columns;
    EXPECT_LT(Columns(text), columns) << c.folder << " in " << c.columns;
  }
}

TEST(Status, TheSummarySaysWhatTheRunDidAndHowLongItTook) {
  using std::chrono::milliseconds;
  const struct {
    long long ms;
    const char* duration;
  } durations[] = {
      {0, "0.0 s"},        {99, "0.0 s"},          {3456, "3.4 s"},
      {59'999, "59.9 s"},  {60'000, "1 min 00 s"}, {65'432, "1 min 05 s"},
      {3'599'999, "59 min 59 s"}, {3'600'000, "1 h 00 min"}, {7'380'000, "2 h 03 min"},
      {-5, "0.0 s"},  // a clock that went back
  };
  for (const auto& d : durations) EXPECT_EQ(Duration(milliseconds(d.ms)), d.duration) << d.ms;

  const Counts counts{100000, 16639, 14915, 1234567890, 2};
  EXPECT_EQ(SummaryText(counts, milliseconds(3400), false, 120),
            "100,000 files, 16,639 folders, 14,915 copied (1.2 GB), 2 failed, in 3.4 s");
  EXPECT_EQ(SummaryText(counts, milliseconds(3400), true, 120),
            "stopped after 100,000 files, 16,639 folders, 14,915 copied (1.2 GB), 2 failed, "
            "in 3.4 s");
  EXPECT_EQ(SummaryText(Counts{1, 1, 1, 1, 1}, milliseconds(0), false, 120),
            "1 file, 1 folder, 1 copied (1 B), 1 failed, in 0.0 s");
}

TEST(Status, TheSummaryFitsTheTerminalAsTheStatusLineDoes) {
  const Counts counts{100000, 16639, 14915, 1234567890, 2};
  const std::string whole = "100,000 files, 16,639 folders, 14,915 copied (1.2 GB), 2 failed";
  const std::string took = ", in 3.4 s";
  const auto exactly = [](const std::string& text) {
    return static_cast<unsigned>(text.size() + 1);  // the room for it and the last column
  };
  const struct {
    bool stopped;
    unsigned columns;
    std::string want;
  } cases[] = {
      {false, 120, whole + took},
      {false, 0, whole + took},  // width unknown: 80
      {false, exactly(whole + took), whole + took},
      // The time goes first, then the size of the copies, the folders, the files; the
      // copied and failed counts go last, and are cut short only where nothing else is left.
      {false, exactly(whole + took) - 1, whole},
      {false, exactly(whole), whole},
      {false, exactly(whole) - 1, "100,000 files, 16,639 folders, 14,915 copied, 2 failed"},
      {false, 40, "100,000 files, 14,915 copied, 2 failed"},
      {false, 38, "14,915 copied, 2 failed"},
      {false, 24, "14,915 copied, 2 failed"},
      {false, 12, "14,915 copi"},
      {false, 1, ""},
      // A stop is said first, whatever else goes.
      {true, exactly("stopped after " + whole + took), "stopped after " + whole + took},
      {true, 80, "stopped after " + whole},
      {true, 70, "stopped after 100,000 files, 16,639 folders, 14,915 copied, 2 failed"},
      {true, 40, "stopped after 14,915 copied, 2 failed"},
      {true, 20, "stopped after 14,91"},
  };
  for (const auto& c : cases) {
    const std::string text = SummaryText(counts, std::chrono::milliseconds(3400), c.stopped,
                                         c.columns);
    EXPECT_EQ(text, c.want) << c.stopped << " in " << c.columns;
    const unsigned columns = c.columns == 0 ? 80 : c.columns;
    EXPECT_LT(Columns(text), columns) << c.stopped << " in " << c.columns;
  }
}

TEST(Status, OnlyAConsoleWindowOfItsOwnWaitsForAKey) {
  const struct {
    unsigned processes;
    bool input, output;
    bool waits;
  } cases[] = {
      {1, true, true, true},     // Explorer, a shortcut, a drag and drop
      {2, true, true, false},    // cmd, PowerShell, Windows Terminal, a script
      {3, true, true, false},    // a script run from cmd
      {1, false, true, false},   // input redirected
      {1, true, false, false},   // output redirected
      {1, false, false, false},
      {0, false, false, false},  // no console (POSIX, a service)
      {0, true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WaitsForKey(c.processes, c.input, c.output), c.waits)
        << c.processes << " " << c.input << " " << c.output;
}

}  // namespace
