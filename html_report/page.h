// The HTML report page of a run: one self-contained document with its style
// and drawings inline (CSS and SVG), no script and nothing fetched, so that
// it reads the same in any browser, offline, from a CI job's artifacts.
//
// The page has the run's header; for a stress run the schedule map, one mark
// per trial at its place across and up, coloured by its category, in the
// words and colours of the report's key (model.h), gathered into cells beyond
// kMarksLimit trials (layout.h); then the failed cases or trials (the first kSectionsShown, then
// a count) and, in a plain run, the passing cases, each with its timeline as
// lanes on one time axis. Every text from the model is escaped (text/html.h):
// whatever the product printed shows as text.
#pragma once

#include <cstddef>
#include <string>

#include "html_report/model.h"

namespace html_report {

// Captured output and failure messages longer than these show their head
// and tail only, so that one chatty failure cannot swell the page.
inline constexpr std::size_t kOutputShown = 8 * 1024;
inline constexpr std::size_t kMessageShown = 4 * 1024;

// The whole page of `report`, valid HTML in UTF-8.
std::string render_page(const RunReport& report);

}  // namespace html_report
