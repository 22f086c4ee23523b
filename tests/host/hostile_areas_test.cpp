// The TGA 2.0 areas convert and fix carry over (developer fields, colour-correction table,
// postage stamp), from files whose offsets lie: past the end, over the header or the pixels, over
// one another, more tags than the reading keeps. Each row is run through both commands under a
// memory limit; what the output holds is read back and compared with what the source holds and
// with what the command said it kept.
#include <string.h>

#include <string>
#include <vector>

#include "host/lib/tga/tga_facts.h"
#include "tests/kit/tga_areas.h"
#include "tests/support/test_support.h"
#include "tool_run.h"

namespace {

using namespace testing_support;
using namespace tool_run;
using kit::slice;

using Builder = kit::TgaBuilder;
using Tag = kit::DeveloperTag;

int64_t readBytes(void* context, uint64_t offset, void* buffer, size_t size) {
  const Bytes& bytes = *static_cast<const Bytes*>(context);
  if (offset >= bytes.size()) return 0;
  const size_t n = std::min<uint64_t>(size, bytes.size() - offset);
  memcpy(buffer, bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}

// What a file's areas hold: every developer field (tag and bytes), the table and the stamp.
struct Areas {
  std::vector<std::pair<uint16_t, Bytes>> fields;
  Bytes table;
  bool stamp = false;
};

Areas areasOf(const Bytes& file) {
  TgaMeaning m;
  EXPECT_EQ(tgaMeaningReadBytes(file.data(), file.size(), &m), TGA_MEANING_OK);
  TgaMeaningSource source{const_cast<Bytes*>(&file), readBytes, file.size()};
  tgahost::TgaFileFacts facts;
  tgahost::factsOf(m, &source, &facts);
  Areas a;
  // A field past the end holds nothing to compare.
  for (const TgaMeaningDeveloperTag& t : facts.developerTags())
    a.fields.push_back({t.tag, uint64_t{t.offset} + t.size <= file.size()
                                   ? slice(file, t.offset, t.size)
                                   : Bytes{}});
  const uint32_t table =
      facts.meaning.extensionValid ? facts.meaning.extension.colorCorrectionOffset : 0;
  if (table != 0 && uint64_t{table} + 2048 <= file.size()) a.table = slice(file, table, 2048);
  a.stamp = facts.meaning.extensionValid && facts.meaning.extension.postageStamp;
  return a;
}

struct Row {
  const char* name;
  Bytes file;
  size_t fieldsKept;  // developer fields the output holds, each as the source's
  bool tableKept;
  bool stampKept;
  std::string said;  // in the warning (convert) and the list of changes (fix)
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

std::vector<Row> rows() {
  std::vector<Row> table;
  {
    // One tag naming 0xF0000000 bytes at 0x10000000 of a 59-byte file.
    Builder b = Builder::picture24(1, 1);
    const uint32_t d = b.directory({{7, 0x10000000, 0xF0000000}});
    b.footer(0, d);
    table.push_back({"ATagPastTheEnd", b.bytes, 0, false, false,
                     "past the end of the file: developer tag 7 at 268435456 (4026531840 bytes)"});
  }
  // 2,000 tags, each the whole file: copied each, they made a 40 MB output from 20 KB.
  table.push_back({"TagsNamingTheWholeFile", kit::tagsNamingTheWholeFile(2000), 0, false, false,
                   "they overlap the header, the pixel data, the developer directory and the "
                   "footer: developer tag 0 at 0"});
  {
    // Two tags sharing bytes, and one of its own: only that one is kept.
    Builder b = Builder::picture24(2, 1);
    const uint32_t f = b.at();
    b.add({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    const uint32_t d = b.directory({{1, f, 4}, {2, f + 2, 4}, {3, f + 6, 4}});
    b.footer(0, d);
    table.push_back({"TagsOverlappingOneAnother", b.bytes, 1, false, false,
                     "they overlap one another: developer tag 1 at " + std::to_string(f) +
                         " (4 bytes) and developer tag 2 at " + std::to_string(f + 2)});
  }
  {
    // A tag over the pixel data, and one over the directory itself.
    Builder b = Builder::picture24(4, 4);
    const uint32_t d = b.at();
    b.directory({{5, 18 + 8, 8}, {6, d, 12}});
    b.footer(0, d);
    table.push_back({"TagsOverThePixelsAndTheDirectory", b.bytes, 0, false, false,
                     "they overlap the pixel data and the developer directory: developer tag 5"});
  }
  {
    // 2,000 fields of their own: more than the reading keeps (64), all kept.
    Builder b = Builder::picture24(1, 1);
    const uint32_t f = b.at();
    std::vector<Tag> tags;
    for (uint16_t i = 0; i < 2000; ++i) {
      b.bytes.push_back(static_cast<uint8_t>(i * 13));
      tags.push_back({static_cast<uint16_t>(i + 100), f + i, 1});
    }
    const uint32_t d = b.directory(tags);
    b.footer(0, d);
    table.push_back({"TwoThousandFieldsOfTheirOwn", b.bytes, 2000, false, false, ""});
  }
  {
    // The table at offset 1: the header and the pixels read as a table.
    Builder b = Builder::picture24(32, 32);
    const uint32_t x = b.extension(1, 0);
    b.footer(x, 0);
    table.push_back(
        {"AColourCorrectionTableOverTheHeader", b.bytes, 0, false, false,
         "it overlaps the header and the pixel data: the colour-correction table at 1"});
  }
  {
    // A 2 x 2 stamp whose bytes lie inside the extension area.
    Builder b = Builder::picture24(4, 4);
    const uint32_t x = b.at();
    b.extension(0, x + 2, {2, 2});
    b.footer(x, 0);
    table.push_back(
        {"AStampInsideTheExtensionArea", b.bytes, 0, false, false,
         "it overlaps the extension area: the postage stamp at " + std::to_string(x + 2)});
  }
  {
    // Every area in a place of its own: all kept.
    Builder b = Builder::picture24(4, 4);
    const uint32_t f = b.at();
    b.add({'o', 'w', 'n'});
    const uint32_t t = b.at();
    Bytes correction(2048);
    for (size_t i = 0; i < correction.size(); ++i)
      correction[i] = static_cast<uint8_t>(i * 3);
    b.add(correction);
    const uint32_t s = b.at();
    b.add(Bytes{2, 2});
    b.add(Bytes(12, 9));
    const uint32_t d = b.directory({{9, f, 3}});
    const uint32_t x = b.extension(t, s);
    b.footer(x, d);
    table.push_back({"AreasOfTheirOwnAreKept", b.bytes, 1, true, true, ""});
  }
  return table;
}

class HostileAreas : public ::testing::TestWithParam<Row> {
 protected:
  TempDir dir_;
};

TEST_P(HostileAreas, AreKeptOnlyWhereTheFileHoldsThem) {
  const Row& row = GetParam();
  const std::string in = dir_.write("in.tga", row.file);
  const Areas source = areasOf(row.file);
  for (const char* command : {"convert", "fix"}) {
    const std::string out = dir_.file(std::string(command) + ".tga");
    // The areas are bounded by the file: a few hundred MB is far more than any row needs, and
    // far less than what a declared size would take.
    const std::string limit = kSanitized ? "" : "ulimit -v 400000 && ";
    const ToolRun run = runShell(limit + toolCommand({command, in, out}), dir_.path());
    ASSERT_EQ(run.status, 0) << command << ": " << run.err << run.out;
    const Bytes written = readFile(out);
    EXPECT_LE(written.size(), row.file.size() + 2048 + 495 + 26 + 18 * 16) << command;
    const Areas kept = areasOf(written);
    ASSERT_EQ(kept.fields.size(), row.fieldsKept) << command;
    // Each kept field is one of the source's, in order.
    size_t next = 0;
    for (const auto& field : kept.fields) {
      while (next < source.fields.size() && source.fields[next] != field)
        ++next;
      EXPECT_LT(next, source.fields.size())
          << command << ": tag " << field.first << " not the source's";
      ++next;
    }
    EXPECT_EQ(!kept.table.empty(), row.tableKept) << command;
    if (row.tableKept) {
      EXPECT_EQ(kept.table, source.table) << command;
    }
    EXPECT_EQ(kept.stamp, row.stampKept) << command;
    const std::string& words = std::string(command) == "fix" ? run.out : run.err;
    if (!row.said.empty()) {
      EXPECT_NE(words.find(row.said), std::string::npos) << command << ": " << words;
    }
    if (std::string(command) == "fix" && !source.fields.empty() && row.fieldsKept > 0) {
      const std::string claim = "developer area kept (" + std::to_string(row.fieldsKept) + " of " +
                                std::to_string(source.fields.size()) + " fields)";
      EXPECT_NE(run.out.find(claim), std::string::npos) << run.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileAreas, ::testing::ValuesIn(rows()), CaseName());

}  // namespace
