#pragma once
// The tokenizer of an HTML5 parser, reduced to what the text of a document depends on: it
// finds every tag, comment and doctype exactly where a browser would, decodes the text between
// them, and keeps of a start tag only its name and where its attributes lie in the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace helpers {

// The element names the tree builder tells apart (gumbo's list); any other name is kUnknown,
// and all unknown names count as the same element, as they do for gumbo.
// clang-format off
enum class HTMLTag : std::uint8_t {
  kA, kAbbr, kAcronym, kAddress, kAnnotationXml, kApplet, kArea, kArticle, kAside, kAudio, kB,
  kBase, kBasefont, kBdi, kBdo, kBgsound, kBig, kBlink, kBlockquote, kBody, kBr, kButton, kCanvas,
  kCaption, kCenter, kCite, kCode, kCol, kColgroup, kData, kDatalist, kDd, kDel, kDesc, kDetails,
  kDfn, kDir, kDiv, kDl, kDt, kEm, kEmbed, kFieldset, kFigcaption, kFigure, kFont, kFooter,
  kForeignObject, kForm, kFrame, kFrameset, kH1, kH2, kH3, kH4, kH5, kH6, kHead, kHeader, kHgroup,
  kHr, kHtml, kI, kIframe, kImage, kImg, kInput, kIns, kIsindex, kKbd, kKeygen, kLabel, kLegend,
  kLi, kLink, kListing, kMain, kMalignmark, kMap, kMark, kMarquee, kMath, kMenu, kMenuitem, kMeta,
  kMeter, kMglyph, kMi, kMn, kMo, kMs, kMtext, kMulticol, kNav, kNextid, kNobr, kNoembed,
  kNoframes, kNoscript, kObject, kOl, kOptgroup, kOption, kOutput, kP, kParam, kPlaintext, kPre,
  kProgress, kQ, kRb, kRp, kRt, kRtc, kRuby, kS, kSamp, kScript, kSection, kSelect, kSmall,
  kSource, kSpacer, kSpan, kStrike, kStrong, kStyle, kSub, kSummary, kSup, kSvg, kTable, kTbody,
  kTd, kTemplate, kTextarea, kTfoot, kTh, kThead, kTime, kTitle, kTr, kTrack, kTt, kU, kUl, kVar,
  kVideo, kWbr, kXmp,
  kUnknown,
};
// clang-format on
inline constexpr std::size_t kHTMLTagCount = static_cast<std::size_t>(HTMLTag::kUnknown) + 1;

// HTML's ASCII whitespace: space, tab, line feed, form feed, carriage return.
constexpr bool IsHTMLWhitespace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
}

// The tag a lower-case name stands for.
HTMLTag HTMLTagFromName(std::string_view lower_name);

// What the tokenizer emits, in document order. Views are valid only during the call.
class HTMLTokenSink {
 public:
  // Text with CR LF and CR made LF, and bytes that are not UTF-8, controls and noncharacters
  // made U+FFFD; it holds no U+0000.
  virtual void Text(std::string_view text) = 0;
  // A U+0000 where the tree builder decides what it becomes (the data state, CDATA).
  virtual void Null() = 0;
  // The tokenizer's state is data again when this is called; the sink may switch it.
  virtual void StartTag(HTMLTag tag, bool self_closing) = 0;
  virtual void EndTag(HTMLTag tag) = 0;
  virtual void Comment() = 0;
  virtual void Doctype() = 0;
  virtual void EndOfFile() = 0;
  // Whether <![CDATA[ opens a CDATA section here: only inside svg or math.
  [[nodiscard]] virtual bool CDATAAllowed() const = 0;

 protected:
  HTMLTokenSink() = default;
  HTMLTokenSink(const HTMLTokenSink&) = default;
  HTMLTokenSink& operator=(const HTMLTokenSink&) = default;
  ~HTMLTokenSink() = default;
};

class HTMLTokenizer {
 public:
  enum class State : std::uint8_t { kData, kRCDATA, kRAWTEXT, kScriptData, kPLAINTEXT };

  explicit HTMLTokenizer(std::string_view input) : input_(input) {}

  // Tokenizes the whole input into `sink`.
  void Run(HTMLTokenSink& sink);
  void SetState(State state) { state_ = state; }

  // The name of the tag being emitted as gumbo reads it back from the tag's text, which is what
  // it compares svg and math elements by (only during StartTag and EndTag): a start tag's name
  // as written; all that is between an end tag's "</" and '>'.
  [[nodiscard]] std::string_view TagName() const { return tag_name_; }

  // The attributes of the start tag being emitted (only during StartTag). The first of a
  // repeated name counts; names are compared without regard to ASCII case.
  [[nodiscard]] bool HasAttribute(std::string_view lower_name) const;
  // The value with its character references decoded; false when there is no such attribute.
  bool AttributeValue(std::string_view lower_name, std::string& value) const;
  // The same for every set of attributes that holds the same names and values, in any order.
  [[nodiscard]] std::uint64_t AttributesDigest() const;

 private:
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  struct Attribute {
    Span name;
    Span value;
  };

  void data();
  void rawText(bool char_refs);
  void scriptData();
  [[nodiscard]] bool appropriateEndTagAt(std::size_t pos) const;
  void tagOpen();
  void tag(bool start);
  bool attributes(bool record, bool& self_closing);
  void markupDeclaration();
  void comment(std::size_t pos);
  void skipPast(char c);
  enum class TextKind : std::uint8_t { kData, kRCDATA, kRaw, kCDATA, kAttribute };
  void text(std::string_view raw, TextKind kind);
  // Every token ends what a "</>" left unclaimed.
  void emit(std::string_view text) {
    unclaimed_ = std::string_view::npos;
    if (collect_ != nullptr) {
      collect_->append(text);
    } else {
      sink_->Text(text);
    }
  }
  void emitComment() {
    unclaimed_ = std::string_view::npos;
    sink_->Comment();
  }
  std::size_t charRef(std::string_view raw, bool in_attribute);
  [[nodiscard]] std::string_view attributeName(const Attribute& a) const;
  [[nodiscard]] const Attribute* findAttribute(std::string_view lower_name) const;
  void decodeValue(const Attribute& a, std::string& value) const;

  std::string_view input_;
  std::size_t pos_ = 0;
  State state_ = State::kData;
  HTMLTag last_start_tag_ = HTMLTag::kUnknown;
  std::string_view tag_name_;
  // Where a "</>", which is no token, left the start of the next token's text.
  std::size_t unclaimed_ = std::string_view::npos;
  HTMLTokenSink* sink_ = nullptr;
  // The attributes of the current start tag, as places in the input; only the first few of a
  // tag are kept, so that markup with endless attributes costs nothing.
  std::vector<Attribute> attributes_;
  std::string decoded_;             // a character reference's text, decoded before it is emitted
  std::string gathered_;            // text of the slow path, waiting to be emitted
  std::string* collect_ = nullptr;  // where text goes instead of the sink, for attribute values
};

}  // namespace helpers
