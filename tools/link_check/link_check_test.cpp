/*
 * Tests the link checker in two layers: the parsing functions on strings in memory, and check_page
 * and pages_of on real files. The CheckPage fixture gives each test a folder of its own, writes
 * pages into it and turns broken links into short strings, so that one comparison covers a whole
 * result.
 */
#include "tools/link_check/link_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

namespace link_check {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> targets(const std::vector<Link>& links) {
  std::vector<std::string> out;
  for (const Link& link : links) {
    out.push_back(link.target);
  }
  return out;
}

TEST(LinksOf, FindsInlineLinksImagesAndDefinitionsWithTheirLines) {
  const auto links = links_of(
      "# Title\n"
      "See [the runner](docs/runner.md) and ![a figure](fig.png \"Fig\").\n"
      "\n"
      "[split\ntext](<with space.md>) then [ref]: nope\n"
      "[ref]: docs/ref.md\n");
  // An assertion that stops the test, because the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(links.size(), 4u);
  // "nope" is absent because its "[ref]:" stands in mid-line, and a definition has to start its
  // line.
  EXPECT_EQ(targets(links), (std::vector<std::string>{"docs/runner.md", "fig.png",
                                                      "with space.md", "docs/ref.md"}));
  EXPECT_EQ(links[0].line, 2u);
  EXPECT_EQ(links[1].line, 2u);
  EXPECT_EQ(links[2].line, 5u);
  EXPECT_EQ(links[3].line, 6u);
}

TEST(LinksOf, IgnoresCodeBlocksAndCodeSpans) {
  // The four backticks close the first fence, being longer than its three; the next "```"
  // therefore opens a second block, which holds b.md. The single backticks around "tick" do not
  // end the double-backtick span.
  const auto links = links_of(
      "```sh\n"
      "[in a fence](a.md)\n"
      "````\n"
      "```\n"
      "still [fenced](b.md)\n"
      "```\n"
      "~~~\n"
      "[tilde](c.md)\n"
      "~~~\n"
      "`[a span](d.md)` and ``[double `tick`](e.md)`` and `a span\n"
      "over lines [f](f.md)` but [real](g.md) and a lone ` [h](h.md)\n");
  EXPECT_EQ(targets(links), (std::vector<std::string>{"g.md", "h.md"}));
  // The nine lines of emptied blocks and the line of spans after them still count.
  EXPECT_EQ(links[0].line, 11u);
}

TEST(LinksOf, ACodeSpanEndsWithItsParagraph) {
  // Without the blank line the two backticks would pair up and hide a.md.
  const auto links = links_of("an open ` tick\n\n[after](a.md) `\n");
  EXPECT_EQ(targets(links), (std::vector<std::string>{"a.md"}));
}

TEST(AnchorOf, LowerCasesDropsPunctuationAndHyphenatesSpaces) {
  EXPECT_EQ(anchor_of("Stress mode: many trials of a case"), "stress-mode-many-trials-of-a-case");
  // Three hyphens follow "the": one from the space and two from the option's own dashes, with the
  // backtick between them dropped.
  EXPECT_EQ(anchor_of("The `--stress-seed` option, (and) RACE_TEST_THREADS!"),
            "the---stress-seed-option-and-race_test_threads");
  EXPECT_EQ(anchor_of("See [the runner](runner.md) 2.0"), "see-the-runner-20");
}

TEST(AnchorsOf, NumbersRepeatedHeadingsAndSkipsFencedOnes) {
  // Heading level plays no part in the numbering, so all three headings share the base "tests".
  EXPECT_EQ(anchors_of("# Tests\n## Tests ##\n```\n# not a heading\n```\n#nospace\n### Tests\n"),
            (std::vector<std::string>{"tests", "tests-1", "tests-2"}));
}

class CheckPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests of one process; the random number separates processes that
    // run at the same time.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("link_check_test_" + std::to_string(std::random_device{}()) + "_" +
            std::to_string(counter++));
    // Creates dir_ as well as docs; write() needs both, because opening a stream does not create
    // folders.
    fs::create_directories(dir_ / "docs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& relative, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before check_page reads it.
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }

  // Gives each broken link as "line target: reason", and stores the number of relative links
  // through `links` unless that is null.
  std::vector<std::string> broken(const fs::path& relative, std::size_t* links = nullptr) {
    const PageResult result = check_page(dir_ / relative);
    if (links != nullptr) {
      *links = result.links;
    }
    std::vector<std::string> out;
    for (const Broken& b : result.broken) {
      out.push_back(std::to_string(b.link.line) + " " + b.link.target + ": " + b.reason);
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(CheckPage, LinksToFilesFoldersAndHeadingsThatExistPass) {
  write("docs/runner.md", "# Runner\n## The options\n");
  write("docs/a b.md", "x\n");
  // The second "Top" heading gets the anchor top-1, which the [s] link needs.
  write("README.md",
        "# Top\n## Top\n"
        "[r](docs/runner.md) [o](docs/runner.md#the-options) [d](docs/) [s](#top-1)\n"
        "[e](docs/a%20b.md) [w](https://example.org/nothing.md#x) [m](mailto:a@b)\n");
  // Both targets are resolved from docs, the folder of back.md, and "?plain=1" is cut off before
  // the lookup.
  write("docs/back.md", "[up](../README.md#top) [q](runner.md?plain=1)\n");
  std::size_t links = 0;
  EXPECT_EQ(broken("README.md", &links), std::vector<std::string>{});
  EXPECT_EQ(links, 5u);  // the two with a scheme are not counted
  EXPECT_EQ(broken("docs/back.md"), std::vector<std::string>{});
}

TEST_F(CheckPage, ReportsEachLinkThatLeadsNowhere) {
  write("docs/runner.md", "# Runner\n");
  // Empty but present: existence is checked before the anchor, so a missing file would give a
  // different reason.
  write("docs/figure.png", "");
  write("README.md",
        "[gone](docs/gone.md)\n"
        "[no heading](docs/runner.md#options)\n"
        "[self](#nowhere)\n"
        "[png](docs/figure.png#top)\n"
        "[root](/docs/runner.md)\n"
        "[case](docs/Runner.md)\n");
  // The last entry needs a file system that tells Runner.md from runner.md.
  EXPECT_EQ(broken("README.md"),
            (std::vector<std::string>{
                "1 docs/gone.md: no such file or folder",
                "2 docs/runner.md#options: no heading with the anchor #options",
                "3 #nowhere: no heading with the anchor #nowhere",
                "4 docs/figure.png#top: an anchor into a file that is not a Markdown page",
                "5 /docs/runner.md: a path from the root; links here are relative",
                "6 docs/Runner.md: no such file or folder",
            }));
}

TEST_F(CheckPage, PagesOfTakesFilesAsGivenAndMarkdownBelowFolders) {
  write("README.md", "");
  write("docs/b.md", "");
  write("docs/a.md", "");
  write("docs/notes.txt", "");
  fs::create_directories(dir_ / "docs" / "sub");
  write("docs/sub/c.md", "");
  // README.md leads because it was given first; sorting applies only within docs, where notes.txt
  // is left out for its extension.
  EXPECT_EQ(pages_of({dir_ / "README.md", dir_ / "docs"}),
            (std::vector<fs::path>{dir_ / "README.md", dir_ / "docs" / "a.md",
                                   dir_ / "docs" / "b.md", dir_ / "docs" / "sub" / "c.md"}));
}

}  // namespace
}  // namespace link_check
