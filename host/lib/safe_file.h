// Writing a file without destroying the one it replaces: the new content goes to a fresh
// temporary file in the target's folder, which is renamed over the target only once it is
// complete, and removed otherwise.
#pragma once

#include <string>

namespace tgahost {

class ReplacingFile {
 public:
  // Creates an empty temporary file beside target; ok() tells whether that worked.
  explicit ReplacingFile(const std::string& target);
  // Removes the temporary file unless commit() succeeded.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool ok() const { return !temporary_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& temporaryPath() const { return temporary_; }
  // Moves the finished temporary file onto the target (with the target's permissions when it
  // existed, else the usual ones for a new file). False with error() set when that fails.
  bool commit();

 private:
  std::string target_;
  std::string temporary_;
  std::string error_;
  bool committed_ = false;
};

}  // namespace tgahost
