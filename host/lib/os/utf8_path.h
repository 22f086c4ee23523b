// File names are UTF-8 strings throughout the host. std::filesystem on Windows would read a
// std::string in the C run-time's code page (MinGW's msvcrt takes its bytes as Latin-1, whatever
// the process's code page) and write one back the same way, so "café.tga" would name another
// file: every conversion between a name and a path goes through these. Elsewhere they are the
// plain conversions.
#pragma once

#include <filesystem>
#include <string>

namespace tgahost {

inline std::filesystem::path utf8Path(const std::string& name) {
#if defined(_WIN32)
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
#else
  return std::filesystem::path(name);
#endif
}

inline std::string utf8Name(const std::filesystem::path& path) {
#if defined(_WIN32)
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

}  // namespace tgahost
