/*
 * Gives each input a path that can be opened by name and sought in. Regular files named on the
 * command line keep their own path; other inputs are drained into scratch_, whose path is used
 * instead. Checks on the identity come before anything is opened, and the copy's outcome is turned
 * into a message only after the source is closed or restored.
 */
#include "input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

namespace tgahost {

namespace {

// Whole multiples of 1 MiB are shortened: 1073741824 gives "1024 MiB", while 1048577 stays
// "1048577 bytes".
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

bool InputFile::open(const std::string& argument,
                     const FileIdentity& identity,
                     uint64_t byteLimit,
                     std::string* error) {
  const bool standardInput = argument == "-";
  identity_ = identity;
  // A named file gets O_RDONLY as a placeholder, so for it only identity_.known decides the test
  // below.
  const int inputFlags = standardInput ? fcntl(STDIN_FILENO, F_GETFL) : O_RDONLY;
  if (!identity_.known || inputFlags < 0 || (inputFlags & O_ACCMODE) == O_WRONLY) {
    *error = standardInput ? "standard input is closed"
                           : "cannot open: " + std::string(strerror(identity_.error));
    return false;
  }
  if (identity_.folder) {
    *error = "is a folder";
    return false;
  }
  // Standard input is copied even when redirected from a regular file, because "-" is not a name
  // that can be opened.
  if (identity_.regular && !standardInput) {
    path_ = argument;
    return true;
  }

  // Read it all first: the readers seek, and this one cannot.
  const int source = standardInput ? STDIN_FILENO : ::open(argument.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    *error = "cannot open: " + std::string(strerror(errno));
    return false;
  }
#if defined(_WIN32)
  // Windows' run-time reads standard input as text unless told otherwise.
  const int previousMode = standardInput ? _setmode(STDIN_FILENO, _O_BINARY) : -1;
#endif
  const std::string what = standardInput ? "standard input" : "the input";
  const std::string folder = temporaryFolder();
  std::string why;
  // Preset so that a failed create, which skips the copy, is reported below as a copy that could
  // not be made, with the reason already in why.
  CopyResult result = CopyResult::WriteFailed;
  if (scratch_.create(folder, folder + "/tgahost-input", true, &why)) {
    result = copyAll(source, scratch_.fd(), byteLimit, &bytes_);
    // Taken at once, since the _setmode and close calls below may change errno.
    why = strerror(errno);
  }
#if defined(_WIN32)
  if (previousMode != -1) _setmode(STDIN_FILENO, previousMode);
#endif
  // Standard input was not opened here, so it stays open.
  if (!standardInput) close(source);
  switch (result) {
    case CopyResult::Ok:
      // This name is good only while scratch_ lives, so the path must not be used after this
      // object is gone.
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
