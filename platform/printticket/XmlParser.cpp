// Parsing untrusted XML with libxml2.
#include "XmlParser.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <mutex>
#include <string>

#include "ServiceError.h"
#include "XmlInputCheck.h"

namespace platform::printticket {
namespace {

// No XML_PARSE_NOENT (entity substitution), XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR,
// XML_PARSE_XINCLUDE or XML_PARSE_HUGE: libxml2's own limits on names and text stay on.
// The input is always UTF-8 by the time libxml2 sees it, so a declared encoding is
// ignored: switching to another decoder would hide the markup from CheckMarkupLimits.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                              XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC;

struct ParserCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

struct ParseState {
  bool sawDoctype = false;
};

// The parser's own channel for its errors: they are kept in the context (its last error,
// which the message is made from) and go nowhere else, whatever the thread's handlers do.
void KeepErrors(void*, xmlErrorPtr) {}

// Stops the parser at the DOCTYPE itself, before any declaration in it is read.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(context);
  static_cast<ParseState*>(ctxt->_private)->sawDoctype = true;
  xmlStopParser(ctxt);
}

void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

XmlDocument ParseXml(std::string_view bytes, const PTDocumentLimits& limits) {
  if (bytes.size() > kMaxDocumentBytes) {
    throw FormatError("the document is larger than the limit of 16 MiB");
  }
  // Before the conversion too: it uses libxml2's encoding handlers.
  InitializeOnce();
  std::string converted;
  const std::string_view utf8 = InputAsUtf8(bytes, &converted);
  // Also a document that was only a byte order mark: libxml2 would make no parser for it.
  if (utf8.empty()) throw FormatError("XML document must contain a top-level element (the input is empty)");
  CheckMarkupLimits(utf8, limits);

  std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(
      xmlCreateMemoryParserCtxt(utf8.data(), static_cast<int>(utf8.size())));
  if (!ctxt) throw std::bad_alloc();
  ParseState state;
  ctxt->_private = &state;
  ctxt->sax->internalSubset = RefuseDoctype;
  ctxt->sax->serror = KeepErrors;
  xmlCtxtUseOptions(ctxt.get(), kParseOptions);

  const int status = xmlParseDocument(ctxt.get());
  XmlDocument doc(ctxt->myDoc);
  ctxt->myDoc = nullptr;

  if (state.sawDoctype) {
    throw FormatError("document type declarations (DOCTYPE) are not allowed");
  }
  if (status != 0 || !ctxt->wellFormed || !doc) {
    const xmlError* error = xmlCtxtGetLastError(ctxt.get());
    if (error == nullptr || error->code == XML_ERR_OK) {
      throw FormatError("the input is not well-formed XML");
    }
    if (error->code == XML_ERR_NO_MEMORY) throw std::bad_alloc();
    throw FormatError("XML parse error at line " + std::to_string(error->line) + ", column " +
                      std::to_string(error->int2) + ": " + Trimmed(error->message));
  }
  return doc;
}

}  // namespace platform::printticket
