/*
 * Gathers the matching entries below a folder into the caller's vector. Folders are passed over,
 * other entries are tested by extension, and those that exist but are not regular files get a
 * label from kindOf. Sorting comes last, since directory iteration promises no order.
 */
#include "walk.h"

#include <algorithm>

#include "utf8_path.h"

namespace fs = std::filesystem;

namespace tgahost {

std::string kindOf(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::block:
      return "a block device";
    default:
      return "not a regular file";
  }
}

bool walkFolder(const std::string& folder,
                const std::string& extension,
                const std::string& skip,
                std::vector<FolderEntry>* entries,
                std::string* error) {
  const size_t first = entries->size();
  std::error_code failure;
  fs::recursive_directory_iterator it(utf8Path(folder), failure), end;
  bool good = true;
  if (failure) {
    *error = "cannot read the folder: " + failure.message();
    good = false;
  }
  for (; good && it != end; it.increment(failure)) {
    if (failure) {  // the iterator is at its end now
      *error = "cannot read all of the folder: " + failure.message();
      good = false;
      break;
    }
    std::error_code ignored;
    if (it->is_directory(ignored)) {
      // Compares file identity, not spelling, so "out" and "./out" match; the walk then stays out
      // of that whole subtree.
      if (!skip.empty() && fs::equivalent(it->path(), utf8Path(skip), ignored))
        it.disable_recursion_pending();
      continue;
    }
    std::string ext = it->path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    // Only `ext` was lowered: "A.TGA" gives ".tga", so `extension` must arrive in lower case.
    if (ext != extension) continue;
    const fs::file_status status = it->status(ignored);  // through links
    // A dangling link does not exist here, so its kind stays empty.
    const bool odd = fs::exists(status) && !fs::is_regular_file(status);
    entries->push_back({it->path(), odd ? kindOf(status) : ""});
  }
  // Starts at `first`, so entries the caller already had keep their places.
  std::sort(
      entries->begin() + static_cast<std::ptrdiff_t>(first), entries->end(),
      [](const FolderEntry& a, const FolderEntry& b) { return a.path.string() < b.path.string(); });
  return good;
}

}  // namespace tgahost
