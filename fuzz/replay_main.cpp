// A stand-in for libFuzzer's driver, so that a fuzz target builds with any compiler and runs
// as a test: it calls LLVMFuzzerTestOneInput once on each file named on the command line,
// and on each file in each folder named there (in the order of their names). A target
// traps on a broken check, so a bad input ends the run with that signal or exception.
//
//   replay FILE|FOLDER...
//
// Names each input on standard output before it runs, then says how many were replayed.
// Exits 1 if a file cannot be read or a folder listed, or if there was nothing to replay (no
// argument, a folder without files), since then nothing was checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Reads `file` whole and hands it to the target in a buffer of its exact size, as libFuzzer
// does, so that a read past the end of the input is a read past the end of the allocation.
bool Replay(const fs::path& file) {
  std::printf("replay: %s\n", file.string().c_str());
  std::fflush(stdout);  // the name shows even if the target traps on this input
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    std::printf("replay: cannot read %s: %s\n", file.string().c_str(), ec.message().c_str());
    return false;
  }
  std::vector<std::uint8_t> input(size);
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(size))) {
    std::printf("replay: cannot read %s\n", file.string().c_str());
    return false;
  }
  std::uint8_t none = 0;
  LLVMFuzzerTestOneInput(input.empty() ? &none : input.data(), input.size());
  return true;
}

// The files directly in `dir`, sorted by name; false if it cannot be listed.
bool ListFiles(const fs::path& dir, std::vector<fs::path>* files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) files->push_back(it->path());
  if (ec) {
    std::printf("replay: cannot list %s: %s\n", dir.string().c_str(),
                ec.message().c_str());
    return false;
  }
  std::sort(files->begin(), files->end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // LF line ends, as everywhere
#endif
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    std::vector<fs::path> files;
    if (fs::is_directory(arg, ec)) {
      if (!ListFiles(arg, &files)) return 1;
    } else {
      files.push_back(arg);
    }
    for (const fs::path& file : files) {
      if (!Replay(file)) return 1;
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::printf("replay: no input to replay\n");
    return 1;
  }
  std::printf("replay: %zu inputs, every check held\n", replayed);
  return 0;
}
