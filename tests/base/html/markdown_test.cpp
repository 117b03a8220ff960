// HTML to Markdown and character references: tables of documents against their Markdown.
#include "base/html/markdown.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* what;
  std::string html;
  std::string markdown;
};

TEST(HtmlMarkdownTest, ConvertsTheCommonElements) {
  const Case cases[] = {
      {"title and scripts are left out",
       "<html><head><title>T</title><style>p{}</style></head>"
       "<body><script>x()</script><p>Body</p></body></html>",
       "Body"},
      {"headings", "<h1>One</h1><h2> Two  words </h2><h6>Six</h6>",
       "# One\n\n## Two words\n\n###### Six"},
      {"paragraphs and collapsed blanks", "<p>a\n  b</p>\n<p>c</p>", "a b\n\nc"},
      {"links, with and without a title",
       "<p>See <a href=\"https://x.org/a b\">the <b>docs</b></a> and "
       "<a href=\"/t\" title='Say \"hi\"'>t</a>.</p>",
       "See [the **docs**](https://x.org/a%20b) and [t](/t \"Say \\\"hi\\\"\")."},
      {"a link without address keeps its text", "<a>plain</a> <a href=\"javascript:x()\">js</a>",
       "plain js"},
      {"emphasis keeps the blanks outside", "a<em> b </em>c<strong>d</strong>", "a *b* c**d**"},
      {"unordered list", "<ul><li>one</li><li>two <i>2</i></li></ul>", "- one\n- two *2*"},
      {"ordered list with a start", "<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d"},
      {"nested list", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c"},
      {"code block with a language and a line break kept",
       "<pre><code class=\"language-cpp\">int x;\n\n  return *p;\n</code></pre>",
       "```cpp\nint x;\n\n  return *p;\n```"},
      {"a fence longer than the backticks inside", "<pre>a ``` b</pre>", "````\na ``` b\n````"},
      {"inline code is not escaped", "Use <code>a_b * c</code> or <code>`x`</code>",
       "Use `a_b * c` or `` `x` ``"},
      {"emphasis characters in text are escaped", "<p>2*3 = snake_case</p>",
       "2\\*3 = snake\\_case"},
      {"quote", "<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
      {"image and rule", "<img src=\"i.png\" alt=\"An  image\"><hr><p>x</p>",
       "![An image](i.png)\n\n---\n\nx"},
      {"line break", "a<br>b", "a  \nb"},
      {"table with a header row",
       "<table><thead><tr><th>A</th><th>B|C</th></tr></thead>"
       "<tbody><tr><td>1</td></tr></tbody></table>",
       "| A | B\\|C |\n| --- | --- |\n| 1 |  |"},
      {"character references", "<p>&lt;tag&gt; &amp; &eacute; &#x263A;</p>",
       "<tag> & \xc3\xa9 \xe2\x98\xba"},
      {"empty document", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html::to_markdown(c.html), c.markdown) << c.what;
  }
}

TEST(HtmlMarkdownTest, DeepNestingGivesTheTextWithoutRecursingThroughIt) {
  std::string deep;  // deeper than the converter follows, not as deep as the parser may go
  for (int i = 0; i < 115; ++i)
    deep += "<div><span>";
  deep += "deep <b>text</b>";
  EXPECT_EQ(html::to_markdown(deep), "deep text");
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Pages on which the parser's work or the Markdown would grow far faster than the page: each is
// refused, naming the limit it met, or converted to a bounded text.
TEST(HtmlMarkdownTest, HostilePagesAreRefusedOrStaySmall) {
  // Bold elements that every later paragraph reopens: all of them when they differ.
  const auto reopened_bold = [](int elements, bool distinct) {
    std::string page = "<p>";
    for (int i = 0; i < elements; ++i)
      page += distinct ? "<b id=" + std::to_string(i) + ">" : std::string("<b>");
    return page + repeated("<p>x</p>", 6000);
  };
  const std::string small_tree = repeated("<p>x</p>", 20000);
  const std::string deep_quotes = repeated("<blockquote>", 100) + repeated("x<br>", 10000);
  const struct {
    const char* what;
    std::string html;
    html::Limits limits;
    std::string error;           // empty: converted
    std::size_t max_output = 0;  // when converted
  } cases[] = {
      {"600 distinct bold elements, then 6000 paragraphs",
       reopened_bold(600, true),
       {},
       "the page nests elements more than 256 deep"},
      {"200 of them: a tree that grows with the square",
       reopened_bold(200, true),
       {.max_parser_bytes = 4 << 20},
       "the parsed page would take more than 4 MiB"},
      {"identical ones are reopened three at a time", reopened_bold(200, false), {}, "", 6000 * 16},
      {"100,000 nested divisions",
       repeated("<div>", 100000),
       {},
       "the page nests elements more than 256 deep"},
      {"inline emphasis nested far deeper than it is marked",
       repeated("<b>", 200) + std::string(100000, 'x'),
       {},
       "",
       100000 + 17 * 4},  // the markers of 17 levels at most
      {"a tree over the parser's memory",
       small_tree,
       {.max_parser_bytes = 1 << 20},
       "the parsed page would take more than 1 MiB"},
      {"quote prefixes on every line",
       deep_quotes,
       {.max_markdown_bytes = 1 << 20},
       "the Markdown would be longer than 1 MiB"},
      {"no time left",
       "<p>x</p>",
       {.time_budget = std::chrono::seconds(0)},
       "the page takes longer than 0 ms to convert"},
  };
  for (const auto& c : cases) {
    html::Limits limits = c.limits;  // time enough on a loaded machine, unless the case says
    if (limits.time_budget != std::chrono::seconds(0)) limits.time_budget = std::chrono::hours(1);
    try {
      const std::string markdown = html::to_markdown(c.html, limits);
      EXPECT_EQ(c.error, "") << c.what << ": converted";
      EXPECT_LE(markdown.size(), c.max_output) << c.what;
    } catch (const html::ConversionError& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
    }
  }
}

TEST(HtmlMarkdownTest, AStopRequestEndsTheConversion) {
  std::stop_source source;
  source.request_stop();
  try {
    html::to_markdown(repeated("<p>x</p>", 1000), {.stop = source.get_token()});
    ADD_FAILURE() << "converted";
  } catch (const html::ConversionError& e) {
    EXPECT_STREQ(e.what(), "the conversion was stopped");
  }
}

TEST(HtmlMarkdownTest, UnescapesReferencesTheWayTheStandardReadsText) {
  const Case cases[] = {
      {"named, decimal, hexadecimal", "A &amp; B &#65;&#x42;", "A & B AB"},
      {"legacy name without semicolon", "&copy 2024 &amp", "\xc2\xa9 2024 &"},
      {"longest legacy prefix", "&notit;", "\xc2\xacit;"},
      {"unknown name stays", "&bogus; & x", "&bogus; & x"},
      {"windows-1252 number", "&#x80;", "\xe2\x82\xac"},
      {"out of range number", "&#x110000;", "\xef\xbf\xbd"},
      {"tags stay text", "a </title> &lt;b&gt;", "a </title> <b>"},
      {"carriage return and nul kept", std::string("a\r\nb\0&amp;", 10),
       std::string("a\r\nb\0&", 6)},
      {"no-break space", "&nbsp;x&nbsp;", "\xc2\xa0x\xc2\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html::unescape(c.html), c.markdown) << c.what;
  }
}

}  // namespace
