#include "report.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

namespace bench {

namespace {

// Wall-clock MB/s (10^6 bytes of pixel data a second) of every repetition, by benchmark name.
std::map<std::string, std::vector<double>> g_samples;
std::map<std::string, double> g_pixelBytes;

template <class Run>
bool runFailed(const Run& run) {
  if constexpr (requires { run.error_occurred; })
    return run.error_occurred;
  else if constexpr (requires { run.skipped; })
    return static_cast<bool>(run.skipped);
  else
    return false;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || runFailed(run) || run.iterations <= 0 ||
          run.real_accumulated_time <= 0)
        continue;
      const std::string& name = run.run_name.function_name;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      g_samples[name].push_back(g_pixelBytes[name] / seconds / 1e6);
    }
    // The console shows one line a benchmark: the median, or the single run.
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (runs.size() == 1 || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
        shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Spread of the repetitions: (max - min) / median.
double spread(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return (*hi - *lo) / median(v);
}

double figure(const std::string& name) {
  auto it = g_samples.find(name);
  return it == g_samples.end() ? 0 : median(it->second);
}

std::string number(double value, const char* format) {
  if (value <= 0) return "n/a";
  char text[32];
  snprintf(text, sizeof text, format, value);
  return text;
}

// A ratio cut (not rounded) to two decimals, so that 0.896 shows as 0.89x beside a missed 0.9x.
std::string ratio(double value) {
  return number(std::floor(value * 100) / 100, "%.2fx");
}

}  // namespace

void registerTimed(const std::string& name,
                   double pixelBytes,
                   std::function<bool(benchmark::State&)> body) {
  g_pixelBytes[name] = pixelBytes;
  benchmark::RegisterBenchmark(name.c_str(),
                               [body, pixelBytes](benchmark::State& state) {
                                 for (auto _ : state) {
                                   if (!body(state)) {
                                     state.SkipWithError("the operation failed");
                                     break;
                                   }
                                 }
                                 state.SetBytesProcessed(static_cast<int64_t>(
                                     pixelBytes * static_cast<double>(state.iterations())));
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void runBenchmarks() {
  CollectingReporter reporter(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

std::vector<TableRow> measuredRows(const std::vector<TableRow>& rows) {
  std::vector<TableRow> measured;
  for (const TableRow& row : rows) {
    if (g_samples.count(row.ours) || g_samples.count(row.floor) || g_samples.count(row.stb))
      measured.push_back(row);
  }
  return measured;
}

void printTable(const std::vector<TableRow>& rows, std::ostream& out) {
  char line[256];
  snprintf(line, sizeof line, "%-18s %-9s %9s %9s %9s %10s %9s %7s  %s\n", "input", "operation",
           "ours", "floor", "stb", "ours/floor", "ours/stb", "spread", "target");
  out << line;
  for (const TableRow& row : rows) {
    const double ours = figure(row.ours);
    const double floor = row.floor.empty() ? 0 : figure(row.floor);
    const double stb = figure(row.stb);
    double worst = 0;
    for (const std::string* name : {&row.ours, &row.floor, &row.stb}) {
      if (!name->empty() && g_samples.count(*name))
        worst = std::max(worst, spread(g_samples[*name]));
    }
    std::string target = "-";
    if (row.target.against != Target::None) {
      const double have = row.target.against == Target::Floor ? (floor > 0 ? ours / floor : 0)
                                                              : (stb > 0 ? ours / stb : 0);
      snprintf(line, sizeof line, ">= %gx %s: %s", row.target.ratio,
               row.target.against == Target::Floor ? "floor" : "stb",
               have <= 0                  ? "not measured"
               : have >= row.target.ratio ? "met"
                                          : "MISSED");
      target = line;
    }
    snprintf(line, sizeof line, "%-18s %-9s %9s %9s %9s %10s %9s %6s%%  %s\n", row.input.c_str(),
             row.operation.c_str(), number(ours, "%.0f").c_str(),
             row.floor.empty() ? "-" : number(floor, "%.0f").c_str(), number(stb, "%.0f").c_str(),
             row.floor.empty() ? "-" : ratio(floor > 0 ? ours / floor : 0).c_str(),
             ratio(stb > 0 ? ours / stb : 0).c_str(), number(worst * 100, "%.0f").c_str(),
             target.c_str());
    out << line;
  }
  out << "(MB/s = 10^6 bytes of pixel data a second, wall clock, median of the repetitions;\n"
         " spread = (max - min) / median over the repetitions of the row's noisiest column)\n";
}

void printJson(const std::vector<TableRow>& rows, std::ostream& out) {
  auto value = [](double v) { return v > 0 ? number(v, "%.1f") : std::string("null"); };
  out << "[\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const TableRow& row = rows[i];
    out << "  {\"input\": \"" << row.input << "\", \"operation\": \"" << row.operation
        << "\", \"ours\": " << value(figure(row.ours))
        << ", \"floor\": " << (row.floor.empty() ? "null" : value(figure(row.floor)))
        << ", \"stb\": " << value(figure(row.stb)) << "}" << (i + 1 < rows.size() ? "," : "")
        << "\n";
  }
  out << "]\n";
}

void printPeaks(const std::vector<Peak>& peaks, std::ostream& out) {
  out << "\nkernel ledger: peak bytes held by the filter during one call\n";
  char line[160];
  snprintf(line, sizeof line, "%-20s %11s %10s %10s  %s\n", "call", "picture", "peak", "bound",
           "within");
  out << line;
  for (const Peak& p : peaks) {
    const std::string size = std::to_string(p.side) + " x " + std::to_string(p.side);
    snprintf(line, sizeof line, "%-20s %11s %10llu %10llu  %s\n", p.what.c_str(), size.c_str(),
             static_cast<unsigned long long>(p.peak), static_cast<unsigned long long>(p.bound),
             p.peak <= p.bound ? "yes" : "NO");
    out << line;
  }
  out << "(load bound: one row buffer, 3 x (width + 4) bytes, plus 8 KiB; run-length save bound:\n"
         " the row's blocks, output block of width + row bytes, two pixels and a row of bytes)\n";
}

}  // namespace bench
