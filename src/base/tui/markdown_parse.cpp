// Markdown source to blocks (internal/markdown_model.hpp), walking cmark-gfm's tree with its
// iterator so that deep nesting costs no stack.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "base/tui/internal/markdown_model.hpp"
#include "base/tui/width.hpp"

namespace tui::internal {
namespace {

constexpr std::size_t kMaxIndentDepth = 32;
constexpr std::string_view kQuoteBar = "▌ ";
constexpr std::string_view kBullet = "• ";

struct Looks {
  Style marker = parse_style("bold yellow");
  Style quote = parse_style("magenta");
  Style code = parse_style("bold cyan on black");
  Style link = parse_style("bright_blue");
  Style link_url = parse_style("blue");
  Style emphasis = parse_style("italic");
  Style strong = parse_style("bold");
  Style strike = parse_style("strike");
  Style heading[6] = {parse_style("bold"),      parse_style("bold underline"),
                      parse_style("bold"),      parse_style("bold dim"),
                      parse_style("underline"), parse_style("italic")};
};

struct Container {
  cmark_node_type type = CMARK_NODE_DOCUMENT;
  Text first;  // the prefix of the first row drawn inside
  Text rest;   // the prefix of every later row
  Text quote;  // the prefix of blank rows inside (quote bars)
  Style base;  // laid under the text of the blocks inside
  bool used = false;
  bool tight = false;
  bool ordered = false;
  int number = 1;
  int marker_width = 2;
};

std::string type_name(cmark_node* node) {
  const char* s = cmark_node_get_type_string(node);
  return s != nullptr ? s : "";
}

std::string literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s != nullptr ? s : "";
}

class Builder {
 public:
  std::vector<MdBlock> run(cmark_node* document) {
    std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(document),
                                                            cmark_iter_free);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (ev == CMARK_EVENT_ENTER) {
        enter(node);
      } else {
        exit(node);
      }
    }
    return std::move(blocks_);
  }

 private:
  Container& top() { return stack_.back(); }
  const Text& current_first() { return top().used ? top().rest : top().first; }
  bool deep() const { return stack_.size() > kMaxIndentDepth; }

  MdBlock start_block(MdKind kind) {
    MdBlock b;
    b.kind = kind;
    b.first_prefix = current_first();
    b.rest_prefix = top().rest;
    b.gap_before = pending_gap_ && !blocks_.empty();
    // The blank row belongs to the innermost container that already holds a block.
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].used || i == 0) {
        b.gap_prefix = stack_[i].quote;
        break;
      }
    }
    return b;
  }

  void finish_block(MdBlock block) {
    blocks_.push_back(std::move(block));
    for (Container& c : stack_)
      c.used = true;
    pending_gap_ = gap_after();
  }

  // Blocks are kept apart by a blank row, except inside the items of a tight list.
  bool gap_after() const {
    for (std::size_t i = stack_.size(); i-- > 1;) {
      if (stack_[i].type == CMARK_NODE_ITEM) return !stack_[i - 1].tight;
    }
    return true;
  }

  void push_container(cmark_node* node) {
    Container c;
    c.type = cmark_node_get_type(node);
    c.first = current_first();
    c.rest = top().rest;
    c.quote = top().quote;
    c.base = top().base;
    switch (c.type) {
      case CMARK_NODE_BLOCK_QUOTE:
        c.base = c.base + looks_.quote;
        if (!deep()) {
          c.first.append(kQuoteBar, looks_.quote);
          c.rest.append(kQuoteBar, looks_.quote);
          c.quote.append(kQuoteBar, looks_.quote);
        }
        break;
      case CMARK_NODE_LIST: {
        c.tight = cmark_node_get_list_tight(node) != 0;
        c.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        c.number = cmark_node_get_list_start(node);
        int items = 0;
        for (cmark_node* i = cmark_node_first_child(node); i != nullptr; i = cmark_node_next(i))
          ++items;
        if (c.ordered) {
          c.marker_width =
              display_width(std::to_string(c.number + std::max(0, items - 1))).value() + 2;
        }
        break;
      }
      case CMARK_NODE_ITEM: {
        Container& list = top();
        std::string marker(kBullet);
        int width = 2;
        if (list.ordered) {
          std::string n = std::to_string(list.number++) + ". ";
          width = list.marker_width;
          marker = std::string(static_cast<std::size_t>(width) - n.size(), ' ') + n;
        }
        if (!deep()) {
          c.first.append(marker, looks_.marker);
          c.rest.append(std::string(static_cast<std::size_t>(width), ' '));
        }
        break;
      }
      default:
        break;
    }
    stack_.push_back(std::move(c));
  }

  void open_text_block(MdKind kind, int level) {
    open_ = start_block(kind);
    open_->level = level;
    target_ = &open_->text;
    styles_.assign(1, top().base);
    if (kind == MdKind::kHeading) styles_[0] = styles_[0] + looks_.heading[level - 1];
  }

  void append(std::string_view s, const Style& over = {}) {
    if (target_ != nullptr) target_->append(s, styles_.back() + over);
  }

  void enter(cmark_node* node) {
    cmark_node_type type = cmark_node_get_type(node);
    switch (type) {
      case CMARK_NODE_DOCUMENT:
        stack_.push_back(Container{});
        return;
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_LIST:
      case CMARK_NODE_ITEM:
        push_container(node);
        return;
      case CMARK_NODE_PARAGRAPH:
        open_text_block(MdKind::kParagraph, 0);
        return;
      case CMARK_NODE_HEADING:
        open_text_block(MdKind::kHeading, std::clamp(cmark_node_get_heading_level(node), 1, 6));
        return;
      case CMARK_NODE_CODE_BLOCK: {
        MdBlock b = start_block(MdKind::kCode);
        std::string code = literal(node);
        if (!code.empty() && code.back() == '\n') code.pop_back();
        std::size_t start = 0;
        while (true) {
          std::size_t nl = code.find('\n', start);
          b.code_lines.push_back(code.substr(start, nl - start));
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        finish_block(std::move(b));
        return;
      }
      case CMARK_NODE_HTML_BLOCK: {
        MdBlock b = start_block(MdKind::kParagraph);
        std::string html = literal(node);
        while (!html.empty() && html.back() == '\n')
          html.pop_back();
        b.text.append(html, top().base);
        finish_block(std::move(b));
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        finish_block(start_block(MdKind::kRule));
        return;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE:
        append(literal(node));
        return;
      case CMARK_NODE_CODE:
        append(literal(node), looks_.code);
        return;
      case CMARK_NODE_SOFTBREAK:
        append(" ");
        return;
      case CMARK_NODE_LINEBREAK:
        append("\n");
        return;
      case CMARK_NODE_EMPH:
        styles_.push_back(styles_.back() + looks_.emphasis);
        return;
      case CMARK_NODE_STRONG:
        styles_.push_back(styles_.back() + looks_.strong);
        return;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE:
        styles_.push_back(styles_.back() + looks_.link);
        link_starts_.push_back(target_ != nullptr ? target_->plain().size() : 0);
        return;
      default:
        break;
    }
    enter_extension(node);
  }

  void enter_extension(cmark_node* node) {
    std::string name = type_name(node);
    if (name == "strikethrough") {
      styles_.push_back(styles_.back() + looks_.strike);
    } else if (name == "table") {
      open_ = start_block(MdKind::kTable);
      uint16_t columns = cmark_gfm_extensions_get_table_columns(node);
      uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(node);
      for (uint16_t i = 0; i < columns; ++i) {
        uint8_t a = aligns != nullptr ? aligns[i] : 0;
        open_->aligns.push_back(a == 'c'   ? MdAlign::kCenter
                                : a == 'r' ? MdAlign::kRight
                                           : MdAlign::kLeft);
      }
    } else if ((name == "table_row" || name == "table_header") && open_) {
      open_->rows.emplace_back();
      header_row_ = cmark_gfm_extensions_get_table_row_is_header(node) != 0;
    } else if (name == "table_cell" && open_ && !open_->rows.empty()) {
      open_->rows.back().emplace_back();
      target_ = &open_->rows.back().back();
      styles_.assign(1, header_row_ ? top().base + looks_.strong : top().base);
    }
  }

  void exit(cmark_node* node) {
    cmark_node_type type = cmark_node_get_type(node);
    switch (type) {
      case CMARK_NODE_ITEM:
        stack_.pop_back();
        pending_gap_ = !top().tight;  // before the list's next item
        return;
      case CMARK_NODE_DOCUMENT:
      case CMARK_NODE_BLOCK_QUOTE:
      case CMARK_NODE_LIST:
        stack_.pop_back();
        if (!stack_.empty()) pending_gap_ = gap_after();
        return;
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_HEADING:
        target_ = nullptr;
        finish_block(std::move(*open_));
        open_.reset();
        return;
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG:
        styles_.pop_back();
        return;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        styles_.pop_back();
        std::size_t start = link_starts_.back();
        link_starts_.pop_back();
        const char* url = cmark_node_get_url(node);
        if (target_ == nullptr || url == nullptr || *url == '\0') return;
        std::string shown = target_->plain().substr(start);
        if (shown != url && "mailto:" + shown != url) {
          append(" (");
          append(url, looks_.link_url);
          append(")");
        }
        return;
      }
      default:
        break;
    }
    std::string name = type_name(node);
    if (name == "strikethrough") {
      styles_.pop_back();
    } else if (name == "table_cell") {
      target_ = nullptr;
    } else if (name == "table" && open_) {
      finish_block(std::move(*open_));
      open_.reset();
    }
  }

  Looks looks_;
  std::vector<Container> stack_;
  std::vector<MdBlock> blocks_;
  std::optional<MdBlock> open_;
  Text* target_ = nullptr;
  std::vector<Style> styles_{Style{}};
  std::vector<std::size_t> link_starts_;
  bool header_row_ = false;
  bool pending_gap_ = false;
};

void attach(cmark_parser* parser, const char* name) {
  if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
    cmark_parser_attach_syntax_extension(parser, ext);
  }
}

}  // namespace

std::vector<MdBlock> parse_markdown(std::string_view markdown) {
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
  std::unique_ptr<cmark_parser, void (*)(cmark_parser*)> parser(cmark_parser_new(CMARK_OPT_DEFAULT),
                                                                cmark_parser_free);
  attach(parser.get(), "table");
  attach(parser.get(), "strikethrough");
  attach(parser.get(), "autolink");
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> document(cmark_parser_finish(parser.get()),
                                                              cmark_node_free);
  return Builder().run(document.get());
}

}  // namespace tui::internal
