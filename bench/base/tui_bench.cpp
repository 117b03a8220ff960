// The terminal toolkit's costs: appending Markdown to the output log and drawing the screen, and
// drawing a long log. A smoke run writes a hundredth of the lines.
#include <string>

#include <benchmark/benchmark.h>

#include "base/tui/app.hpp"
#include "base/tui/backend.hpp"
#include "base/tui/markdown.hpp"

#include "smoke.hpp"

namespace {

// `full` lines, or a hundredth of them in a smoke run.
int lines(int full) {
  return bench::smoke() ? full / 100 : full;
}

// `n` lines of Markdown of the kinds a model writes: headings, paragraphs with inline styles,
// lists, code and tables.
std::string markdown_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    switch (i % 20) {
      case 0:
        out += "## Section " + std::to_string(i) + "\n";
        break;
      case 5:
      case 12:
        out += "```\n";
        break;
      case 15:
        out += "| file | lines |\n";
        break;
      case 16:
        out += "|---|--:|\n";
        break;
      case 17:
        out += "| src/main.cpp | " + std::to_string(i) + " |\n";
        break;
      case 18:
        out += "\n";
        break;
      default:
        if (i % 20 > 5 && i % 20 < 12) {
          out += "    int value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
        } else if (i % 2 == 0) {
          out += "- item **" + std::to_string(i) +
                 "** with `code` and a [link](https://example.com)\n";
        } else {
          out +=
              "Some *emphasised* text that runs on long enough to wrap at least once on a "
              "screen of ordinary width, line " +
              std::to_string(i) + ".\n";
        }
    }
  }
  return out;
}

// One document of 10,000 lines: parsed, laid out and drawn on a 120 x 40 screen.
void BM_AppendAndRender10kMarkdownLinesAsOneEntry(benchmark::State& state) {
  std::string doc = markdown_lines(lines(10000));
  for (auto _ : state) {
    tui::MemoryScreen screen(tui::Size{tui::Columns(120), 40});
    tui::App app(screen);
    app.log().write(tui::render_markdown(doc));
    app.render_now();
    benchmark::DoNotOptimize(screen.frame());
  }
  state.SetItemsProcessed(state.iterations() * lines(10000));
}
BENCHMARK(BM_AppendAndRender10kMarkdownLinesAsOneEntry)->Unit(benchmark::kMillisecond);

// 10,000 one-line Markdown entries, each parsed on writing, then drawn.
void BM_AppendAndRender10kMarkdownEntries(benchmark::State& state) {
  std::string doc = markdown_lines(lines(10000));
  std::vector<std::string> entries;
  for (std::size_t start = 0; start < doc.size();) {
    std::size_t nl = doc.find('\n', start);
    entries.push_back(doc.substr(start, nl - start));
    start = nl + 1;
  }
  for (auto _ : state) {
    tui::MemoryScreen screen(tui::Size{tui::Columns(120), 40});
    tui::App app(screen);
    for (const std::string& line : entries)
      app.log().write(tui::render_markdown(line));
    app.render_now();
    benchmark::DoNotOptimize(screen.frame());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
}
BENCHMARK(BM_AppendAndRender10kMarkdownEntries)->Unit(benchmark::kMillisecond);

// A log of 100,000 entries: one more line and a redraw.
void BM_WriteAndRenderWith100kLinesInTheLog(benchmark::State& state) {
  tui::MemoryScreen screen(tui::Size{tui::Columns(120), 40});
  tui::App app(screen);
  for (int i = 0; i < lines(100000); ++i)
    app.log().write(tui::Text("line " + std::to_string(i)));
  app.render_now();
  for (auto _ : state) {
    app.log().write(tui::Text("one more line"));
    app.render_now();
  }
}
BENCHMARK(BM_WriteAndRenderWith100kLinesInTheLog)->Unit(benchmark::kMicrosecond);

}  // namespace
