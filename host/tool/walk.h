// The walk through an input folder that batch work, check and compat share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tgahost {

// What a file that is neither regular nor a folder is ("a FIFO", "a character device", ...):
// opening a FIFO would wait for a writer, and a device may never end.
std::string kindOf(const std::filesystem::file_status& status);

struct FolderEntry {
  std::filesystem::path path;  // the folder given, joined with the entry's path below it
  std::string kind;            // kindOf the entry (through links) when it exists and is not regular
};

// Every entry below `folder` (recursively, not following links to folders) whose extension is
// `extension` (".tga"; any case) and that is not a folder, sorted by path; a dangling link is
// listed as an entry. The folder `skip`, when it lies inside, is not walked: an output folder
// below the input holds an earlier run's outputs. False with the reason ("cannot read the
// folder: ...") when the walk failed; the entries found until then are kept.
bool walkFolder(const std::string& folder,
                const std::string& extension,
                const std::string& skip,
                std::vector<FolderEntry>* entries,
                std::string* error);

}  // namespace tgahost
