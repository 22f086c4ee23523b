// Writes the host benchmark's input folders: COUNT files of SIDE x SIDE, half photo-like 24-bit
// raw (type 2), half graphic-like 24-bit run-length (type 10), made by the test kit's reference
// encoder so that the inputs do not depend on the filter under test.
//
// Usage: tga_bench_inputs DIR COUNT SIDE
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "bench_images.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR COUNT SIDE\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int count = atoi(argv[2]);
  const int side = atoi(argv[3]);
  if (count < 1 || side < 16 || side > 65535) {
    fprintf(stderr, "COUNT must be at least 1 and SIDE from 16 to 65535\n");
    return 2;
  }
  using bench::Content;
  const bench::Bytes photo = bench::encodeTga(
      bench::makePicture(Content::Photo, bench::Kind::TrueColor, 3, side, side), false);
  const bench::Bytes graphic = bench::encodeTga(
      bench::makePicture(Content::Graphic, bench::Kind::TrueColor, 3, side, side), true);
  for (int i = 0; i < count; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/%s-%03d.tga", i % 2 ? "graphic" : "photo", i / 2);
    bench::writeFile(dir + name, i % 2 ? graphic : photo);
  }
  return 0;
}
