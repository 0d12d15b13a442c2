// Standard output: the form of a line, when the bytes go out, and the final flush.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform.h"

/// Every message is one line: its operands with one space between each two, and a line
/// feed. On a terminal or console each line is written at once, for the person reading it,
/// with its control characters and invalid bytes escaped (wtf8::AppendEscaped) so that a
/// name can never act on the terminal; otherwise lines gather, byte for byte, into blocks
/// of kBlock bytes, which Flush writes out.
class Output {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;

  /// Takes no memory yet, so that it stands before anything can run out of it.
  Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void Line(std::initializer_list<std::string_view> operands);
  void Line(std::string_view text) { Line({text}); }
  void Line(const platform::Error& err) { Line({err.Text()}); }

  /// Takes the memory that gathering lines needs, so that no line needs more later.
  void Reserve();

  /// Writes out whatever is gathered. False if any output so far could not be written.
  bool Flush();

  /// Writes out whatever is gathered, then `line` (ASCII, with its line feed) as it is, taking
  /// no memory: the last words of a process that has none left.
  void Last(std::string_view line);

  /// What else is drawn on the terminal below the lines (a status line), and so writes
  /// them: it clears itself from the terminal first, so that the lines read as they would
  /// without it.
  class Overlay {
   public:
    virtual platform::Code WriteLines(std::string_view bytes) = 0;

   protected:
    ~Overlay() = default;
  };
  /// From now on the lines go through `overlay`; null writes them straight out again.
  void SetOverlay(Overlay* overlay) { overlay_ = overlay; }

 private:
  Overlay* overlay_ = nullptr;
  bool terminal_;
  bool failed_ = false;
  std::string pending_;
};
