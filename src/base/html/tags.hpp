// The element names the HTML to Markdown converter tells apart, as small numbers, and what it
// needs to know of each: whether it has content at all (void elements), whether its content is
// ever shown, whether it starts a block (and so ends an open paragraph), and whether it bounds
// the reach of an end tag. Other names get numbers of their own per conversion (TagNames).
//
// Internal to src/base/html.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace html::internal {

enum Tag : int {
  kOther,
  kA,
  kAddress,
  kApplet,
  kArea,
  kArticle,
  kAside,
  kB,
  kBase,
  kBasefont,
  kBgsound,
  kBig,
  kBlockquote,
  kBody,
  kBr,
  kCanvas,
  kCaption,
  kCenter,
  kCode,
  kCol,
  kColgroup,
  kDatalist,
  kDd,
  kDel,
  kDetails,
  kDialog,
  kDir,
  kDiv,
  kDl,
  kDt,
  kEm,
  kEmbed,
  kFieldset,
  kFigcaption,
  kFigure,
  kFont,
  kFooter,
  kForm,
  kFrame,
  kH1,
  kH2,
  kH3,
  kH4,
  kH5,
  kH6,
  kHead,
  kHeader,
  kHgroup,
  kHr,
  kHtml,
  kI,
  kIframe,
  kImg,
  kInput,
  kKbd,
  kKeygen,
  kLi,
  kLink,
  kListing,
  kMain,
  kMarquee,
  kMath,
  kMenu,
  kMeta,
  kNav,
  kNobr,
  kNoembed,
  kNoframes,
  kNoscript,
  kObject,
  kOl,
  kOptgroup,
  kOption,
  kP,
  kParam,
  kPlaintext,
  kPre,
  kRb,
  kRp,
  kRt,
  kRtc,
  kRuby,
  kS,
  kSamp,
  kScript,
  kSection,
  kSelect,
  kSmall,
  kSource,
  kStrike,
  kStrong,
  kStyle,
  kSub,
  kSummary,
  kSup,
  kSvg,
  kTable,
  kTbody,
  kTd,
  kTemplate,
  kTextarea,
  kTfoot,
  kTh,
  kThead,
  kTitle,
  kTr,
  kTrack,
  kTt,
  kU,
  kUl,
  kWbr,
  kXmp,
  kKnownTags  // names the table does not know are numbered from here
};

// Numbers for the names of one conversion: the known ones fixed, the others in order of first
// sight, up to kMaxOthers of them; later new names all share kOther.
class TagNames {
 public:
  static constexpr int kMaxOthers = 1024;

  // The number of `name` (lower case), and whether it is new. With `add` false a name not seen
  // before gets kOther.
  int of(const std::string& name, bool add, bool& added);
  int count() const { return next_; }

 private:
  std::unordered_map<std::string, int> others_;
  int next_ = kKnownTags;
};

// Elements without content or end tag.
bool is_void(int tag);
// Elements whose content is never shown.
bool is_hidden(int tag);
// Elements shown as a block of their own (paragraph breaks around them).
bool is_block(int tag);
// Elements whose start ends an open paragraph.
bool closes_paragraph(int tag);
// Elements that an end tag for an element outside them does not reach past.
bool is_scope_boundary(int tag);
// Elements that may stay inside <head>; any other ends it.
bool belongs_in_head(int tag);
bool is_heading(int tag);
// Elements of a table's structure (rows, cells, groups).
bool is_table_part(int tag);
// The formatting elements of the standard (b, font, nobr, ...): left open, they do not nest the
// page's structure.
bool is_formatting(int tag);

}  // namespace html::internal
