// Every fault point of a load and a save, one at a time: for each test file and each k, the
// k-th hostAlloc refused (alone, with the next four, and with every later one), the k-th
// hostFileRead ended, failed or shortened (and every read from the k-th on ended), the k-th
// hostFileWrite shortened, empty or failed, the open refused, and the host's callback stopping
// at each row. Every run is checked against the kit's load or save model: the result, the host
// calls, the release order, the rows handed over or the bytes written; and every block comes
// back and the file is closed.
#include <stdio.h>
#include <string.h>

#include <filesystem>

#include "tests/kit/load_check.h"
#include "tests/kit/pictures.h"
#include "tests/kit/save_model.h"
#include "tests/support/test_support.h"

namespace {

using kit::TestImage;
using testing_support::Bytes;

const std::vector<TestImage>& images() {
  static const std::vector<TestImage> all = kit::testImages();
  return all;
}

std::vector<KernelCall> callsOfKind(const std::vector<KernelCall>& log, KernelService service) {
  return kit::callsOf(log, service);
}

// A run with a fault counts as a swept point; the runs past the last call (where the fault
// never fires) are the sweep's controls and do not count.
bool isFaultPoint(const KernelFaults& faults) {
  const KernelFaults none{};
  return memcmp(&faults, &none, sizeof faults) != 0;
}

// ---- loads ----

// Every run is the kit's checked load: the result, the records, the host calls, the release
// order and the rows come from the load model (tests/kit/load_model.h), as in the load fuzzer.
class LoadFaultSweep : public testing_support::KernelTest,
                       public ::testing::WithParamInterface<size_t> {
 protected:
  const TestImage& image() const { return images()[GetParam()]; }

  kit::CheckedLoad load(const KernelFaults& faults, int32_t stopAt = -1, bool control = false) {
    kit::LoadParams params;
    params.readBufferSize = image().runLength ? 100 : 16;
    params.stopAt = stopAt;
    params.stopResult = 0;
    kit::Failures failures;
    const kit::CheckedLoad run =
        kit::checkedLoad(path_, image().file.data(), image().file.size(), params, faults, failures);
    EXPECT_TRUE(failures.empty()) << failures.text();
    expectKernelClean();
    if (!control && (isFaultPoint(faults) || stopAt >= 0)) ++points_;
    return run;
  }

  void SetUp() override {
    KernelTest::SetUp();
    path_ = dir_.write(image().name + ".tga", image().file);
  }
  void TearDown() override {
    printf("[ sweep    ] %s: %zu load fault points\n", image().name.c_str(), points_);
    KernelTest::TearDown();
  }

  testing_support::TempDir dir_;
  std::string path_;
  size_t points_ = 0;
};

TEST_P(LoadFaultSweep, EveryFaultPointGivesWhatTheLoadModelSays) {
  const TestImage& im = image();
  const kit::CheckedLoad clean = load(KernelFaults{});
  ASSERT_EQ(clean.result, FLT_SUCCESS);
  ASSERT_EQ(clean.rows, im.rows) << "the model and the picture disagree";

  // Allocations: the row buffer, then the read buffer; refused alone, with the next four (a
  // run-length load then gets only a 64-byte block), and with every later one.
  const size_t allocs = callsOfKind(clean.log, KERNEL_ALLOC).size();
  ASSERT_EQ(allocs, 2u);
  for (uint32_t k = 1; k <= allocs + 1; ++k) {
    for (uint32_t count : {1u, 5u, ~0u}) {
      SCOPED_TRACE("hostAlloc " + std::to_string(k) + " and " + std::to_string(count - 1) +
                   " more refused");
      KernelFaults faults{};
      faults.failAllocNth = k;
      faults.failAllocCount = count;
      load(faults, -1, k > allocs);
    }
  }

  // Reads: header, image ID, colour map, then the pixel data; each ended, failed, halved, and
  // every read from it on ended.
  const std::vector<KernelCall> reads = callsOfKind(clean.log, KERNEL_FILE_READ);
  for (size_t k = 1; k <= reads.size() + 1; ++k) {
    const int64_t asked = k <= reads.size() ? reads[k - 1].args[0] : 0;
    enum Mode { Ended, Failed, Shortened, EndedOn };
    for (Mode mode : {Ended, Failed, Shortened, EndedOn}) {
      if (mode == Shortened && asked < 2) continue;
      SCOPED_TRACE("hostFileRead " + std::to_string(k) + " mode " + std::to_string(mode));
      KernelFaults faults{};
      if (mode == EndedOn) {
        faults.endReadsFrom = static_cast<uint32_t>(k);
      } else {
        faults.failReadNth = static_cast<uint32_t>(k);
        faults.failReadResult = mode == Ended    ? 0
                                : mode == Failed ? -1
                                                 : static_cast<int32_t>(asked / 2);
      }
      load(faults, -1, k > reads.size());
    }
  }

  // The open, and the host's row callback stopping at each row.
  {
    KernelFaults faults{};
    faults.failOpenNth = 1;
    EXPECT_EQ(load(faults).result, FLT_ERROR_FILE_OPEN);
  }
  for (uint32_t j = 0; j < im.height; ++j) {
    SCOPED_TRACE("callback stops at row " + std::to_string(j));
    const kit::CheckedLoad run = load(KernelFaults{}, static_cast<int32_t>(j));
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.rows, std::vector<Bytes>(im.rows.begin(), im.rows.begin() + j + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Images,
                         LoadFaultSweep,
                         ::testing::Range<size_t>(0, kit::testImages().size()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           std::string name = images()[param.param].name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// ---- saves ----

struct SaveShape {
  int32_t bitsPerPixel;
  int32_t format;
  int32_t viewPerspective;
};

std::string saveName(const SaveShape& s) {
  return "bits" + std::to_string(s.bitsPerPixel) + (s.format == FORMAT_TGA_RLE ? "_rle" : "_raw") +
         (s.viewPerspective == VIEW_BOTTOM_FIRST ? "_bottom_first" : "_top_first");
}

void PrintTo(const SaveShape& shape, std::ostream* os) {
  *os << saveName(shape);
}

std::vector<SaveShape> saveShapes() {
  std::vector<SaveShape> shapes;
  for (int32_t bits : {8, 16, 24, 32})
    for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE})
      for (int32_t view : {VIEW_BOTTOM_FIRST, VIEW_TOP_FIRST})
        shapes.push_back({bits, format, view});
  return shapes;
}

struct SaveRun {
  int32_t result = 0;
  Bytes file;
  bool created = false;
  std::vector<KernelCall> log;
  std::vector<int32_t> fetched;
};

// Every run is checked against the kit's save model (tests/kit/save_model.h), as in the save
// fuzzer: the result, the rows fetched, the blocks asked for, whether the file was created and
// every byte it holds.
class SaveFaultSweep : public testing_support::KernelTest,
                       public ::testing::WithParamInterface<SaveShape> {
 protected:
  static constexpr int32_t kWidth = 9;
  static constexpr int32_t kHeight = 5;

  SaveRun save(const KernelFaults& faults, int32_t fetchFailAt = -1, bool control = false) {
    const SaveShape& s = GetParam();
    std::error_code error;
    std::filesystem::remove(path_, error);
    testing_support::SaveHost host(kWidth, kHeight, s.bitsPerPixel, s.viewPerspective);
    host.setRows(rows_);
    host.fetchFailAt = fetchFailAt;
    host.fetchResult = 0;
    FltSaveRequest request = host.request(path_, s.bitsPerPixel, s.format);
    kernelReset();
    setFaults(faults);
    SaveRun run;
    run.result = fltSave(&request);
    run.log = kit::callLog();
    run.fetched = host.fetched();
    run.created = testing_support::fileExists(path_);
    if (run.created) run.file = testing_support::readFile(path_);
    expectKernelClean();

    const kit::SaveModel m = model(faults, fetchFailAt, host.colorTable.data());
    EXPECT_EQ(run.result, m.result);
    EXPECT_EQ(run.fetched, m.fetches);
    std::vector<uint64_t> allocs;
    for (const KernelCall& c : callsOfKind(run.log, KERNEL_ALLOC))
      allocs.push_back(static_cast<uint64_t>(c.args[0]) * static_cast<uint64_t>(c.args[1]));
    EXPECT_EQ(allocs, m.allocs);
    EXPECT_EQ(run.created, m.created);
    EXPECT_TRUE(run.file == m.file) << "the file differs from the model's";
    // The host releases exactly once, after the file was closed.
    EXPECT_EQ(host.releaseCalls, 1);
    if (!host.events.empty() && host.events.back().what == "release") {
      const size_t before = host.events.back().kernelCallsBefore;
      EXPECT_EQ(
          callsOfKind(std::vector<KernelCall>(
                          run.log.begin(), run.log.begin() + static_cast<std::ptrdiff_t>(before)),
                      KERNEL_FILE_CLOSE)
              .size(),
          callsOfKind(run.log, KERNEL_FILE_CLOSE).size());
      EXPECT_EQ(before, run.log.size()) << "host calls after the release";
    }
    if (!control && (isFaultPoint(faults) || fetchFailAt >= 0)) ++points_;
    return run;
  }

  kit::SaveModel model(const KernelFaults& faults,
                       int32_t fetchFailAt,
                       const uint8_t* colorTable) const {
    const SaveShape& s = GetParam();
    const kit::SaveCase c{.bitsPerPixel = s.bitsPerPixel,
                          .format = s.format,
                          .srcWidth = kWidth,
                          .srcHeight = kHeight,
                          .srcView = s.viewPerspective,
                          .convWidth = kWidth,
                          .convHeight = kHeight,
                          .convDepth = s.bitsPerPixel,
                          .fetchStopAt = fetchFailAt,
                          .fetchStopResult = 0,
                          .faults = faults};
    return kit::modelSave(c, colorTable, [this](int32_t index, uint32_t) {
      return rows_[static_cast<size_t>(index)];
    });
  }

  void SetUp() override {
    KernelTest::SetUp();
    path_ = dir_.file("saved.tga");
    const size_t rowBytes = static_cast<size_t>(kWidth) * GetParam().bitsPerPixel / 8;
    for (int32_t y = 0; y < kHeight; ++y) {
      Bytes row(rowBytes);
      for (size_t i = 0; i < rowBytes; ++i)
        row[i] = static_cast<uint8_t>(i < rowBytes / 2 ? y * 3 : i * 29 + y);
      rows_.push_back(row);
    }
  }
  void TearDown() override {
    printf("[ sweep    ] %s: %zu save fault points\n", saveName(GetParam()).c_str(), points_);
    KernelTest::TearDown();
  }

  testing_support::TempDir dir_;
  std::string path_;
  std::vector<Bytes> rows_;
  size_t points_ = 0;
};

TEST_P(SaveFaultSweep, EveryFaultPointGivesWhatTheSaveModelSays) {
  const SaveRun clean = save(KernelFaults{});
  ASSERT_EQ(clean.result, FLT_SUCCESS);
  const kit::DecodedTga decoded = kit::decodeTga(clean.file);
  ASSERT_TRUE(decoded.ok);
  ASSERT_EQ(decoded.rows.size(), static_cast<size_t>(kHeight));

  // Allocations: four per run-length row (the output block and the encoder's three).
  const size_t allocs = callsOfKind(clean.log, KERNEL_ALLOC).size();
  EXPECT_EQ(allocs, GetParam().format == FORMAT_TGA_RLE ? 4u * kHeight : 0u);
  for (size_t k = 1; k <= allocs + 1; ++k) {
    SCOPED_TRACE("hostAlloc " + std::to_string(k) + " refused");
    KernelFaults faults{};
    faults.failAllocNth = static_cast<uint32_t>(k);
    save(faults, -1, k > allocs);
  }

  // Writes: the header, the colour map of 8-bit output, one per row; each short, empty or
  // failed.
  const std::vector<KernelCall> writes = callsOfKind(clean.log, KERNEL_FILE_WRITE);
  for (size_t k = 1; k <= writes.size() + 1; ++k) {
    enum Mode { Short, Empty, Failed };
    for (Mode mode : {Short, Empty, Failed}) {
      SCOPED_TRACE("hostFileWrite " + std::to_string(k) + " mode " + std::to_string(mode));
      KernelFaults faults{};
      faults.failWriteNth = static_cast<uint32_t>(k);
      const int64_t asked = k <= writes.size() ? writes[k - 1].args[0] : 0;
      faults.failWriteResult = mode == Short   ? static_cast<int32_t>(asked - 1)
                               : mode == Empty ? 0
                                               : -1;
      const SaveRun run = save(faults, -1, k > writes.size());
      if (k <= writes.size()) {
        EXPECT_EQ(callsOfKind(run.log, KERNEL_FILE_WRITE).size(), k) << "a write after the failure";
      }
    }
  }

  // The open, and the host's fetch failing at each row.
  {
    KernelFaults faults{};
    faults.failOpenNth = 1;
    EXPECT_EQ(save(faults).result, FLT_ERROR_FILE_CREATE);
  }
  for (int32_t j = 0; j < kHeight; ++j) {
    SCOPED_TRACE("fetch fails at row " + std::to_string(j));
    EXPECT_EQ(save(KernelFaults{}, j).result, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes,
                         SaveFaultSweep,
                         ::testing::ValuesIn(saveShapes()),
                         [](const ::testing::TestParamInfo<SaveShape>& param) {
                           return saveName(param.param);
                         });

}  // namespace
