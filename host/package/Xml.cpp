#include "host/package/Xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "host/package/PackageJob.h"

namespace host::package {

namespace {

// What libxml2 is given at once: between pieces the stop is asked and the next piece's
// start tags are counted. Even, so that no UTF-16 unit is split.
constexpr std::size_t kPiece = 64 * 1024;

// libxml2 counts depth itself only when it builds a tree; its limit, kept.
constexpr int kMaxDepth = 256;

std::string_view View(const xmlChar* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The first error libxml2 reports, with its line: from the parser, and from what it does
// without a parser at hand (the decoding of UTF-16), which it would otherwise print.
struct FirstError {
  std::optional<std::string> message;
  std::string unstructured;  // what came as printf-style pieces, should nothing else come

  static void Record(void* self, xmlErrorPtr error) {
    auto* first = static_cast<FirstError*>(self);
    if (first->message || error == nullptr || error->level < XML_ERR_ERROR) {
      return;
    }
    std::string text = Trimmed(error->message != nullptr ? error->message : "not well-formed XML");
    first->message = InOurWords(text) + (error->line > 0 ? " (line " + std::to_string(error->line) + ")" : "");
  }

  static void RecordPiece(void* self, const char* format, ...) {
    auto* first = static_cast<FirstError*>(self);
    char piece[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(piece, sizeof piece, format, arguments);
    va_end(arguments);
    if (first->unstructured.size() < 1024) first->unstructured += piece;
  }

  std::string Message() const {
    if (message) return *message;
    const std::string text = Trimmed(unstructured);
    return text.empty() ? "not well-formed XML" : InOurWords(text);
  }

  static std::string Trimmed(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  // libxml2 words the limits it keeps (XML_PARSE_HUGE left off) for a programmer, and
  // advises lifting them: the person whose job it refuses needs to know which limit.
  static std::string InOurWords(const std::string& text) {
    const auto has = [&](const char* words) { return text.find(words) != std::string::npos; };
    if (has("Excessive depth")) {
      return "elements nest deeper than the limit of " + std::to_string(kMaxDepth) + " levels";
    }
    if (has("XML_PARSE_HUGE") || has("Huge input lookup") || has("huge text node") || has("too long")) {
      return "an attribute value, a text or a name is longer than the limit of 10,000,000 bytes";
    }
    if (has("input conversion failed")) {
      return "a character cannot be decoded in the markup's encoding (" + text + ")";
    }
    return text;
  }
};

// libxml2 reports what it meets without a parser (a character its decoder refuses) to the
// calling thread's handlers; they are per thread, so setting them for the length of one
// scan catches those reports and disturbs no other thread's.
class ThreadErrorsTo {
 public:
  explicit ThreadErrorsTo(FirstError* error)
      : structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(error, &FirstError::Record);
    xmlSetGenericErrorFunc(error, &FirstError::RecordPiece);
  }
  ~ThreadErrorsTo() {
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
    xmlSetGenericErrorFunc(genericContext_, generic_);
  }
  ThreadErrorsTo(const ThreadErrorsTo&) = delete;
  ThreadErrorsTo& operator=(const ThreadErrorsTo&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
  xmlGenericErrorFunc generic_;
  void* genericContext_;
};

// How the markup's characters are laid out, as libxml2 will decide from its first bytes.
enum class Units { Bytes, Utf16Le, Utf16Be };

Units UnitsOf(const Bytes& bytes, const std::function<PackageError(const std::string&)>& fail) {
  const auto starts = [&](std::initializer_list<unsigned> prefix) {
    return bytes.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                      [](unsigned expected, std::uint8_t byte) { return expected == byte; });
  };
  if (starts({0x00, 0x00, 0xFE, 0xFF}) || starts({0xFF, 0xFE, 0x00, 0x00}) || starts({0x00, 0x00, 0x00, 0x3C}) ||
      starts({0x3C, 0x00, 0x00, 0x00}) || starts({0x00, 0x00, 0x3C, 0x00}) || starts({0x00, 0x3C, 0x00, 0x00})) {
    throw fail("the markup is in UCS-4, which is not read; UTF-8 or UTF-16 is");
  }
  if (starts({0x4C, 0x6F, 0xA7, 0x94})) {
    throw fail("the markup is in EBCDIC, which is not read; UTF-8 or UTF-16 is");
  }
  if (starts({0xFF, 0xFE}) || starts({0x3C, 0x00, 0x3F, 0x00})) return Units::Utf16Le;
  if (starts({0xFE, 0xFF}) || starts({0x00, 0x3C, 0x00, 0x3F})) return Units::Utf16Be;
  return Units::Bytes;
}

std::string Lower(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// Where an 8-bit document's XML declaration ends (past its "?>"); 0 without one.
std::size_t DeclarationEnd(const Bytes& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t mark = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  if (text.substr(mark, 5) != "<?xml") return 0;
  const std::size_t end = text.find("?>", mark);
  return end == std::string_view::npos ? 0 : end + 2;
}

// Encodings in which every byte below 0x40 is the ASCII character, whatever comes before
// it: the start-tag count below reads them as it reads UTF-8. Stateful 7-bit encodings
// (UTF-7, ISO-2022) and EBCDIC code pages are not among them.
bool AsciiBased(const std::string& name) {
  const auto begins = [&](std::string_view prefix) { return name.compare(0, prefix.size(), prefix) == 0; };
  static const char* const kNames[] = {"utf-8",  "utf8",   "us-ascii",  "ascii",     "shift_jis", "sjis",
                                       "euc-jp", "euc-kr", "gb2312",    "gbk",       "gb18030",   "big5",
                                       "koi8-r", "koi8-u", "latin1",    "utf-16",    "utf16"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames) || begins("iso-8859-") ||
         begins("iso8859-") || begins("iso_8859-") || begins("windows-125") || begins("cp125");
}

// Follows the raw markup piece by piece, before libxml2 is given the piece, and counts
// the attributes of each start tag and the namespace declarations in scope at it (its
// own and those of the elements around it). It reads markup as libxml2 does (comments,
// CDATA sections, processing instructions, quoted values), so for well-formed markup it
// counts exactly what libxml2 will read; where the markup is not well-formed the two may
// part, but libxml2 stops at the first error it reports (see OnError), before reading on.
class MarkupCount {
 public:
  MarkupCount(std::uint64_t maxAttributes, std::uint64_t maxDeclarations)
      : maxAttributes_(maxAttributes), maxDeclarations_(maxDeclarations) {}

  // Sets `exceeded` to the first limit's message (without the part's name).
  template <typename Unit>
  void Scan(const Unit* units, std::size_t count) {
    for (std::size_t i = 0; i < count && !exceeded; ++i) {
      Step(static_cast<char32_t>(units[i]));
    }
  }

  std::optional<std::string> exceeded;

 private:
  enum class State {
    Text,
    Open,         // after '<'
    Bang,         // after "<!": a comment, a CDATA section or a document type
    Skip,         // in a comment, CDATA section or processing instruction, up to `end_`
    EndTag,       // up to its '>'
    ElementName,
    InTag,
    Name,
    Quoted,
  };

  static bool Space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool EndsName(char32_t c) {
    return Space(c) || c == '>' || c == '<' || c == '/' || c == '=' || c == '"' || c == '\'';
  }

  void Step(char32_t c) {
    switch (state_) {
      case State::Text:
        if (c == '<') state_ = State::Open;
        return;
      case State::Open:
        if (c == '/') {
          state_ = State::EndTag;
        } else if (c == '?') {
          SkipTo("?>");
        } else if (c == '!') {
          state_ = State::Bang;
          bang_.clear();
        } else {
          state_ = State::ElementName;
          attributes_ = declarations_ = 0;
          slash_ = false;
        }
        return;
      case State::Bang: {
        // "<!--" begins a comment and "<![CDATA[" a section; anything else is a document
        // type, which the scan refuses as soon as libxml2 reports it.
        const std::string_view comment = "--", cdata = "[CDATA[";
        bang_ += c < 0x80 ? static_cast<char>(c) : '\0';
        if (bang_ == comment) {
          SkipTo("-->");
        } else if (bang_ == cdata) {
          SkipTo("]]>");
        } else if (comment.substr(0, bang_.size()) != bang_ && cdata.substr(0, bang_.size()) != bang_) {
          state_ = State::Text;
        }
        return;
      }
      case State::Skip:
        if (c == static_cast<char32_t>(end_[matched_])) {
          if (end_[++matched_] == '\0') state_ = State::Text;
        } else if (!(matched_ == 2 && end_[0] == end_[1] && c == static_cast<char32_t>(end_[0]))) {
          // "--->" and "]]]>" end too: there the last two still match.
          matched_ = c == static_cast<char32_t>(end_[0]) ? 1 : 0;
        }
        return;
      case State::EndTag:
        if (c == '>') {
          state_ = State::Text;
          if (!scopes_.empty()) {
            inScope_ -= scopes_.back();
            scopes_.pop_back();
          }
        }
        return;
      case State::ElementName:
        if (EndsName(c)) {
          state_ = State::InTag;
          InTag(c);
        }
        return;
      case State::InTag:
        InTag(c);
        return;
      case State::Name:
        if (EndsName(c)) {
          EndName();
          state_ = State::InTag;
          InTag(c);
          return;
        }
        if (nameLength_ < 5) {
          xmlnsSoFar_ = xmlnsSoFar_ && c == static_cast<char32_t>("xmlns"[nameLength_]);
        } else if (nameLength_ == 5) {
          prefixedDeclaration_ = xmlnsSoFar_ && c == ':';
        }
        ++nameLength_;
        return;
      case State::Quoted:
        if (c == quote_) state_ = State::InTag;
        return;
    }
  }

  void SkipTo(const char* end) {
    state_ = State::Skip;
    end_ = end;
    matched_ = 0;
  }

  void InTag(char32_t c) {
    if (c == '>') {
      state_ = State::Text;
      if (!slash_) {
        scopes_.push_back(declarations_);
        inScope_ += declarations_;
      }
      return;
    }
    slash_ = c == '/';
    if (c == '"' || c == '\'') {
      quote_ = c;
      state_ = State::Quoted;
    } else if (c == '<') {
      state_ = State::Open;  // not well-formed: libxml2 stops here
    } else if (!Space(c) && c != '/' && c != '=') {
      state_ = State::Name;
      nameLength_ = 1;
      xmlnsSoFar_ = c == 'x';
      prefixedDeclaration_ = false;
    }
  }

  void EndName() {
    if (prefixedDeclaration_ || (nameLength_ == 5 && xmlnsSoFar_)) {
      ++declarations_;
      if (inScope_ + declarations_ > maxDeclarations_) {
        exceeded = "an element has more than the limit of " + std::to_string(maxDeclarations_) +
                   " namespace declarations in scope";
      }
    } else if (++attributes_ > maxAttributes_) {
      exceeded = "an element has more than the limit of " + std::to_string(maxAttributes_) + " attributes";
    }
  }

  std::uint64_t maxAttributes_, maxDeclarations_;
  State state_ = State::Text;
  const char* end_ = "";
  std::size_t matched_ = 0;
  std::string bang_;
  char32_t quote_ = 0;
  bool slash_ = false;
  std::uint64_t attributes_ = 0, declarations_ = 0;
  std::vector<std::uint64_t> scopes_;  // the declarations of each open element
  std::uint64_t inScope_ = 0;
  std::size_t nameLength_ = 0;
  bool xmlnsSoFar_ = false, prefixedDeclaration_ = false;
};

// What the parser's callbacks share with the scan. No C++ exception may cross libxml2's
// frames: a callback keeps what went wrong and stops the parser.
struct ScanState {
  xmlParserCtxtPtr parser = nullptr;
  const std::function<void(const XmlElement&)>* visit = nullptr;
  FirstError error;
  std::exception_ptr thrown;
  std::optional<std::string> refused;  // our own reason, ahead of libxml2's
  XmlElement element;
  int depth = 0;
  bool rooted = false;

  void Refuse(std::string reason) {
    if (!refused) refused = std::move(reason);
    xmlStopParser(parser);
  }
};

// With entity substitution off, libxml2 hands an attribute value's "&amp;" and "&#38;" on
// as "&#38;", for a tree builder to read again; nothing else with '&' can remain (no
// entity can be declared), so that one is read here.
std::string AttributeValue(const xmlChar* begin, const xmlChar* end) {
  std::string value(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  for (std::size_t at = 0; (at = value.find("&#38;", at)) != std::string::npos; ++at) {
    value.replace(at, 5, "&");
  }
  return value;
}

void OnStartElement(void* context, const xmlChar* localName, const xmlChar*, const xmlChar*, int, const xmlChar**,
                    int attributeCount, int, const xmlChar** attributes) {
  auto* state = static_cast<ScanState*>(context);
  if (state->depth >= kMaxDepth) {
    state->Refuse("elements nest deeper than the limit of " + std::to_string(kMaxDepth) + " levels");
    return;
  }
  try {
    XmlElement& element = state->element;
    element.depth = state->depth++;
    element.localName = View(localName);
    element.attributes.clear();
    // Five pointers each: local name, prefix, namespace, value, end of value.
    for (int i = 0; i < attributeCount; ++i) {
      const xmlChar** attribute = attributes + 5 * i;
      if (attribute[2] != nullptr) continue;  // in a namespace: names nothing of ours
      element.attributes.emplace_back(std::string(View(attribute[0])), AttributeValue(attribute[3], attribute[4]));
    }
    state->rooted = true;
    (*state->visit)(element);
  } catch (...) {
    state->thrown = std::current_exception();
    xmlStopParser(state->parser);
  }
}

void OnEndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  --static_cast<ScanState*>(context)->depth;
}

// Called for any document type declaration, before its internal subset is read: no
// entity is ever declared.
void OnDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  static_cast<ScanState*>(context)->Refuse("a document type declaration is not allowed");
}

void OnError(void* context, xmlErrorPtr error) {
  auto* state = static_cast<ScanState*>(context);
  FirstError::Record(&state->error, error);
  // The first error decides; what libxml2 would read after it is not looked at.
  if (state->error.message) xmlStopParser(state->parser);
}

struct ParserFree {
  void operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }
};

}  // namespace

std::optional<std::string> XmlElement::Attribute(std::string_view name) const {
  for (const auto& [attribute, value] : attributes) {
    if (attribute == name) {
      return value;
    }
  }
  return std::nullopt;
}

void ScanXml(const Bytes& bytes, std::string_view partName, const PackageLimits& limits,
             const std::function<void(const XmlElement&)>& visit) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmlInitParser(); });
  const auto fail = [&](const std::string& reason) {
    return PackageError("part " + std::string(partName) + ": " + reason);
  };
  const auto stopped = [&] {
    return PackageStopped("part " + std::string(partName) + ": stopped while it was being read");
  };
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw fail("too large to read as XML");
  }
  if (bytes.empty()) {
    throw fail("no root element");
  }
  const Units units = UnitsOf(bytes, fail);
  // No network, no entity substitution, no DTD loading, and libxml2's own limits on sizes
  // left in place. UTF-16 markup is read as UTF-16 whatever it declares: what the start
  // tags are counted in must be what libxml2 reads.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (units != Units::Bytes) {
    options |= XML_PARSE_IGNORE_ENC;
  }

  ScanState state;  // outlives the parser, which reports to it
  state.visit = &visit;
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = OnStartElement;
  handler.endElementNs = OnEndElement;
  handler.internalSubset = OnDocumentType;
  handler.serror = OnError;
  const ThreadErrorsTo threadErrors(&state.error);
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlCreatePushParserCtxt(&handler, &state, nullptr, 0, nullptr));
  if (!parser) {
    throw std::bad_alloc();
  }
  state.parser = parser.get();
  xmlCtxtUseOptions(parser.get(), options);

  MarkupCount count(limits.maxAttributesPerElement, limits.maxNamespaceDeclarationsInScope);
  // The XML declaration goes to libxml2 alone: the encoding it switches to is then known
  // before any markup is read in it.
  const std::size_t declaration = units == Units::Bytes ? DeclarationEnd(bytes) : 0;
  int status = 0;
  for (std::size_t at = 0, size = 0; at < bytes.size() && !state.thrown && !state.refused && !state.error.message;
       at += size) {
    if (limits.stopRequested && limits.stopRequested()) {
      throw stopped();
    }
    size = std::min(at == 0 && declaration > 0 ? declaration : kPiece, bytes.size() - at);
    const std::uint8_t* piece = bytes.data() + at;
    if (units == Units::Bytes) {
      count.Scan(piece, size);
    } else {
      std::u16string wide(size / 2, u'\0');
      for (std::size_t i = 0; i < wide.size(); ++i) {
        const unsigned first = piece[2 * i], second = piece[2 * i + 1];
        wide[i] = static_cast<char16_t>(units == Units::Utf16Le ? first | second << 8 : first << 8 | second);
      }
      count.Scan(wide.data(), wide.size());
    }
    if (count.exceeded) {
      throw fail(*count.exceeded);
    }
    status = xmlParseChunk(parser.get(), reinterpret_cast<const char*>(piece), static_cast<int>(size),
                           at + size == bytes.size() ? 1 : 0);
    // What libxml2 decodes 8-bit markup with, once it has read the declaration.
    const xmlCharEncodingHandler* decoder =
        parser->input != nullptr && parser->input->buf != nullptr ? parser->input->buf->encoder : nullptr;
    if (units == Units::Bytes && decoder != nullptr && decoder->name != nullptr && !AsciiBased(Lower(decoder->name))) {
      throw fail("the markup is in " + Lower(decoder->name) + ", which is not read; UTF-8 or UTF-16 is");
    }
  }
  if (state.thrown) {
    std::rethrow_exception(state.thrown);
  }
  if (state.refused) {
    throw fail(*state.refused);
  }
  if (status != 0 || state.error.message || !parser->wellFormed) {
    throw fail(state.error.Message());
  }
  if (!state.rooted) {
    throw fail("no root element");
  }
}

std::string EscapeAttribute(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace host::package
