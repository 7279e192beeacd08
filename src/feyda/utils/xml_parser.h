#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "feyda/utils/text_map.h"

namespace feyda {

class AbstractLogger;

// Opaque handles into a parser's documents. A node handle points at a node of the parser's
// document or at an element the parser created; a node-list handle points at the ordered result
// of a query. Both stay valid until the parser that returned them is destroyed, including nodes
// that an edit removed from the tree (they are kept aside, not freed).
class XMLNode;
class XMLNodeList;

// Keeps the XML library's messages captured on this thread for as long as it lives, so that
// building many elements (addChildToNode, createNodeWithNameAndValue) pays for one capture
// instead of one per element. Other operations keep capturing for themselves. Scopes nest;
// a scope is used on the thread that made it.
class XMLBuildScope {
 public:
  XMLBuildScope();
  ~XMLBuildScope();
  XMLBuildScope(const XMLBuildScope&) = delete;
  XMLBuildScope& operator=(const XMLBuildScope&) = delete;

 private:
  struct Capture;
  std::unique_ptr<Capture> capture_;
};

// XMLParser holds one parsed XML document, answers XPath 1.0 queries on it, turns nodes into maps
// and strings, edits text values, builds new elements and serialises the document.
//
// Parsing loads nothing from outside the given text: no network, no external DTD, no external
// entity, and entity references are not substituted. Every operation reports failure by its
// result, leaves its output arguments untouched on failure (except the count of
// getNodeListForXQuery, which is reset to 0 first) and never throws. Messages go to the logger
// when one is set, with the source "XMLParser" and an empty code.
//
// A parser loads at most one document; a second init fails and keeps the first. Everything the
// parser parsed, evaluated or created is released when the parser is destroyed. A parser is used
// by one thread at a time; distinct parsers may be used on distinct threads.
class XMLParser {
 public:
  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // The logger is not owned; null (the default) writes no message.
  void setLogger(AbstractLogger* logger) { logger_ = logger; }
  AbstractLogger* logger() const { return logger_; }

  // Reads the whole file and parses it. Fails when a document is already loaded, when the file
  // cannot be read (it must be a regular file of at most 256 MiB; a FIFO is refused without
  // waiting), or when the text is not well-formed XML.
  bool initWithXMLPath(const std::string& path);
  // Parses the bytes of `xml` (UTF-8 unless the document declares another encoding).
  bool initWithXMLString(const std::string& xml);
  bool isLoaded() const { return document_ != nullptr; }

  // String value (all text below it) of the first node the query selects. Fails when nothing
  // is selected.
  bool stringValueForXQuery(const std::string& query, std::string& out);
  // Appends the string value of every selected node to `outList` (not cleared first) and sets
  // `*outCount` to the number appended. True also when nothing was selected.
  bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& outList,
                                int* outCount = nullptr);
  // First selected node, or null.
  XMLNode* getNodeForXQuery(const std::string& query);
  // All selected nodes, or null when nothing was selected; `*outCount` is 0 unless a list is
  // returned.
  XMLNodeList* getNodeListForXQuery(const std::string& query, int* outCount = nullptr);
  // The node at a 0-based position of a list, or null outside 0..length-1.
  XMLNode* getNodeAtIndexFromNodeList(XMLNodeList* list, int32_t index);

  // Takes out of the document every text node that holds only whitespace, as parsing the
  // document's text would (parsing keeps no such text). Handles stay valid.
  void dropWhitespaceText();

  // Takes every child of `node`, a node of the loaded document, out of the tree and frees it, for
  // a document read piece by piece whose pieces read need not stay in memory. Unlike the other
  // edits this invalidates handles: those of the children and of every node below them, and the
  // lists holding any of them, must not be used again.
  void freeChildren(XMLNode* node);

  // The child elements of `node` with the local name `name` and no namespace (those that the
  // XPath step `name` selects from it), in document order. Empty when there are none.
  std::vector<XMLNode*> getChildElements(XMLNode* node, const std::string& name);
  // The first of those child elements, or null; and the next one after `element` (one of them),
  // or null. For walks that look at each once, without a list.
  XMLNode* getFirstChildElement(XMLNode* node, const char* name);
  XMLNode* getNextSiblingElement(XMLNode* element, const char* name);
  // The same elements as a node list, which the parser keeps like a query's: null when there are
  // none; `*outCount` is 0 unless a list is returned.
  XMLNodeList* getChildElementList(XMLNode* node, const char* name, int* outCount = nullptr);

  // The string value of the node (all text below it), as a query selecting it would give.
  bool getStringValueOfNode(XMLNode* node, std::string& out);

  // Whether the node's subtree holds no entity reference and nothing bound to a namespace (no
  // element or attribute with a namespace, no namespace declaration): its compact XML text then
  // parses on its own into the same elements with the same texts, so it can be read in place.
  bool isSelfContained(XMLNode* node);

  // The node serialised as compact XML text.
  bool getNodeXMLStringOfNode(XMLNode* node, std::string& out);
  // The compact XML text of the node's first child that is not a comment.
  bool getNodeXMLString(XMLNode* node, std::string& out);
  // One entry per child element (name -> string value) or per attribute (name -> value); the
  // first occurrence of a name wins. Empty on failure.
  std::map<std::string, std::string> getMapFromNode(XMLNode* node);
  std::map<std::string, std::string> getAttributeMapFromNode(XMLNode* node);
  // Appends, for every node of `list` in order, what getMapFromNode gives for it, as a TextMap
  // (one buffer per map): for readers that keep the maps of many nodes. False, appending
  // nothing, when no document is loaded or the list is null.
  bool appendTextMapsOfNodeList(XMLNodeList* list, std::vector<TextMap>& out);
  // The values getMapFromNode would give for `count` names: outValues[i] is the string value of
  // the first child element named names[i], or empty when there is none. Reuses the strings'
  // storage, for readers that take the same few values from many nodes. False when no document
  // is loaded, the node is null or there are more than 64 names (the values are then all empty).
  bool getChildValues(XMLNode* node, const char* const* names, size_t count,
                      std::string* outValues);
  bool getRootNode(XMLNode*& outNode);
  // The whole document, pretty printed.
  bool getXMLString(std::string& out);

  // Replaces the content of the first selected node by the single text `value`.
  bool setValueForXQuery(const std::string& query, const std::string& value);
  // A new element <name>value</name>, not yet in any tree; needs no loaded document. The name
  // must be a valid XML name.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                  XMLNode*& outNode);
  // Creates <name>value</name> in the document of `parentNode` and appends it as its last
  // child. The document keeps each element name once (interned), and a name is checked only
  // the first time that document sees it; a value ends at its first NUL byte. Names and values
  // are taken as views: a literal or a string passes without a copy.
  bool addChildToNode(std::string_view name, std::string_view value, XMLNode* parentNode);
  bool addChildToNode(std::string_view name, std::string_view value, XMLNode* parentNode,
                      XMLNode*& outNewNode);
  // While on, an element that addChildToNode makes with a value that is empty or only XML
  // whitespace gets no text child: the tree that dropWhitespaceText would leave, without making
  // texts only to take them out again. For documents built to be read rather than written
  // (their text would differ: an element with an empty text is written in full, not as <a/>).
  void setBuildWithoutWhitespaceText(bool on) { buildWithoutWhitespaceText_ = on; }

  // Detaches `newNode` from wherever it is (also another parser's document) and appends it as
  // the last child of `parentNode`. Refuses to move a node below itself.
  bool addChildToNode(XMLNode* newNode, XMLNode* parentNode);

  // Writes the document, pretty printed and encoded as UTF-8, to `path` atomically (a temporary
  // file in the same folder replaces the destination). Unless `skipLinkCheck`, a symbolic link
  // at the path is deleted first and a path below a symbolically linked folder is refused.
  bool writeToXMLPath(const std::string& path, bool skipLinkCheck);

 private:
  struct Impl;

  void message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool notLoaded();
  bool parse(const std::string& bytes, std::string& errorDescription);

  AbstractLogger* logger_ = nullptr;
  std::unique_ptr<Impl> retained_;  // documents, query results and created elements
  void* document_ = nullptr;        // the loaded document (an xmlDoc), null until an init succeeds
  bool buildWithoutWhitespaceText_ = false;
};

// The text that an element made by addChildToNode with `value` holds in a parser that builds
// without whitespace-only text: `value` up to its first NUL byte, and nothing when that is only
// XML whitespace.
std::string_view BuiltLeafText(std::string_view value);

// The compact XML text that a text node holding `text` is written as, when `text` is plain ASCII
// (printable, tab, line feed or carriage return), with the escapes the library's serialiser uses
// for text; false, with `out` untouched, for any other byte, which the library writes its own
// way. Setting up the library's serialiser costs far more than this for the short texts of leaf
// elements.
bool PlainTextXML(std::string_view text, std::string& out);

// `text` with the five XML specials (& < > " ') written as entity references, for documents put
// together as text: the result may stand between tags and inside an attribute value in either
// quote. Other bytes are copied as they are.
std::string EscapeXML(const std::string& text);

}  // namespace feyda
