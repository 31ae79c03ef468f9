// The machine-readable reports: JSON lines (one object per event) and JUnit
// XML. Both are written once, when the run has finished, so that a consumer
// never sees half a document.
#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/path.h"
#include "runner/report.h"
#include "text/utf8.h"
#include "text/xml.h"

namespace runner::detail {
namespace {

using text::xml_escape;

using Json = nlohmann::ordered_json;

// `value` escaped for an XML attribute: a reader turns a raw line feed, tab
// or carriage return there into a space, so a command line whose value holds
// one keeps it as a character reference.
std::string attribute_escape(std::string_view value) {
  // The general escaping runs first, and only then are the three characters replaced. The other
  // way round, the ampersand of a new "&#10;" would itself be escaped and a reader would see the
  // reference as text. A value of "a", line feed, "b" becomes "a&#10;b".
  std::string out;
  for (const char c : xml_escape(value)) {
    switch (c) {
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Turns each event into one line of JSON in lines_ and hands the stream everything in
// run_finished, so a run that never gets there writes nothing. The fields appear in the order they
// are set, because Json is the ordered kind. There is no lock, so calls must come one at a time,
// and the stream must outlive the reporter.
class JsonReporter final : public Reporter {
 public:
  JsonReporter(const ReportConfig& config, ReportStream& out) : config_(config), out_(out) {}

  void run_started(std::size_t count, std::optional<std::uint64_t> shuffle_seed) override {
    Json event{{"type", "suite"}, {"event", "started"}, {"test_count", count}};
    if (shuffle_seed) {
      event["shuffle_seed"] = *shuffle_seed;
    }
    if (const auto& plan = config_.stress) {
      // A plan is bounded by a trial count or by a duration, and the count wins when it is set. If
      // neither is set, the duration is written as 0.
      if (plan->count) {
        event["trials_per_test"] = *plan->count;
      } else {
        event["stress_duration"] = plan->duration_seconds.value_or(0);
      }
      event["stress_seed"] = plan->seed;
      // Texts that may hold arbitrary bytes are decoded before they go in, since JSON strings must
      // be UTF-8.
      event["program"] = text::decode_lenient(config_.program);
      event["program_version"] = text::decode_lenient(config_.program_version);
      event["product"] = text::decode_lenient(config_.product);
      if (plan->shard) {
        event["stress_shard"] = shard_json(*plan->shard);
      }
      if (plan->replay) {
        event["stress_replay"] = text::decode_lenient(*plan->replay);
      }
    }
    add(event);
  }

  void case_started(const TestDescriptor& test) override {
    add(Json{{"type", "test"}, {"event", "started"}, {"name", display_name(test)}});
  }

  void case_slow(const TestDescriptor& test, std::uint64_t limit_seconds) override {
    // This line is a notice and not a result; the outcome of the case comes from case_finished.
    add(Json{{"type", "test"},
             {"event", "timeout"},
             {"name", display_name(test)},
             {"limit_seconds", limit_seconds}});
  }

  void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) override {
    add(result_event(test, outcome, nullptr));
  }

  void trial_finished(const Trial& trial, const CaseOutcome& outcome) override {
    add(result_event(*trial.test, outcome, &trial));
  }

  // Adds the closing suite event and then writes all the lines in a single call. The event's name
  // depends on the failed count alone, so a stress run that was cut short without failures says
  // "ok" and shows the cut in its "interrupted" field.
  void run_finished(const RunTotals& totals) override {
    Json event{{"type", "suite"},
               {"event", totals.failed == 0 ? "ok" : "failed"},
               {"passed", totals.passed},
               {"failed", totals.failed},
               {"ignored", totals.ignored},
               {"measured", totals.measured},
               {"filtered_out", totals.filtered_out},
               {"exec_time", std::chrono::duration<double>(totals.duration).count()}};
    if (const auto& stress = totals.stress) {
      // The number of trials is derived, not stored: 95 passed and 5 failed give 100.
      event["stress"] = Json{{"trials", totals.passed + totals.failed},
                             {"passed", totals.passed},
                             {"failed", totals.failed},
                             {"passed_by", by_label(stress->passed_by)},
                             {"failed_by", by_label(stress->failed_by)},
                             {"stopped_after_failure", stress->stopped_after_failure},
                             {"stress_seed", stress->seed},
                             {"interrupted", stress->interrupted},
                             {"elapsed", std::chrono::duration<double>(stress->elapsed).count()},
                             {"trials_per_minute", trials_per_minute(totals)}};
      // Zero means that no number of trials at once was recorded, and the object is then left out
      // instead of showing zeros.
      if (stress->at_once_most != 0) {
        event["stress"]["trials_at_once"] =
            Json{{"least", stress->at_once_least},
                 {"most", stress->at_once_most},
                 {"chosen_by", stress->at_once_by_rate ? "rate" : "fixed"}};
      }
      // The shard comes from the plan in the configuration, not from the totals, so both have to
      // be present.
      if (const auto& plan = config_.stress; plan && plan->shard) {
        event["stress"]["shard"] = shard_json(*plan->shard);
      }
      if (!stress->program_summary.empty()) {
        event["stress"]["program_summary"] = text::decode_lenient(stress->program_summary);
      }
      if (!stress->program_findings.empty()) {
        event["stress"]["program_findings"] = findings_json(stress->program_findings);
      }
      if (const auto& assurance = stress->assurance) {
        // The assurance's own fields form the object and the statement is set last, so a field
        // called "statement" would be replaced by it.
        Json statement = findings_json(assurance->fields);
        statement["statement"] = text::decode_lenient(assurance->statement);
        event["stress"]["assurance"] = std::move(statement);
      }
      // The window is written whenever one was asked for, and "reached" tells whether the run got
      // there.
      if (stress->until_window) {
        event["stress"]["until_window"] =
            Json{{"window", text::decode_lenient(*stress->until_window)},
                 {"reached", stress->reached_window}};
      }
    }
    add(event);
    out_.write(lines_);
  }

 private:
  // Used by both the opening and the closing event, so the shard looks the same in each. The
  // source is left out when it is empty.
  static Json shard_json(const Shard& shard) {
    Json out{{"index", shard.index}, {"total", shard.total}};
    if (!shard.source.empty()) {
      out["from"] = shard.source;
    }
    return out;
  }

  // Maps each kind of value to its JSON counterpart: no value becomes null, a string is decoded,
  // and the remaining kinds keep their own type, so a number is not written as text. The lambda
  // names its return type because the branches return different types, which deduction would
  // reject.
  static Json finding_json(const FindingValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return nullptr;
          } else if constexpr (std::is_same_v<V, std::string>) {
            return text::decode_lenient(v);
          } else {
            return v;
          }
        },
        value);
  }

  // The values by name, then each table as an array of rows, each row an
  // object by column name.
  static Json findings_json(const Findings& findings) {
    // An explicit object is needed here, as a default-made Json is null: findings without values
    // or tables must give {} and not null.
    Json out = Json::object();
    for (const auto& [name, value] : findings.values) {
      out[name] = finding_json(value);
    }
    for (const FindingTable& table : findings.tables) {
      Json rows = Json::array();
      for (const std::vector<FindingValue>& row : table.rows) {
        Json entry = Json::object();
        // Stops at the shorter of the two lists, so neither is read past its end. With three
        // columns and a row of two values the third name is missing from that entry; values beyond
        // the last column are dropped.
        for (std::size_t i = 0; i < table.columns.size() && i < row.size(); ++i) {
          entry[table.columns[i]] = finding_json(row[i]);
        }
        rows.push_back(std::move(entry));
      }
      // Tables share one object with the values and are set after them, so a table with the same
      // name as a value takes its place.
      out[table.name] = std::move(rows);
    }
    return out;
  }

  // Counts by label; the unlabelled under "unlabelled".
  static Json by_label(const std::map<std::string, std::uint64_t>& counts) {
    // Counts of 3 for the empty label and 2 for "race" give {"unlabelled": 3, "race": 2}; the
    // map's sorting puts the empty label first.
    Json out = Json::object();
    for (const auto& [label, count] : counts) {
      out[label.empty() ? std::string("unlabelled") : text::decode_lenient(label)] = count;
    }
    return out;
  }

  // The event that ends a case, or one trial of it when `trial` is given.
  Json result_event(const TestDescriptor& test, const CaseOutcome& outcome,
                    const Trial* trial) const {
    // The type and the name are set before the status so that they lead the line, and the optional
    // fields follow.
    Json event{{"type", "test"}, {"name", display_name(test)}};
    switch (outcome.status) {
      case CaseOutcome::Status::ok:
        event["event"] = "ok";
        break;
      case CaseOutcome::Status::failed:
        event["event"] = "failed";
        break;
      case CaseOutcome::Status::ignored:
        event["event"] = "ignored";
        // The message pointer may be null, and the field is then left out.
        if (test.ignore_message != nullptr) {
          event["message"] = text::decode_lenient(test.ignore_message);
        }
        break;
    }
    // An ignored case did not run, so it gets no time even when times are asked for.
    if (config_.report_time && outcome.status != CaseOutcome::Status::ignored) {
      event["exec_time"] = std::chrono::duration<double>(outcome.duration).count();
    }
    // A failure shows its output in any case, a pass only when the configuration asks for it, and
    // an ignored case not at all.
    const bool show = outcome.status == CaseOutcome::Status::failed ||
                      (outcome.status == CaseOutcome::Status::ok && config_.show_output);
    if (show && !outcome.output.empty()) {
      event["stdout"] = text::decode_lenient(outcome.output);
    }
    if (outcome.time_limit_exceeded) {
      event["reason"] = "time limit exceeded";
    }
    if (trial != nullptr) {
      event["trial"] = trial->index;
      // Zero stands for no planned number, as when the run is bounded otherwise, so the field is
      // left out rather than written as 0.
      if (trial->planned != 0) {
        event["trials_planned"] = trial->planned;
      }
      event["trial_seed"] = trial->seed;
      event["detail"] = text::decode_lenient(trial->detail);
      event["label"] = text::decode_lenient(trial->label);
    }
    if (outcome.rerun) {
      event["rerun"] = rerun_json(*outcome.rerun);
    }
    // A trial carries its own timeline, so the outcome's is used only for a plain case. An empty
    // timeline adds no field.
    const CaseTimeline& timeline = trial != nullptr ? trial->timeline : outcome.timeline;
    if (!timeline.events.empty()) {
      Json events = Json::array();
      // An event at exactly 1.5 ms counts 15 tenths and is written as 1.5.
      for (const TimedEvent& timed : timeline.events) {
        // The one decimal the console shows, as a number.
        events.push_back(Json{{"at_ms", static_cast<double>(tenths_of_ms(timed.at)) / 10.0},
                              {"what", text::decode_lenient(timed.what)}});
      }
      event["events"] = std::move(events);
    }
    return event;
  }

  // A command as its parts and as the line for the platform's shell.
  // Texts are decoded leniently: json holds UTF-8 only.
  static Json command_json(const Command& command) {
    // The program stands at index 0 with its arguments after it, in order. A consumer can start
    // this list directly without parsing the shell line.
    Json argv = Json::array({text::decode_lenient(command.program)});
    for (const std::string& arg : command.args) {
      argv.push_back(text::decode_lenient(arg));
    }
    // The variables form an object, so if a name occurs twice the later value stands.
    Json env = Json::object();
    for (const EnvAssignment& var : command.env) {
      env[var.name] = text::decode_lenient(var.value);
    }
    return Json{{"argv", std::move(argv)},
                {"env", std::move(env)},
                {"shell", text::decode_lenient(shell_line(command, native_shell()))}};
  }

  // A failed trial's rerun commands, the exact schedule's first.
  static Json rerun_json(const TrialRerun& rerun) {
    // Either command may be absent, and an outcome with neither gives an empty object.
    Json out = Json::object();
    if (rerun.exact) {
      out["exact"] = command_json(*rerun.exact);
      out["exact_trials"] = kReplayTrials;
    }
    if (rerun.seed) {
      out["seed"] = command_json(*rerun.seed);
      out["seed_gives"] = seed_form_gives(rerun.index, rerun.exact.has_value());
    }
    return out;
  }

  // An indent of -1 puts the whole object on one line, and line feeds inside strings are escaped,
  // so one event takes exactly one line. With the replace handler, bytes that are not UTF-8 become
  // the replacement character; the default handler would throw and lose the report.
  void add(const Json& event) {
    lines_ += event.dump(-1, ' ', false, Json::error_handler_t::replace);
    lines_ += "\n";
  }

  ReportConfig config_;
  ReportStream& out_;
  std::string lines_;
};

// The suite element states its counts before the cases it holds, and those are known only at the
// end. So the cases gather as text in cases_ while three counters run along, and run_finished puts
// the document together. There is no lock, so calls must come one at a time, and the stream must
// outlive the reporter.
class JunitReporter final : public Reporter {
 public:
  JunitReporter(const ReportConfig& config, ReportStream& out) : config_(config), out_(out) {}

  // The report holds results only, so starts and slow notices leave no trace in it.
  void run_started(std::size_t, std::optional<std::uint64_t>) override {}
  void case_started(const TestDescriptor&) override {}
  void case_slow(const TestDescriptor&, std::uint64_t) override {}

  void case_finished(const TestDescriptor& test, const CaseOutcome& outcome) override {
    add_case(test, outcome, nullptr);
  }

  // A trial is a testcase of its own, named with its number; its number,
  // seed, detail and label are properties.
  void trial_finished(const Trial& trial, const CaseOutcome& outcome) override {
    add_case(*trial.test, outcome, &trial);
  }

  void run_finished(const RunTotals& totals) override {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    // The counts come from the reporter's own counters and not from the totals, so they agree with
    // the testcase elements that follow. In a stress run each trial adds one.
    doc += "  <testsuite name=\"" + xml_escape(config_.program) + "\" tests=\"" +
           std::to_string(tests_) + "\" failures=\"" + std::to_string(failures_) +
           "\" errors=\"0\" skipped=\"" + std::to_string(skipped_) + "\" time=\"" +
           format_seconds(totals.duration, 3) + "\">\n";
    // Only a stress run has properties on the suite itself; the shard and the assurance appear
    // when there are any.
    if (const auto& stress = totals.stress) {
      const auto& plan = config_.stress;
      doc += "    <properties>\n" + property("stress_seed", std::to_string(stress->seed)) +
             (plan && plan->shard ? property("stress_shard", shard_text(*plan->shard)) : "") +
             property("trials", std::to_string(totals.passed + totals.failed)) +
             (stress->assurance ? property("assurance", stress->assurance->statement) : "") +
             "    </properties>\n";
    }
    doc += cases_;
    doc += "  </testsuite>\n</testsuites>\n";
    out_.write(doc);
  }

 private:
  // The default indent fits the suite's properties, and those of a testcase pass two more spaces.
  // The value goes through attribute_escape because shell lines can hold line feeds and tabs that
  // must survive.
  static std::string property(std::string_view name, std::string_view value,
                              std::string_view indent = "      ") {
    return std::string(indent) + "<property name=\"" + xml_escape(name) + "\" value=\"" +
           attribute_escape(value) + "\"/>\n";
  }

  // Builds one testcase element and updates the counters. The properties stay empty for a plain
  // case, which is how the code below tells whether a pass needs a body.
  void add_case(const TestDescriptor& test, const CaseOutcome& outcome, const Trial* trial) {
    std::string name = display_name(test);
    std::string properties;
    if (trial != nullptr) {
      // The number keeps the names of a case's trials apart: trial 7 of "a" is named "a [trial
      // 7]".
      name += " [trial " + std::to_string(trial->index) + "]";
      properties = "      <properties>\n" +
                   property("trial", std::to_string(trial->index), "        ") +
                   property("trial_seed", std::to_string(trial->seed), "        ") +
                   property("detail", trial->detail, "        ") +
                   property("label", trial->label, "        ");
      if (const auto& rerun = outcome.rerun) {
        // The exact schedule's command first; the seed form says what it gives.
        if (rerun->exact) {
          properties += property("replay", shell_line(*rerun->exact, native_shell()), "        ");
        }
        if (rerun->seed) {
          properties +=
              property("seed_rerun", shell_line(*rerun->seed, native_shell()), "        ") +
              property("seed_rerun_gives", seed_form_gives(rerun->index, rerun->exact.has_value()),
                       "        ");
        }
      }
      properties += "      </properties>\n";
    }
    std::string entry = "    <testcase classname=\"" + xml_escape(config_.program) + "\" name=\"" +
                        xml_escape(name) + "\" time=\"" + format_seconds(outcome.duration, 3) +
                        "\"";
    switch (outcome.status) {
      case CaseOutcome::Status::ok:
        // A plain pass closes its own tag; a trial that passed needs an open element to hold its
        // properties.
        entry += properties.empty() ? "/>\n" : ">\n" + properties + "    </testcase>\n";
        break;
      case CaseOutcome::Status::failed: {
        // When the time limit ended the case, that reason takes the place of the outcome's own
        // message. The captured output becomes the body of the failure element.
        const std::string message =
            outcome.time_limit_exceeded ? std::string("time limit exceeded") : outcome.message;
        entry += ">\n" + properties + "      <failure type=\"failure\" message=\"" +
                 xml_escape(message) + "\">" + xml_escape(outcome.output) + "</failure>\n";
        const CaseTimeline& timeline = trial != nullptr ? trial->timeline : outcome.timeline;
        // A summary alone is enough to write the timeline, even when there are no events.
        if (!timeline.events.empty() || !timeline.summary.empty()) {
          entry += "      <system-out>" + xml_escape(timeline_text(timeline)) + "</system-out>\n";
        }
        entry += "    </testcase>\n";
        ++failures_;
        break;
      }
      case CaseOutcome::Status::ignored:
        entry += ">\n      <skipped";
        if (test.ignore_message != nullptr) {
          entry += " message=\"" + xml_escape(test.ignore_message) + "\"";
        }
        entry += "/>\n    </testcase>\n";
        ++skipped_;
        break;
    }
    cases_ += entry;
    // Every status counts here, ignored cases included: 5 passed, 2 failed and 1 ignored give
    // tests 8, failures 2 and skipped 1.
    ++tests_;
  }

  ReportConfig config_;
  ReportStream& out_;
  std::string cases_;
  std::size_t tests_ = 0;
  std::size_t failures_ = 0;
  std::size_t skipped_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(const ReportConfig& config, ReportStream& out) {
  return std::make_unique<JsonReporter>(config, out);
}

std::unique_ptr<Reporter> make_junit_reporter(const ReportConfig& config, ReportStream& out) {
  return std::make_unique<JunitReporter>(config, out);
}

// Lists the cases without running them: an opening line, one line for each case in the given
// order, and a closing line with the counts. The pointers must not be null. An empty list still
// gives the opening and closing lines.
std::string json_list_text(std::span<const TestDescriptor* const> cases) {
  std::string out;
  // Writes lines by the same rules as JsonReporter, so a text with broken UTF-8 cannot make the
  // listing throw.
  auto add = [&out](const Json& event) {
    out += event.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += "\n";
  };
  add(Json{{"type", "suite"}, {"event", "discovery"}});
  std::size_t ignored = 0;
  for (const TestDescriptor* test : cases) {
    ignored += test->ignore ? 1 : 0;
    // A case without an ignore message gets an empty string here, so each line has the same
    // fields, whereas a result event leaves the message out.
    add(Json{{"type", "test"},
             {"event", "discovered"},
             {"name", test->name},
             {"ignore", test->ignore},
             {"ignore_message", test->ignore_message != nullptr ? test->ignore_message : ""},
             {"source_path", platform::with_native_separators(test->source_path)},
             {"start_line", test->start_line},
             {"start_col", test->start_col},
             {"end_line", test->end_line},
             {"end_col", test->end_col}});
  }
  // Ignored cases are part of the total: ten cases with three ignored give tests 10, total 10 and
  // ignored 3. The benchmark count is fixed at 0.
  add(Json{{"type", "suite"},
           {"event", "completed"},
           {"tests", cases.size()},
           {"benchmarks", 0},
           {"total", cases.size()},
           {"ignored", ignored}});
  return out;
}

}  // namespace runner::detail
