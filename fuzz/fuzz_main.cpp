// Replays inputs through one fuzz target without libFuzzer.
//
//   replay_<target> FILE|FOLDER...         runs every file, printing the result each gave
//   replay_<target> --table TABLE          runs the table's entries for this target and checks
//                                          the result each reports
//
// A table has one input per line: target name, path relative to the table's folder, expected
// result; '#' starts a comment. A failed check inside the target aborts, as under libFuzzer.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

#if !defined(FUZZ_TARGET_NAME)
#error "FUZZ_TARGET_NAME names the target this driver replays"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

int32_t runFile(const std::string& path) {
  const fuzz::Bytes input = fuzz::readBytes(path);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return fuzz::lastReport();
}

int runTable(const std::string& table) {
  std::ifstream in(table);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", table.c_str());
    return 2;
  }
  const fs::path dir = fs::path(table).parent_path();
  int entries = 0, failures = 0;
  std::string line;
  while (std::getline(in, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string target, file;
    long expected = 0;
    if (!(fields >> target)) continue;
    if (!(fields >> file >> expected)) {
      fprintf(stderr, "%s: malformed line: %s\n", table.c_str(), line.c_str());
      ++failures;
      continue;
    }
    if (target != FUZZ_TARGET_NAME) continue;
    const std::string path = (dir / file).generic_string();
    if (!fs::is_regular_file(path)) {
      fprintf(stderr, "%s: missing input\n", path.c_str());
      ++failures;
      continue;
    }
    ++entries;
    const int32_t result = runFile(path);
    if (result != expected) {
      fprintf(stderr, "%s: result %d, expected %ld\n", file.c_str(), result, expected);
      ++failures;
    }
  }
  printf("%s: %d regression inputs replayed, %d failed\n", FUZZ_TARGET_NAME, entries, failures);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--table") return runTable(argv[2]);
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE|FOLDER... | --table TABLE\n", argv[0]);
    return 2;
  }
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> files;
    std::error_code error;
    if (fs::is_directory(argv[i], error)) {
      for (const auto& entry : fs::recursive_directory_iterator(argv[i], error))
        if (entry.is_regular_file()) files.push_back(entry.path().generic_string());
    } else {
      files.push_back(argv[i]);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      printf("%s: %d\n", file.c_str(), runFile(file));
      ++count;
    }
  }
  printf("%zu inputs replayed through %s\n", count, FUZZ_TARGET_NAME);
  return 0;
}
