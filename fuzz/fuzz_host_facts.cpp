// What tgahost info reads from a file beside its rows, on arbitrary bytes: readTgaFileFacts (the
// header, image ID, colour map, pixel data extent, TGA 2.0 footer, extension area and developer
// directory, every offset checked against the file's length), and the JSON escaping of the
// strings it finds. Checks that nothing reported lies outside the file and that the JSON text
// is valid UTF-8.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fuzz/host_fuzz_support.h"
#include "json_text.h"
#include "tga_facts.h"

namespace {

using host_fuzz::fail;

// Every \ufffd in jsonString(text) is one it wrote for a byte that was not UTF-8; escaping
// jsonString's own output again must write none.
void checkValidJson(const std::string& bytes) {
  const std::string once = tgahost::jsonString(bytes);
  const std::string twice = tgahost::jsonString(once);
  for (size_t at = twice.find("\\ufffd"); at != std::string::npos;
       at = twice.find("\\ufffd", at + 1))
    if (at == 0 || twice[at - 1] != '\\') fail("jsonString wrote bytes that are not UTF-8", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = host_fuzz::scratch(".tga");
  host_fuzz::writeAll(path, data, size);

  tgahost::TgaFileFacts facts;
  std::string error;
  if (!tgahost::readTgaFileFacts(path, &facts, &error)) {
    if (size >= 18) fail("a file of 18 bytes or more was refused", error);
    return 0;
  }
  if (facts.meaning.fileBytes != size) fail("file size", std::to_string(facts.meaning.fileBytes));
  if (facts.imageId().size() > facts.meaning.header.idLength)
    fail("image ID", "longer than declared");
  if (facts.meaning.pixelBytesPresent > 0 &&
      facts.meaning.pixelDataOffset + facts.meaning.pixelBytesPresent > size)
    fail("pixel data", "reaches past the end of the file");
  if (facts.meaning.extensionValid) {
    if (!facts.meaning.footer) fail("extension area", "without a footer");
    if (uint64_t{facts.meaning.extensionOffset} + 495 + 26 > size)
      fail("extension area", "outside the file");
    if (facts.meaning.extensionOffset <
        facts.meaning.pixelDataOffset + facts.meaning.pixelBytesPresent)
      fail("extension area", "inside the pixel data");
    const tgahost::TgaExtensionArea& x = facts.extension();
    for (const std::string* s : {&x.author, &x.comments[0], &x.comments[1], &x.comments[2],
                                 &x.comments[3], &x.jobName, &x.software})
      checkValidJson(*s);
  }
  checkValidJson(facts.imageId());
  for (const std::string& problem : facts.problems())
    if (problem.empty() || problem.find('\n') != std::string::npos) fail("problem", problem);
  checkValidJson(std::string(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096));
  return 0;
}
