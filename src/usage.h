// What the arguments ask for: a run over a root, or a word about the program itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class Request { kSort, kHelp, kVersion };

/// What the first argument asks for: "--help" and "-h" (and "/?" where `slashAsksForHelp`)
/// the help, "--version" the version, anything else a run over that root. A root named as
/// one of these is reached by another path to it: ./--help.
Request Asked(std::string_view first, bool slashAsksForHelp);

/// The help's lines: what the program does, where the copies go, what it copies, and where
/// the manual is.
const std::vector<std::string_view>& HelpLines();

/// What a console window of its own says below the argument error, which a console's font
/// may show as boxes: how to give the program a folder (a double-click gives it none).
const std::vector<std::string_view>& NoRootLines();

/// "sigsort X.Y.Z", the version of the project that this program was built from.
std::string VersionLine();
