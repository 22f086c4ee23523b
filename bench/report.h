// Timing and reporting: each benchmark's samples (MB/s of pixel data per repetition), collected
// by a reporter that shows Google Benchmark's median line, then the table of medians and ratios
// (or JSON) and the ledger peaks.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "inputs.h"
#include "our_host.h"

namespace bench {

// A ratio of one column's figure to the best of others; with a goal, the row is held to it.
struct Ratio {
  std::string label;                 // the table's heading for it
  std::string of;                    // a column label
  std::vector<std::string> against;  // column labels: the best of them (the first one measured
                                     // for a floor) is the denominator
  double goal = 0;                   // 0: shown, not held to anything
  bool best = true;                  // false: the first measured of `against`, not the best
};

// One line of the table: by column label, the name of the figure (a timed benchmark, or an
// outside figure set with setOutsideFigure), empty where the column does not apply.
struct TableRow {
  std::string input;
  std::string operation;
  std::map<std::string, std::string> figures;
  std::vector<Ratio> ratios;
};

// A section of the table: its columns of figures and of ratios, in order.
struct Section {
  std::string title;
  std::vector<std::string> columns;
  std::vector<std::string> ratioColumns;
  std::vector<TableRow> rows;
};

// A figure measured elsewhere (Pillow, in its own process), MB/s by name.
void setOutsideFigure(const std::string& name, double rate);

// Registers a timed benchmark whose every iteration runs body once; a false return marks the
// benchmark as failed. pixelBytes turns its times into MB/s.
void registerTimed(const std::string& name,
                   double pixelBytes,
                   std::function<bool(benchmark::State&)> body);

// Runs the registered benchmarks, showing Google Benchmark's lines on standard error.
void runBenchmarks();

// The rows at least one of whose figures was measured.
Section measuredRows(const Section& section);

// Prints the sections; returns the number of goals missed.
int printTable(const std::vector<Section>& sections, std::ostream& out);
void printJson(const std::vector<Section>& sections, std::ostream& out);
void printPeaks(const std::vector<Peak>& peaks, std::ostream& out);

}  // namespace bench
