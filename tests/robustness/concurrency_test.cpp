// Many threads at once, each running a random mix of probes, loads and saves of different files
// for a few seconds; every outcome must equal the one a single thread got for the same call,
// and afterwards no block may be live and no file open. Built under ThreadSanitizer by the tsan
// preset. The kernel's call log is process-wide, so it stays off here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/kit/pictures.h"
#include "tests/support/test_support.h"

namespace {

using kit::TestImage;
using testing_support::Bytes;

// The threads share one process-wide kernel, whose block and file tallies are checked only once
// all of them have been joined.
constexpr int kThreads = 20;
// A thread makes at least this many calls even when the deadline has already passed, so a slow
// instrumented build still does some work in each thread.
constexpr int kMinCallsPerThread = 8;

// FNV-1a, wrapping modulo 2^64. Passing an earlier result as the hash argument chains several
// buffers into one digest, and a size of 0 returns that argument unchanged.
uint64_t fnv(const void* data, size_t size, uint64_t hash = 1469598103934665603ull) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

struct Outcome {
  int32_t result = 0;
  uint64_t digest = 0;
  bool operator==(const Outcome& other) const {
    return result == other.result && digest == other.digest;
  }
};

// Saves ignore image and the read settings; loads ignore bitsPerPixel, format and viewPerspective.
// The order of the members matters, because the op list fills kind and image by position.
struct Op {
  enum Kind { Probe, Load, Save } kind;
  size_t image = 0;
  int32_t readBufferSize = 4096;
  int32_t firstRow = 0;
  int32_t rowCount = 0x7FFFFFFF;
  int32_t bitsPerPixel = 24;
  int32_t format = FORMAT_TGA;
  int32_t viewPerspective = VIEW_BOTTOM_FIRST;
};

Outcome probe(const std::string& path) {
  Outcome out;
  const HostFileHandle file = hostFileOpen(path.c_str(), HOST_OPEN_READ_ONLY, HOST_PERMISSION_READ);
  // The -1000 marks a failed open, where fltInfo was never called.
  if (file == HOST_INVALID_FILE) return Outcome{-1000, 0};
  FileInfoRecord info{};
  FltInfoRequest request{};
  request.fileHandle = file;
  request.info = &info;
  out.result = fltInfo(&request);
  hostFileClose(file);
  out.digest = fnv(&info, sizeof info);
  return out;
}

Outcome load(const std::string& path, const TestImage& image, const Op& op) {
  testing_support::LoadSetup setup(path, image.width * image.bytesPerPixel, 32, 0,
                                   op.readBufferSize);
  setup.request.firstRow = op.firstRow;
  setup.request.rowCount = op.rowCount;
  // Give other threads a chance between rows, so calls interleave inside a load.
  setup.capture.onRow = [](const uint8_t*) { std::this_thread::yield(); };
  Outcome out;
  out.result = setup.run();
  // Hashes eight bytes starting at viewPerspective, so the field laid out right after it is
  // covered too. Reordering BitmapDesc would change what is compared.
  uint64_t hash = fnv(&setup.bitmap.viewPerspective, sizeof(int32_t) * 2);
  for (size_t i = 0; i < setup.capture.rows.size(); ++i) {
    hash = fnv(setup.capture.rows[i].data(), setup.capture.rows[i].size(), hash);
    hash = fnv(&setup.capture.flags[i], sizeof(int32_t), hash);
    hash = fnv(&setup.capture.delivered[i], sizeof(int32_t), hash);
  }
  out.digest = hash;
  return out;
}

Outcome save(const std::string& path, const Op& op) {
  constexpr int32_t kWidth = 33, kHeight = 7;
  testing_support::SaveHost host(kWidth, kHeight, op.bitsPerPixel, op.viewPerspective);
  std::vector<Bytes> rows;
  const size_t rowBytes = static_cast<size_t>(kWidth) * op.bitsPerPixel / 8;
  for (int32_t y = 0; y < kHeight; ++y) {
    Bytes row(rowBytes);
    // The first third of a row is one repeated byte, 11 equal pixels at every depth, and the rest
    // steps by 7. At 24 bits rowBytes is 99: in row 2, bytes 0 to 32 hold 2 and byte 33 holds 33 *
    // 7 + 2 = 233.
    for (size_t i = 0; i < rowBytes; ++i)
      row[i] = static_cast<uint8_t>(i < rowBytes / 3 ? y : i * 7 + y);
    rows.push_back(row);
  }
  host.setRows(rows);
  FltSaveRequest request = host.request(path, op.bitsPerPixel, op.format);
  // The save opens without truncating (as the host's open flags say), so a longer file written
  // there before would keep its tail: start from no file.
  std::error_code error;
  std::filesystem::remove(path, error);
  Outcome out;
  out.result = fltSave(&request);
  const Bytes file = testing_support::readFile(path);
  // Folding in the release count makes a missing or repeated release a mismatch even when the
  // file's bytes are right.
  out.digest = fnv(file.data(), file.size()) ^ static_cast<uint64_t>(host.releaseCalls);
  return out;
}

// Unset, empty, non-numeric, zero and negative values all give 3 seconds.
int stressSeconds() {
  const char* text = getenv("TGA_STRESS_SECONDS");
  const int seconds = text && *text ? atoi(text) : 0;
  return seconds > 0 ? seconds : 3;
}

TEST(Concurrency, ThreadsOfProbesLoadsAndSavesAgreeWithASingleThread) {
  kernelReset();
  kernelSetLogging(0);
  // Taken as a baseline, so that only ledger errors added during this test fail it.
  const uint32_t ledgerErrors = kernelLedgerErrors();
  const std::vector<TestImage> images = kit::testImages();
  testing_support::TempDir dir;
  std::vector<std::string> paths;
  for (const TestImage& image : images)
    paths.push_back(dir.write(image.name + ".tga", image.file));

  std::vector<Op> ops;
  for (size_t i = 0; i < images.size(); ++i) {
    ops.push_back({Op::Probe, i});
    ops.push_back({Op::Load, i});
    // A window of three rows starting at row 1, read with a requested buffer of 7 bytes, which is
    // no multiple of a 2, 3 or 4 byte pixel.
    Op small{Op::Load, i};
    small.readBufferSize = 7;
    small.firstRow = 1;
    small.rowCount = 3;
    ops.push_back(small);
  }
  for (int32_t bits : {8, 16, 24, 32})
    for (int32_t format : {FORMAT_TGA, FORMAT_TGA_RLE})
      for (int32_t view : {VIEW_BOTTOM_FIRST, VIEW_TOP_FIRST}) {
        Op op{Op::Save};
        op.bitsPerPixel = bits;
        op.format = format;
        op.viewPerspective = view;
        ops.push_back(op);
      }
  // Shared by all threads, so it only reads paths and images, which stay unchanged once the
  // threads start. The save path is a parameter because two threads writing one file would spoil
  // each other's digest.
  auto run = [&](const Op& op, const std::string& savePath) {
    switch (op.kind) {
      case Op::Probe:
        return probe(paths[op.image]);
      case Op::Load:
        return load(paths[op.image], images[op.image], op);
      case Op::Save:
        return save(savePath, op);
    }
    return Outcome{};
  };

  // Indexed like ops. It is filled before any thread starts, so a failing call ends the test while
  // there is nothing to join.
  std::vector<Outcome> reference;
  for (const Op& op : ops) {
    reference.push_back(run(op, dir.file("reference.tga")));
    ASSERT_EQ(reference.back().result, FLT_SUCCESS);
  }

  std::atomic<uint64_t> calls{0};
  std::atomic<uint32_t> mismatches{0};
  std::mutex firstMismatchMutex;
  std::string firstMismatch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stressSeconds());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; everything else captured by reference
    // outlives the joins below.
    threads.emplace_back([&, t] {
      const std::string savePath = dir.file("thread-" + std::to_string(t) + ".tga");
      // A fixed seed per thread, 74565 for thread 0 and 82484 for thread 1, so each thread's
      // sequence of ops repeats from run to run, though its length depends on time.
      uint32_t state = 0x12345u + static_cast<uint32_t>(t) * 7919u;
      for (int n = 0; n < kMinCallsPerThread || std::chrono::steady_clock::now() < deadline; ++n) {
        state = state * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after short cycles, so the lowest eight
        // are dropped before the modulo.
        const size_t which = (state >> 8) % ops.size();
        const Outcome got = run(ops[which], savePath);
        // Relaxed is enough for a plain tally, since it is read after the joins.
        calls.fetch_add(1, std::memory_order_relaxed);
        if (!(got == reference[which])) {
          mismatches.fetch_add(1);
          // The string is shared, so both the empty test and the assignment need the lock; later
          // mismatches are only counted.
          std::lock_guard<std::mutex> lock(firstMismatchMutex);
          if (firstMismatch.empty())
            firstMismatch = "op " + std::to_string(which) + " in thread " + std::to_string(t) +
                            ": result " + std::to_string(got.result);
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  printf("[ stress   ] %d threads, %llu calls in %d s over %zu kinds of call\n", kThreads,
         static_cast<unsigned long long>(calls.load()), stressSeconds(), ops.size());
  EXPECT_EQ(mismatches.load(), 0u) << firstMismatch;
  // Meaningful only after the joins, since a running call may still hold blocks or an open file.
  EXPECT_EQ(kernelLiveBlocks(), 0u);
  EXPECT_EQ(kernelOpenFiles(), 0u);
  EXPECT_EQ(kernelLedgerErrors(), ledgerErrors) << kernelLastLedgerError();
}

}  // namespace
