// The areas convert and fix carry over, on arbitrary bytes: keptExtras reads a file's image ID,
// extension area, colour-correction table, postage stamp size and developer fields, then
// finishTgaInto writes them after a small picture into a new file (and finishTga in place, where
// there is no ID). Checks that what is kept never exceeds the source, that every line about what
// was left out is one line, and that the new file holds exactly what was kept, with no problem in
// its own reading.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/host_fuzz_support.h"
#include "tga_extras.h"
#include "tga_facts.h"

namespace {

using host_fuzz::fail;
using host_fuzz::scratch;
using host_fuzz::writeAll;

using Bytes = std::vector<uint8_t>;

Bytes readAll(const std::string& path) {
  Bytes bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) fail("cannot read back", path);
  uint8_t block[1 << 16];
  size_t n;
  while ((n = fread(block, 1, sizeof block, f)) > 0)
    bytes.insert(bytes.end(), block, block + n);
  fclose(f);
  return bytes;
}

int64_t readBytes(void* context, uint64_t offset, void* buffer, size_t size) {
  const Bytes& bytes = *static_cast<const Bytes*>(context);
  if (offset >= bytes.size()) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - offset));
  memcpy(buffer, bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}

// The file as fltSave writes it at 24 bits: header and rows, bottom first.
Bytes plainFile(const tgahost::Picture& picture) {
  Bytes file(18, 0);
  file[2] = 2;
  file[12] = static_cast<uint8_t>(picture.width);
  file[14] = static_cast<uint8_t>(picture.height);
  file[16] = 24;
  file.insert(file.end(), picture.pixels.begin(), picture.pixels.end());
  return file;
}

void checkWritten(const Bytes& file, const tgahost::TgaExtras& extras) {
  TgaMeaning m;
  if (tgaMeaningReadBytes(file.data(), file.size(), &m) != TGA_MEANING_OK)
    fail("the new file", "cannot be read");
  TgaMeaningSource source{const_cast<Bytes*>(&file), readBytes, file.size()};
  tgahost::TgaFileFacts facts;
  tgahost::factsOf(m, &source, &facts);
  const std::vector<std::string> problems = facts.problems();
  if (!problems.empty()) fail("the new file has a problem", problems[0]);
  if (facts.meaning.verdict != TGA_MEANING_COMPLETE)
    fail("the new file", tgahost::verdictReason(facts.meaning));
  if (facts.imageId() != extras.imageId) fail("the new file", "another image ID");
  if (facts.meaning.footer != extras.footer || facts.meaning.extensionValid != extras.footer)
    fail("the new file", "footer or extension area missing");
  if (!extras.footer) return;
  const std::vector<TgaMeaningDeveloperTag> tags = facts.developerTags();
  if (tags.size() != extras.developer.size())
    fail("the new file holds another number of developer fields",
         std::to_string(tags.size()) + " for " + std::to_string(extras.developer.size()));
  for (size_t i = 0; i < extras.developer.size(); ++i) {
    const TgaMeaningDeveloperTag& t = tags[i];
    const Bytes& kept = extras.developer[i].bytes;
    if (t.tag != extras.developer[i].tag || t.size != kept.size() ||
        (t.size != 0 && memcmp(file.data() + t.offset, kept.data(), t.size) != 0))
      fail("developer field", std::to_string(i) + " is not what was kept");
  }
  const TgaMeaningExtension& x = facts.meaning.extension;
  const uint32_t table = x.colorCorrectionOffset;
  if ((table != 0) != !extras.colorCorrection.empty() ||
      (table != 0 && memcmp(file.data() + table, extras.colorCorrection.data(), 2048) != 0))
    fail("colour-correction table", "not what was kept");
  const bool stamp = extras.stampWidth > 0 && extras.stampHeight > 0;
  if (bool(x.postageStamp) != stamp || (stamp && (x.postageStampWidth != extras.stampWidth ||
                                                  x.postageStampHeight != extras.stampHeight)))
    fail("postage stamp", "not the size kept");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratch(".tga");
  static const std::string plain = scratch("-plain.tga");
  static const std::string out = scratch("-out.tga");
  writeAll(path, data, size);

  // Read as tgahost's fix reads it: the facts hold the first developer tags only.
  tgahost::TgaFileFacts facts;
  std::string error;
  if (!tgahost::readTgaFileFacts(path, &facts, &error)) return 0;
  tgahost::TgaExtras extras;
  std::vector<std::string> dropped;
  if (!tgahost::keptExtras(path, facts, &extras, &dropped, &error)) fail("keptExtras", error);
  uint64_t kept = extras.colorCorrection.size();
  for (const tgahost::TgaDeveloperField& field : extras.developer)
    kept += field.bytes.size();
  if (kept > size) fail("more kept than the file holds", std::to_string(kept));
  for (const std::string& line : dropped)
    if (line.empty() || line.find('\n') != std::string::npos) fail("a line left out", line);

  // A picture of up to 4 x 4 from the input's first bytes, each below 0x40: pixel bytes that
  // end a file as "TRUEVISION-XFILE." would be taken for a footer by any reader.
  tgahost::Picture picture(1 + (size > 0 ? data[0] % 4 : 0), 1 + (size > 1 ? data[1] % 4 : 0), 3);
  for (size_t i = 0; i < picture.pixels.size(); ++i)
    picture.pixels[i] = static_cast<uint8_t>((i < size ? data[i] : i) & 0x3f);
  const Bytes before = plainFile(picture);
  writeAll(plain, before.data(), before.size());
  const int from = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (from < 0 || to < 0) fail("cannot open the scratch files", out);
  const bool finished = tgahost::finishTgaInto(from, to, picture, 24, extras, &error);
  close(from);
  close(to);
  if (!finished) fail("finishTgaInto", error);
  const Bytes written = readAll(out);
  checkWritten(written, extras);

  // In place, without the ID, the same file less its ID.
  extras.imageId.clear();
  writeAll(plain, before.data(), before.size());
  if (!tgahost::finishTga(plain, picture, 24, extras, &error)) fail("finishTga", error);
  checkWritten(readAll(plain), extras);
  return 0;
}
