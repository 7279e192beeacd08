// Feeds arbitrary bytes to XMLParser and checks what must hold for every document it accepts:
// its serialisations load again, the compact text of the root loads as the same tree, and the
// reads and edits the program makes neither crash nor break the document.
#include <cstdint>
#include <string>
#include <vector>

#include "feyda/utils/xml_parser.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Compact(feyda::XMLParser& parser) {
  feyda::XMLNode* root = nullptr;
  std::string text;
  Require(parser.getRootNode(root));
  Require(parser.getNodeXMLStringOfNode(root, text));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  feyda::XMLParser parser;
  if (!parser.initWithXMLString(std::string(reinterpret_cast<const char*>(data), size))) return 0;

  std::string pretty;
  Require(parser.getXMLString(pretty));
  {
    feyda::XMLParser again;
    Require(again.initWithXMLString(pretty));
  }
  // Without a document type declaration the root's compact text stands alone (with one, it may
  // refer to entities that only the declaration defines).
  const bool standalone = pretty.find("<!DOCTYPE") == std::string::npos;
  const std::string compact = Compact(parser);
  if (standalone) {
    feyda::XMLParser copy;
    Require(copy.initWithXMLString(compact));
    Require(Compact(copy) == compact);
  }

  int count = 0;
  feyda::XMLNodeList* list = parser.getNodeListForXQuery("//*", &count);
  Require(list != nullptr && count > 0);
  std::vector<std::string> values;
  Require(parser.stringValueListForXQuery("//*", values, nullptr));
  for (int i = 0; i < count && i < 64; ++i) {
    feyda::XMLNode* node = parser.getNodeAtIndexFromNodeList(list, i);
    Require(node != nullptr);
    std::string text;
    parser.getMapFromNode(node);
    parser.getAttributeMapFromNode(node);
    parser.getNodeXMLString(node, text);
    Require(parser.getNodeXMLStringOfNode(node, text));
  }
  Require(parser.getNodeAtIndexFromNodeList(list, count) == nullptr);

  // The edits the program makes keep the document well-formed.
  feyda::XMLNode* root = nullptr;
  Require(parser.getRootNode(root));
  feyda::XMLNode* last = parser.getNodeAtIndexFromNodeList(list, count - 1);
  feyda::XMLNode* added = nullptr;
  Require(parser.addChildToNode("Added", "a < b & \"c\"", root, added));
  parser.addChildToNode(parser.getNodeAtIndexFromNodeList(list, count / 2), last);
  Require(parser.setValueForXQuery("//*[1]", "replaced"));
  Require(parser.addChildToNode(added, last) || last == added);
  // An element built in another document moves in with its names, and outlives that document.
  {
    feyda::XMLParser other;
    feyda::XMLNode* otherRoot = nullptr;
    feyda::XMLNode* visitor = nullptr;
    Require(other.initWithXMLString("<Other/>") && other.getRootNode(otherRoot));
    Require(
        other.addChildToNode("Visitor", "a text longer than sixteen bytes", otherRoot, visitor));
    Require(other.addChildToNode("Short", "s", visitor));
    Require(parser.addChildToNode(visitor, root));
  }
  Require(parser.getXMLString(pretty));
  feyda::XMLParser edited;
  Require(edited.initWithXMLString(pretty));
  return 0;
}
