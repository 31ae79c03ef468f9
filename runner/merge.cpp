// Reading shards' json reports back and merging them into one verdict.
#include "runner/merge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "platform/console.h"
#include "platform/fs.h"
#include "runner/report_html.h"

namespace runner {
namespace {

using Json = nlohmann::ordered_json;

// Builds the error that read_shard and merge_shard_reports return on refusal, tying the message to
// the report it concerns. The file is empty when the complaint is about the set of inputs rather
// than one report, as when there are no inputs.
MergeError refused(const std::string& file, std::string message) {
  return MergeError{file, std::move(message)};
}

// The value at `key` as `T` when it is there and of that kind.
template <typename T>
std::optional<T> field(const Json& object, const char* key) {
  // On a value that is not an object, find gives end(), so callers may pass an array element or a
  // scalar and get nullopt rather than an exception.
  const auto at = object.find(key);
  if (at == object.end()) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!at->is_string()) {
      return std::nullopt;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!at->is_boolean()) {
      return std::nullopt;
    }
  } else if constexpr (std::is_same_v<T, double>) {
    // A double takes any json number, so a time written as 5 reads as 5.0 just as 5.25 does.
    if (!at->is_number()) {
      return std::nullopt;
    }
  } else {
    // The remaining case is std::uint64_t. The parser stores a whole number without a minus sign
    // as unsigned, so 7 is accepted while -7 and 7.0 count as absent. Testing the kind first also
    // keeps get from converting a negative number into a huge count.
    if (!at->is_number_unsigned()) {
      return std::nullopt;
    }
  }
  return at->get<T>();
}

// Rebuilds a command from the object at `key`: the first word of argv becomes the program and the
// later words its arguments, so ["t", "--x", "1"] gives program t with args --x and 1. An absent
// or empty argv, or one word that is not a string, yields no command at all, since a partial
// command line would run something else.
std::optional<Command> command_of(const Json& rerun, const char* key) {
  const auto at = rerun.find(key);
  if (at == rerun.end() || !at->is_object()) {
    return std::nullopt;
  }
  const auto argv = at->find("argv");
  if (argv == at->end() || !argv->is_array() || argv->empty()) {
    return std::nullopt;
  }
  Command command;
  for (std::size_t i = 0; i < argv->size(); ++i) {
    const Json& word = (*argv)[i];
    if (!word.is_string()) {
      return std::nullopt;
    }
    (i == 0 ? command.program : command.args.emplace_back()) = word.get<std::string>();
  }
  // The environment is optional, and an entry whose value is not a string is dropped on its own,
  // unlike a bad argv word, which discards the whole command.
  if (const auto env = at->find("env"); env != at->end() && env->is_object()) {
    for (const auto& [name, value] : env->items()) {
      if (value.is_string()) {
        command.env.push_back({name, value.get<std::string>()});
      }
    }
  }
  return command;
}

// Maps a json scalar to the matching FindingValue alternative; null, arrays and objects become
// monostate. The integer test must come before the general number test, because is_number is also
// true for integers and add_tables sums only cells held as std::int64_t.
FindingValue finding_of(const Json& value) {
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  return std::monostate{};
}

// Adds the tables of one shard's findings object (arrays of row objects)
// into `tables`: a row whose cells other than whole numbers equal those of
// a row already there adds its whole numbers to that row's; else it is a
// new row.
void add_tables(const Json& findings, std::vector<FindingTable>& tables) {
  // A report without program_findings leaves this value null, and the items of null are an empty
  // range, so such a shard adds nothing.
  for (const auto& [name, rows] : findings.items()) {
    if (!rows.is_array() || rows.empty() || !rows.front().is_object()) {
      continue;
    }
    // The first row alone fixes the columns and their order, which is the order written in the
    // report because ordered_json keeps it. Keys that appear only in later rows are not carried
    // over.
    std::vector<std::string> columns;
    for (const auto& [column, cell] : rows.front().items()) {
      (void)cell;
      columns.push_back(column);
    }
    // Tables are matched by name and by exact column list, so the same name with other columns, or
    // with the same columns in another order, becomes a separate table. The match also guarantees
    // that rows compared below have equal length.
    auto table = std::find_if(tables.begin(), tables.end(), [&](const FindingTable& t) {
      return t.name == name && t.columns == columns;
    });
    if (table == tables.end()) {
      tables.push_back(FindingTable{name, columns, {}});
      table = std::prev(tables.end());
    }
    for (const Json& row : rows) {
      std::vector<FindingValue> cells;
      for (const std::string& column : columns) {
        // A key the row lacks becomes an empty cell, keeping each row as wide as `columns` so that
        // cells can be compared and summed by position.
        const auto at = row.find(column);
        cells.push_back(at == row.end() ? FindingValue{} : finding_of(*at));
      }
      // Whole numbers are ignored as values but not as kinds: both rows must hold one in the same
      // position. With {"name": "a", "hits": 3} already stored, {"name": "a", "hits": 4} matches
      // and makes 7, whereas {"name": "b", "hits": 4} or a "hits" of 4.5 starts a new row.
      const auto same_key = [&cells](const std::vector<FindingValue>& other) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
          const bool count = std::holds_alternative<std::int64_t>(cells[i]);
          if (count != std::holds_alternative<std::int64_t>(other[i]) ||
              (!count && cells[i] != other[i])) {
            return false;
          }
        }
        return true;
      };
      auto found = std::find_if(table->rows.begin(), table->rows.end(), same_key);
      if (found == table->rows.end()) {
        table->rows.push_back(std::move(cells));
        continue;
      }
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (const auto* n = std::get_if<std::int64_t>(&cells[i])) {
          // std::get cannot throw here, because same_key has established that the stored row holds
          // a whole number wherever this one does.
          std::get<std::int64_t>((*found)[i]) += *n;
        }
      }
    }
  }
}

// One shard's report, read and checked on its own.
struct ReadShard {
  ShardReport report;
  // Kept beside the report because merge_shard_reports compares it across shards and read_shard
  // copies it into each trial's rerun.
  std::uint64_t stress_seed = 0;
  std::vector<MergedTrial> trials;
  std::map<std::string, std::uint64_t> passed_by;
  std::map<std::string, std::uint64_t> failed_by;
  // Stays json null when the closing summary has no program_findings object.
  Json findings;
};

// Reads an object of label to count, such as {"a": 3, "b": 1}. An absent object gives an empty
// map, and an entry that is not an unsigned whole number is skipped without refusing the report.
std::map<std::string, std::uint64_t> counts_of(const Json& stress, const char* key) {
  std::map<std::string, std::uint64_t> out;
  if (const auto at = stress.find(key); at != stress.end() && at->is_object()) {
    for (const auto& [label, count] : at->items()) {
      if (count.is_number_unsigned()) {
        out[label] = count.get<std::uint64_t>();
      }
    }
  }
  return out;
}

// Turns one report's text into a ReadShard in stages: split it into one json object per line,
// check the opening and closing suite events, check the program's identity, then collect the
// trials between them and reconcile them with the summary. The first failed check refuses the
// whole report. The order matters, since later steps dereference fields that earlier ones proved
// present.
platform::Result<ReadShard, MergeError> read_shard(const MergeInput& input,
                                                   const ProgramIdentity& self) {
  const std::string& file = input.file;
  std::vector<Json> events;
  std::size_t line_number = 0;
  std::size_t from = 0;
  while (from < input.text.size()) {
    std::size_t end = input.text.find('\n', from);
    if (end == std::string::npos) {
      end = input.text.size();
    }
    ++line_number;
    const std::string_view line(input.text.data() + from, end - from);
    from = end + 1;
    if (line.empty()) {
      continue;
    }
    // Exceptions are turned off, so bad text comes back as a discarded value that the next checks
    // turn into a refusal.
    Json event = Json::parse(line, nullptr, false);
    // `end` equals the text's size only for a final line with no newline after it. Unparsable text
    // there is reported as a cut-off write; the same text on a line that ends in a newline is
    // reported as malformed.
    if (event.is_discarded() && end == input.text.size()) {
      return refused(file,
                     "truncated: its last line (" + std::to_string(line_number) + ") is cut short");
    }
    if (event.is_discarded() || !event.is_object()) {
      return refused(
          file, "malformed json on line " + std::to_string(line_number) + " (not one json object)");
    }
    events.push_back(std::move(event));
  }
  if (events.empty()) {
    return refused(file, "empty: no json report in it");
  }
  const Json& first = events.front();
  // Comparing an optional with a string is unequal when the optional is empty, so an absent or
  // wrongly typed field is refused just like a wrong value.
  if (field<std::string>(first, "type") != "suite" ||
      field<std::string>(first, "event") != "started" ||
      !field<std::uint64_t>(first, "stress_seed")) {
    return refused(file,
                   "not the json report of a stress run (--format json with --stress-count "
                   "or --stress-duration)");
  }
  const Json& last = events.back();
  const auto closing = field<std::string>(last, "event");
  // At least two events are needed so that the opening line cannot also serve as the closing one.
  // The contains test has to precede the indexing, because operator[] on a const json object
  // requires the key to exist.
  if (events.size() < 2 || field<std::string>(last, "type") != "suite" ||
      (closing != "ok" && closing != "failed") || !last.contains("stress") ||
      !last["stress"].is_object()) {
    return refused(file, "truncated: it ends before the run's closing summary");
  }
  // All three identity fields have to equal this program's own. A field the report does not name
  // is refused too, with "none named" in the message.
  for (const auto& [key, want] :
       {std::pair{"program", &self.program}, std::pair{"program_version", &self.version},
        std::pair{"product", &self.product}}) {
    const std::optional<std::string> got = field<std::string>(first, key);
    if (got != *want) {
      return refused(file, std::string("written for another ") +
                               (std::string_view(key) == "product" ? "product" : key) + " (" +
                               (got ? "`" + *got + "`" : std::string("none named")) +
                               ", this one is `" + *want + "`)");
    }
  }
  const auto shard_at = first.find("stress_shard");
  if (shard_at == first.end() || !shard_at->is_object()) {
    return refused(file, "not a shard's report: its run had no --stress-shard");
  }
  const auto index = field<std::uint64_t>(*shard_at, "index");
  const auto total = field<std::uint64_t>(*shard_at, "total");
  // Shard indexes count from 1, so with a total of 4 the accepted values are 1 to 4. The optionals
  // are tested before they are dereferenced.
  if (!index || !total || *total == 0 || *index == 0 || *index > *total) {
    return refused(file, "malformed shard in its first line");
  }

  ReadShard out;
  out.stress_seed = *field<std::uint64_t>(first, "stress_seed");
  ShardReport& report = out.report;
  report.file = file;
  report.shard = Shard{*index, *total, field<std::string>(*shard_at, "from").value_or("")};
  // The first and last events are the suite's start and summary, hence the bounds. Test events
  // without a "trial" key are passed over, but one that has the key must be complete or the report
  // is refused.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const Json& event = events[i];
    if (field<std::string>(event, "type") != "test" || !event.contains("trial")) {
      continue;
    }
    MergedTrial trial;
    trial.file = file;
    trial.shard = report.shard;
    const auto name = field<std::string>(event, "name");
    const auto kind = field<std::string>(event, "event");
    const auto trial_index = field<std::uint64_t>(event, "trial");
    const auto seed = field<std::uint64_t>(event, "trial_seed");
    if (!name || (kind != "ok" && kind != "failed") || !trial_index || !seed) {
      return refused(file, "malformed trial on line " + std::to_string(i + 1));
    }
    trial.name = *name;
    trial.passed = kind == "ok";
    trial.index = *trial_index;
    // From here on, optional fields fall back to zero or empty text, whereas name, outcome, index
    // and seed were required above.
    trial.planned = field<std::uint64_t>(event, "trials_planned").value_or(0);
    trial.seed = *seed;
    trial.detail = field<std::string>(event, "detail").value_or("");
    trial.label = field<std::string>(event, "label").value_or("");
    trial.output = field<std::string>(event, "stdout").value_or("");
    if (const auto rerun = event.find("rerun"); rerun != event.end() && rerun->is_object()) {
      // The exact and seed commands are read independently, so either may be empty; index, stress
      // seed and shard come from values already checked rather than from the rerun object.
      TrialRerun again;
      again.exact = command_of(*rerun, "exact");
      again.seed = command_of(*rerun, "seed");
      again.index = trial.index;
      again.stress_seed = out.stress_seed;
      again.shard = report.shard;
      trial.rerun = std::move(again);
    }
    if (const auto events_at = event.find("events");
        events_at != event.end() && events_at->is_array()) {
      for (const Json& timed : *events_at) {
        const auto at_ms = field<double>(timed, "at_ms");
        const auto what = field<std::string>(timed, "what");
        // An entry needs both its time and its text to join the timeline, and an incomplete one is
        // skipped. The time goes through a double-based millisecond duration to keep fractions:
        // 1.5 ms becomes 1500000 ns.
        if (at_ms && what) {
          trial.timeline.events.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double, std::milli>(*at_ms)),
                                           *what});
        }
      }
    }
    out.trials.push_back(std::move(trial));
  }
  const Json& stress = last["stress"];
  report.passed = field<std::uint64_t>(stress, "passed").value_or(0);
  report.failed = field<std::uint64_t>(stress, "failed").value_or(0);
  // Cross-checks the summary against the trials actually read, so lines lost from the middle of
  // the report are noticed. A summary of 8 passed and 2 failed needs exactly 10 trials; absent
  // counts read as 0.
  if (report.passed + report.failed != out.trials.size()) {
    return refused(file, "truncated or altered: it holds " + std::to_string(out.trials.size()) +
                             " trials, its summary counts " +
                             std::to_string(report.passed + report.failed));
  }
  // An absent seed in the summary compares unequal as well, so it is refused like a different one.
  if (field<std::uint64_t>(stress, "stress_seed") != out.stress_seed) {
    return refused(file, "altered: its summary's stress seed is not its start's");
  }
  report.ignored = field<std::uint64_t>(last, "ignored").value_or(0);
  report.filtered_out = field<std::uint64_t>(last, "filtered_out").value_or(0);
  report.stopped_after_failure = field<bool>(stress, "stopped_after_failure").value_or(false);
  report.interrupted = field<bool>(stress, "interrupted").value_or(false);
  report.exec_time_seconds = field<double>(last, "exec_time").value_or(0);
  if (const auto at = stress.find("assurance"); at != stress.end() && at->is_object()) {
    // Kept as text and parsed again by findings_of_json when combined_assurance needs it. Without
    // an assurance object it stays unset, which rules out a combined statement.
    report.assurance = at->dump();
  }
  out.passed_by = counts_of(stress, "passed_by");
  out.failed_by = counts_of(stress, "failed_by");
  if (const auto at = stress.find("program_findings"); at != stress.end() && at->is_object()) {
    out.findings = *at;
  }
  return out;
}

// A finding's cell as the summary shows it.
std::string cell_text(const FindingValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return "-";
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, double>) {
          char buffer[32];
          // %g keeps six significant digits and drops trailing zeros: 0.5 prints as 0.5 and
          // 1234567.0 as 1.23457e+06, well within the buffer.
          std::snprintf(buffer, sizeof buffer, "%g", v);
          return buffer;
        } else {
          return std::to_string(v);
        }
      },
      value);
}

// Joins the counts as "a 3, b 1", in label order because std::map iterates sorted by key.
std::string counts_line(const std::map<std::string, std::uint64_t>& counts) {
  std::string out;
  for (const auto& [label, count] : counts) {
    out += out.empty() ? "" : ", ";
    out += label + " " + std::to_string(count);
  }
  return out;
}

}  // namespace

// Reads each report with read_shard, checks that it belongs with those already read, then sorts
// the shards by index and folds them into one MergedRun. A single refused report ends the merge
// with its error, so no partial result is returned. Shards that were not given are not an error;
// they are listed in `missing`.
platform::Result<MergedRun, MergeError> merge_shard_reports(std::span<const MergeInput> inputs,
                                                            const ProgramIdentity& self) {
  if (inputs.empty()) {
    return refused("", "no reports to merge");
  }
  std::vector<ReadShard> shards;
  for (const MergeInput& input : inputs) {
    auto read = read_shard(input, self);
    if (!read) {
      return std::move(read).error();
    }
    ReadShard shard = std::move(read).value();
    if (!shards.empty()) {
      // Comparing with the first shard alone is enough for seed and total, since every accepted
      // shard already agrees with it. The index must be compared with all of them, because a shard
      // given twice would have its trials counted twice.
      const ReadShard& first = shards.front();
      if (shard.stress_seed != first.stress_seed) {
        return refused(input.file, "has stress seed " + std::to_string(shard.stress_seed) + ", " +
                                       first.report.file + " has " +
                                       std::to_string(first.stress_seed));
      }
      if (shard.report.shard.total != first.report.shard.total) {
        return refused(input.file, "is a shard of " + std::to_string(shard.report.shard.total) +
                                       ", " + first.report.file + " one of " +
                                       std::to_string(first.report.shard.total));
      }
      for (const ReadShard& other : shards) {
        if (other.report.shard.index == shard.report.shard.index) {
          return refused(input.file, "is shard " + shard_text(shard.report.shard) + ", which " +
                                         other.report.file + " is already");
        }
      }
    }
    shards.push_back(std::move(shard));
  }
  // Sorting makes the order of trials, table rows and shards independent of the order in which the
  // files were named, and it decides which shard merged_totals treats as the front one.
  std::sort(shards.begin(), shards.end(), [](const ReadShard& a, const ReadShard& b) {
    return a.report.shard.index < b.report.shard.index;
  });

  MergedRun run;
  run.stress_seed = shards.front().stress_seed;
  run.shard_total = shards.front().report.shard.total;
  std::set<std::uint64_t> present;
  // The trials and then the report are moved out of each shard, so its index has to be recorded
  // first and `shards` must not be read for these afterwards.
  for (ReadShard& shard : shards) {
    present.insert(shard.report.shard.index);
    for (const auto& [label, count] : shard.passed_by) {
      run.passed_by[label] += count;
    }
    for (const auto& [label, count] : shard.failed_by) {
      run.failed_by[label] += count;
    }
    add_tables(shard.findings, run.tables);
    for (MergedTrial& trial : shard.trials) {
      run.trials.push_back(std::move(trial));
    }
    run.shards.push_back(std::move(shard.report));
  }
  // With a total of 4 and shards 1 and 3 present, this yields 2 and 4. The limit of 1000 entries
  // bounds both the list and the loop when a report states an enormous total; past it, `missing`
  // holds only the lowest absent indexes.
  for (std::uint64_t index = 1; index <= run.shard_total && run.missing.size() < 1000; ++index) {
    if (present.count(index) == 0) {
      run.missing.push_back(index);
    }
  }
  return run;
}

// Expresses the merged run as the totals of a single run, for test_result_text and the HTML
// report. The stress part is always created, which is why run_merge may dereference it unchecked.
RunTotals merged_totals(const MergedRun& run) {
  RunTotals totals;
  StressTotals& stress = totals.stress.emplace();
  stress.seed = run.stress_seed;
  double longest = 0;
  for (const ShardReport& shard : run.shards) {
    totals.passed += shard.passed;
    totals.failed += shard.failed;
    stress.interrupted = stress.interrupted || shard.interrupted;
    // The duration is that of the slowest shard, not the sum: shards taking 10, 12 and 9 seconds
    // give 12.
    longest = std::max(longest, shard.exec_time_seconds);
  }
  if (!run.shards.empty()) {
    // Taken from the lowest-numbered shard present and not added up, so three shards that each
    // report 2 ignored cases give 2 rather than 6.
    totals.ignored = run.shards.front().ignored;
    totals.filtered_out = run.shards.front().filtered_out;
  }
  for (const auto& [label, count] : run.passed_by) {
    // The reports' "unlabelled" is turned into the empty label here. Adding instead of assigning
    // keeps both counts should a report also contain an empty label.
    stress.passed_by[label == "unlabelled" ? "" : label] += count;
  }
  for (const auto& [label, count] : run.failed_by) {
    stress.failed_by[label == "unlabelled" ? "" : label] += count;
  }
  totals.duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(longest));
  stress.elapsed = totals.duration;
  return totals;
}

// Parses a findings object into scalar values and tables, used for the assurance text kept by
// read_shard. Text that does not parse, or is not an object, gives empty Findings rather than an
// error.
Findings findings_of_json(const std::string& json_text) {
  Findings out;
  const Json parsed = Json::parse(json_text, nullptr, false);
  if (!parsed.is_object()) {
    return out;
  }
  // Unlike finding_of, this tells null from a value that cannot be held: null gives an empty
  // finding that is kept, while an object or array gives nullopt, so the caller can leave out that
  // name.
  const auto value_of = [](const Json& v) -> std::optional<FindingValue> {
    if (v.is_null()) {
      return FindingValue();
    }
    if (v.is_boolean()) {
      return FindingValue(v.get<bool>());
    }
    if (v.is_number_integer()) {
      return FindingValue(v.get<std::int64_t>());
    }
    if (v.is_number()) {
      return FindingValue(v.get<double>());
    }
    if (v.is_string()) {
      return FindingValue(v.get<std::string>());
    }
    return std::nullopt;
  };
  for (const auto& [name, v] : parsed.items()) {
    if (v.is_array()) {
      FindingTable table{name, {}, {}};
      for (const Json& row : v) {
        if (!row.is_object()) {
          continue;
        }
        // The first row that has any keys sets the columns. A later row is fitted to them, with an
        // empty cell for an absent key or a nested value and no cell for an extra key.
        if (table.columns.empty()) {
          for (const auto& [column, cell] : row.items()) {
            (void)cell;
            table.columns.push_back(column);
          }
        }
        std::vector<FindingValue>& cells = table.rows.emplace_back();
        for (const std::string& column : table.columns) {
          const auto cell = row.find(column);
          cells.push_back(cell != row.end() ? value_of(*cell).value_or(FindingValue())
                                            : FindingValue());
        }
      }
      out.tables.push_back(std::move(table));
    } else if (auto value = value_of(v)) {
      out.values.emplace_back(name, std::move(*value));
    }
  }
  return out;
}

// Gathers one statement per shard and lets `summary` combine them. It is all or nothing: one shard
// that failed, was interrupted or stated no assurance leaves the merged run without any.
std::optional<Assurance> combined_assurance(const MergedRun& run, const TrialSummary* summary) {
  if (summary == nullptr || run.shards.empty()) {
    return std::nullopt;
  }
  std::vector<Findings> statements;
  for (const ShardReport& shard : run.shards) {
    // Only a run that passed states what it rules out.
    if (shard.failed != 0 || shard.interrupted || !shard.assurance) {
      return std::nullopt;
    }
    statements.push_back(findings_of_json(*shard.assurance));
  }
  return summary->combined_assurance(statements);
}

// Builds the whole console summary as one string, so run_merge can write it in a single call.
// Sections with nothing to say, such as missing shards or failed trials, are left out.
std::string merged_summary_text(const MergedRun& run, const TrialSummary* summary) {
  const RunTotals totals = merged_totals(run);
  std::string out = "\nmerged " + std::to_string(run.shards.size()) + " of " +
                    std::to_string(run.shard_total) + " shards of stress seed " +
                    std::to_string(run.stress_seed) + ":";
  for (const ShardReport& shard : run.shards) {
    out += " " + shard_text(shard.shard) + " (" + shard.file + ")";
  }
  out += "\n";
  out += "stress: " + std::to_string(totals.passed + totals.failed) +
         " trials run: " + std::to_string(totals.passed) + " passed, " +
         std::to_string(totals.failed) + " failed; the longest shard took " +
         detail::format_seconds(totals.duration, 2) + "s\n";
  if (!run.passed_by.empty()) {
    out += "    passed by: " + counts_line(run.passed_by) + "\n";
  }
  if (!run.failed_by.empty()) {
    out += "    failed as: " + counts_line(run.failed_by) + "\n";
  }
  if (!run.missing.empty()) {
    std::string names;
    for (const std::uint64_t index : run.missing) {
      names += names.empty() ? "" : ", ";
      names += std::to_string(index) + "/" + std::to_string(run.shard_total);
    }
    out += "    missing: shard" + std::string(run.missing.size() == 1 ? " " : "s ") + names +
           " (no report given; the counts hold only the shards that ran)\n";
  }
  for (const ShardReport& shard : run.shards) {
    // Interruption takes precedence, so a shard with both flags gets only the interrupted line.
    if (shard.interrupted) {
      out += "    shard " + shard_text(shard.shard) + " was interrupted\n";
    } else if (shard.stopped_after_failure) {
      out += "    shard " + shard_text(shard.shard) +
             " stopped after its first failed trial (--stress-keep-going runs them all)\n";
    }
  }
  for (const MergedTrial& trial : run.trials) {
    if (trial.passed) {
      continue;
    }
    out += "    failed: shard " + shard_text(trial.shard) + ", trial " +
           std::to_string(trial.index) +
           (trial.detail.empty() ? std::string() : " (" + trial.detail + ")") + ", trial seed " +
           std::to_string(trial.seed) + ", in " + trial.file + "\n";
    // The two replay forms are printed independently, each only when its command was read from the
    // report.
    if (trial.rerun && trial.rerun->exact) {
      out += "      replay (exact schedule, " + std::to_string(kReplayTrials) +
             " trials): " + shell_line(*trial.rerun->exact, native_shell()) + "\n";
    }
    if (trial.rerun && trial.rerun->seed) {
      out += "      seed form: " + shell_line(*trial.rerun->seed, native_shell()) + "\n";
    }
  }
  for (const FindingTable& table : run.tables) {
    out += "    " + table.name + ", summed over the shards:\n";
    // Widths start from the headings and grow to the widest cell, measured in bytes of the same
    // cell_text output that is printed later.
    std::vector<std::size_t> widths;
    for (const std::string& column : table.columns) {
      widths.push_back(column.size());
    }
    for (const auto& row : table.rows) {
      for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
        widths[i] = std::max(widths[i], cell_text(row[i]).size());
      }
    }
    const auto line = [&widths](const std::vector<std::string>& cells) {
      std::string text = "     ";
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // Right-aligns each cell after at least one space: at width 5, "12" gets 1 + 5 - 2 = 4
        // spaces. The subtraction is unsigned, so no cell may be longer than its width, and
        // `cells` may have no more entries than `widths`.
        text.append(1 + widths[i] - cells[i].size(), ' ');
        text += cells[i];
      }
      return text + "\n";
    };
    out += line(table.columns);
    for (const auto& row : table.rows) {
      std::vector<std::string> cells;
      for (const FindingValue& value : row) {
        cells.push_back(cell_text(value));
      }
      // Forces the row to the number of columns, which keeps the index into `widths` in range.
      cells.resize(table.columns.size());
      out += line(cells);
    }
  }
  if (const std::optional<Assurance> assurance = combined_assurance(run, summary)) {
    out += "    " + assurance->statement + " (the shards together)\n";
  }
  out += "    stress seed: " + std::to_string(run.stress_seed) + "\n";
  out += test_result_text(totals, false);
  return out;
}

// Runs the merge from files to exit code: read every file, merge, match each trial to a case of
// this program, write the HTML page if asked, then print the summary. An error at any step goes to
// stderr and returns 101. Reading and matching come before any output, so refused reports create
// no page.
int run_merge(std::span<const TestDescriptor* const> tests, const std::vector<std::string>& files,
              const std::optional<std::string>& report_html, const ProgramIdentity& self,
              const TrialSummary* summary) {
  const auto fail = [](const std::string& message) {
    (void)platform::console::write_stderr("error: cannot merge the shards' reports: " + message +
                                          "\n");
    return 101;
  };
  std::vector<MergeInput> inputs;
  for (const std::string& file : files) {
    auto text = platform::read_file(file);
    if (!text) {
      return fail(file + ": cannot read it: " + text.error().render());
    }
    inputs.push_back({file, std::move(text).value()});
  }
  auto merged = merge_shard_reports(inputs, self);
  if (!merged) {
    return fail(merged.error().render());
  }
  const MergedRun& run = merged.value();
  // Holds pointers into `run`, which itself refers into `merged`, so neither the trial list nor
  // `merged` may change while these pairs are in use.
  std::vector<std::pair<const TestDescriptor*, const MergedTrial*>> trials;
  for (const MergedTrial& trial : run.trials) {
    // Trials name their case by display name, and the HTML report needs the actual descriptor, so
    // a name that matches no case fails the merge even when no page was requested.
    const auto test = std::find_if(tests.begin(), tests.end(), [&trial](const TestDescriptor* t) {
      return display_name(*t) == trial.name;
    });
    if (test == tests.end()) {
      return fail(trial.file + ": its trial " + std::to_string(trial.index) + " names the case `" +
                  trial.name + "`, which this program does not have");
    }
    trials.emplace_back(*test, &trial);
  }
  const RunTotals totals = merged_totals(run);
  if (report_html) {
    HtmlRunInfo info;
    info.program = program_name();
    info.args.assign(command_line_args().begin(), command_line_args().end());
    info.platform = build_platform();
    info.stress_seed = run.stress_seed;
    info.stress_seed_given = true;
    auto page = HtmlReporter::create(*report_html, info, nullptr);
    if (!page) {
      return fail("cannot create the HTML report: " + page.error().render());
    }
    HtmlReporter& html = *page.value();
    // The page is fed as if the run were happening now: start, each trial in shard order, then
    // finish with the merged totals.
    html.run_started(tests.size(), std::nullopt);
    for (const auto& [test, merged_trial] : trials) {
      Trial trial;
      trial.test = test;
      trial.index = merged_trial->index;
      trial.planned = merged_trial->planned;
      trial.seed = merged_trial->seed;
      trial.label = merged_trial->label;
      // The shard is put in front of the trial's own detail, because the merged page mixes trials
      // from several shards; the separator is added only when there is a detail to follow.
      trial.detail = "shard " + shard_text(merged_trial->shard) +
                     (merged_trial->detail.empty() ? "" : ", " + merged_trial->detail);
      trial.timeline = merged_trial->timeline;
      trial.passed = merged_trial->passed;
      CaseOutcome outcome;
      outcome.status = trial.passed ? CaseOutcome::Status::ok : CaseOutcome::Status::failed;
      outcome.output = merged_trial->output;
      outcome.rerun = merged_trial->rerun;
      html.trial_finished(trial, outcome);
    }
    html.run_finished(totals);
    // Write errors are looked at once, after the page is finished, and stop the console summary
    // from being printed.
    if (html.error()) {
      return fail("cannot write the HTML report: " + html.error()->render());
    }
  }
  if (auto status = platform::console::write_stdout(merged_summary_text(run, summary)); !status) {
    return fail("cannot write the summary: " + status.error().render());
  }
  // The merged run fails with 101 if any shard counted a failed trial or was interrupted, even
  // when all the reports were read without error.
  return totals.failed > 0 || totals.stress->interrupted ? 101 : 0;
}

}  // namespace runner
