#include "feyda/utils/xml_parser.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>

#include "feyda/log_core/log_level.h"
#include "feyda/log_core/logger.h"
#include "feyda/utils/file_utils.h"
#include "platform/file_reader.h"

namespace feyda {
namespace {

// Network off, entity references kept as references (never substituted), no DTD loaded or
// validated, whitespace-only text dropped, names owned by their nodes (no dictionary) so that
// nodes can move between documents, and nothing printed by the library itself.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NODICT |
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The largest document file loaded: every document the program reads (configuration, catalogs,
// overrides, answers) is far smaller, and a larger file is refused before it is read.
constexpr uint64_t kMaxDocumentBytes = 256u << 20;

xmlNodePtr ToXml(XMLNode* node) { return reinterpret_cast<xmlNodePtr>(node); }
XMLNode* FromXml(xmlNodePtr node) { return reinterpret_cast<XMLNode*>(node); }
xmlDocPtr DocOf(void* document) { return static_cast<xmlDocPtr>(document); }

// While a parser of this file is parsing on a thread, every attempt of the library to load an
// outside resource (external DTD or entity, on any URL) is refused. Other users of the library in
// the process keep the loader they had.
thread_local bool tParsing = false;
xmlExternalEntityLoader gPreviousLoader = nullptr;

xmlParserInputPtr RefusingLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
  if (tParsing) return nullptr;
  return gPreviousLoader ? gPreviousLoader(url, id, context) : nullptr;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    gPreviousLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(RefusingLoader);
  });
}

// Collects the library's errors for the duration of one operation on this thread, keeping the
// first error as the description, and keeps the library from printing anything.
class ErrorCapture {
 public:
  ErrorCapture() {
    InitLibrary();
    savedStructured_ = xmlStructuredError;
    savedStructuredContext_ = xmlStructuredErrorContext;
    savedGeneric_ = xmlGenericError;
    savedGenericContext_ = xmlGenericErrorContext;
    xmlSetStructuredErrorFunc(this, &ErrorCapture::OnError);
    xmlSetGenericErrorFunc(nullptr, &ErrorCapture::Ignore);
  }
  ~ErrorCapture() {
    xmlSetStructuredErrorFunc(savedStructuredContext_, savedStructured_);
    xmlSetGenericErrorFunc(savedGenericContext_, savedGeneric_);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  bool failed() const { return failed_; }
  // The first error, or `fallback` when the library reported none.
  std::string description(const char* fallback) const {
    return first_.empty() ? std::string(fallback) : first_;
  }
  void fail(const std::string& text) {
    if (first_.empty()) first_ = text;
    failed_ = true;
  }

 private:
#if LIBXML_VERSION >= 21200
  static void OnError(void* self, const xmlError* error) {
#else
  static void OnError(void* self, xmlErrorPtr error) {
#endif
    if (error == nullptr || error->level < XML_ERR_ERROR) return;
    std::string text = error->message ? error->message : "unknown error";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (error->line > 0) text += " (line " + std::to_string(error->line) + ")";
    static_cast<ErrorCapture*>(self)->fail(text);
  }
  static void Ignore(void*, const char*, ...) {}

  xmlStructuredErrorFunc savedStructured_;
  void* savedStructuredContext_;
  xmlGenericErrorFunc savedGeneric_;
  void* savedGenericContext_;
  bool failed_ = false;
  std::string first_;
};

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
using DocHolder = std::unique_ptr<xmlDoc, DocFree>;

struct XPathContextFree {
  void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};

// Element builder scopes open on this thread (XMLBuildScope); while one is, the library's
// messages are already captured.
thread_local int tBuildScopes = 0;

// A text of the subtree that `dict` owns, replaced by a copy of its own: a node that moves to
// another document must not keep names that the old document's dictionary frees.
void OwnText(const xmlChar*& text, xmlDictPtr dict) {
  if (text != nullptr && xmlDictOwns(dict, text) == 1) text = xmlStrdup(text);
}

void RehomeNames(xmlNodePtr root, xmlDictPtr dict) {
  for (xmlNodePtr node = root; node != nullptr;) {
    if (node->type != XML_TEXT_NODE && node->type != XML_COMMENT_NODE) {
      OwnText(node->name, dict);
    }
    if (node->type == XML_TEXT_NODE || node->type == XML_COMMENT_NODE ||
        node->type == XML_CDATA_SECTION_NODE || node->type == XML_PI_NODE) {
      const xmlChar* content = node->content;
      OwnText(content, dict);
      node->content = const_cast<xmlChar*>(content);
    }
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr attribute = node->properties; attribute != nullptr;
           attribute = attribute->next) {
        OwnText(attribute->name, dict);
        for (xmlNodePtr text = attribute->children; text != nullptr; text = text->next) {
          const xmlChar* content = text->content;
          OwnText(content, dict);
          text->content = const_cast<xmlChar*>(content);
        }
      }
    }
    if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    node = node == root ? nullptr : node->next;
  }
}

// Appends `node` as the last child of `parent` without merging adjacent text nodes: the
// library's own append merges a text appended after a text into that one and frees the node it
// was given, whose handle must stay valid (the whitespace texts taken out of a tree are kept
// aside this way, one after the other). So the node is linked through the tree fields that
// tree.h documents, as the library links it (the test WhitespaceTextsTakenOutKeepTheirHandles
// reads every kept text again).
void LinkLastChild(xmlNodePtr parent, xmlNodePtr node) {
  xmlUnlinkNode(node);
  if (node->doc != parent->doc) {
    xmlDictPtr from = node->doc != nullptr ? node->doc->dict : nullptr;
    if (from != nullptr && (parent->doc == nullptr || parent->doc->dict != from)) {
      RehomeNames(node, from);
    }
    xmlSetTreeDoc(node, parent->doc);
  }
  node->next = nullptr;
  node->parent = parent;
  node->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = node;
  } else {
    parent->children = node;
  }
  parent->last = node;
}

// True for text of nothing but XML whitespace (also the empty text).
bool IsWhitespace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A text given for a new text node ends at a NUL byte, as a C string would.
std::string_view UpToNul(std::string_view text) {
  return text.substr(0, std::min(text.find('\0'), text.size()));
}

// A document that may hold whitespace-only text below its root carries this address in its
// application field (`_private`, which the library leaves to its users and no other code here
// uses): every operation that can bring such a text in sets it, and dropWhitespaceText, which
// then takes the texts out, clears it. A parsed document holds no such text, and one built only
// by addChildToNode without whitespace text needs no walk to find none. The mark is the
// document's rather than the parser's because another parser's edit can bring such a text in
// (the test DropsWhitespaceTextHoweverItCameIn moves one in that way).
char gMayHoldWhitespaceText;

void NoteWhitespaceText(xmlDocPtr doc) {
  if (doc != nullptr) doc->_private = &gMayHoldWhitespaceText;
}

bool MayHoldWhitespaceText(xmlDocPtr doc) { return doc->_private == &gMayHoldWhitespaceText; }

// True for a text node (not CDATA) that holds nothing but XML whitespace.
bool IsWhitespaceText(xmlNodePtr node) {
  if (node->type != XML_TEXT_NODE) return false;
  for (const xmlChar* c = node->content; c != nullptr && *c != 0; ++c) {
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') return false;
  }
  return true;
}

// Takes every whitespace-only text node out of the tree below `root`, walking without recursion.
// The nodes are handed to `discard`, which frees them or keeps them aside.
template <typename Discard>
void TakeOutWhitespaceText(xmlNodePtr root, Discard discard) {
  std::vector<xmlNodePtr> found;
  for (xmlNodePtr node = root; node != nullptr;) {
    if (IsWhitespaceText(node)) found.push_back(node);
    if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    node = node == root ? nullptr : node->next;
  }
  for (xmlNodePtr node : found) discard(node);
}

// Whether the subtree of `root` holds a whitespace-only text that TakeOutWhitespaceText would
// take out.
bool HoldsWhitespaceText(xmlNodePtr root) {
  for (xmlNodePtr node = root; node != nullptr;) {
    if (IsWhitespaceText(node)) return true;
    if (node->children != nullptr && node->type == XML_ELEMENT_NODE) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    node = node == root ? nullptr : node->next;
  }
  return false;
}

// The compact XML text of a text node whose content is plain ASCII, as PlainTextXML below
// writes it; false, with `out` untouched, for any other node.
bool PlainTextXML(xmlNodePtr node, std::string& out) {
  // Text nodes are named "text"; those written without escaping are named otherwise.
  if (node->type != XML_TEXT_NODE || node->content == nullptr ||
      (node->name != xmlStringText && !xmlStrEqual(node->name, BAD_CAST "text"))) {
    return false;
  }
  return feyda::PlainTextXML(reinterpret_cast<const char*>(node->content), out);
}

// Serialises one node; compact unless `pretty`, without an XML declaration for anything but a
// document. The text is always UTF-8, whatever encoding the document declares.
bool Serialise(xmlDocPtr doc, xmlNodePtr node, bool pretty, std::string& out) {
  if (doc == nullptr) return false;
  if (node != nullptr && !pretty && PlainTextXML(node, out)) return true;
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return false;
  int options = pretty ? XML_SAVE_FORMAT : 0;
  if (node != nullptr) options |= XML_SAVE_NO_DECL;
  bool ok = false;
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", options);
  if (save != nullptr) {
    // The library escapes characters outside ASCII in attribute values unless the document
    // declares an encoding; declaring UTF-8 for the duration gives the same text for the same
    // tree. The declared encoding is put back before anything else sees the document.
    const xmlChar* declared = doc->encoding;
    doc->encoding = BAD_CAST "UTF-8";
    long written = node != nullptr ? xmlSaveTree(save, node) : xmlSaveDoc(save, doc);
    ok = xmlSaveClose(save) >= 0 && written >= 0;
    doc->encoding = declared;
  }
  if (ok)
    out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
               static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return ok;
}

// The XPath string value of a node (all text below it; the value of an attribute).
bool StringValue(xmlNodePtr node, std::string& out) {
  // The usual leaf element, holding one text and nothing else: its value is that text.
  xmlNodePtr only = node->type == XML_ELEMENT_NODE ? node->children : nullptr;
  if (only != nullptr && only->next == nullptr && only->type == XML_TEXT_NODE) {
    out = only->content != nullptr ? reinterpret_cast<const char*>(only->content) : "";
    return true;
  }
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) {
    // An element without any text below it has the empty string as its value.
    if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE) {
      out.clear();
      return true;
    }
    return false;
  }
  out = reinterpret_cast<const char*>(content);
  xmlFree(content);
  return true;
}

// Appends the string value of an element to `out` as StringValue gives it, walking the subtree
// the way the library does for it (text and CDATA content in document order). False, with `out`
// holding part of it, when the subtree holds an entity reference, whose value only the library
// reads.
bool AppendPlainStringValue(xmlNodePtr element, std::string& out) {
  for (xmlNodePtr at = element; at != nullptr;) {
    if (at->type == XML_TEXT_NODE || at->type == XML_CDATA_SECTION_NODE) {
      if (at->content != nullptr) out.append(reinterpret_cast<const char*>(at->content));
    } else if (at->type == XML_ENTITY_REF_NODE) {
      return false;
    }
    if (at->children != nullptr && at->children->type != XML_ENTITY_DECL) {
      at = at->children;
      continue;
    }
    while (at != element && at->next == nullptr) at = at->parent;
    at = at == element ? nullptr : at->next;
  }
  return true;
}

std::string ErrnoText(int error) { return error != 0 ? std::strerror(error) : "unknown error"; }

}  // namespace

struct XMLBuildScope::Capture {
  ErrorCapture capture;
};

XMLBuildScope::XMLBuildScope() : capture_(new Capture) { ++tBuildScopes; }

XMLBuildScope::~XMLBuildScope() { --tBuildScopes; }

class XMLNodeList {
 public:
  std::vector<xmlNodePtr> nodes;
};

struct XMLParser::Impl {
  Impl() : scratch(xmlNewDoc(BAD_CAST "1.0")) {
    if (scratch) {
      holder = xmlNewDocNode(scratch.get(), nullptr, BAD_CAST "retained", nullptr);
      if (holder != nullptr) xmlDocSetRootElement(scratch.get(), holder);
    }
  }

  // Every document parsed, also those whose parse reported an error.
  std::vector<DocHolder> documents;
  // Elements this parser created and nodes an edit removed from a tree live below `holder` until
  // they are appended somewhere, so that their handles stay valid and each is freed exactly once.
  DocHolder scratch;
  xmlNodePtr holder = nullptr;
  // Query results, as plain node arrays: they stay readable whatever happens to the tree.
  std::deque<XMLNodeList> lists;

  // The element names of the loaded document interned so far, in a small open-addressing table
  // (by a cheap hash of their bytes, linear probing): a document built from many elements of a
  // few names finds each name here rather than in the dictionary. Emptied when it fills up.
  // Valid for `internedDict`, the loaded document's dictionary, which lives as long as the
  // document (the document is freed with this parser).
  struct InternedName {
    const xmlChar* name = nullptr;
    size_t length = 0;
  };
  static constexpr size_t kInternedSlots = 64;
  static constexpr size_t kInternedMost = 48;
  xmlDictPtr internedDict = nullptr;
  size_t internedCount = 0;
  InternedName interned[kInternedSlots];

  static size_t SlotOf(std::string_view name) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
    return (name.size() * 31 + byte(0) * 7 + byte(name.size() - 1) * 13 + byte(name.size() / 2)) %
           kInternedSlots;
  }
  // The slot that holds `name`, or the empty slot where it would go.
  size_t probe(std::string_view name) const {
    size_t slot = SlotOf(name);
    while (interned[slot].name != nullptr &&
           (interned[slot].length != name.size() ||
            std::memcmp(interned[slot].name, name.data(), name.size()) != 0)) {
      slot = (slot + 1) % kInternedSlots;
    }
    return slot;
  }
  // The interned copy of a (non-empty) name of `doc`, the loaded document, when remembered.
  const xmlChar* internedName(xmlDocPtr doc, std::string_view name) {
    if (doc->dict != internedDict) {
      std::fill(std::begin(interned), std::end(interned), InternedName());
      internedCount = 0;
      internedDict = doc->dict;
      return nullptr;
    }
    return interned[probe(name)].name;
  }
  void rememberName(xmlDocPtr doc, std::string_view name, const xmlChar* copy) {
    if (doc->dict != internedDict) return;
    if (internedCount == kInternedMost) {
      std::fill(std::begin(interned), std::end(interned), InternedName());
      internedCount = 0;
    }
    InternedName& slot = interned[probe(name)];
    if (slot.name == nullptr) ++internedCount;
    slot = InternedName{copy, name.size()};
  }
};

XMLParser::XMLParser() : retained_(new Impl) {}

XMLParser::~XMLParser() {
  ErrorCapture capture;
  retained_.reset();
}

void XMLParser::message(int level, const char* format, ...) {
  if (logger_ == nullptr) return;
  va_list args;
  va_start(args, format);
  logger_->LogV(level, "", "XMLParser", format, args);
  va_end(args);
}

bool XMLParser::notLoaded() {
  if (document_ != nullptr) return false;
  message(feyda::DEBUG, "XML Not initialized");
  return true;
}

bool XMLParser::parse(const std::string& bytes, std::string& errorDescription) {
  ErrorCapture capture;
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) {
    errorDescription = "out of memory";
    return false;
  }
  tParsing = true;
  xmlDocPtr doc = nullptr;
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    capture.fail("document too large");
  } else {
    doc = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                            kParseOptions);
  }
  tParsing = false;
  bool wellFormed = context->wellFormed && context->nsWellFormed;
  xmlFreeParserCtxt(context);
  if (doc != nullptr) retained_->documents.emplace_back(doc);
  if (doc == nullptr || !wellFormed || capture.failed() || xmlDocGetRootElement(doc) == nullptr) {
    errorDescription = capture.description("the text is not a well-formed XML document");
    return false;
  }
  // Whitespace-only text is not kept, also where the parser's own blank removal leaves it (the
  // only content of an element). Nothing can hold a handle to these nodes yet.
  TakeOutWhitespaceText(xmlDocGetRootElement(doc), [](xmlNodePtr node) {
    xmlUnlinkNode(node);
    xmlFreeNode(node);
  });
  document_ = doc;
  return true;
}

void XMLParser::dropWhitespaceText() {
  if (document_ == nullptr || retained_->holder == nullptr) return;
  xmlDocPtr doc = DocOf(document_);
  if (!MayHoldWhitespaceText(doc)) return;
  // Kept aside rather than freed: handles to them may still be held.
  TakeOutWhitespaceText(xmlDocGetRootElement(doc),
                        [this](xmlNodePtr node) { LinkLastChild(retained_->holder, node); });
  doc->_private = nullptr;
}

void XMLParser::freeChildren(XMLNode* node) {
  if (node == nullptr || document_ == nullptr || ToXml(node)->doc != DocOf(document_)) return;
  while (xmlNodePtr child = ToXml(node)->children) {
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
}

bool XMLParser::initWithXMLPath(const std::string& path) {
  if (document_ != nullptr) {
    message(feyda::WARN,
            "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string data;
  const int readError = platform::ReadWholeFile(path, kMaxDocumentBytes, data);
  if (readError != 0) {
    message(feyda::WARN, "ERROR invalid xml file path. Could not read data from path %s",
            path.c_str());
    message(feyda::WARN, "Error Description %s", ErrnoText(readError).c_str());
    return false;
  }
  std::string error;
  if (!parse(data, error)) {
    message(feyda::WARN, "Error in initWithXMLPath %s", path.c_str());
    message(feyda::WARN, "Error Description %s", error.c_str());
    return false;
  }
  return true;
}

bool XMLParser::initWithXMLString(const std::string& xml) {
  if (document_ != nullptr) {
    message(feyda::WARN,
            "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  std::string error;
  if (!parse(xml, error)) {
    message(feyda::DEBUG, "Error in initWithXMLString, error description - %s", error.c_str());
    return false;
  }
  return true;
}

// Evaluates `query` against the document root. On success `outList` holds the selected nodes in
// document order; a result that is not a node set is an error.
static bool Evaluate(xmlDocPtr doc, const std::string& query, std::vector<xmlNodePtr>& outNodes,
                     std::string& errorDescription) {
  ErrorCapture capture;
  std::unique_ptr<xmlXPathContext, XPathContextFree> context(xmlXPathNewContext(doc));
  if (!context) {
    errorDescription = "out of memory";
    return false;
  }
  context->node = reinterpret_cast<xmlNodePtr>(doc);
  std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
      xmlXPathEvalExpression(BAD_CAST query.c_str(), context.get()));
  if (!result) {
    errorDescription = capture.description("invalid query");
    return false;
  }
  if (result->type != XPATH_NODESET) {
    errorDescription = "the query does not select nodes";
    return false;
  }
  outNodes.clear();
  if (result->nodesetval != nullptr) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr node = result->nodesetval->nodeTab[i];
      // Namespace nodes are copies owned by the result; they are not handed out.
      if (node != nullptr && node->type != XML_NAMESPACE_DECL) outNodes.push_back(node);
    }
  }
  return true;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& out) {
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!Evaluate(DocOf(document_), query, nodes, error) || nodes.empty()) {
    message(feyda::DEBUG, "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  std::string value;
  if (!StringValue(nodes.front(), value)) {
    message(feyda::DEBUG,
            "Error is accessing property value in stringValueForXQuery for query - %s",
            query.c_str());
    return false;
  }
  out = std::move(value);
  return true;
}

bool XMLParser::stringValueListForXQuery(const std::string& query,
                                         std::vector<std::string>& outList, int* outCount) {
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in stringValueListForXQuery - %s", query.c_str());
    return false;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!Evaluate(DocOf(document_), query, nodes, error)) {
    message(feyda::WARN, "Node count < 0 in getNodeForXQuery for query - %s. or got error %s",
            query.c_str(), error.c_str());
    return false;
  }
  int appended = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string value;
    if (!StringValue(nodes[i], value)) {
      message(feyda::WARN, "stringValueListForXQuery - %s - NULL at %d", query.c_str(),
              static_cast<int>(i));
      continue;
    }
    outList.push_back(std::move(value));
    ++appended;
  }
  if (outCount != nullptr) *outCount = appended;
  return true;
}

XMLNode* XMLParser::getNodeForXQuery(const std::string& query) {
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  bool ok = Evaluate(DocOf(document_), query, nodes, error);
  if (!ok || nodes.empty()) {
    message(feyda::DEBUG, "Node count < 0 in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  retained_->lists.push_back(XMLNodeList{std::move(nodes)});
  return FromXml(retained_->lists.back().nodes.front());
}

XMLNodeList* XMLParser::getNodeListForXQuery(const std::string& query, int* outCount) {
  if (outCount != nullptr) *outCount = 0;
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in getNodeListForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  std::vector<xmlNodePtr> nodes;
  std::string error;
  if (!Evaluate(DocOf(document_), query, nodes, error)) {
    message(feyda::DEBUG, "Node Not found in getNodeListForXQuery for query - %s - err( %s )",
            query.c_str(), error.c_str());
    return nullptr;
  }
  if (nodes.empty()) return nullptr;
  retained_->lists.push_back(XMLNodeList{std::move(nodes)});
  XMLNodeList* list = &retained_->lists.back();
  if (outCount != nullptr) *outCount = static_cast<int>(list->nodes.size());
  return list;
}

XMLNode* XMLParser::getNodeAtIndexFromNodeList(XMLNodeList* list, int32_t index) {
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in getNodeAtIndexFromNodeList");
    return nullptr;
  }
  if (list == nullptr) {
    message(feyda::DEBUG, "Error in getNodeAtIndexFromNodeList, CVNodeList is NULL");
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= list->nodes.size()) {
    message(feyda::DEBUG, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
    return nullptr;
  }
  return FromXml(list->nodes[static_cast<size_t>(index)]);
}

namespace {

// Whether `node` is an element that the XPath step `name` selects (no namespace). The first
// bytes are compared before the rest: most siblings differ there.
bool IsPlainElementNamed(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->ns == nullptr && node->name != nullptr &&
         node->name[0] == static_cast<xmlChar>(name[0]) &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

}  // namespace

std::vector<XMLNode*> XMLParser::getChildElements(XMLNode* node, const std::string& name) {
  std::vector<XMLNode*> children;
  // A name holding a NUL byte names no element.
  if (node == nullptr || name.find('\0') != std::string::npos) return children;
  for (xmlNodePtr child = ToXml(node)->children; child != nullptr; child = child->next) {
    if (IsPlainElementNamed(child, name.c_str())) children.push_back(FromXml(child));
  }
  return children;
}

XMLNode* XMLParser::getFirstChildElement(XMLNode* node, const char* name) {
  if (node == nullptr || name == nullptr) return nullptr;
  for (xmlNodePtr child = ToXml(node)->children; child != nullptr; child = child->next) {
    if (IsPlainElementNamed(child, name)) return FromXml(child);
  }
  return nullptr;
}

XMLNode* XMLParser::getNextSiblingElement(XMLNode* element, const char* name) {
  if (element == nullptr || name == nullptr) return nullptr;
  for (xmlNodePtr next = ToXml(element)->next; next != nullptr; next = next->next) {
    if (IsPlainElementNamed(next, name)) return FromXml(next);
  }
  return nullptr;
}

XMLNodeList* XMLParser::getChildElementList(XMLNode* node, const char* name, int* outCount) {
  if (outCount != nullptr) *outCount = 0;
  if (node == nullptr || name == nullptr) return nullptr;
  std::vector<xmlNodePtr> nodes;
  for (xmlNodePtr child = ToXml(node)->children; child != nullptr; child = child->next) {
    if (IsPlainElementNamed(child, name)) nodes.push_back(child);
  }
  if (nodes.empty() || nodes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  retained_->lists.push_back(XMLNodeList{std::move(nodes)});
  XMLNodeList* list = &retained_->lists.back();
  if (outCount != nullptr) *outCount = static_cast<int>(list->nodes.size());
  return list;
}

bool XMLParser::isSelfContained(XMLNode* node) {
  if (node == nullptr) return false;
  xmlNodePtr root = ToXml(node);
  for (xmlNodePtr at = root; at != nullptr;) {
    if (at->type == XML_ENTITY_REF_NODE) return false;
    if (at->type == XML_ELEMENT_NODE) {
      if (at->ns != nullptr || at->nsDef != nullptr) return false;
      for (xmlAttrPtr attribute = at->properties; attribute != nullptr;
           attribute = attribute->next) {
        if (attribute->ns != nullptr) return false;
      }
    }
    if (at->children != nullptr && at->type == XML_ELEMENT_NODE) {
      at = at->children;
      continue;
    }
    while (at != root && at->next == nullptr) at = at->parent;
    at = at == root ? nullptr : at->next;
  }
  return true;
}

bool XMLParser::getNodeXMLStringOfNode(XMLNode* node, std::string& out) {
  if (notLoaded()) {
    message(feyda::DEBUG, "Error invalid access in getNodeXMLStringOfNode");
    return false;
  }
  if (node == nullptr) {
    message(feyda::DEBUG, "Error in getNodeXMLString, node is null");
    return false;
  }
  ErrorCapture capture;
  return Serialise(ToXml(node)->doc, ToXml(node), false, out);
}

bool XMLParser::getNodeXMLString(XMLNode* node, std::string& out) {
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in getNodeXMLString");
    return false;
  }
  if (node == nullptr) {
    message(feyda::DEBUG, "Error in getNodeXMLString, node is null");
    return false;
  }
  xmlNodePtr child = ToXml(node)->children;
  if (child == nullptr || ToXml(node)->type == XML_ENTITY_REF_NODE) {
    message(feyda::DEBUG, "Error in getNodeXMLString, current node is null");
    return false;
  }
  while (child != nullptr && child->type == XML_COMMENT_NODE) child = child->next;
  if (child == nullptr) return false;
  // Plain text is written here, without the library and so without capturing its messages.
  if (child->doc != nullptr && PlainTextXML(child, out)) return true;
  ErrorCapture capture;
  return Serialise(child->doc, child, false, out);
}

bool XMLParser::getStringValueOfNode(XMLNode* node, std::string& out) {
  if (notLoaded() || node == nullptr) return false;
  return StringValue(ToXml(node), out);
}

std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNode* node) {
  std::map<std::string, std::string> result;
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in getMapFromNode");
    return result;
  }
  if (node == nullptr) {
    message(feyda::DEBUG, "getMapFromNode ... node is null");
    return result;
  }
  if (ToXml(node)->type == XML_ENTITY_REF_NODE) return result;
  std::string value;
  for (xmlNodePtr child = ToXml(node)->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || child->name == nullptr) continue;
    if (!StringValue(child, value)) continue;
    // One search per child, with the name made once: the first child of a name keeps its place.
    std::string name(reinterpret_cast<const char*>(child->name));
    result.try_emplace(std::move(name), std::move(value));
  }
  return result;
}

bool XMLParser::appendTextMapsOfNodeList(XMLNodeList* list, std::vector<TextMap>& out) {
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in getMapFromNode");
    return false;
  }
  if (list == nullptr) return false;
  out.reserve(out.size() + list->nodes.size());
  // Reused from node to node: the children's (name, value) pairs in document order, the values
  // that had to be put together (children with children of their own) and where they go.
  std::vector<TextMap::Pair> pairs;
  std::string spill;
  struct Spilled {
    size_t pair, offset, length;
  };
  std::vector<Spilled> spilled;
  std::string value;
  // Elements of one kind have children of the same names in the same order, and names that
  // the document interned are shared: when a node's child names are the very strings of a node
  // met before (same pointers, both nodes in the document, so the same bytes), the layout of the
  // pairs (their order and name numbers) is the one worked out for that node. A few such shapes
  // are remembered, replaced in turn.
  struct Shape {
    std::vector<const xmlChar*> names;
    std::vector<size_t> lengths;  // of the names
    TextMap::Layout layout;
  };
  Shape shapes[4];
  size_t shapesKnown = 0, replaceNext = 0, lastShape = 0;
  std::vector<const xmlChar*> names;
  for (xmlNodePtr node : list->nodes) {
    pairs.clear();
    spill.clear();
    spilled.clear();
    names.clear();
    if (node->type != XML_ENTITY_REF_NODE) {
      for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || child->name == nullptr) continue;
        // The name's length is filled in below, from the shape when it is one met before.
        names.push_back(child->name);
        pairs.emplace_back(std::string_view(reinterpret_cast<const char*>(child->name), 0),
                           std::string_view());
        // The usual leaf element holds one text and nothing else: its value is that text.
        xmlNodePtr only = child->children;
        if (only != nullptr && only->next == nullptr && only->type == XML_TEXT_NODE) {
          if (only->content != nullptr) {
            pairs.back().second = reinterpret_cast<const char*>(only->content);
          }
          continue;
        }
        const size_t offset = spill.size();
        if (!AppendPlainStringValue(child, spill)) {
          spill.resize(offset);
          if (StringValue(child, value)) spill += value;
        }
        spilled.push_back(Spilled{pairs.size() - 1, offset, spill.size() - offset});
      }
    }
    for (const Spilled& s : spilled) {
      pairs[s.pair].second = std::string_view(spill.data() + s.offset, s.length);
    }
    size_t shape = lastShape;
    if (shapesKnown == 0 || shapes[shape].names != names) {
      shape = 0;
      while (shape < shapesKnown && shapes[shape].names != names) ++shape;
      if (shape == shapesKnown) {
        if (shapesKnown < std::size(shapes)) {
          ++shapesKnown;
        } else {
          shape = replaceNext;
          replaceNext = (replaceNext + 1) % std::size(shapes);
        }
        Shape& fresh = shapes[shape];
        fresh.lengths.clear();
        for (const xmlChar* name : names) {
          fresh.lengths.push_back(std::strlen(reinterpret_cast<const char*>(name)));
        }
        for (size_t i = 0; i < pairs.size(); ++i) {
          pairs[i].first = std::string_view(pairs[i].first.data(), fresh.lengths[i]);
        }
        TextMap::LayoutOf(pairs.data(), pairs.size(), fresh.layout);
        fresh.names.swap(names);
      }
    }
    lastShape = shape;
    const std::vector<size_t>& lengths = shapes[shape].lengths;
    for (size_t i = 0; i < pairs.size(); ++i) {
      pairs[i].first = std::string_view(pairs[i].first.data(), lengths[i]);
    }
    out.push_back(TextMap::FromPairs(pairs.data(), shapes[shape].layout));
  }
  return true;
}

bool XMLParser::getChildValues(XMLNode* node, const char* const* names, size_t count,
                               std::string* outValues) {
  for (size_t i = 0; i < count; ++i) outValues[i].clear();
  if (document_ == nullptr || node == nullptr || count > 64) return false;
  if (ToXml(node)->type == XML_ENTITY_REF_NODE) return true;
  // Which names have been found; the first child of a name wins, as in getMapFromNode.
  uint64_t found = 0;
  for (xmlNodePtr child = ToXml(node)->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || child->name == nullptr) continue;
    const char* name = reinterpret_cast<const char*>(child->name);
    for (size_t i = 0; i < count; ++i) {
      if ((found & (uint64_t{1} << i)) != 0 || std::strcmp(name, names[i]) != 0) continue;
      found |= uint64_t{1} << i;
      StringValue(child, outValues[i]);
      break;
    }
  }
  return true;
}

std::map<std::string, std::string> XMLParser::getAttributeMapFromNode(XMLNode* node) {
  std::map<std::string, std::string> result;
  if (notLoaded()) {
    message(feyda::DEBUG, "Error in getMapFromNode");
    return result;
  }
  if (node == nullptr) {
    message(feyda::DEBUG, "getMapFromNode ... node is null");
    return result;
  }
  if (ToXml(node)->type != XML_ELEMENT_NODE) return result;
  for (xmlAttrPtr attribute = ToXml(node)->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (attribute->name == nullptr) continue;
    std::string name = reinterpret_cast<const char*>(attribute->name);
    if (result.count(name) != 0) continue;
    std::string value;
    if (StringValue(reinterpret_cast<xmlNodePtr>(attribute), value)) {
      result.emplace(std::move(name), std::move(value));
    }
  }
  return result;
}

bool XMLParser::getRootNode(XMLNode*& outNode) {
  xmlNodePtr root = document_ != nullptr ? xmlDocGetRootElement(DocOf(document_)) : nullptr;
  if (root == nullptr) {
    message(feyda::DEBUG, "Error in getRootNode");
    return false;
  }
  outNode = FromXml(root);
  return true;
}

bool XMLParser::getXMLString(std::string& out) {
  if (document_ == nullptr) {
    message(feyda::DEBUG, "Error in getXMLString");
    return false;
  }
  ErrorCapture capture;
  return Serialise(DocOf(document_), nullptr, true, out);
}

bool XMLParser::setValueForXQuery(const std::string& query, const std::string& value) {
  if (document_ == nullptr) {
    message(feyda::WARN, "setValueForXQuery...XMLParser not initialized");
    return false;
  }
  if (query.empty()) {
    message(feyda::WARN, "setValueForXQuery...invalid arguments");
    return false;
  }
  xmlNodePtr node = ToXml(getNodeForXQuery(query));
  if (node == nullptr) {
    message(feyda::WARN, "setValueForXQuery...no node for XQuery");
    return false;
  }
  ErrorCapture capture;
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      xmlNodePtr text = xmlNewDocText(node->doc, BAD_CAST value.c_str());
      if (text == nullptr || retained_->holder == nullptr) {
        xmlFreeNode(text);
        return false;
      }
      // The old content is kept aside rather than freed: handles to it may still be held.
      while (node->children != nullptr) LinkLastChild(retained_->holder, node->children);
      LinkLastChild(node, text);
      if (IsWhitespaceText(text)) NoteWhitespaceText(node->doc);
      return true;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
      xmlNodeSetContentLen(node, BAD_CAST value.data(), static_cast<int>(value.size()));
      if (IsWhitespaceText(node)) NoteWhitespaceText(node->doc);
      return true;
    default:
      message(feyda::WARN, "setValueForXQuery...no node for XQuery");
      return false;
  }
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           XMLNode*& outNode) {
  std::unique_ptr<ErrorCapture> capture;
  if (tBuildScopes == 0) capture = std::make_unique<ErrorCapture>();
  xmlNodePtr element = nullptr;
  if (retained_->holder != nullptr && !name.empty() &&
      xmlValidateName(BAD_CAST name.c_str(), 0) == 0) {
    element = xmlNewDocNode(retained_->scratch.get(), nullptr, BAD_CAST name.c_str(), nullptr);
  }
  xmlNodePtr text =
      element != nullptr ? xmlNewDocText(element->doc, BAD_CAST value.c_str()) : nullptr;
  if (text == nullptr) {
    xmlFreeNode(element);
    message(feyda::DEBUG, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  LinkLastChild(element, text);
  LinkLastChild(retained_->holder, element);
  outNode = FromXml(element);
  return true;
}

bool XMLParser::addChildToNode(std::string_view name, std::string_view value, XMLNode* parentNode) {
  XMLNode* ignored = nullptr;
  return addChildToNode(name, value, parentNode, ignored);
}

bool XMLParser::addChildToNode(std::string_view name, std::string_view value, XMLNode* parentNode,
                               XMLNode*& outNewNode) {
  if (parentNode == nullptr) {
    message(feyda::DEBUG, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  xmlNodePtr parent = ToXml(parentNode);
  if (parent->type != XML_ELEMENT_NODE) {
    message(feyda::DEBUG, "Error in addChildToNode, node is not an element!");
    return false;
  }
  std::unique_ptr<ErrorCapture> capture;
  if (tBuildScopes == 0) capture = std::make_unique<ErrorCapture>();
  // The element is made in the parent's document, its name interned in that document's
  // dictionary: a document that receives many elements holds each name once, and a name is
  // checked only the first time the document sees it.
  xmlDocPtr doc = parent->doc;
  if (doc != nullptr && doc->dict == nullptr) doc->dict = xmlDictCreate();
  // Names already met in the loaded document are remembered by this parser.
  const bool ownDocument = doc != nullptr && doc == DocOf(document_) && !name.empty();
  const xmlChar* interned = ownDocument ? retained_->internedName(doc, name) : nullptr;
  if (interned == nullptr && doc != nullptr && doc->dict != nullptr &&
      name.size() < static_cast<size_t>(INT32_MAX)) {
    const int length = static_cast<int>(name.size());
    interned = xmlDictExists(doc->dict, BAD_CAST name.data(), length);
    if (interned == nullptr && !name.empty() && name.find('\0') == std::string_view::npos &&
        xmlValidateName(BAD_CAST std::string(name).c_str(), 0) == 0) {
      interned = xmlDictLookup(doc->dict, BAD_CAST name.data(), length);
    }
    if (interned != nullptr && ownDocument) retained_->rememberName(doc, name, interned);
  }
  xmlNodePtr element = nullptr;
  if (interned != nullptr) {
    element = xmlNewDocNodeEatName(doc, nullptr, const_cast<xmlChar*>(interned), nullptr);
  } else if (doc == nullptr || doc->dict == nullptr) {
    // No dictionary to be had: the general path, which checks and copies the name.
    XMLNode* created = nullptr;
    if (!createNodeWithNameAndValue(std::string(name), std::string(value), created)) {
      message(feyda::DEBUG, "createNodeWithNameAndValue fails inside addChildToNode!");
      return false;
    }
    LinkLastChild(parent, ToXml(created));
    if (HoldsWhitespaceText(ToXml(created))) NoteWhitespaceText(parent->doc);
    outNewNode = created;
    return true;
  }
  const size_t textLength = UpToNul(value).size();
  const bool blank = IsWhitespace(value.substr(0, textLength));
  if (element != nullptr && buildWithoutWhitespaceText_ && blank) {
    xmlAddChild(parent, element);
    outNewNode = FromXml(element);
    return true;
  }
  xmlNodePtr text = nullptr;
  if (element != nullptr && textLength <= static_cast<size_t>(INT32_MAX)) {
    text = xmlNewDocTextLen(doc, BAD_CAST value.data(), static_cast<int>(textLength));
  }
  if (text == nullptr) {
    xmlFreeNode(element);
    message(feyda::DEBUG, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  // Neither is a text appended after a text, so the library's append merges nothing away.
  xmlAddChild(element, text);
  xmlAddChild(parent, element);
  if (blank) NoteWhitespaceText(doc);
  outNewNode = FromXml(element);
  return true;
}

bool XMLParser::addChildToNode(XMLNode* newNode, XMLNode* parentNode) {
  if (newNode == nullptr || parentNode == nullptr) {
    message(feyda::DEBUG, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  xmlNodePtr node = ToXml(newNode);
  xmlNodePtr parent = ToXml(parentNode);
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      break;
    default:
      message(feyda::DEBUG, "Error in addChildToNode, newNode cannot be a child!");
      return false;
  }
  if (parent->type != XML_ELEMENT_NODE) {
    message(feyda::DEBUG, "Error in addChildToNode, node is not an element!");
    return false;
  }
  // Moving a node below itself would cut the subtree out of every document.
  for (xmlNodePtr above = parent; above != nullptr; above = above->parent) {
    if (above == node) {
      message(feyda::DEBUG, "Error in addChildToNode, newNode contains node!");
      return false;
    }
  }
  std::unique_ptr<ErrorCapture> capture;
  if (tBuildScopes == 0) capture = std::make_unique<ErrorCapture>();
  LinkLastChild(parent, node);
  if (HoldsWhitespaceText(node)) NoteWhitespaceText(parent->doc);
  return true;
}

bool XMLParser::writeToXMLPath(const std::string& path, bool skipLinkCheck) {
  if (path.empty() || document_ == nullptr) return false;
  if (!skipLinkCheck) {
    const int links = CheckPathLinks(path, true, false);
    if (links == kPathIsSymbolicLink) {
      if (!DeleteFile(path)) return false;
    } else if (links != kPathHasNoLinks) {
      return false;
    }
  }
  std::string text;
  {
    ErrorCapture capture;
    if (!Serialise(DocOf(document_), nullptr, true, text)) return false;
  }

  // The temporary file lives beside the destination so that the rename stays on one file system
  // and replaces the destination (or a link there) in one step.
  std::string folder = ".";
  std::string name = path;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (name.empty()) return false;
  std::string temporary = (folder == "/" ? "" : folder) + "/." + name + ".XXXXXX";
  std::vector<char> templ(temporary.begin(), temporary.end());
  templ.push_back('\0');
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return false;
  temporary = templ.data();

  // An existing regular file keeps its mode and owner; a new one is readable by everyone.
  mode_t mode = 0644;
  struct stat existing;
  bool replaceOwner = false;
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
    replaceOwner = true;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok && replaceOwner && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Best effort: only root may hand a file to another owner.
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    }
  }
  ok = ok && WriteAll(fd, text.data(), text.size());
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::string_view BuiltLeafText(std::string_view value) {
  const std::string_view text = UpToNul(value);
  return IsWhitespace(text) ? std::string_view() : text;
}

bool PlainTextXML(std::string_view text, std::string& out) {
  // One look at the bytes first: most texts need no escape and are copied as they stand.
  bool escapes = false;
  for (const char byte : text) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
    escapes = escapes || c == '<' || c == '>' || c == '&' || c == '\r';
  }
  if (!escapes) {
    out.assign(text.data(), text.size());
    return true;
  }
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '\r':
        escaped += "&#13;";
        break;
      default:
        escaped += c;
    }
  }
  out = std::move(escaped);
  return true;
}

std::string EscapeXML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace feyda
