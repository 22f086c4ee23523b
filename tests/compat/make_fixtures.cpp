// Writes every compatibility fixture into the folder given, as NAME.tga.
#include <stdio.h>

#include <string>

#include "fixtures.h"

// Writes each fixture's bytes to DIR/NAME.tga and stops at the first that fails; DIR must already
// exist, since fopen creates no folder.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: compat_fixtures DIR\n");
    return 2;
  }
  for (const compat::Fixture& fixture : compat::fixtures()) {
    const std::string path = std::string(argv[1]) + "/" + fixture.name + ".tga";
    FILE* file = fopen(path.c_str(), "wb");
    // fclose is checked too, because buffered bytes may fail only when flushed there.
    if (!file ||
        fwrite(fixture.bytes.data(), 1, fixture.bytes.size(), file) != fixture.bytes.size() ||
        fclose(file) != 0) {
      fprintf(stderr, "compat_fixtures: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
