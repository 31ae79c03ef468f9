// Writes one sample page of each kind into the directory given as its
// argument, for the parser that checks their validity (check_html.py).
#include <cstdio>
#include <fstream>
#include <string>

#include "html_report/page.h"
#include "html_report/testdata/fixtures.h"

namespace {

// Binary mode keeps the page's bytes as rendered, without newline translation on Windows. If the
// file cannot be opened, for instance because the directory does not exist, the stream stays
// failed and the result is false.
bool write(const std::string& dir, const char* name, const html_report::RunReport& report) {
  std::ofstream out(dir + "/" + name + ".html", std::ios::binary);
  out << html_report::render_page(report);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: html_report_samples <dir>\n", stderr);
    return 2;
  }
  namespace td = html_report::testdata;
  const std::string dir = argv[1];
  // Has a key but no trials, for the page of a run that has nothing to show yet.
  html_report::RunReport running;
  running.stress = true;
  running.key = td::sample_key();
  html_report::RunReport interrupted = td::stress_run(30, 7);
  interrupted.header.verdict = html_report::Verdict::interrupted;
  html_report::RunReport held = td::stress_run(300, 0);
  for (std::size_t i = 0; i < held.trials.size(); i += 2) {
    held.trials[i].across = 1;
    // The cast comes before the subtraction because i is unsigned and would wrap for small values.
    // Positions run from -10.0 at i = 0 to 14.8 at i = 248, then start over.
    held.trials[i].x = static_cast<double>(static_cast<html_report::Tenths>(i % 250) - 100) / 10.0;
  }
  // The chain stops at the first page that fails, leaving those already written in place.
  const bool ok = write(dir, "plain_pass", td::plain_run(false)) &&
                  write(dir, "plain_fail", td::plain_run(true)) &&
                  write(dir, "stress_marks", td::stress_run(500, 37)) &&
                  write(dir, "stress_cells", td::stress_run(20000, 301)) &&
                  write(dir, "stress_held", held) &&
                  write(dir, "stress_zoomed", td::zoomed_run("rules out: a window of 3 us")) &&
                  write(dir, "interrupted", interrupted) && write(dir, "running_empty", running) &&
                  write(dir, "nasty", td::nasty_run());
  return ok ? 0 : 1;
}
