#include "output.h"

#include "wtf8.h"

Output::Output() : terminal_(platform::OutputIsTerminal()) {}

void Output::Reserve() {
  // The block and a line over it, so that gathering lines never needs more memory.
  pending_.reserve(kBlock + 4096);
}

void Output::Last(std::string_view line) {
  Flush();
  if (!failed_ && platform::WriteAscii(line) != 0) failed_ = true;
}

void Output::Line(std::initializer_list<std::string_view> operands) {
  bool first = true;
  for (std::string_view operand : operands) {
    if (!first) pending_ += ' ';
    // A name from an unknown disk must not drive the terminal of the person reading it:
    // there it is shown escaped. Redirected, the bytes stay as they are, for scripts.
    if (terminal_)
      wtf8::AppendEscaped(operand, platform::kTextIsWtf8, &pending_);
    else
      pending_ += operand;
    first = false;
  }
  pending_ += '\n';
  if (terminal_ || pending_.size() >= kBlock) Flush();
}

bool Output::Flush() {
  if (!pending_.empty()) {
    if (!failed_ &&
        (overlay_ ? overlay_->WriteLines(pending_) : platform::WriteOutput(pending_)) != 0)
      failed_ = true;
    pending_.clear();
  }
  return !failed_;
}
