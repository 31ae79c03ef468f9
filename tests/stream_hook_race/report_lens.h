// What the race case's timeline means on the HTML report: the product
// processes it starts as lanes (listener, send, hook check, stop) with the
// listener's sightings of the marker as ticks, and each stress trial placed
// by its thaw offset when held, else its pause, against when the hook check
// looked relative to the first sighting, in the category of who delivered or
// how it failed; the map's key names and colours these.
#pragma once

#include <string>

#include "runner/report_html.h"

namespace race {

class ReportLens final : public runner::TimelineLens {
 public:
  [[nodiscard]] std::string product() const override;
  [[nodiscard]] html_report::Timeline lanes(const runner::CaseTimeline& timeline) const override;
  [[nodiscard]] html_report::MapKey map_key() const override;
  [[nodiscard]] html_report::TrialMark mark(const runner::Trial& trial, bool passed,
                                            const runner::CaseTimeline& timeline) const override;
};

}  // namespace race
