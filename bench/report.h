// Timing and reporting: each benchmark's samples (MB/s of pixel data per repetition), collected
// by a reporter that shows Google Benchmark's median line, then the table of medians and ratios
// (or JSON) and the ledger peaks.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "inputs.h"
#include "our_host.h"

namespace bench {

// One line of the table: the benchmark names of its columns (floor empty for saves).
struct TableRow {
  std::string input;
  std::string operation;
  std::string ours, floor, stb;
  Target target;
};

// Registers a timed benchmark whose every iteration runs body once; a false return marks the
// benchmark as failed. pixelBytes turns its times into MB/s.
void registerTimed(const std::string& name,
                   double pixelBytes,
                   std::function<bool(benchmark::State&)> body);

// Runs the registered benchmarks, showing Google Benchmark's lines on standard error.
void runBenchmarks();

// The rows at least one of whose benchmarks ran.
std::vector<TableRow> measuredRows(const std::vector<TableRow>& rows);

void printTable(const std::vector<TableRow>& rows, std::ostream& out);
void printJson(const std::vector<TableRow>& rows, std::ostream& out);
void printPeaks(const std::vector<Peak>& peaks, std::ostream& out);

}  // namespace bench
