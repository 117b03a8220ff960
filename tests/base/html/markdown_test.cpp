// HTML to Markdown and character references: tables of documents against their Markdown.
#include "base/html/markdown.hpp"

#include <string>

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
  std::string deep;
  for (int i = 0; i < 3000; ++i)
    deep += "<div><span>";
  deep += "deep <b>text</b>";
  EXPECT_EQ(html::to_markdown(deep), "deep text");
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
