// Inputs named on the command line, made into something the filter and libpng can open by name.
//
// Both open their input by name and seek in it, which a pipe, a FIFO, a terminal or standard
// input cannot offer: read that way, a failed seek would make them read the wrong bytes. So
// every command opens its inputs through InputFile:
//
//   InputFile input;
//   if (!input.open(argument, streamByteLimit(options.maxPixels), &error)) ... exit 1 ...
//   loadPicture(plugin, input.path(), ...);   // or probeTga, readPng
//
// A regular file is used where it is (path() is the argument itself). "-" (standard input) and
// every name that is not a regular file (a FIFO, /dev/stdin on a pipe, a character device) are
// read to their end first, at most `byteLimit` bytes, into a ScratchFile (a memfd, else an
// unnamed or hidden temporary file in $TMPDIR), and path() names that copy. The copy goes when
// the InputFile does. A folder is refused, and so is standard input when it is not open for
// reading (closed, and so reopened write-only at start).
#pragma once

#include <stdint.h>

#include <string>

#include "safe_file.h"

namespace tgahost {

// The most an input that is not a regular file may hold: 1 GiB, or more when the pixel limit
// lets a file need more (4 bytes a pixel, plus run-length packet headers and 1 MiB for the
// header, colour map and trailing areas). No file of a picture within the default pixel limit
// needs more than 1 GiB.
constexpr uint64_t kStreamInputByteLimit = uint64_t{1} << 30;
inline uint64_t streamByteLimit(uint64_t maxPixels) {
  const uint64_t needed = maxPixels * 4 + maxPixels * 4 / 128 + (uint64_t{1} << 20);
  return needed > kStreamInputByteLimit ? needed : kStreamInputByteLimit;
}

// The file an input argument names ("-": standard input), without opening it.
inline FileIdentity inputIdentity(const std::string& argument) {
  return identify(argument, 0);
}

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // False with a one-line reason ("cannot open: ...", "standard input holds more than ...").
  bool open(const std::string& argument, uint64_t byteLimit, std::string* error) {
    return open(argument, inputIdentity(argument), byteLimit, error);
  }
  // The same for an argument whose identity (inputIdentity) is known already.
  bool open(const std::string& argument,
            const FileIdentity& identity,
            uint64_t byteLimit,
            std::string* error);

  // What to pass to probeTga, loadTga, loadPicture or readPng.
  const std::string& path() const { return path_; }
  // The file the argument named (standard input for "-"), to compare with an output.
  const FileIdentity& identity() const { return identity_; }
  // True when the input was read into memory; then bytes() is its size.
  bool copied() const { return scratch_.fd() >= 0; }
  uint64_t bytes() const { return bytes_; }

 private:
  std::string path_;
  FileIdentity identity_;
  ScratchFile scratch_;  // the copy of a stream
  uint64_t bytes_ = 0;
};

// "standard input" for "-", else the argument: how messages name an input or an output.
std::string displayName(const std::string& argument, bool output = false);

}  // namespace tgahost
