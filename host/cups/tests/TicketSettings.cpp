/*
 * Parses a ticket with libxml2 and flattens the root's direct children into a map from keyword to
 * Setting. TicketSettings walks the tree, using Is to pick elements and Attribute and Text to copy
 * strings out of libxml2's memory. The results are plain strings, so they stay valid after the
 * document is freed.
 */
#include "TicketSettings.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

namespace cups_test {
namespace {

// Cuts at the first colon: "psk:PageMediaSize" gives "PageMediaSize", and a name without a colon
// comes back whole.
std::string LocalName(const std::string& qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

std::string Attribute(const xmlNode* node, const char* name) {
  // xmlGetProp returns an allocated copy that the caller must free, or null when the attribute is
  // absent, which becomes an empty string here.
  xmlChar* value = xmlGetProp(node, BAD_CAST name);
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

std::string Text(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  const auto first = text.find_first_not_of(" \t\r\n");
  // Trims both ends: for " 3\n" first and last are both 1, so the length is 1 and the result "3".
  // Text of nothing but whitespace has no first and gives an empty string.
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Compares the name without its namespace prefix, so psf:Feature matches "Feature". The type test
// comes first to pass over the text nodes between elements.
bool Is(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

}  // namespace

std::map<std::string, Setting> TicketSettings(const std::string& ticket) {
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
      xmlReadMemory(ticket.data(), static_cast<int>(ticket.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  std::map<std::string, Setting> settings;
  const xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
  for (const xmlNode* child = root != nullptr ? root->children : nullptr; child != nullptr; child = child->next) {
    Setting setting;
    if (Is(child, "ParameterInit")) {
      for (const xmlNode* value = child->children; value != nullptr; value = value->next) {
        if (Is(value, "Value")) setting.value = Text(value);
      }
    } else if (Is(child, "Feature")) {
      for (const xmlNode* option = child->children; option != nullptr; option = option->next) {
        if (!Is(option, "Option")) continue;
        setting.option = LocalName(Attribute(option, "name"));
        for (const xmlNode* scored = option->children; scored != nullptr; scored = scored->next) {
          if (Is(scored, "ScoredProperty")) setting.scored[LocalName(Attribute(scored, "name"))] = Text(scored);
        }
        // Stops after the first Option, so a Feature with several reports that one.
        break;
      }
    } else {
      continue;
    }
    settings[LocalName(Attribute(child, "name"))] = setting;
  }
  return settings;
}

}  // namespace cups_test
