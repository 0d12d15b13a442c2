// The status line: one transient line below the real ones, on a terminal only, that tells a
// person watching how far the run has come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "output.h"
#include "platform.h"

/// The counts of a run at one moment. Shown, "1 file" and "1 folder" are singular.
struct Counts {
  std::uint64_t files = 0;    // entries met by the walk that are not folders
  std::uint64_t folders = 0;  // folders met by the walk, the root included
  std::uint64_t copied = 0;   // copies that took their names
  std::uint64_t bytes = 0;    // the bytes of those copies
  std::uint64_t failed = 0;   // failure lines written
};

/// The counts as the run goes: the walk adds files and folders as it meets them, the commit
/// adds copies and failures once their lines are written. Atomic, so that the status line
/// reads them from a thread of its own without a lock on the way of each file.
struct Progress {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> folders{0};
  std::atomic<std::uint64_t> copied{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> failed{0};

  static void Add(std::atomic<std::uint64_t>& count, std::uint64_t n = 1) {
    count.fetch_add(n, std::memory_order_relaxed);
  }
  Counts Read() const;
};

/// `n` with its digits grouped by threes: 12,345.
std::string Grouped(std::uint64_t n);

/// A size in bytes for a person: 999 B, 1.2 kB, 4.0 GB (powers of 1,000).
std::string Bytes(std::uint64_t n);

/// The columns that `text` may take on a terminal, counted high: one for each ASCII
/// character, two for anything else, so that a wide character never makes a line wrap.
std::size_t Columns(std::string_view text);

/// The status line for `counts` while the walk is in `folder`, for a terminal `columns`
/// wide (0: not known, taken as 80): "12,345 files, 1,234 folders, 567 copied (1.2 GB),
/// 0 failed  dump/a/b". It takes at most columns - 1 columns, so that it never wraps: the
/// folder loses its beginning to "...", or goes; then the size of the copies goes, then the
/// folders, then the files; the copied and failed counts go last, and are cut short only
/// where nothing else is left. Control characters and bytes that are not UTF-8 in the
/// folder's name show as "?".
std::string StatusText(const Counts& counts, std::string_view folder, unsigned columns);

/// How long a run took, for a person: "0.4 s", "59.9 s", "1 min 05 s", "2 h 03 min".
std::string Duration(std::chrono::milliseconds elapsed);

/// The line that stays when a run on a terminal ends, for a terminal `columns` wide (0: not
/// known, taken as 80): "100,000 files, 16,639 folders, 14,915 copied (1.2 GB), 0 failed,
/// in 3.4 s", begun "stopped after " when a stop request ended the run. It fits as the
/// status line does, in at most columns - 1 columns: the time goes first, then the size,
/// the folders and the files; the copied and failed counts go last.
std::string SummaryText(const Counts& counts, std::chrono::milliseconds elapsed, bool stopped,
                        unsigned columns);

/// Whether the run ends by waiting for a key: only in a console window of its own (one
/// process on the console: Explorer, a shortcut or a drag and drop started it), which
/// closes with the process, and whose input and output both are that console.
bool WaitsForKey(unsigned consoleProcesses, bool inputIsConsole, bool outputIsConsole);

/// Draws the status line while a run goes, when standard output is a terminal or console;
/// elsewhere does nothing at all, and starts no thread. The line first shows half a second
/// into the run, and then stays below the lines: every write of lines erases it, writes the
/// lines and draws it again after them, in one write, so that it is off the screen only
/// while a write goes. Its numbers are refreshed at most twenty times a second, by the
/// writes of lines or by a thread of its own that only reads `progress` and the folder;
/// between refreshes it is drawn as it was. End() replaces it with the run's summary;
/// otherwise (running out of memory) it is erased, so that the terminal holds exactly the
/// lines the run wrote.
class StatusLine final : private Output::Overlay {
 public:
  StatusLine(Output& out, const Progress& progress);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  /// The walk has come to the folder `path`.
  void Folder(std::string_view path);

  /// The run is over and its lines are out: on a terminal, the status line gives way to
  /// the summary, which stays, unless nothing was walked (a root that cannot be examined).
  void End();

 private:
  using Clock = std::chrono::steady_clock;

  platform::Code WriteLines(std::string_view bytes) override;
  void Tick();
  void Stop();
  // Makes text_ anew from the counts when it is older than a refresh; under terminalMutex_.
  void Refresh(Clock::time_point now);

  Output& out_;
  const Progress& progress_;
  const bool live_;
  const Clock::time_point start_ = Clock::now();

  std::mutex folderMutex_;  // the folder, set by the walk
  std::string folder_;

  std::mutex terminalMutex_;  // what is on the terminal, and writing to it
  bool due_ = false;          // half a second has gone: the line is drawn
  bool shown_ = false;
  std::string text_;  // the line shown
  unsigned columns_ = 0;
  Clock::time_point refreshed_;

  std::mutex tickMutex_;
  std::condition_variable tick_;
  bool quit_ = false;
  std::thread thread_;
};
