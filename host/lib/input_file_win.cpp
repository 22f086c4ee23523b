// Windows: the same as input_file.cpp, with the means Windows has. An input that is not a file on
// a disk (standard input, a pipe, a console, a device) is read to its end, in binary mode, into a
// ScratchFile in the temporary folder, removed when the InputFile goes and on Ctrl+C.
#include "input_file.h"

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

}  // namespace

std::string displayName(const std::string& argument, bool output) {
  if (argument != "-") return argument;
  return output ? "standard output" : "standard input";
}

InputFile::~InputFile() = default;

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
  std::string why;
  CopyResult result = CopyResult::WriteFailed;
  if (scratch_.create("", "tgahost-input", true, &why)) {
    result = copyAll(source, scratch_.fd(), byteLimit, &bytes_);
    why = strerror(errno);
  }
  if (standardInput && previousMode != -1) _setmode(0, previousMode);
  if (!standardInput) _close(source);
  switch (result) {
    case CopyResult::Ok:
      path_ = scratch_.path();
      return true;
    case CopyResult::ReadFailed:
      *error = "cannot read " + what + ": " + why;
      break;
    case CopyResult::WriteFailed:
      *error = "cannot make a copy of " + what + ": " + why;
      break;
    case CopyResult::Limit:
      *error = what + " holds more than " + sizeText(byteLimit) +
               ", the most this tool reads from a pipe or device";
      break;
  }
  return false;
}

}  // namespace tgahost
