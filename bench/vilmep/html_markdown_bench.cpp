// HTML to Markdown on generated pages: ordinary ones of the URL fetch tool's 5 MiB cap (a
// documentation page, a wiki article, a 40k-row data table, nested lists, plain paragraphs, flat
// lists and tables of short items, and a forum laid out in a table), where the goal is at least 10
// MB/s of processor time and no refusal, a few of them through the fetch tool's whole path
// (Fetched: decoded, then converted; as fast as the conversion alone once was), and a set of
// hostile pages (deep nesting, formatting
// elements that a browser would reopen, ragged tables, title and character-reference bombs and
// other pages built to multiply the work), each to be answered, converted or refused, within 0.5 s
// and 256 MB. A smoke run makes every page a 64th of its size.
//
// bytes_per_second is the page's bytes per second of processor time. Counters: markdown_MB (0
// for a refused page), refused (1 when the converter refused it), rss_rise_MB (how far the
// resident memory of a child process that converts the page once rises, page not included).
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/html/markdown.hpp"

#include "vilmep/ai/tools/fetch_url.hpp"
#include "vilmep/ai/tools/url_download.hpp"

#include "resident_memory.hpp"
#include "smoke.hpp"

namespace {

constexpr std::size_t kCap = vilmep::ai::tools::MAX_BYTES;

// A count or size of a page's making: a smoke run, which only shows that every page still
// converts, makes each page a 64th of its size.
std::size_t sized(std::size_t full) {
  return bench::smoke() ? std::max<std::size_t>(1, full / 64) : full;
}

// The largest page: the fetch tool's cap.
std::size_t cap() {
  return sized(kCap);
}

// A fixed sequence of words, the same on every run.
class Words {
 public:
  std::string next(int count) {
    static constexpr const char* kWords[] = {
        "the",   "quick",  "brown", "fox",   "jumps",  "over",     "lazy",  "dog",
        "lorem", "ipsum",  "dolor", "sit",   "amet",   "function", "value", "return",
        "class", "object", "table", "index", "module", "stream",   "page",  "token"};
    std::string out;
    for (int i = 0; i < count; ++i) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      if (i > 0) out += ' ';
      out += kWords[(state_ >> 33) % (sizeof(kWords) / sizeof(kWords[0]))];
    }
    return out;
  }
  unsigned number() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(state_ >> 40);
  }

 private:
  std::uint64_t state_ = 42;
};

// `head`, then units while the page stays within the cap, then `tail`.
std::string fill(const std::string& head, const std::function<std::string()>& unit,
                 const std::string& tail) {
  std::string page = head;
  for (;;) {
    std::string u = unit();
    if (page.size() + u.size() + tail.size() > cap()) break;
    page += u;
  }
  return page + tail;
}

std::string repeated(const std::string& piece, std::size_t full_times) {
  const std::size_t times = sized(full_times);
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

const std::string kHead = "<!doctype html><html><head><title>Page</title></head><body>";
const std::string kTail = "</body></html>";

std::string documentation() {
  Words w;
  return fill(
      kHead,
      [&] {
        switch (w.number() % 4) {
          case 0:
            return "<h2>Section " + std::to_string(w.number() % 1000) + "</h2>\n";
          case 1:
            return "<p>" + w.next(15) + " <code>x_y()</code> " + w.next(10) + " <a href=\"/api/" +
                   std::to_string(w.number() % 100) + "\">link</a>.</p>\n";
          case 2:
            return "<pre><code class=\"language-cpp\">int x = " + std::to_string(w.number() % 100) +
                   ";\nreturn x;\n</code></pre>\n";
          default:
            return "<ul><li>" + w.next(5) + "</li><li>" + w.next(5) + " <b>" + w.next(2) +
                   "</b></li></ul>\n";
        }
      },
      kTail);
}

std::string wiki() {
  Words w;
  return fill(
      kHead,
      [&] {
        return "<div class=\"para\"><p>" + w.next(20) + " <a href=\"/wiki/" + w.next(1) +
               "\" title=\"" + w.next(2) + "\">" + w.next(2) + "</a> " + w.next(12) +
               "<sup><a href=\"#cite\">[" + std::to_string(w.number() % 99) + "]</a></sup> <i>" +
               w.next(3) + "</i>.</p></div>\n";
      },
      kTail);
}

std::string data_table() {
  Words w;
  std::string page = kHead + "<table><tr><th>id</th><th>name</th><th>text</th><th>n</th></tr>";
  for (std::size_t row = 0; row < sized(40000); ++row) {
    page += "<tr><td>" + std::to_string(row) + "</td><td>" + w.next(2) + "</td><td>" + w.next(3) +
            "</td><td>" + std::to_string(w.number() % 10) + "</td></tr>\n";
  }
  page += "</table>" + kTail;
  return page.size() > cap() ? page.substr(0, cap()) : page;
}

std::string nested_lists() {
  Words w;
  std::function<std::string(int)> item = [&](int depth) -> std::string {
    if (depth == 0) return "<li>" + w.next(4) + "</li>";
    return "<li>" + w.next(3) + "<ul>" + item(depth - 1) + item(depth - 1) + "</ul></li>";
  };
  return fill(
      kHead, [&] { return "<ul>" + item(4) + "</ul>\n"; }, kTail);
}

std::string paragraphs() {
  Words w;
  return fill(
      kHead, [&] { return "<p>" + w.next(40) + "</p>\n"; }, kTail);
}

std::string flat_list() {
  return fill(
      kHead + "<ul>", [] { return std::string("<li>x</li>"); }, "</ul>" + kTail);
}

std::string flat_table() {
  return fill(
      kHead + "<table>", [] { return std::string("<tr><td>1</td></tr>"); }, "</table>" + kTail);
}

// An old forum's page: the posts in one cell of a layout table, each with a small data table.
std::string layout_forum() {
  Words w;
  return fill(
      kHead + "<table width=100%><tr><td>Logo</td><td>Menu</td></tr><tr><td colspan=2>",
      [&] {
        return "<div class=post><table><tr><td><b>" + w.next(1) + "</b></td><td>" +
               std::to_string(w.number() % 1000) + "</td></tr></table><p>" + w.next(30) + "<br>" +
               w.next(10) + " <a href=\"/t/" + std::to_string(w.number() % 100) + "\">" +
               w.next(2) + "</a></p><p>" + w.next(12) + "</p></div>\n";
      },
      "</td></tr></table>" + kTail);
}

std::string ragged_table() {
  return "<table><tr>" + repeated("<td>", 2000) + repeated("<tr>", 2000);
}

// How far the resident memory of a child process rises above what it starts with (the parent's
// pages, the generated page included) while it converts `page` once, in MB.
double peak_rss_mb(const std::string& page) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    malloc_trim(0);  // what the parent freed is not there to be reused
    const long start = bench::status_kb("VmRSS");
    try {
      benchmark::DoNotOptimize(html::to_markdown(page));
    } catch (const html::ConversionError&) {
    }
    const long rise = bench::status_kb("VmHWM") - start;
    (void)!write(fds[1], &rise, sizeof rise);
    _exit(0);
  }
  close(fds[1]);
  long rise = -1024;
  if (child > 0) {
    (void)!read(fds[0], &rise, sizeof rise);
    waitpid(child, nullptr, 0);
  }
  close(fds[0]);
  return static_cast<double>(rise) / 1024.0;
}

void convert(benchmark::State& state, const std::string& page) {
  std::size_t markdown = 0;
  bool refused = false;
  for (auto _ : state) {
    try {
      markdown = html::to_markdown(page).size();
      refused = false;
    } catch (const html::ConversionError& e) {
      markdown = 0;
      refused = true;
      state.SetLabel(e.what());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_MB"] = static_cast<double>(page.size()) / 1e6;
  state.counters["markdown_MB"] = static_cast<double>(markdown) / 1e6;
  state.counters["refused"] = refused ? 1 : 0;
  // Not in a smoke run, which only shows that each page still converts.
  state.counters["rss_rise_MB"] = bench::smoke() ? 0 : peak_rss_mb(page);
}

template <std::string (*Make)()>
void Page(benchmark::State& state) {
  static const std::string page = Make();
  convert(state, page);
}

// The fetch tool's work on an ordinary page once it has been downloaded: its bytes decoded as a
// browser decodes them (valid UTF-8 kept where it lies) and converted. The download's own buffer
// is made outside the timing.
template <std::string (*Make)()>
void Fetched(benchmark::State& state) {
  static const std::string page = Make();
  std::size_t markdown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = page;
    state.ResumeTiming();
    const std::string text = vilmep::ai::tools::decode_body(std::move(body), std::nullopt,
                                                            /*html=*/true, /*cut=*/false);
    markdown = html::to_markdown(text).size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["markdown_MB"] = static_cast<double>(markdown) / 1e6;
}

// Hostile pages.
std::string deep_nesting() {
  return repeated("<div>", 1000000);
}
std::string reopened_bold() {
  std::string page = "<p>";
  for (int i = 0; i < 600; ++i)
    page += "<b id=" + std::to_string(i) + ">";
  return page + repeated("<p>x</p>", 6000);
}
std::string reopened_bold_5mib() {
  return repeated("<b>", 200) + repeated("<p>x</p>", 640000);
}
std::string ragged_tables_in_cells() {
  return "<table><tr><td>" + repeated(ragged_table() + "</table>", 100) + "</table>";
}
std::string ragged_tables_5mib() {
  return repeated(ragged_table() + "</table>", 320);
}
std::string spans() {
  return "<table><tr><td colspan=1000 rowspan=65534>x" + repeated("<tr>", 1300000);
}
std::string open_formatting() {
  return repeated("<font>", 870000);
}
std::string title_bomb() {
  return "<html><title>" + repeated("&\r", 2600000) + "</title>";
}
std::string entity_bomb() {
  return "<p>" + repeated("&amp;", 1000000) + "</p>";
}
std::string broken_references() {
  return "<p>" + repeated("&notanentityatall", 300000);
}
std::string quote_prefixes() {
  return repeated("<blockquote>", 250) + repeated("x<br>", 1000000);
}
std::string nested_emphasis() {
  return repeated("<b><i>", 120) + std::string(sized(5000000), 'x');
}
std::string many_attributes() {
  return "<a " + repeated("x=1 ", 1300000) + ">";
}
std::string unclosed_comment() {
  return "<!--" + std::string(sized(5000000), '-');
}
std::string unmatched_end_tags() {
  return repeated("<div>", 250) + repeated("</b>", 1300000);
}
std::string distinct_end_tags() {
  std::string page;
  for (int i = 0; page.size() < cap() - 16; ++i)
    page += "</t" + std::to_string(i) + ">";
  return page;
}
std::string list_items() {
  return "<ul>" + repeated("<li>", 1300000);
}
std::string paragraphs_in_deep_quotes() {
  return repeated("<blockquote>", 250) + repeated("<p>x</p>", 600000);
}
std::string items_in_deep_lists() {
  return repeated("<ul><li>", 127) + repeated("<li>x", 1000000);
}
std::string cells_without_table() {
  return repeated("<td>x", 1000000);
}

void TitleBombThroughTheFetchTool(benchmark::State& state) {
  static const std::string page = title_bomb();
  std::size_t title = 0;
  for (auto _ : state)
    title = vilmep::ai::tools::extract_title_from_html(page).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["title_bytes"] = static_cast<double>(title);
}

}  // namespace

BENCHMARK(Page<documentation>)
    ->Name("HtmlMarkdown/Ordinary/Documentation")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<wiki>)->Name("HtmlMarkdown/Ordinary/Wiki")->Unit(benchmark::kMillisecond);
BENCHMARK(Page<data_table>)
    ->Name("HtmlMarkdown/Ordinary/Table40kRows")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<nested_lists>)
    ->Name("HtmlMarkdown/Ordinary/NestedLists")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<paragraphs>)
    ->Name("HtmlMarkdown/Ordinary/Paragraphs")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<flat_list>)->Name("HtmlMarkdown/Ordinary/FlatList")->Unit(benchmark::kMillisecond);
BENCHMARK(Page<flat_table>)->Name("HtmlMarkdown/Ordinary/FlatTable")->Unit(benchmark::kMillisecond);
BENCHMARK(Page<layout_forum>)
    ->Name("HtmlMarkdown/Ordinary/LayoutForum")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Fetched<documentation>)
    ->Name("HtmlMarkdown/Fetched/Documentation")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Fetched<wiki>)->Name("HtmlMarkdown/Fetched/Wiki")->Unit(benchmark::kMillisecond);
BENCHMARK(Fetched<nested_lists>)
    ->Name("HtmlMarkdown/Fetched/NestedLists")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Fetched<flat_list>)->Name("HtmlMarkdown/Fetched/FlatList")->Unit(benchmark::kMillisecond);
BENCHMARK(Page<deep_nesting>)
    ->Name("HtmlMarkdown/Hostile/DeepNesting")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<reopened_bold>)
    ->Name("HtmlMarkdown/Hostile/ReopenedBold")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<reopened_bold_5mib>)
    ->Name("HtmlMarkdown/Hostile/ReopenedBold5MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<ragged_table>)
    ->Name("HtmlMarkdown/Hostile/RaggedTable")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<ragged_tables_in_cells>)
    ->Name("HtmlMarkdown/Hostile/RaggedTablesInCells")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<ragged_tables_5mib>)
    ->Name("HtmlMarkdown/Hostile/RaggedTables5MiB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<spans>)->Name("HtmlMarkdown/Hostile/Spans")->Unit(benchmark::kMillisecond);
BENCHMARK(Page<open_formatting>)
    ->Name("HtmlMarkdown/Hostile/OpenFormatting")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<title_bomb>)->Name("HtmlMarkdown/Hostile/TitleBomb")->Unit(benchmark::kMillisecond);
BENCHMARK(Page<entity_bomb>)
    ->Name("HtmlMarkdown/Hostile/EntityBomb")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<broken_references>)
    ->Name("HtmlMarkdown/Hostile/BrokenReferences")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<quote_prefixes>)
    ->Name("HtmlMarkdown/Hostile/QuotePrefixes")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<nested_emphasis>)
    ->Name("HtmlMarkdown/Hostile/NestedEmphasis")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<many_attributes>)
    ->Name("HtmlMarkdown/Hostile/ManyAttributes")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<unclosed_comment>)
    ->Name("HtmlMarkdown/Hostile/UnclosedComment")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<unmatched_end_tags>)
    ->Name("HtmlMarkdown/Hostile/UnmatchedEndTags")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<distinct_end_tags>)
    ->Name("HtmlMarkdown/Hostile/DistinctEndTags")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<list_items>)
    ->Name("HtmlMarkdown/Hostile/UnclosedListItems")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<paragraphs_in_deep_quotes>)
    ->Name("HtmlMarkdown/Hostile/ParagraphsInDeepQuotes")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<items_in_deep_lists>)
    ->Name("HtmlMarkdown/Hostile/ItemsInDeepLists")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Page<cells_without_table>)
    ->Name("HtmlMarkdown/Hostile/CellsWithoutTable")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TitleBombThroughTheFetchTool)
    ->Name("HtmlMarkdown/Hostile/TitleBombFetchTitle")
    ->Unit(benchmark::kMillisecond);
