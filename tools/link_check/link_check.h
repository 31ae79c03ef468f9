// Relative links of Markdown pages, and whether each leads somewhere: the
// file or folder it names, and the heading its #anchor names.
//
// The pages are read as GitHub renders them, to the extent that the project's
// pages need: links inside code (fenced blocks, inline spans) are text, not
// links; an anchor is the heading's text lower-cased, with its punctuation
// dropped and its spaces turned into hyphens, a repeated heading getting -1,
// -2, ... Links with a scheme (https:, mailto:) are not followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace link_check {

struct Link {
  std::size_t line = 0;  // 1-based
  std::string target;    // as written: path, path#anchor or #anchor
};

// The links of a page's text, in order.
std::vector<Link> links_of(std::string_view markdown);

// The anchors that the page's headings get.
std::vector<std::string> anchors_of(std::string_view markdown);

// The anchor of one heading's text.
std::string anchor_of(std::string_view heading);

struct Broken {
  std::filesystem::path page;
  Link link;
  std::string reason;
};

struct PageResult {
  std::size_t links = 0;        // relative links seen
  std::vector<Broken> broken;   // those that lead nowhere
};

// The relative links of the page at `page`, and those that lead nowhere.
PageResult check_page(const std::filesystem::path& page);

// Every page given, and every .md file below each folder given.
std::vector<std::filesystem::path> pages_of(const std::vector<std::filesystem::path>& inputs);

}  // namespace link_check
