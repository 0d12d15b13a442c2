#include "status.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>

#include "wtf8.h"

namespace {

// A run that ends sooner than this never shows a status line, so that small runs look as
// they always have; after it, the line's numbers are made anew at most once a period.
constexpr std::chrono::milliseconds kFirst{500};
constexpr std::chrono::milliseconds kRefresh{50};

// Where a terminal's width is not known, the width most terminals open with.
constexpr unsigned kDefaultColumns = 80;

constexpr std::string_view kCut = "...";

// A folder's name as the status line may show it: a control character in a name (a line
// feed, an escape) would move the cursor or start a terminal sequence, and a byte that is
// not UTF-8 may take any width.
std::string Printable(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  wtf8::AppendMasked(name, &shown);
  return shown;
}

// The end of `text` that takes at most `columns` columns, starting on a character.
std::string_view Tail(std::string_view text, std::size_t columns) {
  std::size_t start = text.size();
  std::size_t used = 0;
  while (start > 0) {
    std::size_t begin = start - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    const std::size_t w = Columns(text.substr(begin, start - begin));
    if (used + w > columns) break;
    used += w;
    start = begin;
  }
  return text.substr(start);
}

// The counts as a status line or a summary shows them, with or without some of their parts.
std::string CountsText(const Counts& counts, bool files, bool folders, bool bytes) {
  const auto many = [](std::uint64_t n, const char* one) {
    return Grouped(n) + " " + one + (n == 1 ? ", " : "s, ");
  };
  std::string text;
  if (files) text += many(counts.files, "file");
  if (folders) text += many(counts.folders, "folder");
  text += Grouped(counts.copied) + " copied";
  if (bytes) text += " (" + Bytes(counts.bytes) + ")";
  text += ", " + Grouped(counts.failed) + " failed";
  return text;
}

// `head` and the counts in at most `limit` columns: the first of the counts' forms that fits,
// from the whole to the copied and failed counts alone, which are cut short only where
// nothing else is left. What follows the counts (the status line's folder, the summary's
// time) shows only beside the whole counts: `tail(room, &text)` adds what fits of it in the
// room left, or nothing. `head` and the counts are ASCII: one byte, one column.
template <typename AddTail>
std::string Fitted(const Counts& counts, std::string_view head, std::size_t limit,
                   const AddTail& tail) {
  static constexpr struct {
    bool files, folders, bytes;
  } kForms[] = {{true, true, true}, {true, true, false}, {true, false, false},
                {false, false, false}};
  std::string text;
  std::size_t form = 0;
  for (; form < std::size(kForms); ++form) {
    text.assign(head);
    text += CountsText(counts, kForms[form].files, kForms[form].folders, kForms[form].bytes);
    if (text.size() <= limit) break;
  }
  if (text.size() > limit)
    text.resize(limit);
  else if (form == 0)
    tail(limit - text.size(), &text);
  return text;
}

// The columns a line may take on a terminal `columns` wide: all but the last, so that it
// never wraps.
std::size_t Limit(unsigned columns) { return (columns == 0 ? kDefaultColumns : columns) - 1; }

std::string TwoDigits(std::int64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return digits;
}

}  // namespace

Counts Progress::Read() const {
  Counts c;
  c.files = files.load(std::memory_order_relaxed);
  c.folders = folders.load(std::memory_order_relaxed);
  c.copied = copied.load(std::memory_order_relaxed);
  c.bytes = bytes.load(std::memory_order_relaxed);
  c.failed = failed.load(std::memory_order_relaxed);
  return c;
}

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

std::string Bytes(std::uint64_t n) {
  static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 1000) return std::to_string(n) + " B";
  std::uint64_t scale = 1000;
  std::size_t unit = 0;
  while (unit + 1 < std::size(units) && n / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  // In tenths, rounded down, so that 999,999 bytes read 999.9 kB and never 1000.0 kB.
  const std::uint64_t tenths = n / (scale / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[unit];
}

std::size_t Columns(std::string_view text) {
  std::size_t columns = 0;
  for (unsigned char c : text) {
    if (c < 0x80)
      columns += 1;
    else if ((c & 0xC0) != 0x80)
      columns += 2;  // a character's first byte
  }
  return columns;
}

std::string StatusText(const Counts& counts, std::string_view folder, unsigned columns) {
  return Fitted(counts, {}, Limit(columns), [folder](std::size_t room, std::string* text) {
    const std::string name = Printable(folder);
    // Two spaces, and at least one column of the name beside the cut.
    if (name.empty() || room < 2 + kCut.size() + 1) return;
    room -= 2;
    *text += "  ";
    if (Columns(name) <= room)
      *text += name;
    else
      text->append(kCut).append(Tail(name, room - kCut.size()));
  });
}

std::string Duration(std::chrono::milliseconds elapsed) {
  const std::int64_t ms = std::max<std::int64_t>(elapsed.count(), 0);
  if (ms < 60'000) return std::to_string(ms / 1000) + "." + std::to_string(ms / 100 % 10) + " s";
  const std::int64_t s = ms / 1000;
  if (s < 3600) return std::to_string(s / 60) + " min " + TwoDigits(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + TwoDigits(s / 60 % 60) + " min";
}

std::string SummaryText(const Counts& counts, std::chrono::milliseconds elapsed, bool stopped,
                        unsigned columns) {
  return Fitted(counts, stopped ? "stopped after " : "", Limit(columns),
                [elapsed](std::size_t room, std::string* text) {
                  const std::string took = ", in " + Duration(elapsed);
                  if (took.size() <= room) *text += took;
                });
}

bool WaitsForKey(unsigned consoleProcesses, bool inputIsConsole, bool outputIsConsole) {
  return consoleProcesses == 1 && inputIsConsole && outputIsConsole;
}

StatusLine::StatusLine(Output& out, const Progress& progress)
    : out_(out), progress_(progress), live_(platform::OutputIsTerminal()) {
  if (!live_) return;
  try {
    thread_ = std::thread(&StatusLine::Tick, this);
  } catch (const std::exception&) {
    return;  // no thread to draw it (a limit on threads): the run goes on without one
  }
  out_.SetOverlay(this);
}

StatusLine::~StatusLine() {
  Stop();
  // Whatever ended the run, the terminal is left with the real lines only.
  if (shown_) platform::WriteOverRow({}, platform::OutputColumns());
  shown_ = false;
}

void StatusLine::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(tickMutex_);
    quit_ = true;
  }
  tick_.notify_all();
  thread_.join();
  out_.SetOverlay(nullptr);
}

void StatusLine::End() {
  if (!live_) return;
  Stop();
  const Counts counts = progress_.Read();
  const unsigned columns = platform::OutputColumns();
  if (counts.files == 0 && counts.folders == 0) {
    if (shown_) platform::WriteOverRow({}, columns);
  } else {
    try {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
      platform::WriteOverRow(
          SummaryText(counts, elapsed, platform::StopRequested(), columns) + "\n", columns);
    } catch (const std::exception&) {
      // Out of memory for the summary: the terminal keeps the lines alone.
      if (shown_) platform::WriteOverRow({}, columns);
    }
  }
  shown_ = false;
}

void StatusLine::Folder(std::string_view path) {
  if (!live_) return;
  std::lock_guard<std::mutex> lock(folderMutex_);
  folder_.assign(path);
}

void StatusLine::Refresh(Clock::time_point now) {
  if (now - refreshed_ < kRefresh) return;
  std::string folder;
  {
    std::lock_guard<std::mutex> lock(folderMutex_);
    folder = folder_;
  }
  columns_ = platform::OutputColumns();
  text_ = StatusText(progress_.Read(), folder, columns_);
  refreshed_ = now;
}

platform::Code StatusLine::WriteLines(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(terminalMutex_);
  if (!due_) return platform::WriteOutput(bytes);
  std::string frame;
  try {
    Refresh(Clock::now());
    frame.reserve(bytes.size() + text_.size());
    frame.append(bytes).append(text_);
  } catch (const std::exception&) {
    // Out of memory for the status line: the lines alone go where it was.
    shown_ = false;
    return platform::WriteOverRow(bytes, columns_);
  }
  // The lines where the status line was, and the status line again below them.
  const platform::Code code = platform::WriteOverRow(frame, columns_);
  shown_ = code == 0;
  return code;
}

void StatusLine::Tick() {
  std::unique_lock<std::mutex> lock(tickMutex_);
  if (tick_.wait_for(lock, kFirst, [this] { return quit_; })) return;
  for (;;) {
    lock.unlock();
    {
      // Between writes of lines, the line is drawn anew when its numbers have changed.
      std::lock_guard<std::mutex> terminal(terminalMutex_);
      due_ = true;
      try {
        const std::string before = shown_ ? text_ : std::string();
        Refresh(Clock::now());
        if (!shown_ || text_ != before) shown_ = platform::WriteOverRow(text_, columns_) == 0;
      } catch (const std::exception&) {
        // Out of memory for the text: this tick shows nothing new, and the run goes on.
      }
    }
    lock.lock();
    if (tick_.wait_for(lock, kRefresh, [this] { return quit_; })) return;
  }
}
