/*
 * Turns element names into small integers and answers yes-or-no questions about those integers. A
 * caller gets a number from TagNames::of, which tries one fixed table shared by the whole process
 * and then a map kept in the object, and can pass it to the predicates below. The predicates hold
 * no state and overlap freely: embed is both void and hidden, td is both a scope boundary and a
 * table part. kOther and the numbers handed out from kKnownTags on satisfy none of them. A newly
 * known element therefore needs an enum value, a row in the table and a place in each predicate
 * that fits it.
 */
#include "base/html/tags.hpp"

namespace html::internal {

namespace {

const std::unordered_map<std::string_view, int>& known_tags() {
  // Built on the first call and not changed afterwards; the language guarantees a single
  // initialisation even when several threads arrive together. The keys are views of string
  // literals, which live as long as the program.
  static const std::unordered_map<std::string_view, int> known{
      {"a", kA},
      {"address", kAddress},
      {"applet", kApplet},
      {"area", kArea},
      {"article", kArticle},
      {"aside", kAside},
      {"b", kB},
      {"base", kBase},
      {"basefont", kBasefont},
      {"bgsound", kBgsound},
      {"big", kBig},
      {"blockquote", kBlockquote},
      {"body", kBody},
      {"br", kBr},
      {"canvas", kCanvas},
      {"caption", kCaption},
      {"center", kCenter},
      {"code", kCode},
      {"col", kCol},
      {"colgroup", kColgroup},
      {"datalist", kDatalist},
      {"dd", kDd},
      {"del", kDel},
      {"details", kDetails},
      {"dialog", kDialog},
      {"dir", kDir},
      {"div", kDiv},
      {"dl", kDl},
      {"dt", kDt},
      {"em", kEm},
      {"embed", kEmbed},
      {"fieldset", kFieldset},
      {"figcaption", kFigcaption},
      {"figure", kFigure},
      {"font", kFont},
      {"footer", kFooter},
      {"form", kForm},
      {"frame", kFrame},
      {"h1", kH1},
      {"h2", kH2},
      {"h3", kH3},
      {"h4", kH4},
      {"h5", kH5},
      {"h6", kH6},
      {"head", kHead},
      {"header", kHeader},
      {"hgroup", kHgroup},
      {"hr", kHr},
      {"html", kHtml},
      {"i", kI},
      {"iframe", kIframe},
      {"img", kImg},
      {"input", kInput},
      {"kbd", kKbd},
      {"keygen", kKeygen},
      {"li", kLi},
      {"link", kLink},
      {"listing", kListing},
      {"main", kMain},
      {"marquee", kMarquee},
      {"math", kMath},
      {"menu", kMenu},
      {"meta", kMeta},
      {"nav", kNav},
      {"nobr", kNobr},
      {"noembed", kNoembed},
      {"noframes", kNoframes},
      {"noscript", kNoscript},
      {"object", kObject},
      {"ol", kOl},
      {"optgroup", kOptgroup},
      {"option", kOption},
      {"p", kP},
      {"param", kParam},
      {"plaintext", kPlaintext},
      {"pre", kPre},
      {"rb", kRb},
      {"rp", kRp},
      {"rt", kRt},
      {"rtc", kRtc},
      {"ruby", kRuby},
      {"s", kS},
      {"samp", kSamp},
      {"script", kScript},
      {"section", kSection},
      {"select", kSelect},
      {"small", kSmall},
      {"source", kSource},
      {"strike", kStrike},
      {"strong", kStrong},
      {"style", kStyle},
      {"sub", kSub},
      {"summary", kSummary},
      {"sup", kSup},
      {"svg", kSvg},
      {"table", kTable},
      {"tbody", kTbody},
      {"td", kTd},
      {"template", kTemplate},
      {"textarea", kTextarea},
      {"tfoot", kTfoot},
      {"th", kTh},
      {"thead", kThead},
      {"title", kTitle},
      {"tr", kTr},
      {"track", kTrack},
      {"tt", kTt},
      {"u", kU},
      {"ul", kUl},
      {"wbr", kWbr},
      {"xmp", kXmp},
  };
  return known;
}

}  // namespace

int TagNames::of(const std::string& name, bool add, bool& added) {
  // A known name reports false even on its first appearance; only a name newly put into others_
  // sets this.
  added = false;
  const auto& known = known_tags();
  if (auto it = known.find(name); it != known.end()) return it->second;
  // After 1024 insertions next_ is kKnownTags + 1024 and the map stops growing, which bounds the
  // memory a page full of invented names can take. Names stored earlier still find their numbers;
  // unseen ones get kOther.
  if (!add || next_ - kKnownTags >= kMaxOthers) {
    auto it = others_.find(name);
    return it == others_.end() ? kOther : it->second;
  }
  // try_emplace leaves an existing entry alone, so next_ moves only on a real insertion and the
  // numbers stay dense: the first unknown name gets kKnownTags, the second kKnownTags + 1, and
  // count() is one past the highest.
  auto [it, inserted] = others_.try_emplace(name, next_);
  if (inserted) {
    added = true;
    ++next_;
  }
  return it->second;
}

// Obsolete elements such as bgsound, frame and keygen are listed too: without them a caller would
// wait for an end tag that does not come.
bool is_void(int tag) {
  switch (tag) {
    case kArea:
    case kBase:
    case kBasefont:
    case kBgsound:
    case kBr:
    case kCol:
    case kEmbed:
    case kFrame:
    case kHr:
    case kImg:
    case kInput:
    case kKeygen:
    case kLink:
    case kMeta:
    case kParam:
    case kSource:
    case kTrack:
    case kWbr:
      return true;
    default:
      return false;
  }
}

bool is_hidden(int tag) {
  switch (tag) {
    case kHead:
    case kTitle:
    case kScript:
    case kStyle:
    case kNoscript:
    case kTemplate:
    case kIframe:
    case kCanvas:
    case kObject:
    case kEmbed:
    case kSelect:
    case kDatalist:
    case kTextarea:
    case kNoembed:
    case kNoframes:
      return true;
    default:
      return false;
  }
}

// Narrower than closes_paragraph: headings, lists, pre, blockquote, table and hr end a paragraph
// but are not listed here. In the other direction, caption is the one block here that does not
// close a paragraph.
bool is_block(int tag) {
  switch (tag) {
    case kP:
    case kDiv:
    case kSection:
    case kArticle:
    case kMain:
    case kHeader:
    case kFooter:
    case kNav:
    case kAside:
    case kFigure:
    case kFigcaption:
    case kAddress:
    case kDetails:
    case kSummary:
    case kDl:
    case kDt:
    case kDd:
    case kForm:
    case kFieldset:
    case kCenter:
    case kCaption:
      return true;
    default:
      return false;
  }
}

// p is in its own list, so in "<p>a<p>b" the second start tag ends the first paragraph.
bool closes_paragraph(int tag) {
  switch (tag) {
    case kAddress:
    case kArticle:
    case kAside:
    case kBlockquote:
    case kCenter:
    case kDetails:
    case kDialog:
    case kDir:
    case kDiv:
    case kDl:
    case kFieldset:
    case kFigcaption:
    case kFigure:
    case kFooter:
    case kForm:
    case kH1:
    case kH2:
    case kH3:
    case kH4:
    case kH5:
    case kH6:
    case kHeader:
    case kHgroup:
    case kHr:
    case kMain:
    case kMenu:
    case kNav:
    case kOl:
    case kP:
    case kPre:
    case kSection:
    case kSummary:
    case kTable:
    case kUl:
    case kLi:
    case kDd:
    case kDt:
    case kPlaintext:
    case kListing:
    case kXmp:
      return true;
    default:
      return false;
  }
}

// html is not a boundary here, so a search up the open elements needs its own stop at the
// outermost one.
bool is_scope_boundary(int tag) {
  switch (tag) {
    case kApplet:
    case kCaption:
    case kMarquee:
    case kObject:
    case kTable:
    case kTd:
    case kTh:
    case kTemplate:
      return true;
    default:
      return false;
  }
}

// head is listed so that its own start tag does not end it. Names outside the table give false, so
// an unknown element ends the head.
bool belongs_in_head(int tag) {
  switch (tag) {
    case kBase:
    case kBasefont:
    case kBgsound:
    case kLink:
    case kMeta:
    case kTitle:
    case kNoscript:
    case kNoframes:
    case kStyle:
    case kScript:
    case kTemplate:
    case kHead:
      return true;
    default:
      return false;
  }
}

// Relies on kH1 to kH6 being consecutive in the enum; a value inserted between them would count as
// a heading.
bool is_heading(int tag) {
  return tag >= kH1 && tag <= kH6;
}

// table itself is not a part; td, th and caption are also scope boundaries.
bool is_table_part(int tag) {
  switch (tag) {
    case kTr:
    case kTd:
    case kTh:
    case kTbody:
    case kThead:
    case kTfoot:
    case kCaption:
    case kCol:
    case kColgroup:
      return true;
    default:
      return false;
  }
}

// Other inline elements, such as kbd, samp, sub and sup, are not in the standard's list and give
// false.
bool is_formatting(int tag) {
  switch (tag) {
    case kA:
    case kB:
    case kBig:
    case kCode:
    case kEm:
    case kFont:
    case kI:
    case kNobr:
    case kS:
    case kSmall:
    case kStrike:
    case kStrong:
    case kTt:
    case kU:
      return true;
    default:
      return false;
  }
}

}  // namespace html::internal
