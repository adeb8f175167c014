/*
 * Converts an HTML document to plain text by following the HTML5 tree construction rules.
 * HTMLToText lets the tokenizer drive a TreeBuilder, whose sink methods wrap each call in a Token
 * and hand it to process, which picks the rules of the current insertion mode or those for svg and
 * math content. These rules change the stack and the formatting list and send text to Output,
 * while StackIndex mirrors the stack to answer scope questions. The builder also steers the
 * tokenizer through SetState, so each token has to be handled before the next one is read.
 */
#include "helpers/html.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/html_tokenizer.hpp"

// The tree an HTML5 parser builds, kept only as far as its text depends on it: the stack of
// open elements (tag, namespace, where its text goes), the list of active formatting elements
// and the insertion modes. No node is ever built; text goes straight to the output, in the
// order the tree would hold it.
namespace helpers {

namespace {

using Tag = HTMLTag;

// A set of tags as a bit mask, one bit per tag, usable in constant expressions. Tag number 70, for
// example, is bit 6 of word 1 (70 / 64 = 1, 70 % 64 = 6). A tag's number must be below
// kHTMLTagCount, from which the array is sized.
class TagSet {
 public:
  constexpr TagSet(std::initializer_list<Tag> tags) {
    for (Tag t : tags) {
      const auto i = static_cast<std::size_t>(t);
      bits_[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  [[nodiscard]] constexpr bool Has(Tag t) const {
    const auto i = static_cast<std::size_t>(t);
    return ((bits_[i / 64] >> (i % 64)) & 1) != 0;
  }
  template <typename F>
  constexpr void ForEach(F f) const {
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      // Each round handles the lowest set bit and then clears it with bits & (bits - 1), so the
      // loop runs once per member: 0b10100 yields bits 2 and 4 and ends at 0.
      for (std::uint64_t bits = bits_[w]; bits != 0; bits &= bits - 1) {
        f(static_cast<Tag>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
    }
  }

 private:
  std::array<std::uint64_t, (kHTMLTagCount + 63) / 64> bits_{};
};

// These elements act as walls: one open above an element keeps anyOtherEndTag from closing it,
// most of them end the search an li, dd or dt start tag makes, and adoptionAgency takes one as its
// furthest block.
constexpr TagSet kSpecial{
    Tag::kAddress,   Tag::kApplet,   Tag::kArea,    Tag::kArticle,    Tag::kAside,
    Tag::kBase,      Tag::kBasefont, Tag::kBgsound, Tag::kBlockquote, Tag::kBody,
    Tag::kBr,        Tag::kButton,   Tag::kCaption, Tag::kCenter,     Tag::kCol,
    Tag::kColgroup,  Tag::kDd,       Tag::kDetails, Tag::kDir,        Tag::kDiv,
    Tag::kDl,        Tag::kDt,       Tag::kEmbed,   Tag::kFieldset,   Tag::kFigcaption,
    Tag::kFigure,    Tag::kFooter,   Tag::kForm,    Tag::kFrame,      Tag::kFrameset,
    Tag::kH1,        Tag::kH2,       Tag::kH3,      Tag::kH4,         Tag::kH5,
    Tag::kH6,        Tag::kHead,     Tag::kHeader,  Tag::kHgroup,     Tag::kHr,
    Tag::kHtml,      Tag::kIframe,   Tag::kImg,     Tag::kInput,      Tag::kIsindex,
    Tag::kLi,        Tag::kLink,     Tag::kListing, Tag::kMarquee,    Tag::kMenu,
    Tag::kMenuitem,  Tag::kMeta,     Tag::kNav,     Tag::kNoembed,    Tag::kNoframes,
    Tag::kNoscript,  Tag::kObject,   Tag::kOl,      Tag::kP,          Tag::kParam,
    Tag::kPlaintext, Tag::kPre,      Tag::kScript,  Tag::kSection,    Tag::kSelect,
    Tag::kStyle,     Tag::kSummary,  Tag::kTable,   Tag::kTbody,      Tag::kTd,
    Tag::kTemplate,  Tag::kTextarea, Tag::kTfoot,   Tag::kTh,         Tag::kThead,
    Tag::kTitle,     Tag::kTr,       Tag::kUl,      Tag::kWbr,        Tag::kXmp,
};
// Start tags of these put an element on the list of active formatting elements, and
// insertFromToken computes an attribute digest for them alone.
constexpr TagSet kFormatting{Tag::kA,      Tag::kB,      Tag::kBig,  Tag::kCode, Tag::kEm,
                             Tag::kFont,   Tag::kI,      Tag::kNobr, Tag::kS,    Tag::kSmall,
                             Tag::kStrike, Tag::kStrong, Tag::kTt,   Tag::kU};
// Elements that generateImpliedEndTags closes without an end tag of their own.
constexpr TagSet kImpliedEnd{Tag::kDd, Tag::kDt, Tag::kLi, Tag::kOption, Tag::kOptgroup,
                             Tag::kP,  Tag::kRb, Tag::kRp, Tag::kRt,     Tag::kRtc};
// As gumbo has it: with head where thead belongs, and without rb.
constexpr TagSet kImpliedEndThorough{
    Tag::kCaption,  Tag::kColgroup, Tag::kDd,    Tag::kDt, Tag::kLi, Tag::kOption,
    Tag::kOptgroup, Tag::kP,        Tag::kHead,  Tag::kRp, Tag::kRt, Tag::kRtc,
    Tag::kTbody,    Tag::kTd,       Tag::kTfoot, Tag::kTh, Tag::kTr};
// A heading's end tag closes whichever heading is open: </h2> ends an open <h3>.
constexpr TagSet kHeadings{Tag::kH1, Tag::kH2, Tag::kH3, Tag::kH4, Tag::kH5, Tag::kH6};
// Table parts that take no text or ordinary content directly. While one of them is current,
// inTable collects text for a later decision and placeFor moves misplaced content in front of the
// table.
constexpr TagSet kTableish{Tag::kTable, Tag::kTbody, Tag::kTfoot, Tag::kThead, Tag::kTr};
// HTML elements that bound the default, list item and button scopes; boundsScope supplies the svg
// and math elements that do the same.
constexpr TagSet kScopeHTML{Tag::kApplet, Tag::kCaption, Tag::kHtml,   Tag::kTable,   Tag::kTd,
                            Tag::kTh,     Tag::kMarquee, Tag::kObject, Tag::kTemplate};
constexpr TagSet kMathMLText{Tag::kMi, Tag::kMo, Tag::kMn, Tag::kMs, Tag::kMtext};
// Together with kMathMLText, the places inside svg and math where HTML rules apply again to text
// and start tags.
constexpr TagSet kSVGIntegration{Tag::kForeignObject, Tag::kDesc, Tag::kTitle};
// Start tags that leave svg and math for HTML.
constexpr TagSet kBreakout{Tag::kB,      Tag::kBig,    Tag::kBlockquote, Tag::kBody,  Tag::kBr,
                           Tag::kCenter, Tag::kCode,   Tag::kDd,         Tag::kDiv,   Tag::kDl,
                           Tag::kDt,     Tag::kEm,     Tag::kEmbed,      Tag::kH1,    Tag::kH2,
                           Tag::kH3,     Tag::kH4,     Tag::kH5,         Tag::kH6,    Tag::kHead,
                           Tag::kHr,     Tag::kI,      Tag::kImg,        Tag::kLi,    Tag::kListing,
                           Tag::kMenu,   Tag::kMeta,   Tag::kNobr,       Tag::kOl,    Tag::kP,
                           Tag::kPre,    Tag::kRuby,   Tag::kS,          Tag::kSmall, Tag::kSpan,
                           Tag::kStrong, Tag::kStrike, Tag::kSub,        Tag::kSup,   Tag::kTable,
                           Tag::kTt,     Tag::kU,      Tag::kUl,         Tag::kVar};

// The elements whose kind decides the insertion mode when it is reset. gumbo looks at their
// tag alone: an svg <select> counts as well.
constexpr TagSet kDecidesMode{Tag::kSelect,   Tag::kTd,       Tag::kTh,       Tag::kTr,
                              Tag::kTbody,    Tag::kThead,    Tag::kTfoot,    Tag::kCaption,
                              Tag::kColgroup, Tag::kTable,    Tag::kTemplate, Tag::kHead,
                              Tag::kBody,     Tag::kFrameset, Tag::kHtml};

// Browsers cap the depth of the tree for the same reason: past this many open elements a
// start tag is dropped (its text is kept), so that every walk of the stack stays short.
constexpr std::size_t kMaxDepth = 512;
// And the formatting elements a text reopens: past this many since the last marker the
// oldest is forgotten.
constexpr std::size_t kMaxFormatting = 16;
// A conversion this large leaves enough freed memory behind to give it back at once.
constexpr std::size_t kTrimAfter = std::size_t{1} << 20;

constexpr std::string_view kIsindexPrompt = "This is a searchable index. Enter search keywords: ";

enum class Ns : std::uint8_t { kHTML, kSVG, kMathML };

// byMode maps each mode to the method holding its rules. kText and kInTableText are passing modes:
// original_ remembers the mode they return to.
enum class Mode : std::uint8_t {
  kInitial,
  kBeforeHtml,
  kBeforeHead,
  kInHead,
  kInHeadNoscript,
  kAfterHead,
  kInBody,
  kText,
  kInTable,
  kInTableText,
  kInCaption,
  kInColumnGroup,
  kInTableBody,
  kInRow,
  kInCell,
  kInSelect,
  kInSelectInTable,
  kInTemplate,
  kAfterBody,
  kInFrameset,
  kAfterFrameset,
  kAfterAfterBody,
  kAfterAfterFrameset,
};

std::size_t whitespacePrefix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsHTMLWhitespace(s[n])) ++n;
  return n;
}
bool allWhitespace(std::string_view s) { return whitespacePrefix(s) == s.size(); }
// Names compared as gumbo compares those of svg and math elements: as written, ASCII case
// aside.
bool sameName(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Stands for "none" among piece numbers, element ids and positions on the stack or the formatting
// list alike.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// The text in tree order. Text is appended to one buffer in the order it arrives and kept as
// pieces of it, linked in tree order; every open element has two empty pieces, markers, around
// its content. Whatever the parser does to the tree (text put before a table, a subtree the
// adoption agency moves, a head that takes more after the body began) is then a few changes
// of links, and the text is read off in order at the end.
class Output {
 public:
  // An element's markers.
  struct Span {
    std::uint32_t begin = kNone;
    std::uint32_t end = kNone;
  };

  explicit Output(std::size_t reserve) {
    buf_.reserve(reserve);
    document_ = NewSpan();
  }

  // Where the document's children go.
  [[nodiscard]] std::uint32_t DocumentEnd() const { return document_.end; }

  // Two markers, linked to each other only.
  Span NewSpan() {
    const Span span{newPiece(), newPiece()};
    pieces_[span.begin].next = span.end;
    pieces_[span.end].prev = span.begin;
    return span;
  }
  // Links the pieces from `span.begin` to `span.end`, which are linked to nothing else, in
  // before `at`.
  void Place(Span span, std::uint32_t at) {
    // Turns the chain p, at into p, begin ... end, at. `at` may head its chain, in which case
    // there is no p to relink.
    const std::uint32_t prev = pieces_[at].prev;
    pieces_[span.begin].prev = prev;
    if (prev != kNone) pieces_[prev].next = span.begin;
    pieces_[span.end].next = at;
    pieces_[at].prev = span.end;
  }
  // Unlinks the pieces from `span.begin` to `span.end`.
  void Take(Span span) {
    // The pieces inside keep their links to each other, so an element's whole content travels with
    // its two markers. Taking a span that is already detached changes nothing.
    const std::uint32_t prev = pieces_[span.begin].prev;
    const std::uint32_t next = pieces_[span.end].next;
    if (prev != kNone) pieces_[prev].next = next;
    if (next != kNone) pieces_[next].prev = prev;
    pieces_[span.begin].prev = kNone;
    pieces_[span.end].next = kNone;
  }
  // A marker linked to nothing.
  std::uint32_t NewMarker() { return newPiece(); }
  // A marker that is no longer needed; the text around it stays, joined again where it is one
  // run of the buffer.
  void Release(std::uint32_t marker) {
    const std::uint32_t prev = pieces_[marker].prev;
    const std::uint32_t next = pieces_[marker].next;
    Take({marker, marker});
    free_.push_back(marker);
    if (prev == kNone || next == kNone) return;
    Piece& before = pieces_[prev];
    const Piece& after = pieces_[next];
    // Only two text pieces are joined, never a marker, since an open element still refers to its
    // markers by number. Pieces 0-3 and 3-7 of the buffer become 0-7 and the second one is freed,
    // which keeps the chain short.
    if (before.begin < before.end && after.begin < after.end && before.end == after.begin) {
      before.end = after.end;
      Take({next, next});
      free_.push_back(next);
    }
  }
  [[nodiscard]] std::uint32_t Next(std::uint32_t piece) const { return pieces_[piece].next; }

  void Insert(std::uint32_t at, std::string_view text) {
    if (text.empty()) return;
    const std::uint32_t prev = pieces_[at].prev;
    // Text that follows directly on the last text written, in the tree as well as in the buffer,
    // lengthens that piece: "ab" and then "cd" at the same place give one piece 0-4. Anywhere else
    // a new piece is needed.
    if (prev != kNone && pieces_[prev].begin < pieces_[prev].end &&
        pieces_[prev].end == buf_.size()) {
      buf_.append(text);
      pieces_[prev].end = buf_.size();
      return;
    }
    // newPiece may reallocate pieces_, so pieces are reached by number and no reference is held
    // across the call.
    const std::uint32_t piece = newPiece();
    pieces_[piece].begin = buf_.size();
    buf_.append(text);
    pieces_[piece].end = buf_.size();
    Place({piece, piece}, at);
  }

  // The pieces in order. The walk is bounded so that a fault in the links could cut the text
  // short but never keep the thread going round.
  std::string Text() {
    // The first pass adds up the length and checks whether the buffer already holds the text in
    // tree order, each non-empty piece starting where the total so far ends. Pieces 0-3, 3-5 pass;
    // 3-5, 0-3 fail at once because 3 is not 0, and the text is copied piece by piece. The buffer
    // may be moved out, so the text can be read once.
    std::size_t total = 0;
    bool in_order = true;
    std::size_t count = 0;
    for (std::uint32_t p = document_.begin; p != kNone && count < pieces_.size();
         p = pieces_[p].next, ++count) {
      const Piece& piece = pieces_[p];
      in_order = in_order && (piece.begin == total || piece.begin == piece.end);
      total += piece.end - piece.begin;
    }
    if (in_order) {
      // Cuts off text beyond the last linked piece, such as that of a body a frameset has
      // replaced.
      buf_.resize(total);
      return std::move(buf_);
    }
    std::string text;
    text.reserve(total);
    count = 0;
    for (std::uint32_t p = document_.begin; p != kNone && count < pieces_.size();
         p = pieces_[p].next, ++count) {
      text.append(buf_, pieces_[p].begin, pieces_[p].end - pieces_[p].begin);
    }
    return text;
  }

 private:
  // The bytes [begin, end) of the buffer and the neighbours in tree order. Equal bounds mean a
  // marker, because Insert makes no piece for empty text.
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint32_t prev = kNone;
    std::uint32_t next = kNone;
  };

  std::uint32_t newPiece() {
    if (!free_.empty()) {
      const std::uint32_t piece = free_.back();
      free_.pop_back();
      // A reused piece still carries its old bounds and links, so it is reset first.
      pieces_[piece] = Piece{};
      return piece;
    }
    pieces_.emplace_back();
    return static_cast<std::uint32_t>(pieces_.size() - 1);
  }

  std::string buf_;
  std::vector<Piece> pieces_;
  std::vector<std::uint32_t> free_;  // released markers
  Span document_;
};

// An open element. The stack, the formatting list and head_ each hold their own copy, tied
// together by id, so a change made to one copy does not show in the others.
struct Element {
  Tag tag = Tag::kUnknown;
  Ns ns = Ns::kHTML;
  bool html_point = false;  // a MathML annotation-xml that holds HTML
  std::uint32_t id = 0;
  Output::Span span;             // its markers in the output
  std::uint64_t attributes = 0;  // for formatting elements, to tell equal ones
  // A view, so the text behind it has to stay in place while the element is in use.
  std::string_view name;         // as written, for svg and math end tags, which match by it
};

// An entry of the formatting list. A marker, whose element is unused, is set at a cell, caption,
// template, applet, marquee or object, so that formatting begun outside is not reopened inside.
struct Formatting {
  bool marker = false;
  Element element;
};

// One call of the tokenizer as a value; `text` is filled for kText only. The mode methods take it
// by reference and may shorten the text or change the tag before the token goes round again.
struct Token {
  enum class Kind : std::uint8_t { kText, kNull, kStart, kEnd, kComment, kDoctype, kEOF };
  Kind kind = Kind::kEOF;
  Tag tag = Tag::kUnknown;
  bool self_closing = false;
  std::string_view text;
};
using Kind = Token::Kind;

// Checks the namespace too, so an svg <title> is not taken for the HTML one.
bool is(const Element& e, Tag tag) { return e.ns == Ns::kHTML && e.tag == tag; }
bool in(const Element& e, const TagSet& set) { return e.ns == Ns::kHTML && set.Has(e.tag); }
// gumbo's list: an svg <title> bounds a scope but is not special.
bool isSpecial(const Element& e) {
  switch (e.ns) {
    case Ns::kHTML: return kSpecial.Has(e.tag);
    case Ns::kMathML: return kMathMLText.Has(e.tag) || e.tag == Tag::kAnnotationXml;
    case Ns::kSVG: return e.tag == Tag::kForeignObject || e.tag == Tag::kDesc;
  }
  return false;
}
// The svg and math elements that bound a scope.
bool boundsScope(const Element& e) {
  switch (e.ns) {
    // HTML elements that bound a scope are found through kScopeHTML and the per-tag lists instead.
    case Ns::kHTML: return false;
    case Ns::kMathML: return kMathMLText.Has(e.tag) || e.tag == Tag::kAnnotationXml;
    case Ns::kSVG: return kSVGIntegration.Has(e.tag);
  }
  return false;
}
bool isMathMLTextPoint(const Element& e) { return e.ns == Ns::kMathML && kMathMLText.Has(e.tag); }
// Inside such an element start tags and text follow the HTML rules, while end tags still go to
// foreign.
bool isHTMLPoint(const Element& e) {
  return (e.ns == Ns::kSVG && kSVGIntegration.Has(e.tag)) || e.html_point;
}

// What ends the search for an open element. kDefault stops at kScopeHTML and at svg and math
// elements that bound scopes; kListItem adds ol and ul, kButton adds button. kTable stops at
// table, template and html alone, and kSelect at everything but option and optgroup.
enum class Scope : std::uint8_t { kDefault, kListItem, kButton, kTable, kSelect };

// Where elements sit on the stack of open elements, so that what the tree builder keeps asking
// (is there a <p> in button scope, which element sets the insertion mode, does an end tag
// close anything) takes a few look-ups instead of a walk down a stack hundreds deep.
class StackIndex {
 public:
  static constexpr std::ptrdiff_t kAbsent = -1;

  // Positions have to be added in rising order, so that the back of each list is the topmost
  // element. One element can enter several lists, and Remove must apply the same four tests, or
  // the lists would drift from the stack. None of the tests reads html_point, which is set after
  // the element was added.
  void Add(const Element& e, std::size_t at) {
    const auto i = static_cast<std::uint32_t>(at);
    if (e.ns == Ns::kHTML) by_tag_[static_cast<std::size_t>(e.tag)].push_back(i);
    if (isSpecial(e)) special_.push_back(i);
    if (boundsScope(e)) foreign_scope_.push_back(i);
    if (kDecidesMode.Has(e.tag)) decides_mode_.push_back(i);
  }
  // `e` was the top of the stack.
  void Remove(const Element& e) {
    if (e.ns == Ns::kHTML) by_tag_[static_cast<std::size_t>(e.tag)].pop_back();
    if (isSpecial(e)) special_.pop_back();
    if (boundsScope(e)) foreign_scope_.pop_back();
    if (kDecidesMode.Has(e.tag)) decides_mode_.pop_back();
  }
  void Rebuild(const std::vector<Element>& stack) {
    for (auto& positions : by_tag_) positions.clear();
    special_.clear();
    foreign_scope_.clear();
    decides_mode_.clear();
    for (std::size_t i = 0; i < stack.size(); ++i) Add(stack[i], i);
  }

  // The position of the topmost HTML element `tag`.
  [[nodiscard]] std::ptrdiff_t Top(Tag tag) const {
    return top(by_tag_[static_cast<std::size_t>(tag)]);
  }
  [[nodiscard]] std::ptrdiff_t Top(const TagSet& set) const {
    // kAbsent is -1 and so loses to any real position; the result stays -1 if no tag of the set is
    // open.
    std::ptrdiff_t t = kAbsent;
    set.ForEach([&](Tag tag) { t = std::max(t, Top(tag)); });
    return t;
  }
  [[nodiscard]] std::ptrdiff_t TopSpecial() const { return top(special_); }
  // The topmost svg or math element that bounds a scope.
  [[nodiscard]] std::ptrdiff_t TopForeignScope() const { return top(foreign_scope_); }
  // The positions of the elements that decide the insertion mode, of any namespace.
  [[nodiscard]] const std::vector<std::uint32_t>& DecidingMode() const { return decides_mode_; }
  // The position of the topmost HTML element `tag` below position `at`.
  [[nodiscard]] std::ptrdiff_t TopBelow(Tag tag, std::uint32_t at) const {
    const auto& positions = by_tag_[static_cast<std::size_t>(tag)];
    // Lists rise towards the back, so the first hit from the back is the nearest: with positions
    // 2, 5 and 9, asking below 9 gives 5.
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      if (*it < at) return static_cast<std::ptrdiff_t>(*it);
    }
    return kAbsent;
  }

 private:
  static std::ptrdiff_t top(const std::vector<std::uint32_t>& positions) {
    return positions.empty() ? kAbsent : static_cast<std::ptrdiff_t>(positions.back());
  }

  std::array<std::vector<std::uint32_t>, kHTMLTagCount> by_tag_;
  std::vector<std::uint32_t> special_;
  std::vector<std::uint32_t> foreign_scope_;
  std::vector<std::uint32_t> decides_mode_;
};

// Applies the tree rules to one token at a time. A mode method returns true when the token is to
// be processed again, having changed the mode, the stack or the token, and false when it is done
// with. Two records must follow the stack: open_ tells by id whether an element is on it, and
// index_ matches it unless index_dirty_ is set.
class TreeBuilder final : public HTMLTokenSink {
 public:
  TreeBuilder(HTMLTokenizer& tokenizer, std::size_t size) : tokenizer_(tokenizer), out_(size) {}

  std::string Text() { return out_.Text(); }

  void Text(std::string_view text) override {
    // The exchange clears the flag whatever the text is, so only a newline directly after the
    // start tag is dropped: "\nab" becomes "ab", and a lone "\n" makes no token at all.
    if (std::exchange(skip_newline_, false) && text.starts_with('\n')) text.remove_prefix(1);
    if (!text.empty()) process({Kind::kText, Tag::kUnknown, false, text});
  }
  void Null() override {
    skip_newline_ = false;
    process({Kind::kNull, Tag::kUnknown, false, {}});
  }
  void StartTag(Tag tag, bool self_closing) override {
    skip_newline_ = false;
    const Token t{Kind::kStart, tag, self_closing, {}};
    // Checked once per start tag, so the stack can still pass the cap a little, as when
    // reconstructFormatting reopens several elements for one token.
    if (stack_.size() >= kMaxDepth) {
      tooDeep(t);
      return;
    }
    process(t);
  }
  void EndTag(Tag tag) override {
    skip_newline_ = false;
    process({Kind::kEnd, tag, false, {}});
  }
  void Comment() override {
    skip_newline_ = false;
    process({Kind::kComment, Tag::kUnknown, false, {}});
  }
  void Doctype() override {
    skip_newline_ = false;
    process({Kind::kDoctype, Tag::kUnknown, false, {}});
  }
  void EndOfFile() override { process({Kind::kEOF, Tag::kUnknown, false, {}}); }
  [[nodiscard]] bool CDATAAllowed() const override {
    // CDATA sections exist only in svg and math content, so the answer depends on the current
    // element's namespace.
    return !stack_.empty() && stack_.back().ns != Ns::kHTML;
  }

 private:
  // --- The stack of open elements --------------------------------------------------------

  Element& current() { return stack_.back(); }

  void push(const Element& e) {
    stack_.push_back(e);
    // A dirty index is left alone, because the rebuild will pick up this element with the rest.
    if (!index_dirty_) index_.Add(e, stack_.size() - 1);
    if (e.ns != Ns::kHTML) ++foreign_names_[nameSlot(e.name)];
    // Ids are handed out in rising order; growing by 1024 beyond the id spares a resize for each
    // new element.
    if (e.id >= open_.size()) open_.resize(e.id + 1024);
    open_[e.id] = true;
  }
  // Called for the element before it leaves the stack.
  void forget(const Element& e) {
    // Undoes what push recorded except for the index, which pop and removeAt deal with in their
    // own ways.
    if (e.ns != Ns::kHTML) --foreign_names_[nameSlot(e.name)];
    open_[e.id] = false;
    // The head keeps its markers: it can take more later.
    if (!is(e, Tag::kHead)) {
      out_.Release(e.span.begin);
      out_.Release(e.span.end);
    }
  }
  void pop() {
    forget(stack_.back());
    // Must come before pop_back, since Remove reads the element to decide which lists it is in.
    if (!index_dirty_) index_.Remove(stack_.back());
    stack_.pop_back();
  }
  // Takes out the stack entry alone: elements above it stay open, and the text it held stays where
  // it is in the output. Their positions all shift by one, hence the dirty index.
  void removeAt(std::size_t i) {
    forget(stack_[i]);
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
    index_dirty_ = true;
  }
  void insertAt(std::size_t i, const Element& e) {
    push(e);
    // push has done the bookkeeping at the top; the rotation then moves the element down. With i =
    // 1, [a b c x] becomes [a x b c].
    std::rotate(stack_.begin() + static_cast<std::ptrdiff_t>(i), stack_.end() - 1, stack_.end());
    index_dirty_ = true;
  }
  // A copy of the element, in its place.
  void replaceAt(std::size_t i, const Element& e) {
    // The new element must have the old one's tag, namespace and name: the index and the name
    // counts are not touched here, and stay right only because of that.
    out_.Release(stack_[i].span.begin);
    out_.Release(stack_[i].span.end);
    open_[stack_[i].id] = false;
    if (e.id >= open_.size()) open_.resize(e.id + 1024);
    open_[e.id] = true;
    stack_[i] = e;
  }
  const StackIndex& index() {
    // Rebuilding is put off until a question is asked, so several changes below the top cost one
    // rebuild. Ask again after removeAt or insertAt rather than keep using the reference.
    if (index_dirty_) {
      index_.Rebuild(stack_);
      index_dirty_ = false;
    }
    return index_;
  }
  static std::size_t nameSlot(std::string_view name) {
    std::size_t h = 0;
    // OR with 0x20 folds ASCII case, so names that sameName calls equal share a slot. "ab" gives
    // 97 * 31 + 98 = 3105, slot 33. Different names may share a slot as well: a count of 0 proves
    // that no such name is open, another count proves nothing.
    for (char c : name) h = h * 31 + static_cast<unsigned char>(c | 0x20);
    return h % kNameSlots;
  }
  // Pops up to and including the topmost HTML element `tag`. If none is open the whole stack is
  // emptied.
  void popUntil(Tag tag) {
    while (!stack_.empty()) {
      const bool found = is(current(), tag);
      pop();
      if (found) return;
    }
  }
  void popUntilOneOf(const TagSet& set) {
    while (!stack_.empty()) {
      const bool found = in(current(), set);
      pop();
      if (found) return;
    }
  }
  [[nodiscard]] std::size_t indexOf(std::uint32_t id) const {
    for (std::size_t i = stack_.size(); i > 0; --i) {
      if (stack_[i - 1].id == id) return i - 1;
    }
    return kNone;
  }
  bool hasTemplate() { return index().Top(Tag::kTemplate) != StackIndex::kAbsent; }

  // Whether an element that bounds `scope` is above position `at`.
  bool boundedAbove(std::ptrdiff_t at, Scope scope) {
    // Comparing topmost positions is enough: if any bounding element is above `at`, the topmost
    // one is. In html 0, body 1, p 2, table 3, td 4 the p is out of button scope because td's 4
    // exceeds 2. The comparison is strict, so an element such as a td does not bound itself, and
    // an absent tag (-1) bounds nothing.
    const StackIndex& ix = index();
    if (scope == Scope::kTable) {
      return ix.Top(Tag::kTable) > at || ix.Top(Tag::kTemplate) > at || ix.Top(Tag::kHtml) > at;
    }
    if (ix.TopForeignScope() > at || ix.Top(kScopeHTML) > at) return true;
    if (scope == Scope::kListItem) return ix.Top(Tag::kOl) > at || ix.Top(Tag::kUl) > at;
    return scope == Scope::kButton && ix.Top(Tag::kButton) > at;
  }
  bool inScope(Tag tag, Scope scope = Scope::kDefault) {
    if (scope == Scope::kSelect) {
      // Only option and optgroup are passed over, and they do not nest: a short walk.
      for (std::size_t i = stack_.size(); i > 0; --i) {
        const Element& e = stack_[i - 1];
        if (is(e, tag)) return true;
        if (!in(e, {Tag::kOptgroup, Tag::kOption})) return false;
      }
      return false;
    }
    // Testing the topmost one suffices, since whatever hides it hides those further down too.
    const std::ptrdiff_t at = index().Top(tag);
    return at != StackIndex::kAbsent && !boundedAbove(at, scope);
  }
  bool inScope(const TagSet& set) {
    const std::ptrdiff_t at = index().Top(set);
    return at != StackIndex::kAbsent && !boundedAbove(at, Scope::kDefault);
  }
  bool indexInScope(std::size_t i) {
    // Asks about one particular element, which need not be the topmost of its tag.
    return !boundedAbove(static_cast<std::ptrdiff_t>(i), Scope::kDefault);
  }

  // Pops elements whose end tag may be left out, stopping at `except`: for li over p and except =
  // li, the p goes and the li is left for popUntil. The default, kUnknown, is not in kImpliedEnd
  // and so excepts nothing.
  void generateImpliedEndTags(Tag except = Tag::kUnknown) {
    while (!stack_.empty() && in(current(), kImpliedEnd) && current().tag != except) pop();
  }
  void closeP() {
    generateImpliedEndTags(Tag::kP);
    popUntil(Tag::kP);
  }
  void closePInButtonScope() {
    if (inScope(Tag::kP, Scope::kButton)) closeP();
  }
  // Does not check for an empty stack: each set passed below contains html, the first element
  // pushed, so the loop stops there at the latest.
  void clearBackTo(const TagSet& set) {
    while (!in(current(), set)) pop();
  }
  void clearToTableContext() { clearBackTo({Tag::kTable, Tag::kTemplate, Tag::kHtml}); }
  void clearToTableBodyContext() {
    clearBackTo({Tag::kTbody, Tag::kTfoot, Tag::kThead, Tag::kTemplate, Tag::kHtml});
  }
  void clearToRowContext() { clearBackTo({Tag::kTr, Tag::kTemplate, Tag::kHtml}); }

  // --- Where things go -------------------------------------------------------------------

  // Where a node inserted into `target` goes: at its end, or, for a table's misplaced content,
  // before the last table (or at the end of a template that is nearer).
  std::uint32_t placeFor(const Element& target) {
    // foster_ is set while inTable hands a token to the body rules and while misplaced table text
    // is flushed. With html, body, table, tr open, "x" then goes in front of the table's begin
    // marker, so it reads before everything in the table. Once a <b> has been put there, it is the
    // current element and no table part, so its text goes to its own end.
    if (!foster_ || !in(target, kTableish)) return target.span.end;
    for (std::size_t i = stack_.size(); i > 0; --i) {
      const Element& e = stack_[i - 1];
      if (is(e, Tag::kTemplate)) return e.span.end;
      if (is(e, Tag::kTable)) return e.span.begin;
    }
    return stack_.front().span.end;
  }

  void insertText(std::string_view text) { out_.Insert(placeFor(current()), text); }

  // Inserts the white space a text token starts with and leaves the rest in it; true when
  // nothing is left.
  bool insertLeadingWhitespace(Token& t) {
    const std::size_t ws = whitespacePrefix(t.text);
    insertText(t.text.substr(0, ws));
    t.text.remove_prefix(ws);
    return t.text.empty();
  }

  // Opens a new element in the current one. The place is worked out before push, while the parent
  // is still current; the first element goes into the document itself. The reference returned
  // points into stack_ and is good only until the stack next changes.
  Element& insert(Tag tag, Ns ns = Ns::kHTML, std::uint64_t attributes = 0) {
    Element e;
    e.tag = tag;
    e.ns = ns;
    e.id = next_id_++;
    e.attributes = attributes;
    // svg and math elements only ever come from the tag being handled.
    if (ns != Ns::kHTML) e.name = tokenizer_.TagName();
    e.span = out_.NewSpan();
    out_.Place(e.span, stack_.empty() ? out_.DocumentEnd() : placeFor(current()));
    push(e);
    return current();
  }
  Element& insertFromToken(const Token& t, Ns ns = Ns::kHTML) {
    // pushFormatting compares these digests to tell whether two elements have equal attributes.
    const std::uint64_t attributes = kFormatting.Has(t.tag) ? tokenizer_.AttributesDigest() : 0;
    return insert(t.tag, ns, attributes);
  }
  // Adds no text of its own, so "a<br>b" becomes "ab". pop releases the two markers at once, and
  // the text around them can form one piece again.
  void insertVoid(Tag tag) {
    insert(tag);
    pop();
  }

  // --- Active formatting elements ---------------------------------------------------------

  [[nodiscard]] std::size_t formattingIndexOf(std::uint32_t id) const {
    for (std::size_t i = formatting_.size(); i > 0; --i) {
      if (!formatting_[i - 1].marker && formatting_[i - 1].element.id == id) return i - 1;
    }
    return kNone;
  }
  // The last element named `tag` since the last marker.
  [[nodiscard]] std::size_t lastFormatting(Tag tag) const {
    for (std::size_t i = formatting_.size(); i > 0; --i) {
      const Formatting& f = formatting_[i - 1];
      // Formatting from before the marker is out of reach, so </b> in a table cell does not find a
      // <b> opened outside the table.
      if (f.marker) break;
      if (f.element.tag == tag) return i - 1;
    }
    return kNone;
  }
  void pushMarker() { formatting_.push_back({true, {}}); }
  // Drops entries up to and including the last marker, or the whole list if there is none.
  void clearToMarker() {
    while (!formatting_.empty()) {
      const bool marker = formatting_.back().marker;
      formatting_.pop_back();
      if (marker) return;
    }
  }
  void eraseFormatting(std::size_t i) {
    formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Keeps at most three equal entries after the last marker, as the standard has it: the fourth
  // identical <b> pushes out the earliest. Failing that, a full run loses its oldest entry. The
  // loop stops with i just past the marker, so with a marker at 4 and entries 5 to 20, sixteen of
  // them, entry 5 goes.
  void pushFormatting(const Element& e) {
    std::size_t since_marker = 0;
    std::size_t same = 0;
    std::size_t earliest_same = kNone;
    std::size_t i = formatting_.size();
    for (; i > 0 && !formatting_[i - 1].marker; --i) {
      const Element& f = formatting_[i - 1].element;
      ++since_marker;
      if (f.tag == e.tag && f.ns == e.ns && f.attributes == e.attributes) {
        ++same;
        earliest_same = i - 1;
      }
    }
    if (same >= 3)
      eraseFormatting(earliest_same);
    else if (since_marker >= kMaxFormatting)
      eraseFormatting(i);
    formatting_.push_back({false, e});
  }

  // Reopens formatting that was closed along with a block, as the <b> in "<p><b>a</p>c" is for the
  // "c". It goes back to the last entry that is a marker or still open, then forward, opening a
  // copy of each entry inside the one before. The copy replaces its entry, so that the list knows
  // the new id.
  void reconstructFormatting() {
    if (formatting_.empty()) return;
    const auto open = [&](const Formatting& f) { return f.marker || open_[f.element.id]; };
    std::size_t i = formatting_.size() - 1;
    if (open(formatting_[i])) return;
    while (i > 0 && !open(formatting_[i - 1])) --i;
    for (; i < formatting_.size(); ++i) {
      const Element& old = formatting_[i].element;
      formatting_[i].element = insert(old.tag, old.ns, old.attributes);
    }
  }

  // The adoption agency algorithm. True when the end tag is to be handled as any other.
  bool adoptionAgency(Tag subject) {
    // The current element has the tag but has left the formatting list: popping it is the whole
    // job.
    if (is(current(), subject) && formattingIndexOf(current().id) == kNone) {
      pop();
      return false;
    }
    // Each round handles one element. For "<b>1<p>2</b>" the stack is html, body, b, p: b is at 2,
    // the furthest block p at 3, and body the common ancestor. The round leaves html, body, p and
    // a new b inside the p; the next round finds no block above that b and pops it. Eight rounds
    // bound the work.
    for (int outer = 0; outer < 8; ++outer) {
      std::size_t fi = lastFormatting(subject);
      if (fi == kNone) return true;
      const Element formatting = formatting_[fi].element;
      const std::size_t si = indexOf(formatting.id);
      // Listed but no longer open: the entry is all that is left to remove.
      if (si == kNone) {
        eraseFormatting(fi);
        return false;
      }
      if (!indexInScope(si)) return false;
      std::size_t fb = kNone;
      // Going up from the formatting element, the first special element is the block that was
      // wrongly nested in it.
      for (std::size_t k = si + 1; k < stack_.size(); ++k) {
        if (isSpecial(stack_[k])) {
          fb = k;
          break;
        }
      }
      if (fb == kNone) {
        while (stack_.size() > si) pop();
        eraseFormatting(fi);
        return false;
      }
      // Copies and ids are kept from here on, because the changes below move the entries of
      // stack_.
      const Element common = stack_[si - 1];
      // Where the renewed element goes on the formatting list. It is counted with the old entry
      // still in place, so the insertion further down has to come before the erasure.
      std::size_t bookmark = fi + 1;
      const std::uint32_t furthest_id = stack_[fb].id;
      Output::Span last = stack_[fb].span;  // the last node's markers
      bool last_is_furthest = true;
      std::size_t node = fb;
      for (int inner = 1;; ++inner) {
        // Goes down from the furthest block to the formatting element. After removeAt(node) the
        // entry above has slid into `node`, so the decrement still reaches the next one down.
        --node;
        if (stack_[node].id == formatting.id) break;
        const std::size_t fn = formattingIndexOf(stack_[node].id);
        if (fn == kNone) {
          removeAt(node);
          continue;
        }
        // Past the third, gumbo takes a formatting element off the list but leaves it open,
        // where it was: in the formatting element's old subtree.
        if (inner > 3) {
          eraseFormatting(fn);
          // An entry before the bookmark has gone, so the bookmark moves down with the rest.
          if (fn < bookmark) --bookmark;
          continue;
        }
        Element clone = stack_[node];
        clone.id = next_id_++;
        clone.span = out_.NewSpan();
        // The clone starts out empty. The old element's text stays where it was, and only the
        // subtree moved so far goes into the clone, so the moved elements end up nested as before.
        replaceAt(node, clone);
        formatting_[fn].element = clone;
        if (last_is_furthest) bookmark = fn + 1;
        out_.Take(last);
        out_.Place(last, clone.span.end);
        last = clone.span;
        last_is_furthest = false;
      }
      // The last node, with all it holds, goes to the end of the common ancestor (or before
      // the table it is in), and a copy of the formatting element takes what the furthest
      // block held.
      out_.Take(last);
      out_.Place(last, placeFor(common));
      // Looked up again by id, because removeAt may have shifted the block since fb was found.
      const Output::Span furthest = stack_[indexOf(furthest_id)].span;
      Element renewed = formatting;
      renewed.id = next_id_++;
      renewed.span = {out_.NewMarker(), out_.NewMarker()};
      // The new markers go just inside the block's own, around all that it holds. In an empty
      // block Next gives its end marker, and both still land in the right order.
      out_.Place({renewed.span.begin, renewed.span.begin}, out_.Next(furthest.begin));
      out_.Place({renewed.span.end, renewed.span.end}, furthest.end);
      formatting_.insert(formatting_.begin() + static_cast<std::ptrdiff_t>(bookmark),
                         {false, renewed});
      // The renewed entry has an id of its own, so this finds the old one.
      eraseFormatting(formattingIndexOf(formatting.id));
      removeAt(indexOf(formatting.id));
      insertAt(indexOf(furthest_id) + 1, renewed);
    }
    return false;
  }

  // Closes the topmost element `tag` unless a special element is open above it.
  void anyOtherEndTag(Tag tag) {
    const StackIndex& ix = index();
    const std::ptrdiff_t at = ix.Top(tag);
    // With div at 2, span at 3 and p at 4, </span> is ignored because the special p lies above the
    // span. A special element that is itself the target has at equal to TopSpecial and passes.
    if (at == StackIndex::kAbsent || at < ix.TopSpecial()) return;
    generateImpliedEndTags(tag);
    while (static_cast<std::ptrdiff_t>(stack_.size()) > at) pop();
  }

  // --- Modes ------------------------------------------------------------------------------

  // The mode the topmost element that decides one asks for.
  void resetInsertionMode() {
    // Needed after a table, select or template is closed: once a nested table has gone, the
    // topmost deciding element is the td around it, which gives kInCell.
    const StackIndex& ix = index();
    const std::vector<std::uint32_t>& deciding = ix.DecidingMode();
    for (auto it = deciding.rbegin(); it != deciding.rend(); ++it) {
      if (const std::optional<Mode> mode = modeFor(stack_[*it].tag, *it)) {
        mode_ = *mode;
        return;
      }
    }
    mode_ = Mode::kInBody;
  }
  std::optional<Mode> modeFor(Tag tag, std::uint32_t at) {
    switch (tag) {
      case Tag::kSelect: {
        const StackIndex& ix = index();
        // Asks which is nearer below the select, a table or a template. If neither is open both
        // are -1 and the plain select mode is chosen.
        return ix.TopBelow(Tag::kTable, at) > ix.TopBelow(Tag::kTemplate, at)
                   ? Mode::kInSelectInTable
                   : Mode::kInSelect;
      }
      case Tag::kTd:
      case Tag::kTh: return Mode::kInCell;
      case Tag::kTr: return Mode::kInRow;
      case Tag::kTbody:
      case Tag::kThead:
      case Tag::kTfoot: return Mode::kInTableBody;
      case Tag::kCaption: return Mode::kInCaption;
      case Tag::kColgroup: return Mode::kInColumnGroup;
      case Tag::kTable: return Mode::kInTable;
      // An svg <template> outside any HTML one has no mode to give: the search goes on.
      case Tag::kTemplate:
        if (template_modes_.empty()) return std::nullopt;
        return template_modes_.back();
      case Tag::kHead: return Mode::kInHead;
      case Tag::kFrameset: return Mode::kInFrameset;
      case Tag::kHtml: return has_head_ ? Mode::kAfterHead : Mode::kBeforeHead;
      default: return Mode::kInBody;
    }
  }

  // Opens an element whose content is read as text, with no tags in it. The tokenizer's state has
  // to change now, while the start tag is handled, because it applies to what is read next.
  void textElement(const Token& t, HTMLTokenizer::State state) {
    insertFromToken(t);
    tokenizer_.SetState(state);
    original_ = mode_;
    mode_ = Mode::kText;
  }

  // A start tag past the depth cap: only what it does to the tokenizer survives.
  void tooDeep(const Token& t) {
    if (!stack_.empty() && useForeign(t)) return;
    // A start tag ends a run of table text even when the tag itself is dropped, and this also
    // restores the mode that is saved as original_ below.
    if (mode_ == Mode::kInTableText) flushTableText();
    using State = HTMLTokenizer::State;
    const bool select = mode_ == Mode::kInSelect || mode_ == Mode::kInSelectInTable;
    State state = State::kData;
    switch (t.tag) {
      case Tag::kTitle:
      case Tag::kTextarea: state = State::kRCDATA; break;
      case Tag::kStyle:
      case Tag::kXmp:
      case Tag::kIframe:
      case Tag::kNoembed:
      case Tag::kNoframes: state = State::kRAWTEXT; break;
      case Tag::kScript: state = State::kScriptData; break;
      case Tag::kPlaintext: state = State::kPLAINTEXT; break;
      case Tag::kPre:
      case Tag::kListing: skip_newline_ = !select; return;
      default: return;
    }
    // Inside a select, script is the one tag here that switches the tokenizer.
    if (select && t.tag != Tag::kScript) return;
    tokenizer_.SetState(state);
    skip_newline_ = t.tag == Tag::kTextarea;
    // After plaintext no end tag will come, so there is no text mode to enter and leave.
    if (state == State::kPLAINTEXT || mode_ == Mode::kText) return;
    original_ = mode_;
    mode_ = Mode::kText;
    detached_ = true;
  }

  [[nodiscard]] bool useForeign(const Token& t) const {
    if (stack_.empty() || t.kind == Kind::kEOF) return false;
    const Element& e = stack_.back();
    if (e.ns == Ns::kHTML) return false;
    const bool chars = t.kind == Kind::kText || t.kind == Kind::kNull;
    const bool start = t.kind == Kind::kStart;
    // A MathML text element takes text and start tags by the HTML rules, apart from mglyph and
    // malignmark, and annotation-xml does so for an svg start tag. End tags reach foreign in each
    // of these cases.
    if (isMathMLTextPoint(e) &&
        ((start && t.tag != Tag::kMglyph && t.tag != Tag::kMalignmark) || chars)) {
      return false;
    }
    if (e.ns == Ns::kMathML && e.tag == Tag::kAnnotationXml && start && t.tag == Tag::kSvg) {
      return false;
    }
    return !(isHTMLPoint(e) && (start || chars));
  }

  // A token is handed on while each step pops an element or changes the mode; the bound
  // only keeps a thread from spinning should some sequence of steps ever come round again.
  void process(Token t) {
    for (std::size_t steps = stack_.size() + 64; steps > 0; --steps) {
      // Which set of rules applies is decided anew at each step, since the last step may have
      // popped the svg or math element.
      if (!(useForeign(t) ? foreign(t) : byMode(t))) return;
    }
  }

  bool byMode(Token& t) {
    switch (mode_) {
      case Mode::kInitial: return initial(t);
      case Mode::kBeforeHtml: return beforeHtml(t);
      case Mode::kBeforeHead: return beforeHead(t);
      case Mode::kInHead: return inHead(t);
      case Mode::kInHeadNoscript: return inHeadNoscript(t);
      case Mode::kAfterHead: return afterHead(t);
      case Mode::kInBody: return inBody(t);
      case Mode::kText: return text(t);
      case Mode::kInTable: return inTable(t);
      case Mode::kInTableText: return inTableText(t);
      case Mode::kInCaption: return inCaption(t);
      case Mode::kInColumnGroup: return inColumnGroup(t);
      case Mode::kInTableBody: return inTableBody(t);
      case Mode::kInRow: return inRow(t);
      case Mode::kInCell: return inCell(t);
      case Mode::kInSelect: return inSelect(t);
      case Mode::kInSelectInTable: return inSelectInTable(t);
      case Mode::kInTemplate: return inTemplate(t);
      case Mode::kAfterBody: return afterBody(t);
      case Mode::kInFrameset: return inFrameset(t);
      case Mode::kAfterFrameset: return afterFrameset(t);
      case Mode::kAfterAfterBody: return afterAfterBody(t);
      case Mode::kAfterAfterFrameset: return afterAfterFrameset(t);
    }
    return false;
  }

  // Drops leading white space; true when something is left.
  static bool skipWhitespace(Token& t) {
    t.text.remove_prefix(whitespacePrefix(t.text));
    return !t.text.empty();
  }

  bool initial(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        if (!skipWhitespace(t)) return false;
        break;
      case Kind::kComment: return false;
      case Kind::kDoctype: mode_ = Mode::kBeforeHtml; return false;
      default: break;
    }
    mode_ = Mode::kBeforeHtml;
    return true;
  }

  bool beforeHtml(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        if (!skipWhitespace(t)) return false;
        break;
      case Kind::kComment:
      case Kind::kDoctype: return false;
      case Kind::kStart:
        if (t.tag == Tag::kHtml) {
          insert(Tag::kHtml);
          mode_ = Mode::kBeforeHead;
          return false;
        }
        break;
      case Kind::kEnd:
        // Other end tags are ignored here; these four act as if <html> had been written and then
        // go on to the next mode.
        if (!TagSet{Tag::kHead, Tag::kBody, Tag::kHtml, Tag::kBr}.Has(t.tag)) return false;
        break;
      default: break;
    }
    insert(Tag::kHtml);
    mode_ = Mode::kBeforeHead;
    return true;
  }

  bool beforeHead(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        if (!skipWhitespace(t)) return false;
        break;
      case Kind::kComment:
      case Kind::kDoctype: return false;
      case Kind::kStart:
        // An <html> here opens the head, for gumbo, before it goes to the body's rules.
        if (t.tag == Tag::kHead) {
          // The copy keeps the head's markers, so that afterHead can open the same head again.
          head_ = insert(Tag::kHead);
          has_head_ = true;
          mode_ = Mode::kInHead;
          return false;
        }
        break;
      case Kind::kEnd:
        if (!TagSet{Tag::kHead, Tag::kBody, Tag::kHtml, Tag::kBr}.Has(t.tag)) return false;
        break;
      default: break;
    }
    head_ = insert(Tag::kHead);
    has_head_ = true;
    mode_ = Mode::kInHead;
    return true;
  }

  bool inHead(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        if (insertLeadingWhitespace(t)) return false;
        break;
      }
      case Kind::kComment:
      case Kind::kDoctype: return false;
      case Kind::kStart:
        switch (t.tag) {
          case Tag::kHtml: return inBody(t);
          case Tag::kBase:
          case Tag::kBasefont:
          case Tag::kBgsound:
          case Tag::kLink:
          case Tag::kMenuitem:
          case Tag::kMeta: insertVoid(t.tag); return false;
          case Tag::kTitle: textElement(t, HTMLTokenizer::State::kRCDATA); return false;
          case Tag::kNoframes:
          case Tag::kStyle: textElement(t, HTMLTokenizer::State::kRAWTEXT); return false;
          case Tag::kNoscript:
            // The content of <noscript> is parsed as markup, as for a browser with scripting off.
            insert(t.tag);
            mode_ = Mode::kInHeadNoscript;
            return false;
          case Tag::kScript: textElement(t, HTMLTokenizer::State::kScriptData); return false;
          case Tag::kTemplate:
            // The element, the marker and the entry in template_modes_ belong together; whoever
            // closes the template undoes all three and then resets the mode.
            insert(t.tag);
            pushMarker();
            frameset_ok_ = false;
            mode_ = Mode::kInTemplate;
            template_modes_.push_back(Mode::kInTemplate);
            return false;
          case Tag::kHead: return false;
          default: break;
        }
        break;
      case Kind::kEnd:
        switch (t.tag) {
          case Tag::kHead:
            pop();
            mode_ = Mode::kAfterHead;
            return false;
          case Tag::kBody:
          case Tag::kHtml:
          case Tag::kBr: break;
          case Tag::kTemplate:
            if (!hasTemplate()) return false;
            while (in(current(), kImpliedEndThorough)) pop();
            popUntil(Tag::kTemplate);
            clearToMarker();
            template_modes_.pop_back();
            resetInsertionMode();
            return false;
          default: return false;
        }
        break;
      default: break;
    }
    // Other modes call inHead only for tags dealt with above, so this is reached from the head's
    // own mode: the head is closed and the token goes on to what follows it.
    pop();
    mode_ = Mode::kAfterHead;
    return true;
  }

  bool inHeadNoscript(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        if (insertLeadingWhitespace(t)) return false;
        break;
      }
      case Kind::kDoctype:
      case Kind::kComment: return false;
      case Kind::kStart:
        switch (t.tag) {
          case Tag::kHtml: return inBody(t);
          case Tag::kBasefont:
          case Tag::kBgsound:
          case Tag::kLink:
          case Tag::kMeta:
          case Tag::kNoframes:
          case Tag::kStyle: return inHead(t);
          case Tag::kHead:
          case Tag::kNoscript: return false;
          default: break;
        }
        break;
      case Kind::kEnd:
        if (t.tag == Tag::kNoscript) {
          pop();
          mode_ = Mode::kInHead;
          return false;
        }
        if (t.tag != Tag::kBr) return false;
        break;
      default: break;
    }
    // Whatever does not belong in a head's noscript closes it, and the token is tried again by the
    // head's rules.
    pop();
    mode_ = Mode::kInHead;
    return true;
  }

  bool afterHead(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        if (insertLeadingWhitespace(t)) return false;
        break;
      }
      case Kind::kComment:
      case Kind::kDoctype: return false;
      case Kind::kStart:
        switch (t.tag) {
          case Tag::kHtml: return inBody(t);
          case Tag::kBody:
            insert(t.tag);
            frameset_ok_ = false;
            mode_ = Mode::kInBody;
            return false;
          case Tag::kFrameset:
            insert(t.tag);
            mode_ = Mode::kInFrameset;
            return false;
          case Tag::kBase:
          case Tag::kBasefont:
          case Tag::kBgsound:
          case Tag::kLink:
          case Tag::kMeta:
          case Tag::kNoframes:
          case Tag::kScript:
          case Tag::kStyle:
          case Tag::kTemplate:
          case Tag::kTitle: {
            // Opens the closed head again, so that a late <title> or <script> lands at the head's
            // end and its text comes before the body's. The head is then removed by id and not
            // popped, because the new element may still be open above it.
            push(head_);
            const bool again = inHead(t);
            const std::size_t at = indexOf(head_.id);
            if (at != kNone) removeAt(at);
            return again;
          }
          case Tag::kHead: return false;
          default: break;
        }
        break;
      case Kind::kEnd:
        if (t.tag == Tag::kTemplate) return inHead(t);
        if (!TagSet{Tag::kBody, Tag::kHtml, Tag::kBr}.Has(t.tag)) return false;
        break;
      default: break;
    }
    insert(Tag::kBody);
    mode_ = Mode::kInBody;
    return true;
  }

  bool inBody(Token& t) {
    switch (t.kind) {
      case Kind::kNull: return false;
      case Kind::kText:
        reconstructFormatting();
        insertText(t.text);
        // Once the body has real text, a later <frameset> can no longer replace it.
        if (frameset_ok_ && !allWhitespace(t.text)) frameset_ok_ = false;
        return false;
      case Kind::kComment:
      case Kind::kDoctype: return false;
      case Kind::kEOF:
        if (!template_modes_.empty()) return inTemplate(t);
        return false;
      case Kind::kStart: return inBodyStart(t);
      case Kind::kEnd: return inBodyEnd(t);
    }
    return false;
  }

  bool inBodyStart(Token& t) {
    switch (t.tag) {
      case Tag::kHtml: return false;
      case Tag::kBase:
      case Tag::kBasefont:
      case Tag::kBgsound:
      case Tag::kLink:
      case Tag::kMeta:
      case Tag::kNoframes:
      case Tag::kScript:
      case Tag::kStyle:
      case Tag::kTemplate:
      case Tag::kTitle: return inHead(t);
      case Tag::kBody:
        if (stack_.size() >= 2 && is(stack_[1], Tag::kBody) && !hasTemplate()) {
          frameset_ok_ = false;
        }
        return false;
      case Tag::kFrameset:
        if (stack_.size() < 2 || !is(stack_[1], Tag::kBody) || !frameset_ok_) return false;
        // Cuts the body and its text out of the output. This has to precede the pops: they release
        // the body's markers, without which its content could not be unlinked.
        out_.Take(stack_[1].span);
        while (stack_.size() > 1) pop();
        insert(t.tag);
        mode_ = Mode::kInFrameset;
        return false;
      case Tag::kAddress:
      case Tag::kArticle:
      case Tag::kAside:
      case Tag::kBlockquote:
      case Tag::kCenter:
      case Tag::kDetails:
      case Tag::kDir:
      case Tag::kDiv:
      case Tag::kDl:
      case Tag::kFieldset:
      case Tag::kFigcaption:
      case Tag::kFigure:
      case Tag::kFooter:
      case Tag::kHeader:
      case Tag::kHgroup:
      case Tag::kMain:
      case Tag::kMenu:
      case Tag::kNav:
      case Tag::kOl:
      case Tag::kP:
      case Tag::kSection:
      case Tag::kSummary:
      case Tag::kUl:
        closePInButtonScope();
        insert(t.tag);
        return false;
      case Tag::kH1:
      case Tag::kH2:
      case Tag::kH3:
      case Tag::kH4:
      case Tag::kH5:
      case Tag::kH6:
        closePInButtonScope();
        // Headings do not nest: a heading directly inside another one ends it.
        if (in(current(), kHeadings)) pop();
        insert(t.tag);
        return false;
      case Tag::kPre:
      case Tag::kListing:
        closePInButtonScope();
        insert(t.tag);
        skip_newline_ = true;
        frameset_ok_ = false;
        return false;
      case Tag::kForm:
        // Forms do not nest either, except in a template, where form_id_ is neither consulted nor
        // set.
        if (form_id_ != kNone && !hasTemplate()) return false;
        closePInButtonScope();
        insert(t.tag);
        if (!hasTemplate()) form_id_ = current().id;
        return false;
      case Tag::kLi:
      case Tag::kDd:
      case Tag::kDt: {
        frameset_ok_ = false;
        // Finds an earlier item to close, so that "<li>a<li>b" gives two siblings. A nested <ul>
        // is special and stops the search, leaving the outer item open; address, div and p are
        // passed over.
        for (std::size_t i = stack_.size(); i > 0; --i) {
          const Element& e = stack_[i - 1];
          const bool match = t.tag == Tag::kLi ? is(e, Tag::kLi) : in(e, {Tag::kDd, Tag::kDt});
          if (match) {
            // Copied because `e` refers to a stack entry that popUntil removes.
            const Tag tag = e.tag;
            generateImpliedEndTags(tag);
            popUntil(tag);
            break;
          }
          if (isSpecial(e) && !in(e, {Tag::kAddress, Tag::kDiv, Tag::kP})) break;
        }
        closePInButtonScope();
        insert(t.tag);
        return false;
      }
      case Tag::kPlaintext:
        closePInButtonScope();
        insert(t.tag);
        tokenizer_.SetState(HTMLTokenizer::State::kPLAINTEXT);
        return false;
      case Tag::kButton:
        if (inScope(Tag::kButton)) {
          generateImpliedEndTags();
          popUntil(Tag::kButton);
        }
        reconstructFormatting();
        insert(t.tag);
        frameset_ok_ = false;
        return false;
      case Tag::kA: {
        const std::size_t a = lastFormatting(Tag::kA);
        if (a != kNone) {
          const std::uint32_t id = formatting_[a].element.id;
          // Links do not nest, so an <a> still on the list is closed first. The adoption agency
          // may leave it behind, for instance when it is out of scope, so it is then removed by id
          // from both the list and the stack.
          if (adoptionAgency(Tag::kA)) anyOtherEndTag(Tag::kA);
          const std::size_t f = formattingIndexOf(id);
          if (f != kNone) eraseFormatting(f);
          const std::size_t s = indexOf(id);
          if (s != kNone) removeAt(s);
        }
        reconstructFormatting();
        pushFormatting(insertFromToken(t));
        return false;
      }
      case Tag::kB:
      case Tag::kBig:
      case Tag::kCode:
      case Tag::kEm:
      case Tag::kFont:
      case Tag::kI:
      case Tag::kS:
      case Tag::kSmall:
      case Tag::kStrike:
      case Tag::kStrong:
      case Tag::kTt:
      case Tag::kU:
        reconstructFormatting();
        pushFormatting(insertFromToken(t));
        return false;
      case Tag::kNobr:
        reconstructFormatting();
        // A <nobr> in scope is ended like an <a>; that may close other formatting as well, so the
        // list is gone through once more.
        if (inScope(Tag::kNobr)) {
          if (adoptionAgency(Tag::kNobr)) anyOtherEndTag(Tag::kNobr);
          reconstructFormatting();
        }
        pushFormatting(insertFromToken(t));
        return false;
      case Tag::kApplet:
      case Tag::kMarquee:
      case Tag::kObject:
        reconstructFormatting();
        insert(t.tag);
        pushMarker();
        frameset_ok_ = false;
        return false;
      case Tag::kTable:
        if (!quirks_) closePInButtonScope();
        insert(t.tag);
        frameset_ok_ = false;
        mode_ = Mode::kInTable;
        return false;
      case Tag::kArea:
      case Tag::kBr:
      case Tag::kEmbed:
      case Tag::kImg:
      case Tag::kKeygen:
      case Tag::kWbr:
        reconstructFormatting();
        insertVoid(t.tag);
        frameset_ok_ = false;
        return false;
      case Tag::kInput:
        reconstructFormatting();
        insertVoid(t.tag);
        if (!hiddenInput()) frameset_ok_ = false;
        return false;
      case Tag::kMenuitem:
      case Tag::kParam:
      case Tag::kSource:
      case Tag::kTrack: insertVoid(t.tag); return false;
      case Tag::kHr:
        closePInButtonScope();
        insertVoid(t.tag);
        frameset_ok_ = false;
        return false;
      // Treated as <img> by sending the changed token round again in the same mode.
      case Tag::kImage: t.tag = Tag::kImg; return true;
      case Tag::kIsindex: isindex(); return false;
      case Tag::kTextarea:
        insert(t.tag);
        skip_newline_ = true;
        tokenizer_.SetState(HTMLTokenizer::State::kRCDATA);
        original_ = mode_;
        frameset_ok_ = false;
        mode_ = Mode::kText;
        return false;
      case Tag::kXmp:
        closePInButtonScope();
        reconstructFormatting();
        frameset_ok_ = false;
        textElement(t, HTMLTokenizer::State::kRAWTEXT);
        return false;
      case Tag::kIframe:
        frameset_ok_ = false;
        textElement(t, HTMLTokenizer::State::kRAWTEXT);
        return false;
      case Tag::kNoembed: textElement(t, HTMLTokenizer::State::kRAWTEXT); return false;
      case Tag::kSelect:
        reconstructFormatting();
        insert(t.tag);
        frameset_ok_ = false;
        // mode_ still tells where the select was met. In a table's modes the variant is chosen
        // that lets table tags end the select.
        mode_ = mode_ == Mode::kInTable || mode_ == Mode::kInCaption ||
                        mode_ == Mode::kInTableBody || mode_ == Mode::kInRow ||
                        mode_ == Mode::kInCell
                    ? Mode::kInSelectInTable
                    : Mode::kInSelect;
        return false;
      case Tag::kOptgroup:
      case Tag::kOption:
        if (is(current(), Tag::kOption)) pop();
        reconstructFormatting();
        insert(t.tag);
        return false;
      case Tag::kRb:
      case Tag::kRtc:
        if (inScope(Tag::kRuby)) generateImpliedEndTags();
        insert(t.tag);
        return false;
      case Tag::kRp:
      case Tag::kRt:
        // An open <rtc> may hold <rt> and <rp>, so it is spared here, whereas <rb> and <rtc> close
        // it.
        if (inScope(Tag::kRuby)) generateImpliedEndTags(Tag::kRtc);
        insert(t.tag);
        return false;
      case Tag::kMath:
      case Tag::kSvg:
        reconstructFormatting();
        insert(t.tag, t.tag == Tag::kMath ? Ns::kMathML : Ns::kSVG);
        // "/>" counts for svg and math elements; HTML elements ignore it.
        if (t.self_closing) pop();
        return false;
      case Tag::kCaption:
      case Tag::kCol:
      case Tag::kColgroup:
      case Tag::kFrame:
      case Tag::kHead:
      case Tag::kTbody:
      case Tag::kTd:
      case Tag::kTfoot:
      case Tag::kTh:
      case Tag::kThead:
      case Tag::kTr: return false;
      default:
        reconstructFormatting();
        insertFromToken(t);
        return false;
    }
  }

  bool inBodyEnd(Token& t) {
    switch (t.tag) {
      case Tag::kTemplate: return inHead(t);
      case Tag::kBody:
        // The body stays on the stack, so text after </body> is still added at its end.
        if (inScope(Tag::kBody)) mode_ = Mode::kAfterBody;
        return false;
      case Tag::kHtml:
        if (!inScope(Tag::kBody)) return false;
        mode_ = Mode::kAfterBody;
        return true;
      case Tag::kAddress:
      case Tag::kArticle:
      case Tag::kAside:
      case Tag::kBlockquote:
      case Tag::kButton:
      case Tag::kCenter:
      case Tag::kDetails:
      case Tag::kDir:
      case Tag::kDiv:
      case Tag::kDl:
      case Tag::kFieldset:
      case Tag::kFigcaption:
      case Tag::kFigure:
      case Tag::kFooter:
      case Tag::kHeader:
      case Tag::kHgroup:
      case Tag::kListing:
      case Tag::kMain:
      case Tag::kMenu:
      case Tag::kNav:
      case Tag::kOl:
      case Tag::kPre:
      case Tag::kSection:
      case Tag::kSummary:
      case Tag::kUl:
        if (!inScope(t.tag)) return false;
        generateImpliedEndTags();
        popUntil(t.tag);
        return false;
      case Tag::kForm:
        if (!hasTemplate()) {
          const std::uint32_t id = std::exchange(form_id_, kNone);
          const std::size_t at = id == kNone ? kNone : indexOf(id);
          if (at == kNone || !indexInScope(at)) return false;
          generateImpliedEndTags();
          // Removes the form alone, not what is open above it, so an unclosed <div> inside the
          // form stays open.
          removeAt(indexOf(id));
        } else {
          if (!inScope(Tag::kForm)) return false;
          generateImpliedEndTags();
          // gumbo leaves the form open when something else is still open inside it.
          if (is(current(), Tag::kForm)) pop();
        }
        return false;
      case Tag::kP:
        // A stray </p> makes an empty paragraph, which gives closeP one to find; without it
        // popUntil would empty the stack.
        if (!inScope(Tag::kP, Scope::kButton)) insert(Tag::kP);
        closeP();
        return false;
      case Tag::kLi:
        if (!inScope(Tag::kLi, Scope::kListItem)) return false;
        generateImpliedEndTags(Tag::kLi);
        popUntil(Tag::kLi);
        return false;
      case Tag::kDd:
      case Tag::kDt:
        if (!inScope(t.tag)) return false;
        generateImpliedEndTags(t.tag);
        popUntil(t.tag);
        return false;
      case Tag::kH1:
      case Tag::kH2:
      case Tag::kH3:
      case Tag::kH4:
      case Tag::kH5:
      case Tag::kH6:
        if (!inScope(kHeadings)) return false;
        generateImpliedEndTags();
        popUntilOneOf(kHeadings);
        return false;
      case Tag::kA:
      case Tag::kB:
      case Tag::kBig:
      case Tag::kCode:
      case Tag::kEm:
      case Tag::kFont:
      case Tag::kI:
      case Tag::kNobr:
      case Tag::kS:
      case Tag::kSmall:
      case Tag::kStrike:
      case Tag::kStrong:
      case Tag::kTt:
      case Tag::kU:
        if (adoptionAgency(t.tag)) anyOtherEndTag(t.tag);
        return false;
      case Tag::kApplet:
      case Tag::kMarquee:
      case Tag::kObject:
        if (!inScope(t.tag)) return false;
        generateImpliedEndTags();
        popUntil(t.tag);
        clearToMarker();
        return false;
      case Tag::kBr:
        // A <br> that, for gumbo, leaves a frameset possible.
        reconstructFormatting();
        insertVoid(Tag::kBr);
        return false;
      default: anyOtherEndTag(t.tag); return false;
    }
  }

  bool hiddenInput() {
    std::string type;
    // The length test makes the match exact and keeps the index within "hidden": "HIDDEN" passes,
    // "hidden " with its seven characters does not.
    if (!tokenizer_.AttributeValue("type", type) || type.size() != 6) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
      const char c = type[i] >= 'A' && type[i] <= 'Z' ? static_cast<char>(type[i] + 32) : type[i];
      if (c != "hidden"[i]) return false;
    }
    return true;
  }

  // The old searchable-index element: a form around a prompt, which is text.
  void isindex() {
    if (form_id_ != kNone && !hasTemplate()) return;
    std::string prompt;
    if (!tokenizer_.AttributeValue("prompt", prompt)) prompt = kIsindexPrompt;
    frameset_ok_ = false;
    closePInButtonScope();
    // The id is copied at once, because the insertions below may move the stack that the reference
    // points into.
    const std::uint32_t form = insert(Tag::kForm).id;
    if (!hasTemplate()) form_id_ = form;
    // gumbo reopens no formatting element in here.
    insertVoid(Tag::kHr);
    insert(Tag::kLabel);
    insertText(prompt);
    insertVoid(Tag::kInput);
    pop();
    insertVoid(Tag::kHr);
    pop();
    if (!hasTemplate()) form_id_ = kNone;
  }

  bool text(Token& t) {
    switch (t.kind) {
      // The content of title, script and style elements becomes part of the result like other
      // text.
      case Kind::kText: insertText(t.text); return false;
      case Kind::kEOF:
      case Kind::kEnd:
        // If the element was dropped for depth it was never pushed, and a pop would close its
        // parent instead.
        if (!std::exchange(detached_, false)) pop();
        mode_ = original_;
        return t.kind == Kind::kEOF;
      default: return false;
    }
  }

  bool inTable(Token& t) {
    switch (t.kind) {
      case Kind::kText:
      case Kind::kNull:
        if (in(current(), kTableish)) {
          pending_.clear();
          pending_text_ = false;
          // The row and table body modes come through here too, so the mode to return to is not
          // necessarily kInTable.
          original_ = mode_;
          mode_ = Mode::kInTableText;
          return true;
        }
        break;
      case Kind::kComment:
      case Kind::kDoctype: return false;
      case Kind::kEOF: return inBody(t);
      case Kind::kStart:
        switch (t.tag) {
          case Tag::kCaption:
            clearToTableContext();
            pushMarker();
            insert(t.tag);
            mode_ = Mode::kInCaption;
            return false;
          case Tag::kColgroup:
            clearToTableContext();
            insert(t.tag);
            mode_ = Mode::kInColumnGroup;
            return false;
          case Tag::kCol:
            clearToTableContext();
            // A <col> needs a column group around it, so one is opened and the tag goes round
            // again; cells and rows get their <tbody> likewise.
            insert(Tag::kColgroup);
            mode_ = Mode::kInColumnGroup;
            return true;
          case Tag::kTbody:
          case Tag::kTfoot:
          case Tag::kThead:
            clearToTableContext();
            insert(t.tag);
            mode_ = Mode::kInTableBody;
            return false;
          case Tag::kTd:
          case Tag::kTh:
          case Tag::kTr:
            clearToTableContext();
            insert(Tag::kTbody);
            mode_ = Mode::kInTableBody;
            return true;
          case Tag::kTable:
            // A table directly inside a table ends the outer one first, and the tag is then
            // handled in whatever mode that leaves.
            if (!inScope(Tag::kTable, Scope::kTable)) return false;
            popUntil(Tag::kTable);
            resetInsertionMode();
            return true;
          case Tag::kStyle:
          case Tag::kScript:
          case Tag::kTemplate: return inHead(t);
          case Tag::kInput:
            if (!hiddenInput()) break;
            insertVoid(t.tag);
            return false;
          case Tag::kForm:
            if (hasTemplate() || form_id_ != kNone) return false;
            // The form is closed at once and so holds nothing, but its id is remembered, and a
            // second <form> before </form> is ignored.
            form_id_ = insert(t.tag).id;
            pop();
            return false;
          default: break;
        }
        break;
      case Kind::kEnd:
        switch (t.tag) {
          case Tag::kTable:
            if (!inScope(Tag::kTable, Scope::kTable)) return false;
            popUntil(Tag::kTable);
            resetInsertionMode();
            return false;
          case Tag::kBody:
          case Tag::kCaption:
          case Tag::kCol:
          case Tag::kColgroup:
          case Tag::kHtml:
          case Tag::kTbody:
          case Tag::kTd:
          case Tag::kTfoot:
          case Tag::kTh:
          case Tag::kThead:
          case Tag::kTr: return false;
          case Tag::kTemplate: return inHead(t);
          default: break;
        }
        break;
    }
    // Anything else is handled as in a body, but placed before the table. The flag covers this one
    // token and must be cleared again, or later content would be moved too.
    foster_ = true;
    const bool again = inBody(t);
    foster_ = false;
    return again;
  }

  bool inTableText(Token& t) {
    switch (t.kind) {
      case Kind::kNull: return false;
      case Kind::kText:
        // A run of text may come in several tokens, and one visible character decides for the
        // whole run, so it is collected first: in "<table> x" the space moves out along with the
        // x.
        pending_.append(t.text);
        pending_text_ = pending_text_ || !allWhitespace(t.text);
        return false;
      default: flushTableText(); return true;
    }
  }
  // Table text goes before the table if any of it is more than white space.
  void flushTableText() {
    if (pending_text_) {
      foster_ = true;
      // Done with foster_ set, so that reopened formatting elements go before the table as well
      // and the text lands in them.
      reconstructFormatting();
      insertText(pending_);
      foster_ = false;
      frameset_ok_ = false;
    } else {
      insertText(pending_);
    }
    pending_.clear();
    mode_ = original_;
  }

  bool inCaption(Token& t) {
    const bool table_end = t.kind == Kind::kEnd && t.tag == Tag::kTable;
    if (t.kind == Kind::kEnd && t.tag == Tag::kCaption) {
      if (!inScope(Tag::kCaption, Scope::kTable)) return false;
      generateImpliedEndTags();
      popUntil(Tag::kCaption);
      clearToMarker();
      mode_ = Mode::kInTable;
      return false;
    }
    if (table_end ||
        (t.kind == Kind::kStart && TagSet{Tag::kCaption, Tag::kCol, Tag::kColgroup, Tag::kTbody,
                                          Tag::kTd, Tag::kTfoot, Tag::kTh, Tag::kThead, Tag::kTr}
                                       .Has(t.tag))) {
      // These tags belong to the table, so the caption is closed and the tag is handled again in
      // table mode.
      if (!inScope(Tag::kCaption, Scope::kTable)) return false;
      generateImpliedEndTags();
      popUntil(Tag::kCaption);
      clearToMarker();
      mode_ = Mode::kInTable;
      return true;
    }
    if (t.kind == Kind::kEnd &&
        TagSet{Tag::kBody, Tag::kCol, Tag::kColgroup, Tag::kHtml, Tag::kTbody, Tag::kTd,
               Tag::kTfoot, Tag::kTh, Tag::kThead, Tag::kTr}
            .Has(t.tag)) {
      return false;
    }
    return inBody(t);
  }

  bool inColumnGroup(Token& t) {
    switch (t.kind) {
      case Kind::kText:
        // Character by character: where the rest is ignored, its white space still counts.
        for (;;) {
          if (insertLeadingWhitespace(t)) return false;
          if (is(current(), Tag::kColgroup)) break;
          std::size_t other = 0;
          while (other < t.text.size() && !IsHTMLWhitespace(t.text[other])) ++other;
          t.text.remove_prefix(other);
        }
        break;
      case Kind::kComment:
      case Kind::kDoctype: return false;
      case Kind::kEOF: return inBody(t);
      case Kind::kStart:
        if (t.tag == Tag::kHtml) return inBody(t);
        if (t.tag == Tag::kCol) {
          insertVoid(t.tag);
          return false;
        }
        if (t.tag == Tag::kTemplate) return inHead(t);
        break;
      case Kind::kEnd:
        if (t.tag == Tag::kColgroup) {
          if (!is(current(), Tag::kColgroup)) return false;
          pop();
          mode_ = Mode::kInTable;
          return false;
        }
        if (t.tag == Tag::kCol) return false;
        if (t.tag == Tag::kTemplate) return inHead(t);
        break;
      default: break;
    }
    // In a template this mode can run without a column group; there is nothing to close then, and
    // the token is dropped.
    if (!is(current(), Tag::kColgroup)) return false;
    pop();
    mode_ = Mode::kInTable;
    return true;
  }

  bool inTableBody(Token& t) {
    if (t.kind == Kind::kStart) {
      switch (t.tag) {
        case Tag::kTr:
          clearToTableBodyContext();
          insert(t.tag);
          mode_ = Mode::kInRow;
          return false;
        case Tag::kTh:
        case Tag::kTd:
          clearToTableBodyContext();
          insert(Tag::kTr);
          mode_ = Mode::kInRow;
          return true;
        case Tag::kCaption:
        case Tag::kCol:
        case Tag::kColgroup:
        case Tag::kTbody:
        case Tag::kTfoot:
        case Tag::kThead: return leaveTableBody();
        default: break;
      }
    } else if (t.kind == Kind::kEnd) {
      switch (t.tag) {
        case Tag::kTbody:
        case Tag::kTfoot:
        case Tag::kThead:
          if (!inScope(t.tag, Scope::kTable)) return false;
          clearToTableBodyContext();
          pop();
          mode_ = Mode::kInTable;
          return false;
        case Tag::kTable: return leaveTableBody();
        case Tag::kBody:
        case Tag::kCaption:
        case Tag::kCol:
        case Tag::kColgroup:
        case Tag::kHtml:
        case Tag::kTd:
        case Tag::kTh:
        case Tag::kTr: return false;
        default: break;
      }
    }
    return inTable(t);
  }
  bool leaveTableBody() {
    // Some table section must be open within this table. In a template that holds bare rows there
    // is none, and the tag is ignored.
    if (!inScope(Tag::kTbody, Scope::kTable) && !inScope(Tag::kThead, Scope::kTable) &&
        !inScope(Tag::kTfoot, Scope::kTable)) {
      return false;
    }
    clearToTableBodyContext();
    pop();
    mode_ = Mode::kInTable;
    return true;
  }

  bool inRow(Token& t) {
    if (t.kind == Kind::kStart) {
      switch (t.tag) {
        case Tag::kTh:
        case Tag::kTd:
          // Drops whatever is still open above the row, so that the cell becomes its direct child.
          clearToRowContext();
          insert(t.tag);
          mode_ = Mode::kInCell;
          pushMarker();
          return false;
        case Tag::kCaption:
        case Tag::kCol:
        case Tag::kColgroup:
        case Tag::kTbody:
        case Tag::kTfoot:
        case Tag::kThead:
        case Tag::kTr: return leaveRow(true);
        default: break;
      }
    } else if (t.kind == Kind::kEnd) {
      switch (t.tag) {
        case Tag::kTr: return leaveRow(false);
        case Tag::kTable: return leaveRow(true);
        case Tag::kTbody:
        case Tag::kTfoot:
        case Tag::kThead:
          if (!inScope(t.tag, Scope::kTable)) return false;
          return leaveRow(true);
        case Tag::kBody:
        case Tag::kCaption:
        case Tag::kCol:
        case Tag::kColgroup:
        case Tag::kHtml:
        case Tag::kTd:
        case Tag::kTh: return false;
        default: break;
      }
    }
    return inTable(t);
  }
  // Closes the row. `reprocess` is false for </tr>, which is used up by this, and true for a tag
  // that also concerns the table around the row.
  bool leaveRow(bool reprocess) {
    if (!inScope(Tag::kTr, Scope::kTable)) return false;
    clearToRowContext();
    pop();
    mode_ = Mode::kInTableBody;
    return reprocess;
  }

  bool inCell(Token& t) {
    if (t.kind == Kind::kEnd) {
      switch (t.tag) {
        case Tag::kTd:
        case Tag::kTh:
          if (!inScope(t.tag, Scope::kTable)) return false;
          generateImpliedEndTags();
          popUntil(t.tag);
          clearToMarker();
          mode_ = Mode::kInRow;
          return false;
        case Tag::kBody:
        case Tag::kCaption:
        case Tag::kCol:
        case Tag::kColgroup:
        case Tag::kHtml: return false;
        case Tag::kTable:
        case Tag::kTbody:
        case Tag::kTfoot:
        case Tag::kThead:
        case Tag::kTr:
          if (!inScope(t.tag, Scope::kTable)) return false;
          closeCell();
          return true;
        default: break;
      }
    } else if (t.kind == Kind::kStart &&
               TagSet{Tag::kCaption, Tag::kCol, Tag::kColgroup, Tag::kTbody, Tag::kTd, Tag::kTfoot,
                      Tag::kTh, Tag::kThead, Tag::kTr}
                   .Has(t.tag)) {
      // A cell tag met without a cell open in this table, as can happen in a template, is ignored.
      if (!inScope(Tag::kTd, Scope::kTable) && !inScope(Tag::kTh, Scope::kTable)) return false;
      closeCell();
      return true;
    }
    return inBody(t);
  }
  void closeCell() {
    generateImpliedEndTags();
    popUntilOneOf({Tag::kTd, Tag::kTh});
    // Formatting opened inside the cell is forgotten with it and is not carried into the next one.
    clearToMarker();
    mode_ = Mode::kInRow;
  }

  bool inSelect(Token& t) {
    switch (t.kind) {
      case Kind::kNull:
      case Kind::kComment:
      case Kind::kDoctype: return false;
      // Formatting elements are not reopened in a select; the text goes straight into the current
      // element.
      case Kind::kText: insertText(t.text); return false;
      case Kind::kEOF: return inBody(t);
      case Kind::kStart:
        switch (t.tag) {
          case Tag::kHtml: return inBody(t);
          case Tag::kOption:
            if (is(current(), Tag::kOption)) pop();
            insert(t.tag);
            return false;
          case Tag::kOptgroup:
            if (is(current(), Tag::kOption)) pop();
            if (is(current(), Tag::kOptgroup)) pop();
            insert(t.tag);
            return false;
          case Tag::kSelect:
            if (inScope(Tag::kSelect, Scope::kSelect)) {
              popUntil(Tag::kSelect);
              resetInsertionMode();
            }
            return false;
          case Tag::kInput:
          case Tag::kKeygen:
          case Tag::kTextarea:
            if (!inScope(Tag::kSelect, Scope::kSelect)) return false;
            popUntil(Tag::kSelect);
            resetInsertionMode();
            // These controls cannot stand in a select, so they close it and are then handled by
            // the mode around it.
            return true;
          case Tag::kScript:
          case Tag::kTemplate: return inHead(t);
          default: return false;
        }
      case Kind::kEnd:
        switch (t.tag) {
          case Tag::kOptgroup:
            // </optgroup> also ends an option that is open directly inside the group.
            if (is(current(), Tag::kOption) && stack_.size() >= 2 &&
                is(stack_[stack_.size() - 2], Tag::kOptgroup)) {
              pop();
            }
            if (is(current(), Tag::kOptgroup)) pop();
            return false;
          case Tag::kOption:
            if (is(current(), Tag::kOption)) pop();
            return false;
          case Tag::kSelect:
            if (!inScope(Tag::kSelect, Scope::kSelect)) return false;
            popUntil(Tag::kSelect);
            resetInsertionMode();
            return false;
          case Tag::kTemplate: return inHead(t);
          default: return false;
        }
    }
    return false;
  }

  bool inSelectInTable(Token& t) {
    static constexpr TagSet kTableParts{Tag::kCaption, Tag::kTable, Tag::kTbody, Tag::kTfoot,
                                        Tag::kThead,   Tag::kTr,    Tag::kTd,    Tag::kTh};
    if ((t.kind == Kind::kStart || t.kind == Kind::kEnd) && kTableParts.Has(t.tag)) {
      // An end tag counts only if its element is open in this table; a start tag ends the select
      // without that question.
      if (t.kind == Kind::kEnd && !inScope(t.tag, Scope::kTable)) return false;
      popUntil(Tag::kSelect);
      resetInsertionMode();
      return true;
    }
    return inSelect(t);
  }

  bool inTemplate(Token& t) {
    const auto switchTo = [&](Mode mode) {
      // The first tag shows what the template holds, and its mode replaces the template's entry,
      // so that resetInsertionMode later comes back to that mode.
      template_modes_.back() = mode;
      mode_ = mode;
      return true;
    };
    switch (t.kind) {
      case Kind::kText:
      case Kind::kNull:
      case Kind::kComment:
      case Kind::kDoctype: return inBody(t);
      case Kind::kStart:
        switch (t.tag) {
          case Tag::kBase:
          case Tag::kBasefont:
          case Tag::kBgsound:
          case Tag::kLink:
          case Tag::kMeta:
          case Tag::kNoframes:
          case Tag::kScript:
          case Tag::kStyle:
          case Tag::kTemplate:
          case Tag::kTitle: return inHead(t);
          case Tag::kCaption:
          case Tag::kColgroup:
          case Tag::kTbody:
          case Tag::kTfoot:
          case Tag::kThead: return switchTo(Mode::kInTable);
          case Tag::kCol: return switchTo(Mode::kInColumnGroup);
          case Tag::kTr: return switchTo(Mode::kInTableBody);
          case Tag::kTd:
          case Tag::kTh: return switchTo(Mode::kInRow);
          default: return switchTo(Mode::kInBody);
        }
      case Kind::kEnd:
        if (t.tag == Tag::kTemplate) return inHead(t);
        return false;
      case Kind::kEOF:
        // Closes one template per step; returning true sends the end of file round again for the
        // templates further out.
        if (!hasTemplate()) return false;
        popUntil(Tag::kTemplate);
        clearToMarker();
        template_modes_.pop_back();
        resetInsertionMode();
        return true;
    }
    return false;
  }

  bool afterBody(Token& t) {
    switch (t.kind) {
      case Kind::kText: {
        // White space is added to the body without leaving this mode. Anything else reopens the
        // body: in "</body> x" the space goes in first, then "x" is processed in body mode.
        const std::size_t ws = whitespacePrefix(t.text);
        if (ws > 0) {
          Token space = t;
          space.text = t.text.substr(0, ws);
          inBody(space);
        }
        t.text.remove_prefix(ws);
        if (t.text.empty()) return false;
        break;
      }
      case Kind::kComment:
      case Kind::kDoctype:
      case Kind::kEOF: return false;
      case Kind::kStart:
        if (t.tag == Tag::kHtml) return inBody(t);
        break;
      case Kind::kEnd:
        if (t.tag == Tag::kHtml) {
          mode_ = Mode::kAfterAfterBody;
          return false;
        }
        break;
      default: break;
    }
    mode_ = Mode::kInBody;
    return true;
  }

  // Frameset documents keep only the white space of their text.
  void insertWhitespaceOf(std::string_view text, bool as_in_body) {
    // "a b\nc" leaves " \n". With as_in_body each run goes through inBody, which also reopens
    // formatting elements.
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t begin = i;
      while (i < text.size() && IsHTMLWhitespace(text[i])) ++i;
      if (i > begin) {
        if (as_in_body) {
          Token space{Kind::kText, Tag::kUnknown, false, text.substr(begin, i - begin)};
          inBody(space);
        } else {
          insertText(text.substr(begin, i - begin));
        }
      }
      while (i < text.size() && !IsHTMLWhitespace(text[i])) ++i;
    }
  }

  bool inFrameset(Token& t) {
    switch (t.kind) {
      case Kind::kText: insertWhitespaceOf(t.text, false); return false;
      case Kind::kStart:
        switch (t.tag) {
          case Tag::kHtml: return inBody(t);
          case Tag::kFrameset: insert(t.tag); return false;
          case Tag::kFrame: insertVoid(t.tag); return false;
          case Tag::kNoframes: return inHead(t);
          default: return false;
        }
      case Kind::kEnd:
        // The root html element is kept even when end tags outnumber the framesets.
        if (t.tag == Tag::kFrameset && stack_.size() > 1) {
          pop();
          if (!is(current(), Tag::kFrameset)) mode_ = Mode::kAfterFrameset;
        }
        return false;
      default: return false;
    }
  }

  bool afterFrameset(Token& t) {
    switch (t.kind) {
      case Kind::kText: insertWhitespaceOf(t.text, false); return false;
      case Kind::kStart:
        if (t.tag == Tag::kHtml) return inBody(t);
        if (t.tag == Tag::kNoframes) return inHead(t);
        return false;
      case Kind::kEnd:
        if (t.tag == Tag::kHtml) mode_ = Mode::kAfterAfterFrameset;
        return false;
      default: return false;
    }
  }

  bool afterAfterBody(Token& t) {
    switch (t.kind) {
      case Kind::kComment:
      case Kind::kEOF: return false;
      case Kind::kDoctype: return inBody(t);
      case Kind::kText: {
        const std::size_t ws = whitespacePrefix(t.text);
        if (ws > 0) {
          Token space = t;
          space.text = t.text.substr(0, ws);
          // As after the body, white space goes in by the body's rules and other text returns to
          // body mode.
          inBody(space);
        }
        t.text.remove_prefix(ws);
        if (t.text.empty()) return false;
        break;
      }
      case Kind::kStart:
        if (t.tag == Tag::kHtml) return inBody(t);
        break;
      default: break;
    }
    mode_ = Mode::kInBody;
    return true;
  }

  bool afterAfterFrameset(Token& t) {
    switch (t.kind) {
      case Kind::kText: insertWhitespaceOf(t.text, true); return false;
      case Kind::kDoctype: return inBody(t);
      case Kind::kStart:
        if (t.tag == Tag::kHtml) return inBody(t);
        if (t.tag == Tag::kNoframes) return inHead(t);
        return false;
      default: return false;
    }
  }

  bool foreign(Token& t) {
    switch (t.kind) {
      // In svg and math a null character becomes U+FFFD, whereas inBody drops it.
      case Kind::kNull: insertText("\xEF\xBF\xBD"); return false;
      case Kind::kText:
        insertText(t.text);
        if (frameset_ok_ && !allWhitespace(t.text)) frameset_ok_ = false;
        return false;
      case Kind::kStart: {
        const bool font_breaks_out = t.tag == Tag::kFont && (tokenizer_.HasAttribute("color") ||
                                                             tokenizer_.HasAttribute("face") ||
                                                             tokenizer_.HasAttribute("size"));
        if (kBreakout.Has(t.tag) || font_breaks_out) {
          // An HTML tag inside svg or math ends it: for "<svg><g><div>" g and svg are popped, and
          // the div is then handled by the HTML rules. Popping stops early at an element in which
          // HTML is allowed.
          pop();
          while (!(isMathMLTextPoint(current()) || isHTMLPoint(current()) ||
                   current().ns == Ns::kHTML)) {
            pop();
          }
          return true;
        }
        const Ns ns = current().ns;
        Element& e = insert(t.tag, ns);
        // Set on the stack's own entry, and before the pop below, after which the reference is no
        // longer good.
        if (ns == Ns::kMathML && t.tag == Tag::kAnnotationXml) e.html_point = htmlEncoding();
        if (t.self_closing) pop();
        return false;
      }
      case Kind::kEnd: {
        // gumbo compares all that is between the end tag's "</" and '>': one with attributes
        // or white space closes no svg or math element.
        const std::string_view name = tokenizer_.TagName();
        if (foreign_names_[nameSlot(name)] == 0) return byMode(t);
        // Looks for the name among the svg and math elements down to the nearest HTML one. If none
        // has it, the end tag goes to the current mode's rules and may close an HTML element
        // further down.
        for (std::size_t i = stack_.size() - 1; i > 0; --i) {
          if (sameName(stack_[i].name, name)) {
            while (stack_.size() > i) pop();
            return false;
          }
          if (stack_[i - 1].ns == Ns::kHTML) return byMode(t);
        }
        return false;
      }
      default: return false;
    }
  }

  // Tells whether an annotation-xml holds HTML; the encoding is compared without regard to ASCII
  // case, but otherwise exactly.
  bool htmlEncoding() {
    std::string encoding;
    if (!tokenizer_.AttributeValue("encoding", encoding)) return false;
    for (char& c : encoding) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return encoding == "text/html" || encoding == "application/xhtml+xml";
  }

  HTMLTokenizer& tokenizer_;
  Output out_;
  std::vector<Element> stack_;
  std::vector<Formatting> formatting_;
  std::vector<std::uint32_t> moved_;  // the clones an adoption puts around the furthest block
  // One entry per open HTML template, the innermost last: the mode its content is parsed in.
  std::vector<Mode> template_modes_;
  StackIndex index_;
  bool index_dirty_ = false;  // an element left or joined the stack below its top
  static constexpr std::size_t kNameSlots = 1024;
  // svg and math elements on the stack, by a hash of their names: an end tag whose name none
  // of them has goes straight to the HTML rules.
  std::array<std::uint32_t, kNameSlots> foreign_names_{};
  // Spares reconstructFormatting a walk of the stack for each entry it tests.
  std::vector<bool> open_;  // by element id: on the stack
  Mode mode_ = Mode::kInitial;
  // Serves both kText and kInTableText. The two do not overlap, because table text is flushed and
  // its mode restored before a text element opens.
  Mode original_ = Mode::kInitial;
  // Ids are not reused, so one kept in formatting_ or form_id_ does not come to mean a different
  // element.
  std::uint32_t next_id_ = 0;
  Element head_;  // kept to be opened again after it was closed
  bool has_head_ = false;
  // The form that is open outside templates, kept until its end tag even if it has left the stack,
  // as a form in a table does at once.
  std::uint32_t form_id_ = kNone;
  std::string pending_;  // table text, until it is known whether it goes before the table
  bool pending_text_ = false;
  bool frameset_ok_ = true;
  bool foster_ = false;
  bool quirks_ = true;
  bool skip_newline_ = false;
  bool detached_ = false;  // the text element of the mode was dropped for depth
};

}  // namespace

std::string HTMLToText(std::string_view html) {
  std::string text;
  {
    // The inner block destroys the tokenizer and the builder before the trim, so that their memory
    // is among what can be given back.
    HTMLTokenizer tokenizer(html);
    TreeBuilder builder(tokenizer, html.size());
    tokenizer.Run(builder);
    text = builder.Text();
  }
  if (html.size() >= kTrimAfter) malloc_trim(0);
  return text;
}

}  // namespace helpers
