// link_check <root> <page or folder>...: every relative link of the pages
// (and of the .md files below each folder), paths taken from <root>, must
// lead to a file or folder and, with an #anchor, to a heading of that page.
// Prints each link that does not, with its page and line; exits 1 when there
// is one, or when a page given is missing.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "tools/link_check/link_check.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 3) {
    std::fprintf(stderr, "usage: link_check <root> <page or folder>...\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> inputs;
  bool missing = false;
  for (int i = 2; i < argc; ++i) {
    inputs.push_back(root / argv[i]);
    if (!fs::exists(inputs.back())) {
      std::printf("%s: no such page or folder\n", argv[i]);
      missing = true;
    }
  }
  if (missing) {
    return 1;
  }
  std::size_t links = 0;
  std::size_t broken = 0;
  const std::vector<fs::path> pages = link_check::pages_of(inputs);
  for (const fs::path& page : pages) {
    const link_check::PageResult result = link_check::check_page(page);
    links += result.links;
    broken += result.broken.size();
    for (const link_check::Broken& b : result.broken) {
      std::printf("%s:%zu: %s: %s\n", fs::relative(b.page, root).string().c_str(), b.link.line,
                  b.link.target.c_str(), b.reason.c_str());
    }
  }
  std::printf("%zu relative links in %zu pages, %zu leading nowhere\n", links, pages.size(), broken);
  return broken == 0 ? 0 : 1;
}
