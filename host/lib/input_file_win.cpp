// Windows: the same as input_file.cpp, with the means Windows has. An input that is not a file on
// a disk (standard input, a pipe, a console, a device) is read to its end into a temporary file
// in the temporary folder, removed when the InputFile goes (and on Ctrl+C, see safe_file_win.cpp).
#include "input_file.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>

namespace tgahost {

namespace {

std::string sizeText(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// A new, empty file of a unique name in the temporary folder; "" when none can be made.
std::string makeTemporaryFile() {
  char folder[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof folder, folder);
  char name[MAX_PATH + 1];
  if (n == 0 || n > sizeof folder || GetTempFileNameA(folder, "tga", 0, name) == 0) {
    errno = EACCES;
    return "";
  }
  return name;
}

}  // namespace

std::string displayName(const std::string& argument, bool output) {
  if (argument != "-") return argument;
  return output ? "standard output" : "standard input";
}

InputFile::~InputFile() {
  cleanup_.reset();
  if (!named_.empty()) DeleteFileA(named_.c_str());
}

bool InputFile::open(const std::string& argument, uint64_t byteLimit, std::string* error) {
  const bool standardInput = argument == "-";
  identity_ = inputIdentity(argument);
  if (!identity_.known) {
    *error =
        standardInput ? "standard input is closed" : "cannot open: " + std::string(strerror(errno));
    return false;
  }
  if (identity_.folder) {
    *error = "is a folder";
    return false;
  }
  if (identity_.regular && !standardInput) {
    path_ = argument;
    return true;
  }

  // Read it all first: the readers seek, and this one cannot.
  const int source = standardInput ? 0 : _open(argument.c_str(), _O_RDONLY | _O_BINARY);
  if (source < 0) {
    *error = "cannot open: " + std::string(strerror(errno));
    return false;
  }
  const int previousMode = standardInput ? _setmode(0, _O_BINARY) : -1;
  const std::string what = standardInput ? "standard input" : "the input";
  const std::string name = makeTemporaryFile();
  const int copy = name.empty() ? -1 : _open(name.c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
  if (!name.empty()) {
    named_ = name;
    cleanup_ = std::make_unique<SignalCleanup>(named_);
    path_ = named_;
  }
  bool good = copy >= 0;
  if (!good) *error = "cannot make a copy of " + what + ": " + strerror(errno);

  char buffer[1 << 16];
  while (good) {
    const int n = _read(source, buffer, sizeof buffer);
    if (n < 0) {
      *error = "cannot read " + what + ": " + strerror(errno);
      good = false;
      break;
    }
    if (n == 0) break;
    if (bytes_ + static_cast<uint64_t>(n) > byteLimit) {
      *error = what + " holds more than " + sizeText(byteLimit) +
               ", the most this tool reads from a pipe or device";
      good = false;
      break;
    }
    if (!writeAll(copy, buffer, static_cast<size_t>(n))) {
      *error = "cannot make a copy of " + what + ": " + strerror(errno);
      good = false;
      break;
    }
    bytes_ += static_cast<uint64_t>(n);
  }
  if (copy >= 0) _close(copy);
  if (standardInput && previousMode != -1) _setmode(0, previousMode);
  if (!standardInput) _close(source);
  return good;
}

}  // namespace tgahost
