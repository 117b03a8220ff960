// HTML to Markdown and character references: tables of documents against their Markdown.
#include "base/html/markdown.hpp"

#include <algorithm>
#include <stop_token>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// The tests of titles and of character references use this row too; there `markdown` holds the
// expected title or the expected plain text. The texts are std::string so that rows can be built
// with repeated() and can hold a NUL byte.
struct Case {
  const char* what;
  std::string html;
  std::string markdown;
};

TEST(HtmlMarkdownTest, ConvertsTheCommonElements) {
  // Some results need a closer look. In "<p><b>a<i>b</p>c" the end of the paragraph closes the
  // italics first and then the bold, so the three closing asterisks are one and then two. A code
  // fence is one backtick longer than the longest run inside, four around "a ``` b". A row with
  // fewer cells than the header is filled up with empty ones, and blocks inside a cell of a data
  // table are joined by a blank, as in "c d".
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
      {"emphasis characters in text are escaped", "<p>2*3 = snake_case</p>", "2\\*3 = snake_case"},
      {"quote", "<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
      {"a list, then a quote", "<ul><li>a</li></ul><blockquote>q</blockquote>", "- a\n\n> q"},
      {"a quote, then a list", "<blockquote>q</blockquote><ol><li>a</li></ol>", "> q\n\n1. a"},
      {"implied ends of paragraphs and items", "<p>a<p>b<ul><li>c<li>d</ul>", "a\n\nb\n\n- c\n- d"},
      {"implied ends of cells and rows, a row implied", "<table><td>a<td>b<tr><td>c<div>d</table>e",
       "| a | b |\n| --- | --- |\n| c d |  |\n\ne"},
      {"an end tag closes what opened inside its element", "<p><b>a<i>b</p>c", "**a*b***\n\nc"},
      {"the head ends where the body starts", "<head><title>T</title>Text", "Text"},
      {"a self-closed svg title hides nothing after it", "<svg><title/></svg>after", "after"},
      {"an unclosed comment ends the page", "a<!-- b", "a"},
      {"emphasis left open ends at the next block", "<b>bold<p>x</p><p>y</p>",
       "**bold**\n\nx\n\ny"},
      {"an anchor without an address is no link", "<a name=top>a <p>x</p>", "a\n\nx"},
      {"image and rule", "<img src=\"i.png\" alt=\"An  image\"><hr><p>x</p>",
       "![An image](i.png)\n\n---\n\nx"},
      {"line break", "a<br>b", "a  \nb"},
      {"table with a header row",
       "<table><thead><tr><th>A</th><th>B|C</th></tr></thead>"
       "<tbody><tr><td>1</td></tr></tbody></table>",
       "| A | B\\|C |\n| --- | --- |\n| 1 |  |"},
      {"character references", "<p>&lt;tag&gt; &amp; &eacute; &#x263A;</p>",
       "\\<tag> & \xc3\xa9 \xe2\x98\xba"},
      {"empty document", "", ""},
  };
  // Calls the converter directly: no row here should be refused, and an exception would end the
  // whole test instead of failing one row.
  for (const Case& c : cases) {
    EXPECT_EQ(html::to_markdown(c.html), c.markdown) << c.what;
  }
}

// Declared ahead because the tables below build their pages with it; the definition stands further
// down.
std::string repeated(std::string_view piece, int times);

// The Markdown of `html`, or what the refusal said.
std::string converted(const std::string& html) {
  // Turning a refusal into text makes it an ordinary mismatch in a table: the row fails with the
  // reason printed and the rows after it still run. Exceptions of other types pass through.
  try {
    return html::to_markdown(html);
  } catch (const html::ConversionError& e) {
    // The size test looks for the word "refused" at the start, so the prefix has to stay as it is.
    return std::string("refused: ") + e.what();
  }
}

TEST(HtmlMarkdownTest, ReadsValidPagesAsABrowserShowsThem) {
  // Spans: a colspan leaves the further columns empty, while a rowspan repeats its text in each
  // row. A colspan of 0 or less counts as 1, and a rowspan of 0 runs to the end of its row group,
  // so "2" shows up again beside "3"; the rowspan of 5 in the head stops where the body starts.
  // Numbers: a list start is held between 0 and 999999999, and the item after the largest repeats
  // it. A reversed list without a start begins at its number of items, and a value on an item
  // restarts the count from there, 7 and then 8.
  const Case cases[] = {
      // End tags the standard implies, inside content that is not shown too; formatting
      // elements left open do not nest the page.
      {"300 options without end tags",
       "<p>a</p><select>" + repeated("<option>x", 300) + "</select><p>b</p>", "a\n\nb"},
      {"a datalist of 300 options",
       "<datalist>" + repeated("<option value=v>", 300) + "</datalist>b", "b"},
      {"groups of options",
       "<select>" + repeated("<optgroup label=g><option>x<option>y", 150) + "</select>after",
       "after"},
      {"a template of 300 items", "<template>" + repeated("<li>x", 300) + "</template>shown",
       "shown"},
      {"300 ruby annotations", "<ruby>" + repeated("a<rt>b", 300) + "</ruby>", repeated("ab", 300)},
      {"400 lines of formatting left open", repeated("<font size=2><b><nobr>line\n", 400),
       "**" + repeated("line ", 399) + "line**"},
      // Layout tables.
      {"a page in one cell",
       "<table><tr><td><h1>Forum</h1><p>Welcome</p><ul><li>a</li></ul></td></tr></table>",
       "# Forum\n\nWelcome\n\n- a"},
      {"cells read before the second paragraph",
       "<table><tr><td>Logo<td>Nav<tr><td colspan=2><p>Post one</p><p>Post *two*</p></table>end",
       "Logo\n\nNav\n\nPost one\n\nPost \\*two\\*\n\nend"},
      {"a data table, a cell of one paragraph, in a layout table",
       "<table><tr><td>Menu</td><td><table><tr><th>A<th>B<tr><td><p>1</p><td>2</table></table>",
       "Menu\n\n| A | B |\n| --- | --- |\n| 1 | 2 |"},
      // Spans.
      {"a cell spanning columns", "<table><tr><th>a<th>b<th>c<tr><td colspan=2>ab<td>c</table>",
       "| a | b | c |\n| --- | --- | --- |\n| ab |  | c |"},
      {"cells spanning rows",
       "<table><tr><th>k<th>v<th>w<tr><td rowspan=2>x<td>1<td rowspan=3>y<tr><td>2<tr><td>z<td>3"
       "</table>",
       "| k | v | w |\n| --- | --- | --- |\n| x | 1 | y |\n| x | 2 | y |\n| z | 3 | y |"},
      {"spans of 0 and below; a row group ends the spans above it",
       "<table><thead><tr><th rowspan=5>h<th>i<tbody><tr><td colspan=0>1<td rowspan=0>2"
       "<tr><td colspan=-3>3</table>",
       "| h | i |\n| --- | --- |\n| 1 | 2 |\n| 3 | 2 |"},
      // List numbers.
      {"the largest start", "<ol start=9223372036854775807><li>a<li>b</ol>",
       "999999999. a\n999999999. b"},
      {"a negative start", "<ol start=-9223372036854775808><li>a<li>b</ol>", "0. a\n1. b"},
      {"a start with blanks and a unit", "<ol start=' 7th'><li>a</ol>", "7. a"},
      // Escaping: what would change the meaning, and only that.
      {"numbers starting lines", "<p>1. one</p><p>2) two</p><p>3.5 and 4. mid-line</p>",
       "1\\. one\n\n2\\) two\n\n3.5 and 4. mid-line"},
      {"hashes, quotes and bullets starting lines",
       "<p># no</p><p>#tag &gt; x</p><p>&gt;q</p><p>- a</p><p>+ b</p><ul><li>- c</li></ul>",
       "\\# no\n\n#tag > x\n\n\\>q\n\n\\- a\n\n\\+ b\n\n- \\- c"},
      {"underlines, rules and fences", "a<br>===<br>---<br>~~~ b",
       "a  \n\\===  \n\\---  \n\\~\\~\\~ b"},
      {"a link written as text", "<p>[x](y) and [x][y] and [1]</p><p>[a]: b</p>",
       "[x\\](y) and [x\\][y] and [1\\]\n\n[a\\]: b"},
      {"brackets in link text", "<a href=/p>a]b [c</a>", "[a\\]b \\[c](/p)"},
      {"backticks", "<p>use `x`</p>", "use \\`x\\`"},
      {"underscores inside words stay", "<p>with_capacity __init__ _x_ a_ _</p>",
       "with_capacity \\_\\_init\\_\\_ \\_x\\_ a\\_ \\_"},
      {"backslashes before punctuation", R"(<p>C:\dir \* a\</p>)", R"(C:\dir \\\* a\\)"},
      {"an image's description", "<img src=i.png alt='a]b'>", "![a\\]b](i.png)"},
      // Superscripts and subscripts.
      {"superscripts", "2<sup>10</sup> x<sup>n + 1</sup>", "2^10 x^(n + 1)"},
      {"a superscript of more than a word", "x<sup>n+1</sup> e<sup>-i</sup>", "x^(n+1) e^(-i)"},
      // Text that Markdown would read as HTML or an address stays text.
      {"a tag written as text", "&lt;b&gt;bold&lt;/b&gt; a &lt; b", "\\<b>bold\\</b> a < b"},
      {"an address in angle brackets", "&lt;http://x&gt; &lt;a@b.c&gt;", "\\<http://x> \\<a@b.c>"},
      // Line breaks inside emphasis.
      {"a break in bold", "<b>a<br>b</b>", "**a**  \n**b**"},
      {"a break in a paragraph of emphasis", "<p><i>one<br>two</i> three</p>",
       "*one*  \n*two* three"},
      // Content that is not shown.
      {"hidden elements",
       "<p hidden>no</p><p>yes <span hidden=until-found>no</span></p>"
       "<img hidden src=x.png alt=no>",
       "yes"},
      {"a hidden paragraph ends at the next one", "<p hidden>no<p>yes", "yes"},
      // Numbers of list items.
      {"a reversed list", "<ol reversed><li>c<li>b<li>a</ol>", "3. c\n2. b\n1. a"},
      {"a reversed list with a start, items inside items",
       "<ol reversed start=10><li>x<ol><li>y<li>z</ol><li>w</ol>",
       "10. x\n    1. y\n    2. z\n9. w"},
      {"values of items", "<ol><li>a<li value=7>b<li>c</ol><ol reversed><li value=2>x<li>y</ol>",
       "1. a\n7. b\n8. c\n\n2. x\n1. y"},
      // A table's foot is written last, whatever its place in the page.
      {"a foot before the head",
       "<table><tfoot><tr><td>sum<td>3</tfoot><thead><tr><th>k<th>v</thead>"
       "<tbody><tr><td>a<td>1<tr><td>b<td>2</tbody></table>",
       "| k | v |\n| --- | --- |\n| a | 1 |\n| b | 2 |\n| sum | 3 |"},
      // Svg draws the text of its text elements; an HTML element inside it ends it.
      {"svg text",
       "<svg><title>icon</title><desc>d</desc><text x=1>Label <tspan>two</tspan></text>"
       "<g>stray</g></svg> after",
       "Label two after"},
      {"HTML breaking out of svg", "<svg><g><p>para</p>tail", "para\n\ntail"},
      {"HTML inside a foreignObject stays in it",
       "<svg><foreignObject><p>inside</p></foreignObject>not drawn</svg>", "inside"},
      {"subscripts", "H<sub>2</sub>O", "H<sub>2</sub>O"},
      // Line breaks.
      {"a line break after <pre> is not code", "<pre>\nfirst\n</pre><pre>\n\nsecond</pre>",
       "```\nfirst\n```\n\n```\n\nsecond\n```"},
      {"a heading inside a link", "<a href=/p><h3>Card</h3><p>desc</p></a>", "[Card desc](/p)"},
      {"several line breaks", "a<br><br>b<br><br><br>c", "a  \n\nb  \n\n\nc"},
      // Forms read as html5lib reads them.
      {"struck text inside struck text, tildes of the text",
       "<p><del><s>struck</s></del> b</p><p>~~~ fence and ~x~</p>",
       "~~struck~~ b\n\n\\~\\~\\~ fence and \\~x\\~"},
      {"a script's escaped text",
       "<script><!-- document.write('<script src=x></script>'); y = 1 --></script><p>after</p>",
       "after"},
      {"a script's escape ended by its end tag, or by -->",
       "<script><!-- x </script>a<script><!--<script>--></script>b", "ab"},
      {"comments ended by --!>", "a<!-- c --!>b<!-- d ---!>c<!-- e --!x -->d", "abcd"},
      {"an end tag of br", "a</br>b", "a  \nb"},
      {"blocks past the nesting limit",
       repeated("<div>", 300) + "<h1>Deep heading</h1><p>text</p><div>post one</div><div>post " +
           "two</div>",
       "Deep heading\n\ntext\n\npost one\n\npost two"},
      {"blocks deeper than the structure is followed",
       repeated("<div>", 220) + "<h2>Deep</h2><p>text</p>", "Deep\n\ntext"},
      {"a superscript a letter follows", "<sup>1</sup>first 2<sup>10</sup>, x<sup>2</sup> y",
       "^(1)first 2^10, x^2 y"},
  };
  // Two choices in the table depend on what comes later in the page. A second paragraph in a cell
  // turns the whole table into plain blocks, so Logo and Nav, read earlier, come out as
  // paragraphs; a cell with a single paragraph leaves it a table. A superscript of one word is
  // written bare, as in 2^10, but takes parentheses when a letter follows it, as in ^(1)first,
  // since the letter would otherwise read as part of it.
  for (const Case& c : cases) {
    EXPECT_EQ(converted(c.html), c.markdown) << c.what;
  }
}

// The first title that belongs to the page wins; a later one is ignored. Text inside scripts,
// comments, templates and svg does not count, and a longer tag name such as "titles" is no match.
// Line ends, tabs and runs of blanks become single blanks, blanks at both ends go, and references
// are decoded. A page without a title gives the empty string.
TEST(HtmlMarkdownTest, TakesTheDocumentsTitleOnOneLine) {
  const Case cases[] = {
      {"not in a script", "<script>var t = '<title>x</title>';</script><title>Real</title>",
       "Real"},
      {"not in an icon", "<svg><title>icon</title></svg><math></math><title>Page</title>", "Page"},
      {"not in a template", "<template><title>t</title></template><title>P</title>", "P"},
      {"not in a comment", "<!-- <title>c</title> --><title>d</title>", "d"},
      {"on one line", "<TITLE lang=en>\n  Two\r\n  lines &amp;\tmore \n</TITLE><title>no</title>",
       "Two lines & more"},
      {"in the body too", "<body><p>x<title>late</title>", "late"},
      {"unended", "<title>to the end", "to the end"},
      {"none", "<titles>x</titles>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html::title(c.html), c.markdown) << c.what;
  }
}

// A forum of 5 MiB laid out in a table: a cell of the page's width holds every post.
TEST(HtmlMarkdownTest, APageLaidOutInATableConvertsWithinTheBudget) {
  // Every post brings a small table of its own, so the page is thousands of tables nested in one
  // cell of another.
  const std::string post =
      "<div class=post><table><tr><td>user</td><td>2024-01-01</td></tr></table>"
      "<p>Some words of a post, <b>bold</b> and <a href=/t/1>a link</a>.</p>"
      "<p>A second paragraph<br>with a break.</p></div>\n";
  // The cell that holds the posts comes in the second row, after Logo and Menu have been read, and
  // it stays open until the loop below is done.
  std::string page = "<html><body><table><tr><td>Logo</td><td>Menu</td></tr><tr><td colspan=2>";
  // Comparing with the limit less one post keeps the page under 5 MiB after the last post is
  // added.
  while (page.size() < 5 * 1024 * 1024 - post.size())
    page += post;
  page += "</td></tr></table></body></html>";
  const std::string markdown = converted(page);
  // Stops here on a refusal and prints its reason; the comparison below would only show that the
  // start differs.
  ASSERT_FALSE(markdown.starts_with("refused")) << markdown;
  // The outer table has become paragraphs while the table in each post stays a table, its first
  // row serving as the header although it has no th cells. The last "| user |" is the start of the
  // second post. Only 300 characters are printed on failure, as the whole text is megabytes long.
  EXPECT_TRUE(
      markdown.starts_with("Logo\n\nMenu\n\n| user | 2024-01-01 |\n| --- | --- |\n\n"
                           "Some words of a post, **bold** and [a link](/t/1).\n\n"
                           "A second paragraph  \nwith a break.\n\n| user |"))
      << markdown.substr(0, 300);
}

// Elements left open line after line nest the page past any limit; a browser shows every line.
TEST(HtmlMarkdownTest, ElementsLeftOpenPastTheNestingLimitKeepTheirText) {
  // The names mix inline elements, blocks, form elements and elements with Markdown of their own,
  // since each kind can be handled differently when it is left open.
  for (const char* name : {"span", "div", "label", "abbr", "mark", "sup", "sub", "cite", "q", "kbd",
                           "var", "section", "article", "center", "form", "fieldset"}) {
    std::string page;
    for (int i = 0; i < 300; ++i)
      page += "<" + std::string(name) + ">Line " + std::to_string(i) + "<br>\n";
    const std::string markdown = converted(page);
    // Each search starts where the last line was found, so the lines must also come in page order.
    // Only the text is looked for, because the markers around it differ from element to element.
    std::size_t at = 0;
    // Once a line is missing, `at` is npos and the loop ends, which gives one failure per element
    // name rather than one for each line left.
    for (int i = 0; i < 300 && at != std::string::npos; ++i) {
      at = markdown.find("Line " + std::to_string(i), at);
      EXPECT_NE(at, std::string::npos)
          << name << ": line " << i << " in " << markdown.substr(0, 200);
    }
  }
  // The end of an element flattened past the limit ends that element, not the one around it.
  const std::string quotes =
      repeated("<blockquote>", 300) + "a" + repeated("</blockquote>", 299) + "b</blockquote>c";
  // Of the 300 quotes 299 are closed before b, so b must stand in the outermost one with a single
  // "> ", and c, after the last end tag, outside of all. If the ends of flattened quotes closed
  // real ones, b would already have lost its prefix.
  EXPECT_TRUE(converted(quotes).ends_with("\n> b\n\nc")) << converted(quotes);
}

TEST(HtmlMarkdownTest, DeepNestingGivesTheTextWithoutRecursingThroughIt) {
  std::string deep;  // deeper than the converter follows, not as deep as the parser may go
  // 115 pairs nest 230 elements.
  for (int i = 0; i < 115; ++i)
    deep += "<div><span>";
  deep += "deep <b>text</b>";
  // The bold markers are missing on purpose: at this depth the converter writes the text without
  // its structure, just as the heading under 220 divisions above loses its hashes.
  EXPECT_EQ(html::to_markdown(deep), "deep text");
}

// The pieces are joined with nothing between them, and a count of zero or less gives the empty
// string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Blocks nested deeper than eight levels add no more to every line, so deep nesting cannot
// multiply the page; a list item still shows its marker.
TEST(HtmlMarkdownTest, DeepQuotesAndListsWriteEightLevelsOfPrefix) {
  // Eight levels of "> " are 16 bytes.
  const std::string eight = repeated("> ", 8);
  // Ten quotes, yet only eight prefixes. The line between the two paragraphs carries the prefix
  // without its last blank, hence the first 15 of the 16 bytes, so that no line ends in a blank.
  EXPECT_EQ(html::to_markdown(repeated("<blockquote>", 10) + "<p>a</p><p>b</p>"),
            eight + "a\n" + eight.substr(0, 15) + "\n" + eight + "b");
  // The first line shows all ten markers, one for each item, while the line after the break is
  // indented by eight levels of two blanks.
  EXPECT_EQ(html::to_markdown(repeated("<ul><li>", 10) + "x<br>y"),
            repeated("- ", 10) + "x  \n" + repeated("  ", 8) + "y");
}

// Pages on which the work or the Markdown would grow far faster than the page: each is
// refused, naming the limit it met, or converted to a text that stays about as large as the page.
TEST(HtmlMarkdownTest, HostilePagesAreRefusedOrStaySmall) {
  // Bold elements that every later paragraph would reopen in a browser's tree.
  const auto reopened_bold = [](int elements, bool distinct) {
    // With `distinct` each element gets an id of its own. The HTML standard keeps at most three
    // identical formatting elements to reopen, so only distinct ones could pile up: 600 of them
    // reopened in 6000 paragraphs would be 3,600,000 elements.
    std::string page = "<p>";
    for (int i = 0; i < elements; ++i)
      page += distinct ? "<b id=" + std::to_string(i) + ">" : std::string("<b>");
    return page + repeated("<p>x</p>", 6000);
  };
  // Filled up to a full grid, 2000 rows of 2000 cells would be 4,000,000 cells from a page of
  // about 16 kB.
  const std::string ragged = "<table><tr>" + repeated("<td>", 2000) + repeated("<tr>", 2000);
  // The same table a hundred times inside one cell checks that the bound holds for the page as a
  // whole and not just for each table.
  const std::string ragged_in_cells =
      "<table><tr><td>" + repeated(ragged + "</table>", 100) + "</table>";
  // Even with prefixes cut to eight levels, 16 bytes on each of 100,000 lines come to 1,600,000
  // bytes, more than the 1,048,576 this case is allowed.
  const std::string deep_quotes = repeated("<blockquote>", 100) + repeated("x<br>", 100000);
  // The common start of the refusals under a budget of 1 << 20 bytes. The rows add "in a table"
  // where the limit is met inside one, and leave out the byte position.
  const std::string budget_error = "the page needs more than 1 MiB of work to convert (stopped ";
  // A row with an empty `error` must convert to at most `max_output` bytes; any other row must be
  // refused. Empty braces for `limits` mean the defaults, whose work budget shows in the row about
  // font elements: 24 MiB. In the row of nested bold, 17 * 4 allows two asterisks before and two
  // after the text for each of 17 levels.
  const struct {
    const char* what;
    std::string html;
    html::Limits limits;
    std::string error;           // the start of the message; empty: converted
    std::size_t max_output = 0;  // when converted
  } cases[] = {
      {"600 distinct bold elements, then 6000 paragraphs",
       reopened_bold(600, true),
       {},
       "",
       6000 * 16},
      {"200 of them are not reopened", reopened_bold(200, true), {}, "", 6000 * 16},
      {"nor identical ones", reopened_bold(200, false), {}, "", 6000 * 16},
      {"100,000 nested divisions", repeated("<div>", 100000) + "x", {}, "", 1},
      {"inline emphasis nested far deeper than it is marked",
       repeated("<b>", 200) + std::string(100000, 'x'),
       {},
       "",
       100000 + 17 * 4},  // the markers of 17 levels at most
      {"a ragged table: a row of 2000 cells, then 2000 empty rows",
       ragged,
       {},
       "",
       2 * ragged.size()},
      {"100 ragged tables in a cell", ragged_in_cells, {}, "", 2 * ragged_in_cells.size()},
      {"many small paragraphs over the budget",
       repeated("<p>x</p>", 100000),
       {.max_work_bytes = 1 << 20},
       budget_error + "at byte "},
      {"quote prefixes on every line",
       deep_quotes,
       {.max_work_bytes = 1 << 20},
       budget_error + "at byte "},
      {"spans that would fill a table far larger than its page",
       "<table><tr><td colspan=1000 rowspan=65534>x" + repeated("<tr>", 5000),
       {.max_work_bytes = 1 << 20},
       budget_error + "in a table at byte "},
      {"formatting elements left open by the million",
       repeated("<font>", 1000000),
       {},
       "the page needs more than 24 MiB of work to convert (stopped at byte "},
      {"a table over the budget",
       "<table>" + repeated("<tr><td>cell</td><td>cell</td></tr>", 100000),
       {.max_work_bytes = 1 << 20},
       budget_error + "in a table at byte "},
  };
  for (const auto& c : cases) {
    try {
      const std::string markdown = html::to_markdown(c.html, c.limits);
      // Reaching this line means the page was converted, which is wrong for a row that names an
      // error.
      EXPECT_EQ(c.error, "") << c.what << ": converted";
      EXPECT_LE(markdown.size(), c.max_output) << c.what;
    } catch (const html::ConversionError& e) {
      // Only the start is compared, as the message goes on with a byte position.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(c.error)) << c.what << ": " << e.what();
      // Needed beside the check above: every message starts with the empty string, so the refusal
      // of a page that should convert would pass there.
      EXPECT_NE(c.error, "") << c.what;
    }
  }
}

// The bound is the work done, so a page gets the same answer every time: the same Markdown, or
// the same refusal naming the same place of the page, a place where a token starts.
TEST(HtmlMarkdownTest, TheSamePageGetsTheSameAnswer) {
  // 5000 rows of 29 bytes are about 145,000 bytes, more than the budget of 100,000 on the next
  // line, while the default budget is enough for the same page further down.
  const std::string page = "<table>" + repeated("<tr><td>a</td><td>b</td></tr>", 5000);
  const html::Limits tight{.max_work_bytes = 100000};
  std::string first;
  try {
    html::to_markdown(page, tight);
    // FAIL leaves the test, because without a first message there is nothing to compare; inside
    // the loop ADD_FAILURE lets the other rounds run.
    FAIL() << "converted";
  } catch (const html::ConversionError& e) {
    first = e.what();
  }
  for (int i = 0; i < 3; ++i) {
    try {
      html::to_markdown(page, tight);
      ADD_FAILURE() << "converted";
    } catch (const html::ConversionError& e) {
      // `first` is a std::string, so this compares the characters and not two pointers.
      EXPECT_EQ(e.what(), first);
    }
  }
  const std::string marker = "at byte ";
  const std::size_t at = first.find(marker);
  // Without the marker, the position computed next would be meaningless.
  ASSERT_NE(at, std::string::npos) << first;
  // stoul stops at the first character that is not a digit, so whatever follows the number in the
  // message does no harm.
  const std::size_t offset = std::stoul(first.substr(at + marker.size()));
  // These two assertions guard the check after them: page[offset] needs an offset inside the page,
  // and page[offset - 1] needs one above zero.
  ASSERT_LT(offset, page.size());
  ASSERT_GT(offset, 0U) << "stopped past the start";
  // A tag starts with "<" and a text follows the ">" of a tag: in "<td>a</td>" both the a and the
  // "<" after it would pass, but not the t of "td".
  EXPECT_TRUE(page[offset] == '<' || page[offset - 1] == '>') << first << ": a tag or a text";

  EXPECT_EQ(html::to_markdown(page), html::to_markdown(page));
  const std::string markdown = html::to_markdown(page);
  // The header, the delimiter row and 4999 further rows are 5001 lines, with 5000 line ends
  // between them and none after the last.
  EXPECT_EQ(std::count(markdown.begin(), markdown.end(), '\n'), 5000) << "every row, a delimiter";
}

TEST(HtmlMarkdownTest, AStopRequestEndsTheConversion) {
  std::stop_source source;
  // The stop is requested before the conversion starts, so the outcome does not depend on timing
  // or on a second thread.
  source.request_stop();
  try {
    // The work budget keeps its default, so for a page this small only the stop token can end the
    // conversion.
    html::to_markdown(repeated("<p>x</p>", 1000), {.stop = source.get_token()});
    ADD_FAILURE() << "converted";
  } catch (const html::ConversionError& e) {
    // The whole message is compared: unlike the refusals over the budget it names no place in the
    // page.
    EXPECT_STREQ(e.what(), "the conversion was stopped");
  }
}

TEST(HtmlMarkdownTest, UnescapesReferencesTheWayTheStandardReadsText) {
  // The longest known name is taken: "&notin;" is one character, but "&notit;" is read as the old
  // name "not", which needs no semicolon, followed by the text "it;". Zero, surrogates and numbers
  // past U+10FFFF become U+FFFD, and &#x80; becomes the euro sign, as in windows-1252. The row
  // with a NUL gives the lengths 10 and 6, since a plain literal would end at that byte. Unlike
  // the title, this text keeps its carriage returns and blanks.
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
      {"the longest name wins", "&notin; &NotNestedLessLess;", "\xe2\x88\x89 \xe2\xaa\xa1\xcc\xb8"},
      {"a number without digits stays", "&#; &#x; &#xZ", "&#; &#x; &#xZ"},
      {"zero and surrogates", "&#0;&#xD800;", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a long run of pieces, each read once", repeated("&\r", 50000) + "&amp;",
       repeated("&\r", 50000) + "&"},
  };
  // Nothing is parsed as HTML here: "</title>" passes through as text, and only the references
  // change.
  for (const Case& c : cases) {
    EXPECT_EQ(html::unescape(c.html), c.markdown) << c.what;
  }
}

}  // namespace
