// What the race case's timeline means on the HTML report: the product
// processes it starts as lanes (listener, send, hook check, stop) with the
// listener's sightings of the marker as ticks, and each stress trial placed
// by its thaw offset when held, else its pause, against when the hook check
// looked relative to the first sighting, in the category of who delivered or
// how it failed; the map's key names and colours these. The held trials
// are also drawn on the zoom panel, at their thaw offset, around the
// crossover that the steering's findings give.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runner/report_html.h"

namespace race {

class ReportLens final : public runner::TimelineLens {
 public:
  [[nodiscard]] std::string product() const override;
  [[nodiscard]] html_report::Timeline lanes(const runner::CaseTimeline& timeline) const override;
  [[nodiscard]] html_report::MapKey map_key() const override;
  [[nodiscard]] html_report::TrialMark mark(const runner::Trial& trial, bool passed,
                                            const runner::CaseTimeline& timeline) const override;
  // How often each side delivered the marker.
  [[nodiscard]] std::string counts(const runner::CaseTimeline& timeline) const override;
  // The held trials around the crossover, from the steering's findings
  // (thaw_findings() names them): the crossover, the trials near it and the
  // table by offset (the reporter adds what the run rules out). The axis's
  // reference is the findings' text value "thaw_reference" where they name
  // one.
  [[nodiscard]] std::optional<html_report::Zoom> zoom(
      const runner::Findings& findings) const override;
  // The crossover on the map, across the held trials' thaw offsets.
  [[nodiscard]] std::vector<html_report::MapLine> map_lines(
      const runner::Findings& findings) const override;
};

}  // namespace race
