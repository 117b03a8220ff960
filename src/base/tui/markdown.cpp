// Markdown blocks laid out at a width (parsing is in markdown_parse.cpp).
#include "base/tui/markdown.hpp"

#include <algorithm>
#include <numeric>

#include "base/tui/internal/markdown_model.hpp"
#include "base/tui/width.hpp"

namespace tui {
namespace internal {
namespace {

const Style& code_band() {
  static const Style kBand{.fg = Color::rgb(0xf8, 0xf8, 0xf2), .bg = Color::rgb(0x27, 0x28, 0x22)};
  return kBand;
}

Line to_line(const Text& t) {
  Line line;
  for (const Span& s : t.spans())
    line.append(s.text, s.style);
  return line;
}

Line spaces(int n, const Style& style = {}) {
  Line line;
  if (n > 0) line.append(std::string(static_cast<std::size_t>(n), ' '), style);
  return line;
}

Line aligned(const Line& l, Columns width, MdAlign align) {
  int room = std::max(0, (width - l.width).value());
  int left = align == MdAlign::kRight ? room : align == MdAlign::kCenter ? room / 2 : 0;
  Line out = spaces(left);
  out.append(l);
  out.append(spaces(room - left));
  return out;
}

Line repeated(std::string_view glyph, int n, const Style& style = {}) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += glyph;
  Line line;
  line.append(s, style);
  return line;
}

std::vector<Line> layout_heading(const MdBlock& b, Columns inner) {
  std::vector<Line> out;
  if (b.level != 1 || inner < Columns(5)) {
    for (const Line& l : wrap(b.text, inner))
      out.push_back(aligned(l, inner, MdAlign::kCenter));
    return out;
  }
  int span = inner.value() - 2;
  Line top = repeated("┏", 1);
  top.append(repeated("━", span));
  top.append(repeated("┓", 1));
  out.push_back(top);
  for (const Line& l : wrap(b.text, Columns(span - 2))) {
    Line mid = repeated("┃", 1);
    mid.append(spaces(1));
    mid.append(aligned(l, Columns(span - 2), MdAlign::kCenter));
    mid.append(spaces(1));
    mid.append(repeated("┃", 1));
    out.push_back(mid);
  }
  Line bottom = repeated("┗", 1);
  bottom.append(repeated("━", span));
  bottom.append(repeated("┛", 1));
  out.push_back(bottom);
  return out;
}

std::vector<Line> layout_code(const MdBlock& b, Columns inner) {
  const Style& band = code_band();
  std::vector<Line> out{spaces(inner.value(), band)};
  Columns text_width = std::max(Columns(1), inner - Columns(2));
  for (const std::string& code : b.code_lines) {
    for (const Line& l : wrap(Text(code, band), text_width)) {
      Line row = spaces(1, band);
      row.append(l);
      row.append(spaces((inner - row.width).value(), band));
      out.push_back(row);
    }
  }
  out.push_back(spaces(inner.value(), band));
  return out;
}

// Columns are not made narrower than this (or than their widest text): narrower ones would
// break every word apart.
constexpr int kMinColumn = 6;

// A table too wide for the screen, one record after another: a "Header: value" row (wrapped)
// per cell, the records apart by a thin rule.
std::vector<Line> layout_records(const MdBlock& b, std::size_t n, Columns inner) {
  const std::vector<Text>& header = b.rows[0];
  std::vector<Line> out;
  if (b.rows.size() == 1) {
    for (const Text& h : header) {
      for (const Line& l : wrap(h, inner))
        out.push_back(l);
    }
    return out;
  }
  for (std::size_t r = 1; r < b.rows.size(); ++r) {
    if (r > 1) out.push_back(repeated("─", inner.value(), parse_style("dim")));
    for (std::size_t i = 0; i < n; ++i) {
      Text field;
      if (i < header.size() && !header[i].plain().empty()) {
        field.append(header[i]);
        field.append(": ");
      }
      if (i < b.rows[r].size()) field.append(b.rows[r][i]);
      for (const Line& l : wrap(field, inner))
        out.push_back(l);
    }
  }
  return out;
}

// The widest each column may be so that all fit in `avail`, none under its floor: the widest
// columns give up room first. `natural` must fit its floors into `avail`.
std::vector<int> fit_columns(const std::vector<int>& natural, const std::vector<int>& floors,
                             int avail) {
  auto widths_at = [&](int cap) {
    std::vector<int> w(natural.size());
    for (std::size_t i = 0; i < w.size(); ++i)
      w[i] = std::max(floors[i], std::min(natural[i], cap));
    return w;
  };
  auto total = [](const std::vector<int>& w) { return std::accumulate(w.begin(), w.end(), 0); };
  if (total(natural) <= avail) return natural;
  int lo = 0;  // the largest cap that fits
  int hi = *std::max_element(natural.begin(), natural.end());
  while (lo < hi) {
    int mid = lo + (hi - lo + 1) / 2;
    if (total(widths_at(mid)) <= avail) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::vector<int> widths = widths_at(lo);
  int spare = avail - total(widths);
  for (std::size_t i = 0; i < widths.size() && spare > 0; ++i) {
    if (widths[i] < natural[i]) {
      ++widths[i];
      --spare;
    }
  }
  return widths;
}

std::vector<Line> layout_table(const MdBlock& b, Columns inner) {
  std::size_t n = b.aligns.size();
  for (const auto& row : b.rows)
    n = std::max(n, row.size());
  if (n == 0 || b.rows.empty()) return {};
  std::vector<int> natural(n, 1);
  for (const auto& row : b.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      for (const Line& l : wrap(row[i], Columns(1 << 20)))
        natural[i] = std::max(natural[i], l.width.value());
    }
  }
  std::vector<int> floors(n);
  for (std::size_t i = 0; i < n; ++i)
    floors[i] = std::min(natural[i], kMinColumn);
  int avail = inner.value() - static_cast<int>(3 * n + 1);
  if (std::accumulate(floors.begin(), floors.end(), 0) > avail) return layout_records(b, n, inner);
  std::vector<int> widths = fit_columns(natural, floors, avail);
  int total = std::accumulate(widths.begin(), widths.end(), 0) + static_cast<int>(3 * n + 1);
  std::vector<Line> out;
  for (std::size_t r = 0; r < b.rows.size(); ++r) {
    std::vector<std::vector<Line>> cells(n);
    std::size_t height = 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (i < b.rows[r].size()) cells[i] = wrap(b.rows[r][i], Columns(widths[i]));
      height = std::max(height, cells[i].size());
    }
    for (std::size_t k = 0; k < height; ++k) {
      Line line = spaces(1);
      for (std::size_t i = 0; i < n; ++i) {
        line.append(spaces(i > 0 ? 2 : 1));
        Line cell = k < cells[i].size() ? cells[i][k] : Line{};
        MdAlign align = i < b.aligns.size() ? b.aligns[i] : MdAlign::kLeft;
        line.append(aligned(cell, Columns(widths[i]), align));
        line.append(spaces(1));
      }
      line.append(spaces(1));
      out.push_back(line);
    }
    if (r == 0) {
      Line rule = spaces(1);
      rule.append(repeated("━", total - 2));
      rule.append(spaces(1));
      out.push_back(rule);
    }
  }
  return out;
}

std::vector<Line> layout_block(const MdBlock& b, Columns inner) {
  switch (b.kind) {
    case MdKind::kParagraph:
      return wrap(b.text, inner);
    case MdKind::kHeading:
      return layout_heading(b, inner);
    case MdKind::kCode:
      return layout_code(b, inner);
    case MdKind::kRule:
      return {repeated("─", inner.value(), parse_style("yellow"))};
    case MdKind::kTable:
      return layout_table(b, inner);
  }
  return {};
}

class MarkdownBlock final : public Renderable {
 public:
  explicit MarkdownBlock(std::vector<MdBlock> blocks) : blocks_(std::move(blocks)) {}
  std::vector<Line> render(Columns width) const override { return layout_markdown(blocks_, width); }

 private:
  std::vector<MdBlock> blocks_;
};

}  // namespace

std::vector<Line> layout_markdown(const std::vector<MdBlock>& blocks, Columns width) {
  std::vector<Line> out;
  for (const MdBlock& b : blocks) {
    if (b.gap_before) out.push_back(crop(to_line(b.gap_prefix), width));
    Line first = to_line(b.first_prefix);
    Line rest = to_line(b.rest_prefix);
    Columns inner = std::max(Columns(1), width - std::max(first.width, rest.width));
    std::vector<Line> body = layout_block(b, inner);
    for (std::size_t i = 0; i < body.size(); ++i) {
      Line line = i == 0 ? first : rest;
      line.append(body[i]);
      out.push_back(crop(line, width));
    }
  }
  return out;
}

}  // namespace internal

std::shared_ptr<const Renderable> render_markdown(std::string_view markdown) {
  return std::make_shared<internal::MarkdownBlock>(internal::parse_markdown(markdown));
}

}  // namespace tui
