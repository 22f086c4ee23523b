/*
 * Turns Google Benchmark's run reports into MB/s samples held in file-level maps, then works out
 * medians, ratios and goals from those maps for the table and the JSON. The benchmark name joins
 * it all: registerTimed stores a pixel byte count under it, the reporter appends samples under it,
 * and table rows look figures up by it. So registration has to come before runBenchmarks, and row
 * filtering and printing after it. A figure or ratio of 0 means "not measured" throughout.
 */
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
// Filled by registerTimed before the run; the reporter needs the entry to turn a time into MB/s.
std::map<std::string, double> g_pixelBytes;
// Rates that did not come from this process's timed runs; they have no repetitions, so no spread.
std::map<std::string, double> g_outside;

// Tests at compile time which failure field the library's Run type has, so the same source builds
// against either form of the API.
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
      // Aggregates would count the repetitions twice, and a failed or empty run has no usable
      // time; zero iterations or zero time would also break the divisions below.
      if (run.run_type != Run::RT_Iteration || runFailed(run) || run.iterations <= 0 ||
          run.real_accumulated_time <= 0)
        continue;
      const std::string& name = run.run_name.function_name;
      // The accumulated time covers all iterations: 50,000,000 bytes with 10 iterations in 0.1 s
      // is 0.01 s each, so 5000 MB/s.
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      g_samples[name].push_back(g_pixelBytes[name] / seconds / 1e6);
    }
    // The console shows one line a benchmark: the median, or the single run.
    std::vector<Run> shown;
    for (const Run& run : runs) {
      // A batch of several plain repetitions matches neither test and prints nothing; its median
      // is shown when the aggregates are reported.
      if (runs.size() == 1 || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
        shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
};

// Takes a copy because it sorts. An even count averages the middle two: {10, 40, 20, 30} gives 25.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Spread of the repetitions: (max - min) / median.
double spread(const std::vector<double>& v) {
  // One sample has no spread. For {90, 100, 120} the result is 30 / 100 = 0.3.
  if (v.size() < 2) return 0;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return (*hi - *lo) / median(v);
}

// Timed samples win over an outside figure of the same name. It uses find, since operator[] would
// insert an empty entry that measuredRows would then count as measured.
double figure(const std::string& name) {
  if (name.empty()) return 0;
  auto it = g_samples.find(name);
  if (it != g_samples.end()) return median(it->second);
  auto outside = g_outside.find(name);
  return outside == g_outside.end() ? 0 : outside->second;
}

double figureOf(const TableRow& row, const std::string& column) {
  auto it = row.figures.find(column);
  return it == row.figures.end() ? 0 : figure(it->second);
}

// The ratio's value, or 0 when a side of it was not measured.
double ratioValue(const TableRow& row, const Ratio& r) {
  const double of = figureOf(row, r.of);
  double against = 0;
  for (const std::string& column : r.against) {
    const double f = figureOf(row, column);
    // With ours at 900 against {600, 1000}, best divides by 1000 and gives 0.9; otherwise the
    // first measured column, 600, is taken and gives 1.5.
    if (!r.best && f > 0) {
      against = f;
      break;
    }
    against = std::max(against, f);
  }
  return of > 0 && against > 0 ? of / against : 0;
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
  // The lambda holds its own copies of body and pixelBytes, as it runs only later, from
  // runBenchmarks.
  benchmark::RegisterBenchmark(name.c_str(),
                               [body, pixelBytes](benchmark::State& state) {
                                 for (auto _ : state) {
                                   if (!body(state)) {
                                     // SkipWithError does not leave the loop by itself, hence the
                                     // break; the reporter then drops the run, so a failure yields
                                     // no sample.
                                     state.SkipWithError("the operation failed");
                                     break;
                                   }
                                 }
                                 // Feeds only the library's own rate display; the table's MB/s
                                 // comes from g_pixelBytes.
                                 state.SetBytesProcessed(static_cast<int64_t>(
                                     pixelBytes * static_cast<double>(state.iterations())));
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void runBenchmarks() {
  // Colour is used only when standard error is a terminal, so redirected logs stay free of escape
  // codes.
  CollectingReporter reporter(isatty(STDERR_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

void setOutsideFigure(const std::string& name, double rate) {
  g_outside[name] = rate;
}

Section measuredRows(const Section& section) {
  Section measured = section;
  measured.rows.clear();
  for (const TableRow& row : section.rows) {
    bool any = false;
    // Only timed samples count here: a row whose sole figure is an outside one is dropped, as when
    // a benchmark filter excluded its timed columns.
    for (const auto& [column, name] : row.figures)
      any = any || g_samples.count(name) != 0;
    if (any) measured.rows.push_back(row);
  }
  return measured;
}

int printTable(const std::vector<Section>& sections, std::ostream& out) {
  int missed = 0;
  for (const Section& section : sections) {
    if (section.rows.empty()) continue;
    out << section.title << "\n";
    std::string line;
    char cell[64];
    snprintf(cell, sizeof cell, "%-18s %-9s", "input", "operation");
    line = cell;
    for (const std::string& c : section.columns) {
      snprintf(cell, sizeof cell, " %9s", c.c_str());
      line += cell;
    }
    for (const std::string& c : section.ratioColumns) {
      snprintf(cell, sizeof cell, " %10s", c.c_str());
      line += cell;
    }
    out << line << " spread  goals\n";
    for (const TableRow& row : section.rows) {
      snprintf(cell, sizeof cell, "%-18s %-9s", row.input.c_str(), row.operation.c_str());
      line = cell;
      double worst = 0;
      for (const std::string& c : section.columns) {
        auto it = row.figures.find(c);
        // A column that does not apply prints "-", while one that applies but has no figure prints
        // "n/a".
        const bool applies = it != row.figures.end() && !it->second.empty();
        snprintf(cell, sizeof cell, " %9s",
                 applies ? number(figure(it->second), "%.0f").c_str() : "-");
        line += cell;
        // Outside figures have no samples, so the count check skips them and keeps operator[] from
        // adding an entry.
        if (applies && g_samples.count(it->second))
          worst = std::max(worst, spread(g_samples[it->second]));
      }
      std::string goals;
      for (const std::string& c : section.ratioColumns) {
        std::string shown = "-";
        for (const Ratio& r : row.ratios) {
          if (r.label != c) continue;
          const double v = ratioValue(row, r);
          shown = ratio(v);
          if (r.goal > 0) {
            // Compares the uncut ratio. An unmeasured one is 0, so it also adds to the returned
            // count, though it is marked "?".
            const bool met = v >= r.goal;
            if (!met) ++missed;
            snprintf(cell, sizeof cell, "%s%s>=%g%s", goals.empty() ? "" : " ", c.c_str(), r.goal,
                     v <= 0 ? "?"
                     : met  ? ""
                            : " MISSED");
            goals += cell;
          }
        }
        snprintf(cell, sizeof cell, " %10s", shown.c_str());
        line += cell;
      }
      // A worst spread of 0.123 prints as 12%; a row with single samples has 0, which number()
      // turns into "n/a".
      snprintf(cell, sizeof cell, " %5s%%  ", number(worst * 100, "%.0f").c_str());
      out << line << cell << (goals.empty() ? "-" : goals) << "\n";
    }
    out << "\n";
  }
  out << "(MB/s = 10^6 bytes of pixel data a second, wall clock, median of the repetitions;\n"
         " spread = (max - min) / median over the repetitions of the row's noisiest timed column;\n"
         " a ratio is ours to the best of the columns it names; goals list each ratio held,\n"
         " marked MISSED when short, ? when not measured)\n";
  return missed;
}

void printJson(const std::vector<Section>& sections, std::ostream& out) {
  // JSON has no "n/a", so an unmeasured value becomes a bare null.
  auto value = [](double v) { return v > 0 ? number(v, "%.1f") : std::string("null"); };
  out << "[\n";
  bool first = true;
  for (const Section& section : sections) {
    for (const TableRow& row : section.rows) {
      // The separator goes before each object except the first, and the flag spans sections, so
      // empty sections leave no stray comma.
      out << (first ? "" : ",\n") << "  {\"input\": \"" << row.input << "\", \"operation\": \""
          << row.operation << "\"";
      first = false;
      for (const std::string& c : section.columns) {
        auto it = row.figures.find(c);
        out << ", \"" << c
            << "\": " << (it == row.figures.end() ? "null" : value(figure(it->second)));
      }
      for (const Ratio& r : row.ratios)
        out << ", \"" << r.label << "\": " << value(ratioValue(row, r));
      out << "}";
    }
  }
  out << "\n]\n";
}

void printPeaks(const std::vector<Peak>& peaks, std::ostream& out) {
  out << "\nkernel ledger: peak bytes held by the filter during one call\n";
  char line[160];
  snprintf(line, sizeof line, "%-20s %11s %10s %10s  %s\n", "call", "picture", "peak", "bound",
           "within");
  out << line;
  for (const Peak& p : peaks) {
    const std::string size = std::to_string(p.side) + " x " + std::to_string(p.side);
    // The casts match %llu whatever integer type the peaks use. A peak equal to its bound still
    // counts as within it.
    snprintf(line, sizeof line, "%-20s %11s %10llu %10llu  %s\n", p.what.c_str(), size.c_str(),
             static_cast<unsigned long long>(p.peak), static_cast<unsigned long long>(p.bound),
             p.peak <= p.bound ? "yes" : "NO");
    out << line;
  }
  out << "(load bound: one row buffer, 3 x (width + 4) bytes, plus 8 KiB; run-length save bound:\n"
         " the row's blocks, output block of width + row bytes, two pixels and a row of bytes)\n";
}

}  // namespace bench
