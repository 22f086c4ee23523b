/*
 * Reads or writes a whole file as raw bytes in one call, with no error detail.
 */
#include <stdio.h>

#include <fstream>
#include <iterator>

#include "tool.h"

namespace tgahost {

bool readWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so a short write still closes the file; its final flush can fail too.
  return fclose(file) == 0 && written;
}

}  // namespace tgahost
