/*
 * Turns Markdown text into links and anchors, then looks the links up in the file system. A line
 * scanner first empties fenced blocks and collects the headings; code spans are blanked in what
 * remains, and regular expressions pick out the links. Both steps keep the line feeds, so an
 * offset in the cleaned text still gives the line in the page. check_page runs this for one page
 * and parses each target page once for its anchors, however many links lead there.
 */
#include "tools/link_check/link_check.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace link_check {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, just like an empty page, so a caller that
// must tell them apart checks existence first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The views point into `text`, which must outlive them. A final line feed yields one more, empty
// line: "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The fence that opens or closes a code block on this line ("```", "~~~~"),
// or empty: up to three spaces, then three or more of one fence character.
std::string_view fence_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') {
    ++i;
  }
  // With four leading spaces the scan above stops at the third, finds another space here and
  // returns empty.
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) {
    return {};
  }
  std::size_t j = i;
  while (j < line.size() && line[j] == line[i]) {
    ++j;
  }
  return j - i >= 3 ? line.substr(i, j - i) : std::string_view{};
}

// The page with every fenced block's lines emptied (line ends kept, so that
// positions still give line numbers), and the lines that are headings.
struct Prose {
  std::string text;
  std::vector<std::string> headings;
};

Prose prose_of(std::string_view markdown) {
  // The lazy group leaves closing hashes and blanks outside: "## Tests ##" gives "Tests". A blank
  // after the opening hashes is required, so "#nospace" is not a heading.
  static const std::regex heading(R"(^ {0,3}#{1,6}[ \t]+(.*?)[ \t]*#*[ \t]*$)");
  Prose prose;
  // Views `markdown` itself, so it stays valid from one line to the next. A fence that is not
  // closed empties the rest of the page.
  std::string_view open_fence;
  bool first = true;
  for (std::string_view line : split_lines(markdown)) {
    // Written before the fence checks, so that a line skipped by `continue` still leaves its line
    // end.
    if (!first) {
      prose.text += '\n';
    }
    first = false;
    const std::string_view fence = fence_of(line);
    if (!open_fence.empty()) {
      // A fence closes with the same character, at least as long.
      if (!fence.empty() && fence[0] == open_fence[0] && fence.size() >= open_fence.size() &&
          line.find_first_not_of(" \t", line.find(fence) + fence.size()) == std::string_view::npos) {
        open_fence = {};
      }
      continue;
    }
    if (!fence.empty()) {
      open_fence = fence;
      continue;
    }
    std::string text(line);
    // The "." in the heading pattern does not match a carriage return, and blank_code_spans finds
    // a paragraph's end only as two adjacent line feeds.
    if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    std::smatch m;
    if (std::regex_match(text, m, heading)) {
      prose.headings.push_back(m[1].str());
    }
    prose.text += text;
  }
  return prose;
}

// Blanks out inline code spans: a run of n backticks up to the next run of
// exactly n, within one paragraph. A run without its match is text.
void blank_code_spans(std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '`') {
      ++i;
      continue;
    }
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == '`') {
      ++n;
    }
    // Without a blank line further on, find gives npos and min makes that the end of the text.
    const std::size_t paragraph_end = std::min(text.find("\n\n", i), text.size());
    std::size_t close = std::string::npos;
    for (std::size_t j = i + n; j < paragraph_end;) {
      if (text[j] != '`') {
        ++j;
        continue;
      }
      std::size_t m = 0;
      while (j + m < text.size() && text[j + m] == '`') {
        ++m;
      }
      if (m == n) {
        close = j;
        break;
      }
      // Steps over the whole run, so that part of a longer run is not taken for the closing one.
      j += m;
    }
    if (close == std::string::npos) {
      // The whole unmatched run is passed; moving on by one would let the rest of three backticks
      // open a span as two.
      i += n;
      continue;
    }
    for (std::size_t k = i; k < close + n; ++k) {
      if (text[k] != '\n') {
        text[k] = ' ';
      }
    }
    i = close + n;
  }
}

// The text that a heading shows: links give their text, code its content.
std::string shown_text(std::string_view heading) {
  static const std::regex link(R"(!?\[([^\]]*)\]\([^)]*\))");
  // Backticks stay in the result; anchor_of drops them together with the other punctuation.
  return std::regex_replace(std::string(heading), link, "$1");
}

bool has_scheme(std::string_view target) {
  // A slash cannot be part of the scheme, so "docs/a:b.md" counts as a path although it holds a
  // colon.
  static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:.*)");
  return std::regex_match(target.begin(), target.end(), scheme);
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, which also keeps std::stoi
    // from throwing. "a%20b" becomes "a b", and "100%" is unchanged.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string anchor_of(std::string_view heading) {
  std::string anchor;
  // Unsigned, because isalnum and tolower are undefined for negative values other than EOF.
  for (unsigned char c : shown_text(heading)) {
    if (c >= 0x80 || std::isalnum(c) || c == '_' || c == '-') {
      anchor += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::vector<std::string> anchors_of(std::string_view markdown) {
  std::vector<std::string> anchors;
  std::map<std::string, int> seen;
  for (const std::string& heading : prose_of(markdown).headings) {
    const std::string base = anchor_of(heading);
    // A new key starts at 0, so the first heading gets the bare anchor and the next ones the
    // number of those before it.
    const int count = seen[base]++;
    anchors.push_back(count == 0 ? base : base + "-" + std::to_string(count));
  }
  return anchors;
}

std::vector<Link> links_of(std::string_view markdown) {
  // Searched over the whole text, since a link's text may run over a line end. Group 1 is the
  // target, still in its angle brackets if it has them; a quoted title is matched but not kept.
  static const std::regex inline_link(
      R"re(!?\[[^\]]*\]\([ \t\n]*(<[^>\n]*>|[^ \t\n)]+)([ \t\n]+"[^"]*")?[ \t\n]*\))re");
  static const std::regex definition(R"(^ {0,3}\[[^\]]+\]:[ \t]*(<[^>]*>|[^ \t]+))");
  std::string text = prose_of(markdown).text;
  blank_code_spans(text);

  std::vector<std::pair<std::size_t, std::string>> found;  // position, target
  for (auto it = std::sregex_iterator(text.begin(), text.end(), inline_link);
       it != std::sregex_iterator(); ++it) {
    found.emplace_back(static_cast<std::size_t>(it->position(1)), (*it)[1].str());
  }
  std::size_t line_start = 0;
  // Going line by line makes "^" in the pattern mean the start of a line; line_start turns the
  // match position back into an offset in `text`.
  for (std::string_view line : split_lines(text)) {
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(line.begin(), line.end(), m, definition)) {
      found.emplace_back(line_start + static_cast<std::size_t>(m.position(1)), m[1].str());
    }
    line_start += line.size() + 1;
  }
  // The inline links were all added before the definitions; sorting by position restores the
  // page's order.
  std::sort(found.begin(), found.end());

  std::vector<Link> links;
  for (auto& [position, target] : found) {
    if (target.size() >= 2 && target.front() == '<' && target.back() == '>') {
      target = target.substr(1, target.size() - 2);
    }
    // Counts up to the target and not to the opening bracket, so a link that spans lines is
    // reported where its target stands.
    const auto line = static_cast<std::size_t>(
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(position), '\n'));
    links.push_back({line + 1, target});
  }
  return links;
}

PageResult check_page(const fs::path& page) {
  PageResult result;
  const std::string markdown = read_file(page);
  std::map<fs::path, std::vector<std::string>> anchors;
  for (const Link& link : links_of(markdown)) {
    if (has_scheme(link.target)) {
      continue;
    }
    ++result.links;
    std::string target = link.target.substr(0, link.target.find('?'));
    const std::size_t hash = target.find('#');
    // Decoded only after the split at '#', so that "%23" in a path stands for a '#' in the file
    // name and does not begin an anchor.
    const std::string path = percent_decoded(target.substr(0, hash));
    const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
    if (!path.empty() && path.front() == '/') {
      result.broken.push_back({page, link, "a path from the root; links here are relative"});
      continue;
    }
    // A bare "#anchor" has no path and means the page itself; other paths start from the page's
    // folder.
    const fs::path resolved = path.empty() ? page : page.parent_path() / path;
    std::error_code error;
    // With the error_code overload a failed lookup returns false and is reported as a broken link,
    // where the other overload would throw.
    if (!fs::exists(resolved, error)) {
      result.broken.push_back({page, link, "no such file or folder"});
      continue;
    }
    if (hash == std::string::npos) {
      continue;
    }
    if (resolved.extension() != ".md" || fs::is_directory(resolved)) {
      result.broken.push_back({page, link, "an anchor into a file that is not a Markdown page"});
      continue;
    }
    // The canonical form gives "docs/../README.md" and "README.md" one shared entry. A page
    // without headings is stored too, as an empty list, and is not read again.
    const fs::path key = fs::weakly_canonical(resolved);
    if (!anchors.contains(key)) {
      anchors[key] = anchors_of(read_file(resolved));
    }
    const auto& known = anchors[key];
    if (std::find(known.begin(), known.end(), anchor) == known.end()) {
      result.broken.push_back({page, link, "no heading with the anchor #" + anchor});
    }
  }
  return result;
}

std::vector<fs::path> pages_of(const std::vector<fs::path>& inputs) {
  std::vector<fs::path> pages;
  for (const fs::path& input : inputs) {
    if (!fs::is_directory(input)) {
      pages.push_back(input);
      continue;
    }
    std::vector<fs::path> below;
    for (const auto& entry : fs::recursive_directory_iterator(input)) {
      if (entry.is_regular_file() && entry.path().extension() == ".md") {
        below.push_back(entry.path());
      }
    }
    // Directory iteration has no specified order, so each folder's pages are sorted. The inputs
    // keep their own order, and a page reached through two of them is listed twice.
    std::sort(below.begin(), below.end());
    pages.insert(pages.end(), below.begin(), below.end());
  }
  return pages;
}

}  // namespace link_check
