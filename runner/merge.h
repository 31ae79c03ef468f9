// One verdict from many shards: the json reports of a stress run's shards
// (--stress-shard) read back, checked to belong to one run of this program,
// and combined into the summary, the exit status and the HTML page that one
// run of all their trials would give.
//
// The runner merges what it knows without knowing what a program's trials
// mean: counts by label, failed trials with their rerun commands, and the
// program's findings tables, whose whole-number cells are summed row by row
// (a row is named by its other cells).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runner/report.h"
#include "runner/rerun.h"
#include "runner/runtime.h"
#include "runner/shard.h"
#include "runner/test.h"

namespace runner {

// One report to merge: where it came from (for messages) and its text.
struct MergeInput {
  std::string file;
  std::string text;
};

// Why the reports cannot be merged: the file at fault and what is wrong.
struct MergeError {
  std::string file;
  std::string message;
  // "<file>: <message>".
  [[nodiscard]] std::string render() const { return file + ": " + message; }
};

// The program that merges, which every report must have been written by.
struct ProgramIdentity {
  std::string program;
  std::string version;
  std::string product;
};

// One trial of one shard, as its json event gives it.
struct MergedTrial {
  std::string file;
  Shard shard;
  // The case's name as the report gives it.
  std::string name;
  bool passed = false;
  std::uint64_t index = 0;
  std::uint64_t planned = 0;
  std::uint64_t seed = 0;
  std::string detail;
  std::string label;
  // A failed trial's output (its report's "stdout").
  std::string output;
  std::optional<TrialRerun> rerun;
  CaseTimeline timeline;
};

// What one shard's closing summary says.
struct ShardReport {
  std::string file;
  Shard shard;
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t ignored = 0;
  std::uint64_t filtered_out = 0;
  bool stopped_after_failure = false;
  bool interrupted = false;
  double exec_time_seconds = 0;
  // The shard's "stress.assurance" object as json text, when it has one.
  std::optional<std::string> assurance;
};

struct MergedRun {
  std::uint64_t stress_seed = 0;
  std::uint64_t shard_total = 0;
  // By shard index.
  std::vector<ShardReport> shards;
  // Shard indexes of the run that no report was given for.
  std::vector<std::uint64_t> missing;
  // Every shard's trials, by shard, then in each shard's order.
  std::vector<MergedTrial> trials;
  std::map<std::string, std::uint64_t> passed_by;
  std::map<std::string, std::uint64_t> failed_by;
  // The shards' findings tables, summed row by row.
  std::vector<FindingTable> tables;
};

// Reads and checks `inputs`, each one shard's json report, against each
// other and against `self`, and merges them. Refused, naming the file: a
// report that is not json lines, is cut short (no closing summary, or fewer
// trials than it counts), is not a shard's report of a stress run, was
// written by another program, version or product, has another stress seed
// or number of shards than the first, or repeats a shard.
platform::Result<MergedRun, MergeError> merge_shard_reports(std::span<const MergeInput> inputs,
                                                            const ProgramIdentity& self);

// The merged run as one run's totals: its trials, their labels, the
// shards' ignored and filtered-out cases (the first shard's: every shard
// selects the same cases), the longest shard's time; interrupted when any
// shard was.
RunTotals merged_totals(const MergedRun& run);

// A statement of what the shards together assure, combined by `summary`
// from every shard's own (ShardReport::assurance) when every shard passed
// and carries one; a missing shard adds nothing. None without a summary.
std::optional<Assurance> combined_assurance(const MergedRun& run, const TrialSummary* summary);

// A shard's "stress.assurance" json object as findings: its numbers,
// texts and nulls as values, each array of row objects as a table whose
// columns are the first row's names.
Findings findings_of_json(const std::string& json_text);

// The merged summary as the console shows it: what was merged and what is
// missing, the counts, each failed trial with its shard, detail and rerun
// commands, the summed findings, then the closing "test result:" line.
std::string merged_summary_text(const MergedRun& run, const TrialSummary* summary = nullptr);

// --stress-merge: reads the files, prints the merged summary, writes the
// merged HTML page to `report_html` when given, and returns the status one
// run of all the trials would end with (0 or 101). A file that cannot be
// read or merged ends it with an error naming the file, status 101 and
// nothing written. `tests` are the program's cases, which the reports'
// trials must name; `summary`, when given, combines what the shards assure.
int run_merge(std::span<const TestDescriptor* const> tests, const std::vector<std::string>& files,
              const std::optional<std::string>& report_html, const ProgramIdentity& self,
              const TrialSummary* summary = nullptr);

}  // namespace runner
