#include "usage.h"

Request Asked(std::string_view first, bool slashAsksForHelp) {
  // The whole argument must match, case included: "-H" or "--help=x" falls through to a run.
  // Without the flag "/?" does too, being a valid path on POSIX.
  if (first == "--help" || first == "-h" || (slashAsksForHelp && first == "/?"))
    return Request::kHelp;
  if (first == "--version") return Request::kVersion;
  return Request::kSort;
}

const std::vector<std::string_view>& HelpLines() {
  static const std::vector<std::string_view> lines = {
      "Usage: sigsort ROOT",
      "       sigsort --help | -h | --version",
      "",
      "Copies the pictures, contacts, audio, video and databases found in ROOT",
      "(a folder, or one file) into the folders img, vcard, mp4 and db in the",
      "current folder, each under its own name with the extension that its first",
      "16 bytes call for. Sources are never moved or changed. Each copy is printed",
      "as SOURCE ---> DESTINATION.",
      "",
      "  img     JPEG (.jpg) and PNG (.png) over 64 KiB, HEIC (.heic)",
      "  vcard   vCard (.vcard)",
      "  mp4     M4A audio (.m4a), QuickTime and MP4 video (.mov)",
      "  db      SQLite (.db)",
      "",
      "A root named like an option is reached as ./--help.",
      "The manual: man sigsort, or man -l doc/sigsort.1 in a clone of the source",
      "(on Windows, README.md beside sigsort.exe).",
  };
  return lines;
}

const std::vector<std::string_view>& NoRootLines() {
  static const std::vector<std::string_view> lines = {
      "No folder was given. To sort one, drop it onto sigsort.exe,",
      "or run \"sigsort FOLDER\" in a console window.",
  };
  return lines;
}

// The macro must expand to a string literal, as the two are joined at compile time.
std::string VersionLine() { return "sigsort " SIGSORT_VERSION; }
