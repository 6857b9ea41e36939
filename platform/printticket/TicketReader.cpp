// Reading and checking Print Schema documents.
#include "TicketReader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "NamePositions.h"
#include "ServiceError.h"
#include "XmlParser.h"

namespace platform::printticket {
namespace {

// Names quoted from the input are cut to this length so a hostile name cannot make
// the message huge.
constexpr size_t kMaxQuotedLength = 80;

// The cut counts bytes, so it may split a multi-byte character; Utf8ToUtf16 turns such a remnant
// into U+FFFD.
std::string Quote(std::string_view text) {
  if (text.size() <= kMaxQuotedLength) return std::string(text);
  return std::string(text.substr(0, kMaxQuotedLength)) + "...";
}

// The view borrows libxml2's memory and dies with the node or string it points to, so whatever
// goes into the model is copied. A null pointer gives an empty view.
std::string_view View(const xmlChar* text) {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

const xmlChar* Chars(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimXmlSpace(std::string_view text) {
  while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// xmlValidateNCName returns 0 for a valid name; the 0 passed in forbids surrounding spaces.
// NameKey depends on local parts passing this test, as its separator is a space.
bool IsNcName(const std::string& text) { return !text.empty() && xmlValidateNCName(Chars(text.c_str()), 0) == 0; }

std::optional<ElementKind> KindFromLocalName(std::string_view local) {
  static constexpr std::pair<std::string_view, ElementKind> kKinds[] = {
      {"Feature", ElementKind::Feature},
      {"Option", ElementKind::Option},
      {"ScoredProperty", ElementKind::ScoredProperty},
      {"Property", ElementKind::Property},
      {"ParameterInit", ElementKind::ParameterInit},
      {"ParameterRef", ElementKind::ParameterRef},
      {"ParameterDef", ElementKind::ParameterDef},
      {"Value", ElementKind::Value},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == local) return kind;
  }
  return std::nullopt;
}

// Which elements may appear where; `parent` empty means the root.
bool MayContain(DocumentKind document, std::optional<ElementKind> parent, ElementKind child) {
  using K = ElementKind;
  // Among the containment rules the document kind matters only here: a ticket's root takes
  // ParameterInit, a capabilities root ParameterDef. Below the root the same rules serve both.
  if (!parent) {
    if (child == K::Feature || child == K::Property) return true;
    return document == DocumentKind::PrintTicket ? child == K::ParameterInit : child == K::ParameterDef;
  }
  switch (*parent) {
    case K::Feature: return child == K::Feature || child == K::Option || child == K::Property;
    case K::Option: return child == K::ScoredProperty || child == K::Property;
    case K::ScoredProperty:
      return child == K::ScoredProperty || child == K::Property || child == K::Value || child == K::ParameterRef;
    case K::Property: return child == K::Property || child == K::Value;
    case K::ParameterInit: return child == K::Value;
    case K::ParameterDef: return child == K::Property;
    case K::ParameterRef:
    case K::Value: return false;
  }
  return false;
}

bool NameRequired(ElementKind kind) { return kind != ElementKind::Option && kind != ElementKind::Value; }

// Walks the libxml2 tree once, top down, and builds the model from it: Read checks the root,
// ReadChildren and ReadElement call each other for the levels below, and ReadValue handles the
// leaves with text. The first breach of the format throws FormatError and nothing partial is
// returned. Elements are cut out of the document as they are read, so Read works once per
// document: a second call would find the root without its child elements.
class Reader {
 public:
  Reader(xmlDoc* doc, DocumentKind expected, size_t maxOptionsPerFeature)
      : doc_(doc), expected_(expected), maxOptionsPerFeature_(maxOptionsPerFeature) {}

  SchemaDocument Read() {
    xmlNode* root = xmlDocGetRootElement(doc_);
    if (root == nullptr) throw FormatError("XML document must contain a top-level element");
    const std::string_view rootName = expected_ == DocumentKind::PrintTicket ? "PrintTicket" : "PrintCapabilities";
    // Compares namespace and local name, so the prefix the document chose does not matter.
    if (!IsFramework(root) || View(root->name) != rootName) {
      Fail(root, "the root element is <" + ElementDisplay(root) + ">, not <psf:" + std::string(rootName) + ">");
    }
    CheckAttributes(root, std::nullopt);
    XmlString version(xmlGetNoNsProp(root, Chars("version")));
    if (!version) Fail(root, "the root element has no version attribute");
    if (View(version.get()) != "1") {
      Fail(root, "version \"" + Quote(View(version.get())) + "\" is not supported; only version \"1\" is");
    }

    SchemaDocument document;
    document.kind = expected_;
    // Covers the root's own declarations only; prefixes declared further down are still found by
    // ResolveQName but are not listed.
    for (xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next) {
      if (ns->href != nullptr) document.declaredNamespaces.emplace_back(View(ns->href));
    }
    document.children = ReadChildren(root, std::nullopt, 1);
    return document;
  }

 private:
  // Never returns, so code after a failed check can rely on what was checked, with no else branch.
  [[noreturn]] void Fail(const xmlNode* node, const std::string& message) const {
    throw FormatError(message + " (line " + std::to_string(xmlGetLineNo(node)) + ")");
  }

  static bool IsFramework(const xmlNode* node) {
    return node->ns != nullptr && View(node->ns->href) == kPsfNamespace;
  }

  static std::string ElementDisplay(const xmlNode* node) {
    std::string name(View(node->name));
    if (node->ns != nullptr && node->ns->prefix != nullptr) name = std::string(View(node->ns->prefix)) + ":" + name;
    return Quote(name);
  }

  // Resolves "prefix:local" against the namespaces in scope at `node`. An explicit
  // prefix is required: unprefixed names would fall into the default namespace, which
  // the framework does not use for keywords.
  QName ResolveQName(xmlNode* node, std::string_view text, std::string_view what) const {
    // Splits at the first colon; a second one lands in the local part and fails the NCName test,
    // so "a:b:c" is refused.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      Fail(node, std::string(what) + " \"" + Quote(text) + "\" has no namespace prefix");
    }
    std::string prefix(text.substr(0, colon));
    std::string local(text.substr(colon + 1));
    if (!IsNcName(prefix) || !IsNcName(local)) {
      Fail(node, std::string(what) + " \"" + Quote(text) + "\" is not a qualified name");
    }
    // The search climbs from node through its ancestors, so names must be resolved while the node
    // is still in the tree.
    xmlNs* ns = xmlSearchNs(doc_, node, Chars(prefix.c_str()));
    if (ns == nullptr || ns->href == nullptr) {
      Fail(node, std::string(what) + " \"" + Quote(text) + "\" uses the undeclared prefix \"" + Quote(prefix) + "\"");
    }
    return QName{std::string(View(ns->href)), std::move(local), std::move(prefix)};
  }

  // Runs before any attribute's value is read, so later code need not ask whether one belongs
  // there. Namespace declarations are not refused, since libxml2 keeps them in nsDef and not among
  // the properties. No kind means the root element.
  void CheckAttributes(xmlNode* node, std::optional<ElementKind> kind) const {
    for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
      const std::string_view name = View(attr->name);
      bool allowed = false;
      if (attr->ns == nullptr) {
        if (!kind) {
          allowed = name == "version" || name == "propagate";
        } else {
          allowed = (name == "name" && *kind != ElementKind::Value) ||
                    (name == "constrained" && *kind == ElementKind::Option) || name == "propagate";
        }
      } else if (View(attr->ns->href) == kXsiNamespace) {
        // An empty kind compares unequal to Value, so the root may not carry xsi:type; an
        // attribute of another namespace stays refused.
        allowed = name == "type" && kind == ElementKind::Value;
      }
      if (!allowed) {
        std::string shown(name);
        if (attr->ns != nullptr && attr->ns->prefix != nullptr) shown = std::string(View(attr->ns->prefix)) + ":" + shown;
        Fail(node, "the attribute \"" + Quote(shown) + "\" is not allowed on <" + ElementDisplay(node) + ">");
      }
    }
  }

  // Turns the child elements of parent into model elements in document order, freeing each node on
  // the way, and then checks how many Values the parent holds. The parent node itself stays, so
  // its namespace declarations remain valid for the children.
  std::vector<Element> ReadChildren(xmlNode* parent, std::optional<ElementKind> parentKind, int depth) const {
    std::vector<Element> children;
    // Siblings by name, Options aside (they may share one).
    NamePositions names;
    // Looks the name up by index each time, because push_back may move the elements and leave a
    // stored pointer dangling.
    const auto nameAt = [&children](size_t i) {
      return children[i].kind != ElementKind::Option && children[i].name ? &*children[i].name : nullptr;
    };
    int values = 0;
    int references = 0;
    size_t options = 0;
    for (xmlNode *node = parent->children, *next = nullptr; node != nullptr; node = next) {
      // Taken now, as the node is freed at the end of the loop body.
      next = node->next;
      switch (node->type) {
        case XML_ELEMENT_NODE: break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (!TrimXmlSpace(View(node->content)).empty()) {
            Fail(node, "character data is not allowed in <" + ElementDisplay(parent) + ">");
          }
          continue;
        case XML_COMMENT_NODE:
        case XML_PI_NODE: continue;
        case XML_ENTITY_REF_NODE: Fail(node, "entity references are not allowed");
        default: Fail(node, "unexpected content in <" + ElementDisplay(parent) + ">");
      }

      std::optional<ElementKind> kind;
      if (IsFramework(node)) kind = KindFromLocalName(View(node->name));
      if (!kind) Fail(node, "<" + ElementDisplay(node) + "> is not a Print Schema framework element");
      if (!MayContain(expected_, parentKind, *kind)) {
        Fail(node, "<" + ElementDisplay(node) + "> is not allowed in <" + ElementDisplay(parent) + ">");
      }
      // Children of the root are at depth 1. Features, Properties and ScoredProperties may nest in
      // their own kind, so this limit is what bounds the recursion, and it must come before
      // ReadElement descends.
      if (depth > kMaxElementDepth) {
        Fail(node, "elements nest deeper than the limit of " + std::to_string(kMaxElementDepth) + " levels");
      }
      // Matching a ticket's options against a printer's costs the product of the two
      // counts, so neither may grow with the document.
      if (*kind == ElementKind::Option && ++options > maxOptionsPerFeature_) {
        Fail(node, "<" + ElementDisplay(parent) + "> has more than " + std::to_string(maxOptionsPerFeature_) +
                       " options");
      }
      Element element = ReadElement(node, *kind, depth);
      if (*kind == ElementKind::Value) ++values;
      if (*kind == ElementKind::ParameterRef) ++references;
      // children.size() is the index the element will get, so the push_back below must follow with
      // no other insertion between. Kind is not part of the test: a Feature and a Property of one
      // name under one parent clash too.
      if (element.name && *kind != ElementKind::Option && !names.Add(*element.name, children.size(), nameAt)) {
        if (*kind == ElementKind::Feature || *kind == ElementKind::ParameterInit || *kind == ElementKind::ParameterDef) {
          Fail(node, "Duplicate definitions exist for feature or parameter " + Quote(element.name->local) + ".");
        }
        Fail(node, "<" + ElementDisplay(parent) + "> holds two <" + ElementDisplay(node) + "> named " +
                       Quote(element.name->Display()));
      }
      children.push_back(std::move(element));
      // Its subtree is in the model now: freeing it as the model grows keeps the two
      // from both being whole at once.
      xmlUnlinkNode(node);
      xmlFreeNode(node);
    }

    // With this and the next check, ChildValue is never null for a ParameterInit, and for a
    // ScoredProperty null means a ParameterRef stands there instead.
    if (parentKind == ElementKind::ParameterInit && values != 1) {
      Fail(parent, "<" + ElementDisplay(parent) + "> must hold exactly one Value");
    }
    if (parentKind == ElementKind::ScoredProperty && values + references != 1) {
      Fail(parent, "<" + ElementDisplay(parent) + "> must hold exactly one Value or ParameterRef");
    }
    if (parentKind == ElementKind::Property && values > 1) {
      Fail(parent, "<" + ElementDisplay(parent) + "> holds more than one Value");
    }
    return children;
  }

  Element ReadElement(xmlNode* node, ElementKind kind, int depth) const {
    CheckAttributes(node, kind);
    Element element;
    element.kind = kind;
    if (XmlString name{xmlGetNoNsProp(node, Chars("name"))}) {
      element.name = ResolveQName(node, TrimXmlSpace(View(name.get())), "the name");
    } else if (NameRequired(kind)) {
      Fail(node, "<" + ElementDisplay(node) + "> has no name attribute");
    }
    // No test of the kind is needed: CheckAttributes has refused this attribute on anything but an
    // Option.
    if (XmlString constrained{xmlGetNoNsProp(node, Chars("constrained"))}) {
      element.constrained = std::make_shared<const QName>(
          ResolveQName(node, TrimXmlSpace(View(constrained.get())), "the constrained value"));
    }
    // A Value skips ReadChildren, which would refuse its text. A ParameterRef does go through it,
    // and since MayContain allows it no child, its list comes back empty.
    if (kind == ElementKind::Value) {
      element.value = std::make_shared<const Value>(ReadValue(node));
    } else {
      element.children = ReadChildren(node, kind, depth + 1);
    }
    return element;
  }

  Value ReadValue(xmlNode* node) const {
    std::string text;
    // Text and CDATA pieces are joined, and a comment between them is passed over: 12, a comment
    // and 3 read as 123.
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
        text += View(child->content);
      } else if (child->type == XML_ELEMENT_NODE) {
        Fail(child, "<" + ElementDisplay(child) + "> is not allowed in <" + ElementDisplay(node) + ">");
      } else if (child->type == XML_ENTITY_REF_NODE) {
        Fail(child, "entity references are not allowed");
      }
    }

    ValueType type = ValueType::String;
    // Without xsi:type the value is a string. data() can serve as a C string here because the view
    // covers a whole literal.
    if (XmlString typeName{xmlGetNsProp(node, Chars("type"), Chars(kXsiNamespace.data()))}) {
      const QName typeQName = ResolveQName(node, TrimXmlSpace(View(typeName.get())), "the Value type");
      bool known = typeQName.ns == kXsdNamespace;
      if (known && typeQName.local == "string") {
        type = ValueType::String;
      } else if (known && typeQName.local == "integer") {
        type = ValueType::Integer;
      } else if (known && typeQName.local == "decimal") {
        type = ValueType::Decimal;
      } else if (known && typeQName.local == "QName") {
        type = ValueType::QName;
      } else {
        Fail(node, "the Value type " + Quote(typeQName.Display()) + " is not one of xsd:string, xsd:integer, "
                   "xsd:decimal, xsd:QName");
      }
    }

    Value value;
    value.type = type;
    switch (type) {
      // Only strings keep their surrounding white space; the other types trim it before parsing.
      case ValueType::String: value.text = std::move(text); break;
      case ValueType::Integer: value = ParseInteger(node, TrimXmlSpace(text)); break;
      case ValueType::Decimal: value = ParseDecimal(node, TrimXmlSpace(text)); break;
      // The prefix is resolved at once, while the namespaces in scope are at hand; text stays
      // empty.
      case ValueType::QName: value.qname = ResolveQName(node, TrimXmlSpace(text), "the QName value"); break;
    }
    return value;
  }

  Value ParseInteger(xmlNode* node, std::string_view lexeme) const {
    std::string_view digits = lexeme;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      Fail(node, "\"" + Quote(lexeme) + "\" is not an xsd:integer");
    }
    // Values beyond 64 bits saturate: every range a printer declares fits, so clamping
    // still gives the right answer.
    std::uint64_t magnitude = 0;
    // 2^63, the size of the smallest int64; the largest is one less. For "9223372036854775808" the
    // last step passes the check with 922337203685477580 and reaches the limit exactly, giving the
    // largest int64 without a sign and the smallest with a minus.
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    for (char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checked before the step: once past 64 bits the product would wrap to a small number.
      if (magnitude > (kLimit - digit) / 10) {
        magnitude = kLimit;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    std::int64_t result;
    if (negative) {
      // The limit is handled apart because 2^63 does not fit in int64 and could not be negated
      // after the cast.
      result = magnitude >= kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    } else {
      result = magnitude >= kLimit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
    }
    return Value::Integer(result);
  }

  // Accepts digits with an optional sign and one point, with digits on at least one side of it:
  // "5." and ".5" pass, "." and "1e5" do not.
  Value ParseDecimal(xmlNode* node, std::string_view lexeme) const {
    std::string_view body = lexeme;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    const size_t point = body.find('.');
    const std::string_view whole = body.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
    const bool digitsOnly = whole.find_first_not_of("0123456789") == std::string_view::npos &&
                            fraction.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digitsOnly || (whole.empty() && fraction.empty())) {
      Fail(node, "\"" + Quote(lexeme) + "\" is not an xsd:decimal");
    }
    // from_chars takes a minus but no plus. The lexeme is not empty here, as a digit was found
    // above.
    std::string_view number = lexeme.front() == '+' ? lexeme.substr(1) : lexeme;
    double parsed = 0;
    // Reports too large and too small with the same code, so the whole part decides: any nonzero
    // digit there means overflow.
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed, std::chars_format::fixed);
    if (error == std::errc::result_out_of_range) {
      // Too large saturates; too small to represent is zero.
      const bool large = whole.find_first_not_of('0') != std::string_view::npos;
      const double magnitude = large ? std::numeric_limits<double>::max() : 0.0;
      parsed = lexeme.front() == '-' ? -magnitude : magnitude;
    } else if (error != std::errc() || end != number.data() + number.size()) {
      Fail(node, "\"" + Quote(lexeme) + "\" is not an xsd:decimal");
    }
    Value value;
    value.type = ValueType::Decimal;
    value.decimal = parsed;
    // Keeps the spelling as read, so "+1.50" stays that way while comparisons use the number.
    value.text = std::string(lexeme);
    return value;
  }

  xmlDoc* doc_;
  DocumentKind expected_;
  size_t maxOptionsPerFeature_;
};

}  // namespace

// The parsed tree must outlive the Reader, hence the named local. The result holds copies of all
// names, texts and namespaces, so it stays valid after the tree and bytes are gone.
SchemaDocument ReadSchemaDocument(std::string_view bytes, DocumentKind expected, const PTDocumentLimits& limits) {
  XmlDocument doc = ParseXml(bytes, limits);
  return Reader(doc.get(), expected, limits.maxOptionsPerFeature).Read();
}

}  // namespace platform::printticket
