/*
 * Pins down what callers of XMLParser rely on: the values XPath queries give, the exact messages
 * and untouched out-parameters of failed calls, edits and moves of nodes between documents, files
 * written whole or not at all, and no access to outside resources. A typical test loads a literal
 * document, runs a table of cases against it and compares results with what a RecordingLogger
 * collected; the log is cleared between calls so that each message can be tied to one of them.
 * Node and list handles are plain pointers that the tests use without freeing, and several tests
 * require them to stay readable after the tree was edited.
 */
#include "feyda/utils/xml_parser.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace {

using feyda::XMLNode;
using feyda::XMLNodeList;
using feyda::XMLParser;
using kestrun_test::ReadFile;
using kestrun_test::RecordingLogger;
using kestrun_test::TempDir;

const char kCatalog[] =
    "<R7Config><redirections><hostRedirections>"
    "<link><from>a.example</from><to>b.example</to></link>"
    "<link><from>c.example</from><to>d.example</to></link>"
    "</hostRedirections></redirections>"
    "<Overrides><Application appID='Other'><URL>x</URL></Application>"
    "<Application appID='VyreProducts'><URL>https://vyre/<!-- note -->all</URL></Application>"
    "</Overrides></R7Config>";

// When several nodes match, the first in document order gives the value: link/from matches
// a.example and c.example and yields a.example, and @appID yields Other.
TEST(XMLParser, QueryFormsTheProgramUses) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalog));
  struct Case {
    const char* query;
    const char* value;
  };
  const Case cases[] = {
      {"/R7Config/redirections/hostRedirections/link/from", "a.example"},
      {"//R7Config/redirections/hostRedirections/link[2]/from", "c.example"},
      {"//hostRedirections/link[1]", "a.exampleb.example"},  // all text below the node
      {"/R7Config/Overrides/Application[@appID='VyreProducts']/URL", "https://vyre/all"},
      {"/R7Config/Overrides/Application/@appID", "Other"},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_TRUE(parser.stringValueForXQuery(c.query, value)) << c.query;
    EXPECT_EQ(c.value, value) << c.query;
  }
}

// Each read operation on a query that selects nothing, and on one that does not evaluate.
TEST(XMLParser, QueriesThatSelectNothingOrFailToEvaluate) {
  struct Case {
    const char* query;
    const char* stringValueMessage;
    const char* listMessage;  // null: stringValueListForXQuery succeeds with a count of 0
    const char* nodeListMessage;
  };
  // The list messages stop where the XML library's own description of the error begins, so they
  // are compared as prefixes below. The messages of stringValueForXQuery are complete and compared
  // whole.
  const Case cases[] = {
      {"/R7Config/missing", "Node count < 0 in stringValueForXQuery for query - /R7Config/missing",
       nullptr, nullptr},
      {"//link[3]", "Node count < 0 in stringValueForXQuery for query - //link[3]", nullptr,
       nullptr},
      {"/R7Config[", "Node count < 0 in stringValueForXQuery for query - /R7Config[",
       "Node count < 0 in getNodeForXQuery for query - /R7Config[. or got error ",
       "Node Not found in getNodeListForXQuery for query - /R7Config[ - err( "},
      // A query whose result is not a set of nodes is an evaluation error too.
      {"count(//link)", "Node count < 0 in stringValueForXQuery for query - count(//link)",
       "Node count < 0 in getNodeForXQuery for query - count(//link). or got error ",
       "Node Not found in getNodeListForXQuery for query - count(//link) - err( "},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(kCatalog));
    // Attached after the load, so the log holds messages of the queries alone.
    parser.setLogger(&log);

    std::string value = "untouched";
    EXPECT_FALSE(parser.stringValueForXQuery(c.query, value)) << c.query;
    EXPECT_EQ("untouched", value);
    ASSERT_EQ(1u, log.messages.size()) << log.texts();
    // A single value that cannot be read is logged at level 20, whatever the cause; a list query
    // that does not evaluate is logged at 40.
    EXPECT_EQ(20, log.messages[0].level);
    EXPECT_EQ("XMLParser", log.messages[0].source);
    EXPECT_EQ(c.stringValueMessage, log.messages[0].text);

    log.messages.clear();
    // The list and the count start with recognisable contents. A query that selects nothing
    // succeeds, sets the count to 0 and leaves "kept" alone; one that fails to evaluate leaves the
    // count at 99 as well.
    std::vector<std::string> list = {"kept"};
    int count = 99;
    EXPECT_EQ(c.listMessage == nullptr, parser.stringValueListForXQuery(c.query, list, &count))
        << c.query;
    EXPECT_EQ(std::vector<std::string>{"kept"}, list);
    if (c.listMessage == nullptr) {
      EXPECT_EQ(0, count);
      EXPECT_TRUE(log.messages.empty()) << log.texts();
    } else {
      EXPECT_EQ(99, count);
      ASSERT_EQ(1u, log.messages.size()) << log.texts();
      EXPECT_EQ(40, log.messages[0].level);
      EXPECT_EQ(0u, log.messages[0].text.find(c.listMessage)) << log.messages[0].text;
      EXPECT_GT(log.messages[0].text.size(), strlen(c.listMessage));  // carries the description
    }

    log.messages.clear();
    // For a single node the two causes are not told apart: an empty result and an evaluation error
    // give null and the same message.
    EXPECT_EQ(nullptr, parser.getNodeForXQuery(c.query));
    ASSERT_EQ(1u, log.messages.size()) << log.texts();
    EXPECT_EQ("Node count < 0 in getNodeForXQuery for query - " + std::string(c.query),
              log.messages[0].text);

    log.messages.clear();
    count = 99;
    EXPECT_EQ(nullptr, parser.getNodeListForXQuery(c.query, &count));
    // Unlike stringValueListForXQuery, this call sets the count to 0 on an evaluation error too,
    // so a caller can loop up to the count without looking at the returned pointer first.
    EXPECT_EQ(0, count);
    if (c.nodeListMessage == nullptr) {
      EXPECT_TRUE(log.messages.empty()) << log.texts();
    } else {
      ASSERT_EQ(1u, log.messages.size()) << log.texts();
      EXPECT_EQ(0u, log.messages[0].text.find(c.nodeListMessage)) << log.messages[0].text;
      // The description is put between "err( " and a closing parenthesis, so the end of the
      // message is checked along with its beginning.
      EXPECT_EQ(')', log.messages[0].text.back());
    }
  }
}

// The count is that of the current call, not the size of the list: the second call reports 2 while
// the list holds 4, and the third brings it to 6. A caller that wants a fresh list has to clear
// it.
TEST(XMLParser, StringValueListAppendsAcrossCalls) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(kCatalog));
  std::vector<std::string> list;
  int count = -1;
  ASSERT_TRUE(parser.stringValueListForXQuery("//link/from", list, &count));
  EXPECT_EQ(2, count);
  ASSERT_TRUE(parser.stringValueListForXQuery("//link/to", list, &count));
  EXPECT_EQ(2, count);
  EXPECT_EQ((std::vector<std::string>{"a.example", "c.example", "b.example", "d.example"}), list);
  ASSERT_TRUE(parser.stringValueListForXQuery("//link/to", list));  // the count is optional
  EXPECT_EQ(6u, list.size());
}

TEST(XMLParser, NodeListIndexBounds) {
  RecordingLogger log;
  XMLParser parser;
  parser.setLogger(&log);
  ASSERT_TRUE(parser.initWithXMLString(kCatalog));
  int count = 0;
  XMLNodeList* links = parser.getNodeListForXQuery("//link", &count);
  ASSERT_NE(nullptr, links);
  ASSERT_EQ(2, count);
  struct Case {
    int32_t index;
    const char* from;  // null: no node, with the message
  };
  // With two links the valid indexes are 0 and 1, and 2 is the first one past the end. The extreme
  // values catch bounds checks that would overflow or lose the sign.
  const Case cases[] = {{0, "a.example"}, {1, "c.example"},     {-1, nullptr},
                        {2, nullptr},     {INT32_MIN, nullptr}, {INT32_MAX, nullptr}};
  for (const Case& c : cases) {
    log.messages.clear();
    XMLNode* node = parser.getNodeAtIndexFromNodeList(links, c.index);
    if (c.from == nullptr) {
      EXPECT_EQ(nullptr, node) << c.index;
      ASSERT_EQ(1u, log.messages.size()) << c.index;
      // The message ends in a space after the index, and that space is part of the comparison.
      EXPECT_EQ(
          "Error in getNodeAtIndexFromNodeList, invalid index - " + std::to_string(c.index) + " ",
          log.messages[0].text);
    } else {
      ASSERT_NE(nullptr, node) << c.index;
      EXPECT_EQ(c.from, parser.getMapFromNode(node)["from"]) << c.index;
    }
  }
  log.messages.clear();
  // A null list has a message of its own when a document is loaded. Without a document the same
  // call complains about that first, as the next test shows.
  EXPECT_EQ(nullptr, parser.getNodeAtIndexFromNodeList(nullptr, 0));
  ASSERT_EQ(1u, log.messages.size());
  EXPECT_EQ("Error in getNodeAtIndexFromNodeList, CVNodeList is NULL", log.messages[0].text);
}

// What each operation says when no document is loaded.
TEST(XMLParser, OperationsWithoutADocument) {
  struct Case {
    const char* name;
    std::function<bool(XMLParser&)> call;  // true when the operation reported success
    // The complete log of the call, in order. The query and node operations log two messages,
    // getRootNode, getXMLString and setValueForXQuery one, and writeToXMLPath fails without any.
    std::vector<std::string> messages;
  };
  // Supplies a real node, so that the calls taking one fail for the lack of a document and not
  // because of a null argument. It has to outlive the cases, since foreign points into its tree.
  XMLParser other;
  ASSERT_TRUE(other.initWithXMLString("<a><b/></a>"));
  XMLNode* foreign = other.getNodeForXQuery("/a");
  std::string s;
  const Case cases[] = {
      {"stringValueForXQuery",
       [&](XMLParser& p) { return p.stringValueForXQuery("/a", s); },
       {"XML Not initialized", "Error in stringValueForXQuery for query - /a"}},
      {"stringValueListForXQuery",
       [&](XMLParser& p) {
         std::vector<std::string> l;
         return p.stringValueListForXQuery("/a", l, nullptr);
       },
       {"XML Not initialized", "Error in stringValueListForXQuery - /a"}},
      {"getNodeForXQuery",
       [&](XMLParser& p) { return p.getNodeForXQuery("/a") != nullptr; },
       {"XML Not initialized", "Error in getNodeForXQuery for query - /a"}},
      {"getNodeListForXQuery",
       [&](XMLParser& p) { return p.getNodeListForXQuery("/a", nullptr) != nullptr; },
       {"XML Not initialized", "Error in getNodeListForXQuery for query - /a"}},
      {"getNodeAtIndexFromNodeList",
       [&](XMLParser& p) { return p.getNodeAtIndexFromNodeList(nullptr, 0) != nullptr; },
       {"XML Not initialized", "Error in getNodeAtIndexFromNodeList"}},
      {"getNodeXMLStringOfNode",
       [&](XMLParser& p) { return p.getNodeXMLStringOfNode(foreign, s); },
       {"XML Not initialized", "Error invalid access in getNodeXMLStringOfNode"}},
      {"getNodeXMLString",
       [&](XMLParser& p) { return p.getNodeXMLString(foreign, s); },
       {"XML Not initialized", "Error in getNodeXMLString"}},
      {"getMapFromNode",
       [&](XMLParser& p) { return !p.getMapFromNode(foreign).empty(); },
       {"XML Not initialized", "Error in getMapFromNode"}},
      {"getRootNode",
       [&](XMLParser& p) {
         XMLNode* n = nullptr;
         return p.getRootNode(n);
       },
       {"Error in getRootNode"}},
      {"getXMLString", [&](XMLParser& p) { return p.getXMLString(s); }, {"Error in getXMLString"}},
      {"setValueForXQuery",
       [&](XMLParser& p) { return p.setValueForXQuery("/a", "v"); },
       {"setValueForXQuery...XMLParser not initialized"}},
      {"writeToXMLPath", [&](XMLParser& p) { return p.writeToXMLPath("/tmp/never", true); }, {}},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    XMLParser parser;
    parser.setLogger(&log);
    // The lambdas capture s by reference and share it, so it is reset for each case; a failing
    // operation must leave it as it was.
    s = "untouched";
    EXPECT_FALSE(c.call(parser)) << c.name;
    EXPECT_EQ("untouched", s) << c.name;
    std::vector<std::string> texts;
    for (const auto& m : log.messages) texts.push_back(m.text);
    EXPECT_EQ(c.messages, texts) << c.name;
  }
}

TEST(XMLParser, LoadsAtMostOneDocument) {
  TempDir dir;
  std::string path = dir.path() + "/doc.xml";
  std::ofstream(path) << "<first/>";

  RecordingLogger log;
  XMLParser parser;
  parser.setLogger(&log);
  ASSERT_TRUE(parser.initWithXMLPath(path));
  EXPECT_FALSE(parser.initWithXMLString("<second/>"));
  EXPECT_FALSE(parser.initWithXMLPath(path));
  ASSERT_EQ(2u, log.messages.size());
  EXPECT_EQ(40, log.messages[0].level);
  // The two loaders spell this message differently, "tring" for a string and "trying" for a path.
  // Both are compared exactly, so a change to either text in the parser has to be made here too.
  EXPECT_EQ("Error Description : XML is already initialized, tring to initilize again.",
            log.messages[0].text);
  EXPECT_EQ("Error Description : XML is already initialized, trying to initilize again.",
            log.messages[1].text);
  XMLNode* root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  // The refused loads must not have disturbed the first document, which still answers queries.
  EXPECT_NE(nullptr, parser.getNodeForXQuery("/first"));
}

// A failed load leaves no document, so the next load succeeds.
TEST(XMLParser, InitAfterAFailedInit) {
  TempDir dir;
  std::string broken = dir.path() + "/broken.xml";
  std::ofstream(broken) << "<a><b></a>";
  struct Case {
    const char* name;
    std::function<bool(XMLParser&)> fail;
    // Loading from a path logs two messages, which file failed and why; loading from a string puts
    // both into one. Only the beginnings are compared, because the library's description may go on
    // after them.
    std::vector<std::string> prefixes;  // of the messages, in order
  };
  const Case cases[] = {
      {"missing file",
       [&](XMLParser& p) { return p.initWithXMLPath(dir.path() + "/missing.xml"); },
       {"ERROR invalid xml file path. Could not read data from path " + dir.path() + "/missing.xml",
        "Error Description No such file or directory"}},
      {"folder",
       [&](XMLParser& p) { return p.initWithXMLPath(dir.path()); },
       {"ERROR invalid xml file path. Could not read data from path " + dir.path(),
        "Error Description Is a directory"}},
      // A FIFO would block the read until some writer shows up.
      {"fifo",
       [&](XMLParser& p) {
         // No writer ever opens this FIFO, so a load that tried to read it would hang the test.
         // The expected description is the system's text for EINVAL.
         mkfifo((dir.path() + "/fifo").c_str(), 0600);
         return p.initWithXMLPath(dir.path() + "/fifo");
       },
       {"ERROR invalid xml file path. Could not read data from path " + dir.path() + "/fifo",
        "Error Description Invalid argument"}},
      {"malformed file",
       [&](XMLParser& p) { return p.initWithXMLPath(broken); },
       {"Error in initWithXMLPath " + broken, "Error Description Opening and ending tag mismatch"}},
      {"malformed text",
       [&](XMLParser& p) { return p.initWithXMLString("<a>&undefined;</a>"); },
       {"Error in initWithXMLString, error description - Entity 'undefined' not defined"}},
      {"empty text",
       [&](XMLParser& p) { return p.initWithXMLString(""); },
       {"Error in initWithXMLString, error description - "}},
      {"undeclared prefix",
       [&](XMLParser& p) { return p.initWithXMLString("<p:a/>"); },
       {"Error in initWithXMLString, error description - Namespace prefix p"}},
  };
  for (const Case& c : cases) {
    RecordingLogger log;
    XMLParser parser;
    parser.setLogger(&log);
    EXPECT_FALSE(c.fail(parser)) << c.name;
    ASSERT_EQ(c.prefixes.size(), log.messages.size()) << c.name << "\n" << log.texts();
    for (size_t i = 0; i < c.prefixes.size(); ++i) {
      EXPECT_EQ(0u, log.messages[i].text.find(c.prefixes[i]))
          << c.name << ": " << log.messages[i].text;
    }
    // The same parser object is used again, so whatever the failed load had begun to build must be
    // gone before the next one.
    EXPECT_FALSE(parser.isLoaded()) << c.name;
    EXPECT_TRUE(parser.initWithXMLString("<ok>1</ok>")) << c.name;
    std::string value;
    EXPECT_TRUE(parser.stringValueForXQuery("/ok", value)) << c.name;
    EXPECT_EQ("1", value) << c.name;
  }
}

// Neither an external entity nor an external DTD is read, from a file or from the network.
TEST(XMLParser, LoadsNothingFromOutside) {
  TempDir dir;
  std::string secret = dir.path() + "/secret.txt";
  std::ofstream(secret) << "SECRET";
  std::string dtd = dir.path() + "/outside.dtd";
  // Reading this DTD would leave two traces: the entity fromdtd would be defined, and the element
  // a would get a default attribute named added. The cases look for both.
  std::ofstream(dtd) << "<!ENTITY fromdtd \"DTDLOADED\"><!ATTLIST a added CDATA \"DEFAULTED\">";

  // A listener that would see any attempt to fetch over the network.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one. getsockname reads it back for the
  // address used in the documents.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  // The system completes connections to a listening socket without any accept, up to the backlog.
  // An attempt by the parser would therefore be queued and show up in the poll at the end.
  ASSERT_EQ(0, listen(listener, 4));
  std::string http = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string xml;
    // A reference to a declared outside entity is no error: it yields nothing, so "[&e;]" reads as
    // "[]". A reference to an entity that only the unread DTD would define makes the load fail.
    bool loads;
  };
  const Case cases[] = {
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>[&e;]</a>", true},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM \"" + http + "/secret\">]><a>[&e;]</a>", true},
      {"<!DOCTYPE a SYSTEM \"file://" + dtd + "\"><a>[]</a>", true},
      {"<!DOCTYPE a SYSTEM \"" + http + "/outside.dtd\"><a>[]</a>", true},
      // The entity would only be defined by the outside DTD, so the reference is undefined.
      {"<!DOCTYPE a SYSTEM \"file://" + dtd + "\"><a>[&fromdtd;]</a>", false},
      {"<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><a>[&fromdtd;]</a>", false},
      {"<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + http + "/p\"> %p;]><a>[]</a>", true},
  };
  for (const Case& c : cases) {
    XMLParser parser;
    ASSERT_EQ(c.loads, parser.initWithXMLString(c.xml)) << c.xml;
    if (!c.loads) continue;
    std::string value, text;
    ASSERT_TRUE(parser.stringValueForXQuery("/a", value)) << c.xml;
    EXPECT_EQ("[]", value) << c.xml;
    ASSERT_TRUE(parser.getXMLString(text));
    EXPECT_EQ(std::string::npos, text.find("SECRET")) << text;
    EXPECT_EQ(std::string::npos, text.find("DEFAULTED")) << text;
    // An attribute here could only have come from the default declared in the outside DTD, as none
    // of these documents gives one to the element.
    EXPECT_TRUE(parser.getAttributeMapFromNode(parser.getNodeForXQuery("/a")).empty()) << c.xml;
  }
  // The timeout of 0 looks once without waiting. The parsers have finished by then, so a zero
  // result means that no connection is pending.
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(0, poll(&waiting, 1, 0)) << "the parser connected to " << http;
  close(listener);
}

TEST(XMLParser, EntityExpansionBombIsRefused) {
  std::string xml = "<!DOCTYPE bomb [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Each level refers ten times to the one below, so l9 stands for ten to the ninth copies of l0
  // while the input stays short. The load has to be refused before the expansion is carried out,
  // or the test would run out of memory or time.
  for (int i = 1; i <= 9; ++i) {
    xml += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) xml += "&l" + std::to_string(i - 1) + ";";
    xml += "\">";
  }
  xml += "]><bomb>&l9;</bomb>";
  XMLParser parser;
  EXPECT_FALSE(parser.initWithXMLString(xml));
}

TEST(XMLParser, SetValueReplacesAllContent) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(
      "<root><status code='1'>old<child><deep>x</deep></child>tail</status><n/></root>"));
  // Taken before its ancestor status is emptied. The last check on it means that replaced nodes
  // are unlinked from the tree but not freed while the parser lives.
  XMLNode* deep = parser.getNodeForXQuery("//deep");
  ASSERT_NE(nullptr, deep);
  // The value is plain text, not markup: it takes the place of the two texts and the child element
  // together, and & and < come out escaped.
  ASSERT_TRUE(parser.setValueForXQuery("/root/status", "new & <escaped>"));
  ASSERT_TRUE(parser.setValueForXQuery("/root/status/@code", "2"));
  // An empty value leaves the element written as an open and a close tag, where the document had
  // the short form.
  ASSERT_TRUE(parser.setValueForXQuery("/root/n", ""));
  std::string text;
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(parser.getNodeForXQuery("/root"), text));
  EXPECT_EQ("<root><status code=\"2\">new &amp; &lt;escaped&gt;</status><n></n></root>", text);
  EXPECT_EQ(nullptr, parser.getNodeForXQuery("//child"));
  // A handle taken before the edit still reads what it pointed at.
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(deep, text));
  EXPECT_EQ("<deep>x</deep>", text);

  RecordingLogger log;
  parser.setLogger(&log);
  // An empty query is refused before it is evaluated and logs one message. A query without a match
  // logs two, that of the node lookup and then that of the edit.
  EXPECT_FALSE(parser.setValueForXQuery("", "v"));
  EXPECT_FALSE(parser.setValueForXQuery("/root/none", "v"));
  std::vector<std::string> texts;
  for (const auto& m : log.messages) texts.push_back(m.text);
  EXPECT_EQ((std::vector<std::string>{"setValueForXQuery...invalid arguments",
                                      "Node count < 0 in getNodeForXQuery for query - /root/none",
                                      "setValueForXQuery...no node for XQuery"}),
            texts);
}

// The compact text of a node loads into a parser of its own as the same tree.
TEST(XMLParser, CompactNodeTextParsesBackToTheSameTree) {
  // Each document holds something a careless writer would lose: bytes beyond ASCII, quotes in
  // attributes, CDATA, prefixed and default namespaces. The reference &#13; has to be written as a
  // reference again, because a parser turns a bare carriage return into a newline.
  const char* documents[] = {
      // One document split over two lines (the parentheses say so to the compiler).
      ("<product><sap>KBRG</sap><name lang='fr'>\xC3\xA9t\xC3\xA9 &amp; "
       "&lt;hiver&gt;</name></product>"),
      "<a x='&quot;q&quot; &amp; &apos;' y=\"&lt;\"><b/><c>  spaced  </c><!-- c --><d>1</d></a>",
      "<m><![CDATA[if (a < b && c) {}]]></m>",
      "<ns:e xmlns:ns='urn:x' ns:attr='1'><ns:f>v</ns:f><g xmlns='urn:y'>w</g></ns:e>",
      "<t>line1\nline2\ttab&#13;</t>",
  };
  for (const char* document : documents) {
    XMLParser original;
    ASSERT_TRUE(original.initWithXMLString(document)) << document;
    XMLNode* root = nullptr;
    ASSERT_TRUE(original.getRootNode(root));
    std::string compact;
    ASSERT_TRUE(original.getNodeXMLStringOfNode(root, compact));
    // A newline followed by a blank is the mark of indentation. The newline within line1 and line2
    // has no blank after it, so real text does not trip the check.
    EXPECT_EQ(std::string::npos, compact.find('\n' + std::string(" "))) << compact;

    XMLParser copy;
    ASSERT_TRUE(copy.initWithXMLString(compact)) << compact;
    std::string pretty1, pretty2, value1, value2;
    ASSERT_TRUE(original.getXMLString(pretty1));
    ASSERT_TRUE(copy.getXMLString(pretty2));
    EXPECT_EQ(pretty1, pretty2) << document;
    ASSERT_TRUE(original.stringValueForXQuery("/*", value1));
    ASSERT_TRUE(copy.stringValueForXQuery("/*", value2));
    EXPECT_EQ(value1, value2) << document;
    EXPECT_EQ(original.getAttributeMapFromNode(root),
              copy.getAttributeMapFromNode(copy.getNodeForXQuery("/*")));
  }
}

// getNodeXMLString writes the first child that is not a comment, not the node it is given. For
// /e/d that is the Error element with its tags; for /e/d/Error it is the text, still escaped.
TEST(XMLParser, NodeTextOfFirstNonCommentChild) {
  RecordingLogger log;
  XMLParser parser;
  parser.setLogger(&log);
  ASSERT_TRUE(parser.initWithXMLString(
      "<e><d><!--x--><Error>A &amp; B</Error></d><c><!--only--></c><empty/></e>"));
  struct Case {
    const char* query;
    bool ok;
    const char* text;  // the result, or the message
  };
  const Case cases[] = {
      {"/e/d", true, "<Error>A &amp; B</Error>"},
      {"/e/d/Error", true, "A &amp; B"},
      {"/e/c", false, nullptr},  // only comments: no message
      {"/e/empty", false, "Error in getNodeXMLString, current node is null"},
  };
  for (const Case& c : cases) {
    log.messages.clear();
    std::string out = "untouched";
    EXPECT_EQ(c.ok, parser.getNodeXMLString(parser.getNodeForXQuery(c.query), out)) << c.query;
    if (c.ok) {
      EXPECT_EQ(c.text, out) << c.query;
    } else {
      EXPECT_EQ("untouched", out) << c.query;
      // A node holding nothing but comments fails without a message, while one with no children
      // logs that the current node is null. The output string is left alone in both cases.
      ASSERT_EQ(c.text ? 1u : 0u, log.messages.size()) << c.query << "\n" << log.texts();
      if (c.text) {
        EXPECT_EQ(c.text, log.messages[0].text);
      }
    }
  }
  log.messages.clear();
  std::string out;
  EXPECT_FALSE(parser.getNodeXMLString(nullptr, out));
  EXPECT_FALSE(parser.getNodeXMLStringOfNode(nullptr, out));
  ASSERT_EQ(2u, log.messages.size());
  // Both functions log the name getNodeXMLString here, so the text does not tell which of them was
  // called.
  EXPECT_EQ("Error in getNodeXMLString, node is null", log.messages[0].text);
  EXPECT_EQ("Error in getNodeXMLString, node is null", log.messages[1].text);
}

TEST(XMLParser, MapsKeepTheFirstOccurrence) {
  RecordingLogger log;
  XMLParser parser;
  parser.setLogger(&log);
  ASSERT_TRUE(parser.initWithXMLString(
      "<p id='1' lang='en'>text<!--c--><SAPCode>A</SAPCode><Version><v>1</v>.<v>2</v></Version>"
      "<SAPCode>B</SAPCode><Empty/></p>"));
  XMLNode* node = parser.getNodeForXQuery("/p");
  // Only child elements become entries, so the leading text and the comment are left out. The
  // value is all the text below the child: Version gives "1", "." and "2" joined to "1.2". The
  // second SAPCode, B, is dropped.
  EXPECT_EQ(
      (std::map<std::string, std::string>{{"SAPCode", "A"}, {"Version", "1.2"}, {"Empty", ""}}),
      parser.getMapFromNode(node));
  EXPECT_EQ((std::map<std::string, std::string>{{"id", "1"}, {"lang", "en"}}),
            parser.getAttributeMapFromNode(node));
  EXPECT_TRUE(parser.getMapFromNode(nullptr).empty());
  EXPECT_TRUE(parser.getAttributeMapFromNode(nullptr).empty());
  ASSERT_EQ(2u, log.messages.size());
  EXPECT_EQ("getMapFromNode ... node is null", log.messages[0].text);
}

// Turns a TextMap into the type getMapFromNode returns, so that the two can be compared. emplace
// keeps the first of two entries with one name, the same rule the parser's maps follow.
std::map<std::string, std::string> AsStdMap(const feyda::TextMap& map) {
  std::map<std::string, std::string> out;
  for (const auto& entry : map) out.emplace(entry.first.str(), entry.second.str());
  return out;
}

// The maps of many nodes in one go are, node by node, those getMapFromNode gives: also where
// nodes of a few recurring kinds of children alternate, in a parsed document and in one built
// element by element (whose names the document interns and shares between nodes).
TEST(XMLParser, TextMapsOfANodeListAreItsNodesMaps) {
  // The kinds differ in order, in length and in whether a name repeats, so a layout remembered
  // from one node cannot be applied blindly to the next. A null ends a row with fewer than four
  // names.
  const char* const kinds[][4] = {
      {"a", "b", "c", nullptr}, {"c", "b", "a", nullptr}, {"a", "b", nullptr, nullptr},
      {"b", "a", "b", "a"},     {"z", "y", "x", "a"},     {"a", "b", "c", "d"},
  };
  XMLParser built;
  XMLNode* root = nullptr;
  ASSERT_TRUE(built.initWithXMLString("<r></r>"));
  ASSERT_TRUE(built.getRootNode(root));
  for (int i = 0; i < 40; ++i) {
    XMLNode* node = nullptr;
    ASSERT_TRUE(built.addChildToNode("n", "", root, node));
    // Mixes the kinds so that neighbours differ and earlier ones come back: for i from 0 to 5 the
    // rows taken are 0, 1, 2, 4, 5 and 0 again.
    const auto& kind = kinds[(i * 7 + i / 3) % std::size(kinds)];
    for (int j = 0; j < 4 && kind[j] != nullptr; ++j) {
      // The value records where it was made. Node 7 has the names b, a, b, a, so its first b holds
      // "7b0" and its second "7b2"; taking the wrong node or the wrong occurrence would show.
      built.addChildToNode(kind[j], std::to_string(i) + kind[j] + std::to_string(j), node);
    }
  }
  XMLParser parsed;
  ASSERT_TRUE(parsed.initWithXMLString(
      "<!DOCTYPE r [<!ENTITY e 'entity text'>]><r>"
      "<n>text<!--c--><SAPCode>A</SAPCode><Version><v>1</v>.<v>2</v></Version>"
      "<SAPCode>B</SAPCode><Empty/></n>"
      "<n><c><![CDATA[<x>]]>&amp;<d>deep<e>er</e></d>tail<?pi x?></c><x:y xmlns:x='u'>ns</x:y></n>"
      "<n><withEntity>a&e;b</withEntity><plain>p</plain></n>"
      "<n/><n>only text</n>"
      "<n><SAPCode>A</SAPCode><Version>3</Version><SAPCode>B</SAPCode><Empty/></n></r>"));
  for (XMLParser* parser : {&built, &parsed}) {
    int count = 0;
    XMLNodeList* list = parser->getNodeListForXQuery("/r/n", &count);
    ASSERT_GT(count, 0);
    // Starts with one empty map, so the results have to be added behind it; this is why node i is
    // looked up at i + 1 below.
    std::vector<feyda::TextMap> maps(1);
    ASSERT_TRUE(parser->appendTextMapsOfNodeList(list, maps));
    ASSERT_EQ(static_cast<size_t>(count) + 1, maps.size()) << "appended after what was there";
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(parser->getMapFromNode(parser->getNodeAtIndexFromNodeList(list, i)),
                AsStdMap(maps[static_cast<size_t>(i) + 1]))
          << (parser == &built ? "built " : "parsed ") << i;
    }
  }
  // The element reads "aentity textb", and cutting one character at each end leaves what the
  // entity stood for.
  EXPECT_EQ("entity text", [&] {
    std::vector<feyda::TextMap> maps;
    parsed.appendTextMapsOfNodeList(parsed.getNodeListForXQuery("/r/n[3]"), maps);
    std::string value(maps.at(0)["withEntity"]);
    return value.substr(1, value.size() - 2);
  }());
  std::vector<feyda::TextMap> maps;
  // A null list is refused with and without a document, and the output stays empty both times.
  EXPECT_FALSE(parsed.appendTextMapsOfNodeList(nullptr, maps));
  XMLParser empty;
  EXPECT_FALSE(empty.appendTextMapsOfNodeList(nullptr, maps));
  EXPECT_TRUE(maps.empty());
}

TEST(XMLParser, ChildValuesAreTheMapsValues) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(
      "<p><SAPCode>A</SAPCode><Version><v>1</v>.<v>2</v></Version><x:SAPCode xmlns:x='u'>B"
      "</x:SAPCode><Empty/></p>"));
  XMLNode* node = parser.getNodeForXQuery("/p");
  const char* const names[] = {"SAPCode", "Version", "Empty", "Missing"};
  // Filled beforehand so that a name without a child, Missing here, has to be overwritten with an
  // empty string and not merely skipped.
  std::string values[4] = {"old", "old", "old", "old"};
  ASSERT_TRUE(parser.getChildValues(node, names, 4, values));
  const std::map<std::string, std::string> map = parser.getMapFromNode(node);
  for (int i = 0; i < 4; ++i) {
    auto it = map.find(names[i]);
    // The expected values are taken from getMapFromNode instead of being written out, so the two
    // functions are held to the same result, also with a prefixed SAPCode standing after the plain
    // one.
    EXPECT_EQ(it == map.end() ? "" : it->second, values[i]) << names[i];
  }
  EXPECT_FALSE(parser.getChildValues(nullptr, names, 4, values));
  EXPECT_EQ("", values[0]);  // cleared on failure too
}

// A subtree is self-contained when its own text parses into the same tree: no entity reference,
// nothing bound to a namespace.
TEST(XMLParser, SelfContainedSubtrees) {
  struct Case {
    const char* xml;
    bool selfContained;  // of the first child of the root
  };
  // Declaring a prefix is enough to refuse a subtree, even when nothing uses it, and so is
  // xml:lang, although the prefix xml needs no declaration. A CDATA section, a comment and a
  // processing instruction do no harm.
  const Case cases[] = {
      {"<r><p a='1'><c>t<![CDATA[x]]><!--c--><?pi?></c></p></r>", true},
      {"<!DOCTYPE r [<!ENTITY e 'v'>]><r><p><c>&e;</c></p></r>", false},
      {"<r><p><c>&amp;&#65;</c></p></r>", true},  // predefined and character references
      {"<r xmlns:x='u'><p><x:c/></p></r>", false},
      {"<r xmlns:x='u'><p x:a='1'/></r>", false},
      {"<r><p xmlns:y='u'><c/></p></r>", false},
      {"<r><p xml:lang='en'/></r>", false},
      {"<r xmlns:x='u'><p/><x:q/></r>", true},  // only the subtree itself counts
  };
  for (const Case& c : cases) {
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(c.xml)) << c.xml;
    EXPECT_EQ(c.selfContained, parser.isSelfContained(parser.getNodeForXQuery("/r/*[1]"))) << c.xml;
  }
  XMLParser parser;
  EXPECT_FALSE(parser.isSelfContained(nullptr));
}

TEST(XMLParser, BuildsDocumentsWithEscapedValues) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<TarnSetupMsg/>"));
  XMLNode* root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  XMLNode* data = nullptr;
  // This overload hands back the new element so that children can be put below it. The one with
  // three arguments is for leaves whose handle is not needed.
  ASSERT_TRUE(parser.addChildToNode("MsgData", "", root, data));
  ASSERT_TRUE(parser.addChildToNode("status", "a<b & \"c\"", data));
  ASSERT_TRUE(parser.addChildToNode("status", "&amp;", data));  // kept literally

  // A fragment built elsewhere (a detached element, and a node of another parser's document)
  XMLNode* detached = nullptr;
  ASSERT_TRUE(parser.createNodeWithNameAndValue("Detached", "d", detached));
  ASSERT_TRUE(parser.addChildToNode(detached, root));
  std::string text;
  {
    // The block ends before the result is written, so the Key element must no longer depend on the
    // parser it was built in.
    XMLParser fragment;
    ASSERT_TRUE(fragment.initWithXMLString("<Config><Key id='k'>v</Key></Config>"));
    ASSERT_TRUE(parser.addChildToNode(fragment.getNodeForXQuery("/Config/Key"), root));
    ASSERT_TRUE(fragment.getXMLString(text));
    EXPECT_EQ(std::string::npos, text.find("Key")) << text;  // moved, not copied
  }
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(root, text));
  // Within element text & and < are escaped while double quotes stay as they are. The value
  // "&amp;" becomes "&amp;amp;", which reads back as the five characters that were passed in.
  EXPECT_EQ(
      "<TarnSetupMsg><MsgData><status>a&lt;b &amp; \"c\"</status><status>&amp;amp;</status>"
      "</MsgData><Detached>d</Detached><Key id=\"k\">v</Key></TarnSetupMsg>",
      text);
  std::vector<std::string> statuses;
  ASSERT_TRUE(parser.stringValueListForXQuery("/TarnSetupMsg/MsgData/status", statuses));
  EXPECT_EQ((std::vector<std::string>{"a<b & \"c\"", "&amp;"}), statuses);
  std::string key;
  ASSERT_TRUE(parser.stringValueForXQuery("/TarnSetupMsg/Key[@id='k']", key));
  EXPECT_EQ("v", key);
}

// Elements built into a document keep their names in that document's dictionary. Moving them
// into another document (whose parser is destroyed first or last), or out of the tree by an
// edit, must leave every name owned exactly once; the sanitizer builds check the frees.
TEST(XMLParser, BuiltElementsMoveBetweenDocuments) {
  std::string text;
  {
    XMLParser target;
    ASSERT_TRUE(target.initWithXMLString("<Target/>"));
    XMLNode* targetRoot = nullptr;
    ASSERT_TRUE(target.getRootNode(targetRoot));
    {
      // Declared before source and therefore destroyed after it, so the scope is still open while
      // that parser frees its document.
      feyda::XMLBuildScope building;  // one capture for the whole build
      XMLParser source;
      ASSERT_TRUE(source.initWithXMLString("<Source/>"));
      XMLNode* root = nullptr;
      ASSERT_TRUE(source.getRootNode(root));
      XMLNode* info = nullptr;
      ASSERT_TRUE(source.addChildToNode("Info", "", root, info));
      ASSERT_TRUE(source.addChildToNode("Name", "first", info));
      ASSERT_TRUE(source.addChildToNode("Name", "second", info));
      ASSERT_FALSE(source.addChildToNode("bad name", "x", info)) << "names are still checked";
      // The length is given, so the name holds a zero byte after "Na". Read as a C string it would
      // be a valid name, so the check has to look at the whole length.
      ASSERT_FALSE(source.addChildToNode(std::string("Na\0me", 5), "x", info));
      // A value with a zero byte is accepted and ends there: three bytes go in, and the element is
      // expected as <Cut>a</Cut>.
      ASSERT_TRUE(source.addChildToNode("Cut", std::string("a\0b", 3), info));
      // Moved into the other document while its own parser still lives.
      ASSERT_TRUE(target.addChildToNode(info, targetRoot));
      // And the other way: an element built in the target, moved into this document and then
      // taken out of the tree by an edit.
      XMLNode* visitor = nullptr;
      ASSERT_TRUE(target.addChildToNode("Visitor", "v", targetRoot, visitor));
      ASSERT_TRUE(source.addChildToNode(visitor, root));
      // Replacing the root's content unlinks visitor, which was built in target and never goes
      // back there. source is then destroyed first, while target is still in use.
      ASSERT_TRUE(source.setValueForXQuery("/Source", "replaced"));
      ASSERT_TRUE(source.getXMLString(text));
      EXPECT_NE(std::string::npos, text.find("<Source>replaced</Source>")) << text;
    }
    // Texts on either side of the size kept inside a node, and an edit of a built text.
    ASSERT_TRUE(target.addChildToNode("Short", "fifteen chars..", targetRoot));
    // This text has 16 characters, the one before it 15.
    ASSERT_TRUE(target.addChildToNode("Long", "sixteen chars...", targetRoot));
    // The query picks the text node itself and not the element, so a built text must also be
    // replaceable in place.
    ASSERT_TRUE(target.setValueForXQuery("/Target/Short/text()", "edited"));
    ASSERT_TRUE(target.getNodeXMLStringOfNode(targetRoot, text));
    EXPECT_EQ(
        "<Target><Info><Name>first</Name><Name>second</Name><Cut>a</Cut></Info>"
        "<Short>edited</Short><Long>sixteen chars...</Long></Target>",
        text);
    // The name is looked up after the parser that built these elements is gone, so it has to have
    // been taken over by the target document.
    EXPECT_EQ("first", target.getMapFromNode(target.getNodeForXQuery("/Target/Info"))["Name"]);
  }
}

TEST(XMLParser, RefusesBrokenEdits) {
  RecordingLogger log;
  XMLParser parser;
  parser.setLogger(&log);
  // Creating an element needs no document, but a valid name.
  XMLNode* created = nullptr;
  ASSERT_TRUE(parser.createNodeWithNameAndValue("Module", "1", created));
  ASSERT_TRUE(parser.initWithXMLString("<a><b x='1'><c/></b></a>"));
  XMLNode* a = parser.getNodeForXQuery("/a");
  XMLNode* c = parser.getNodeForXQuery("//c");
  // Remembers the element made above. The loop compares it with created after each case, so a
  // failed creation must not overwrite its out-parameter.
  XMLNode* kept = created;
  struct Case {
    const char* name;
    std::function<bool()> call;
    // Compared with the last message logged, since a refusal may log the cause first, as a bad
    // child name does in the function that creates the element.
    const char* message;
  };
  const Case cases[] = {
      {"invalid name", [&] { return parser.createNodeWithNameAndValue("a b", "v", created); },
       "Error in createNodeWithNameAndValue, XML Not initialized."},
      {"empty name", [&] { return parser.createNodeWithNameAndValue("", "v", created); },
       "Error in createNodeWithNameAndValue, XML Not initialized."},
      {"null parent", [&] { return parser.addChildToNode("x", "v", nullptr); },
       "Error in createNodeWithNameAndValue, node is null!"},
      {"bad child name", [&] { return parser.addChildToNode("<x>", "v", a); },
       "createNodeWithNameAndValue fails inside addChildToNode!"},
      {"null node", [&] { return parser.addChildToNode(nullptr, a); },
       "Error in addChildToNode, newNode or node is null!"},
      {"null parent node", [&] { return parser.addChildToNode(a, nullptr); },
       "Error in addChildToNode, newNode or node is null!"},
      // Moving a node below itself would cut its subtree out of the document.
      {"into itself", [&] { return parser.addChildToNode(a, c); },
       "Error in addChildToNode, newNode contains node!"},
      {"into an attribute",
       [&] { return parser.addChildToNode(kept, parser.getNodeForXQuery("/a/b/@x")); },
       "Error in addChildToNode, node is not an element!"},
  };
  for (const Case& k : cases) {
    log.messages.clear();
    EXPECT_FALSE(k.call()) << k.name;
    EXPECT_EQ(kept, created) << k.name;
    ASSERT_FALSE(log.messages.empty()) << k.name;
    EXPECT_EQ(k.message, log.messages.back().text) << k.name;
  }
  std::string text;
  // The refusals have to leave the tree exactly as it was loaded, including the attribute that was
  // offered as a parent.
  ASSERT_TRUE(parser.getNodeXMLStringOfNode(a, text));
  EXPECT_EQ("<a><b x=\"1\"><c/></b></a>", text);
}

class WriteToXMLPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The document declares ISO-8859-1, where the single byte E9 is an e with an acute accent. In
    // the written file the same letter has to be the two UTF-8 bytes C3 A9.
    ASSERT_TRUE(parser.initWithXMLString(
        "<?xml version='1.0' encoding='ISO-8859-1'?><Prefs><v>\xE9t\xE9</v></Prefs>"));
  }
  // The written file parses back to the document; it is always UTF-8.
  void ExpectWritten(const std::string& path) {
    struct stat info;
    // lstat does not follow a link, so the check on the next line proves that the path itself
    // holds a regular file and not a link to one.
    ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << path;
    std::string bytes = ReadFile(path);
    EXPECT_EQ(0u, bytes.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Prefs>\n")) << bytes;
    XMLParser back;
    ASSERT_TRUE(back.initWithXMLPath(path));
    std::string value;
    ASSERT_TRUE(back.stringValueForXQuery("/Prefs/v", value));
    EXPECT_EQ("\xC3\xA9t\xC3\xA9", value);
  }

  TempDir dir;
  XMLParser parser;
};

TEST_F(WriteToXMLPath, WritesAtomicallyKeepingTheMode) {
  std::string path = dir.path() + "/prefs.xml";
  ASSERT_TRUE(parser.writeToXMLPath(path, false));
  ExpectWritten(path);
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  // The mode expected of a file that did not exist before.
  EXPECT_EQ(0644u, info.st_mode & 07777);

  // A file put in place of the old one would carry its own mode, so keeping 0600 means the writer
  // has to copy the mode over. Otherwise preferences made private would become readable to others
  // again.
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  ASSERT_TRUE(parser.setValueForXQuery("/Prefs/v", "second"));
  ASSERT_TRUE(parser.writeToXMLPath(path, true));
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_NE(std::string::npos, ReadFile(path).find("second"));
  // The document still declares its own encoding: writing again gives the same bytes.
  std::string first = ReadFile(path);
  ASSERT_TRUE(parser.writeToXMLPath(path, true));
  EXPECT_EQ(first, ReadFile(path));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(0, std::system(("test \"$(ls -A '" + dir.path() + "')\" = prefs.xml").c_str()));
}

TEST_F(WriteToXMLPath, FailsWithoutLeavingAnything) {
  EXPECT_FALSE(parser.writeToXMLPath("", false));
  EXPECT_FALSE(parser.writeToXMLPath(dir.path() + "/missing/prefs.xml", true));
  // A path ending in a slash names no file, so there is nothing to write to.
  EXPECT_FALSE(parser.writeToXMLPath(dir.path() + "/", true));
  // A folder at the destination cannot be replaced by the file.
  ASSERT_EQ(0, mkdir((dir.path() + "/taken").c_str(), 0755));
  // By the time the replacement fails, the new content may already lie under another name in the
  // folder. The listing afterwards includes hidden names, so a leftover would be seen.
  EXPECT_FALSE(parser.writeToXMLPath(dir.path() + "/taken", true));
  EXPECT_EQ(0, std::system(("test \"$(ls -A '" + dir.path() + "')\" = taken").c_str()));
}

TEST_F(WriteToXMLPath, ReplacesALinkAtThePathWithAFile) {
  std::string target = dir.path() + "/target.xml";
  std::ofstream(target) << "<target/>";
  for (bool skipLinkCheck : {false, true}) {
    std::string path = dir.path() + "/link.xml";
    // The first pass turns the link into a file, and symlink fails when the name is taken, so the
    // name is freed for the second pass. On the first pass there is nothing to remove.
    unlink(path.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    ASSERT_TRUE(parser.writeToXMLPath(path, skipLinkCheck)) << skipLinkCheck;
    ExpectWritten(path);
    // The old target must be unchanged: the write replaces the name in the folder and does not go
    // through the link, whichever value the flag has.
    EXPECT_EQ("<target/>", ReadFile(target)) << skipLinkCheck;
  }
}

TEST_F(WriteToXMLPath, RefusesALinkedParentFolder) {
  std::string real = dir.path() + "/real";
  ASSERT_EQ(0, mkdir(real.c_str(), 0755));
  ASSERT_EQ(0, symlink(real.c_str(), (dir.path() + "/linked").c_str()));
  // Here the link is a folder on the way and not the last name, and with false for the second
  // argument the write is refused. The listing of the real folder shows that nothing arrived
  // through the link.
  EXPECT_FALSE(parser.writeToXMLPath(dir.path() + "/linked/prefs.xml", false));
  EXPECT_EQ(0, std::system(("test -z \"$(ls -A '" + real + "')\"").c_str()));
}

}  // namespace

namespace {

// Parsers on different threads keep their errors and documents apart: the library's error
// handlers and the refusal to load outside resources are per thread.
TEST(XMLParser, ParsersOnSeveralThreads) {
  // Runs one kind of load up to 200 times and stops at the first failure. Every thread writes to a
  // string of its own, so no lock is needed.
  auto work = [](bool malformed, std::string* failure) {
    for (int i = 0; i < 200 && failure->empty(); ++i) {
      RecordingLogger log;
      XMLParser parser;
      parser.setLogger(&log);
      const std::string id = std::to_string(i);
      if (malformed) {
        // The number is part of the tag name: round 7 loads "<a><b7></a>" and expects exactly one
        // message, naming b7. A message meant for another thread would make the count wrong or
        // name another tag.
        if (parser.initWithXMLString("<a><b" + id + "></a>") || log.messages.size() != 1 ||
            log.messages[0].text.find("b" + id) == std::string::npos) {
          *failure = "malformed " + id + ": " + log.texts();
        }
      } else {
        std::string value;
        // Names an outside DTD, so the refusal to load it is exercised while other threads are
        // parsing too. The load has to succeed without any message and give back this round's own
        // number.
        if (!parser.initWithXMLString("<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a><b>" + id +
                                      "</b></a>") ||
            !parser.stringValueForXQuery("/a/b", value) || value != id || !log.messages.empty()) {
          *failure = "valid " + id + ": " + log.texts();
        }
      }
    }
  };
  std::string failures[4];
  std::vector<std::thread> threads;
  // Threads 0 and 2 load malformed text, 1 and 3 valid text, so both kinds run side by side. The
  // strings are read only after the joins.
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t % 2 == 0, &failures[t]);
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ("", failure);
}

}  // namespace

namespace {

// Text that holds only whitespace is not kept, wherever it stands; other text keeps its blanks,
// and CDATA is left alone. A built document loses the same text on request, as parsing its text
// again would, without invalidating handles.
TEST(XMLParser, KeepsNoWhitespaceOnlyText) {
  XMLParser parsed;
  ASSERT_TRUE(parsed.initWithXMLString(
      "<r>\n  <a>  </a>\n  <b> x </b>\t<c><![CDATA[  ]]></c><d>\r\n<e> </e></d></r>"));
  std::string value = "untouched";
  EXPECT_TRUE(parsed.stringValueForXQuery("/r/b", value));
  EXPECT_EQ(" x ", value);
  std::string text;
  ASSERT_TRUE(parsed.getNodeXMLStringOfNode(parsed.getNodeForXQuery("/r"), text));
  // An element whose only text was blank is left empty and written in the short form, as a and e
  // show. The two blanks in CDATA survive, and so do those around x.
  EXPECT_EQ("<r><a/><b> x </b><c><![CDATA[  ]]></c><d><e/></d></r>", text);

  XMLParser built;
  ASSERT_TRUE(built.initWithXMLString("<r/>"));
  XMLNode* root = nullptr;
  ASSERT_TRUE(built.getRootNode(root));
  XMLNode* blank = nullptr;
  ASSERT_TRUE(built.addChildToNode("Blank", " \n", root, blank));
  ASSERT_TRUE(built.addChildToNode("Kept", " k ", root));
  // Text added through addChildToNode is kept at first, blank or not, so a built document needs
  // this call to match a parsed one.
  built.dropWhitespaceText();
  ASSERT_TRUE(built.getNodeXMLStringOfNode(root, text));
  EXPECT_EQ("<r><Blank/><Kept> k </Kept></r>", text);
  ASSERT_TRUE(built.getNodeXMLStringOfNode(blank, text));  // the handle still works
  EXPECT_EQ("<Blank/>", text);
}

// Whitespace-only text is taken out by dropWhitespaceText whichever way it came into the
// document, also after an earlier drop; a parser told to build without it makes none.
TEST(XMLParser, DropsWhitespaceTextHoweverItCameIn) {
  XMLParser built;
  XMLNode* root = nullptr;
  ASSERT_TRUE(built.initWithXMLString("<r><t>x</t><u>y</u></r>"));
  ASSERT_TRUE(built.getRootNode(root));
  XMLParser other;
  XMLNode* otherRoot = nullptr;
  ASSERT_TRUE(other.initWithXMLString("<o/>"));
  ASSERT_TRUE(other.getRootNode(otherRoot));
  // The result of the call is not checked: on failure the text stays empty and the comparison
  // fails anyway.
  auto textOf = [](XMLParser& parser, XMLNode* node) {
    std::string text;
    parser.getNodeXMLStringOfNode(node, text);
    return text;
  };
  struct Step {
    const char* how;
    std::function<void()> bringIn;
    const char* after;  // the root's text after dropWhitespaceText
  };
  XMLNode* spare = nullptr;
  // The steps work on one tree and each expected text includes the results of those before it, so
  // their order matters. Calling the drop after every step shows that it also finds text that came
  // in after an earlier one.
  const std::vector<Step> steps = {
      {"a built element", [&] { built.addChildToNode("a", " \t", root); },
       "<r><t>x</t><u>y</u><a/></r>"},
      {"a value set on an element", [&] { built.setValueForXQuery("/r/t", "\r\n"); },
       "<r><t/><u>y</u><a/></r>"},
      {"a value set on a text", [&] { built.setValueForXQuery("/r/u/text()", " "); },
       "<r><t/><u/><a/></r>"},
      {"an element moved in from another parser",
       [&] {
         // Built and moved by the other parser, so the parser owning the receiving document is not
         // the one making the calls, yet its drop has to find the blank text.
         other.addChildToNode("m", "  ", otherRoot, spare);
         other.addChildToNode(spare, root);
       },
       "<r><t/><u/><a/><m/></r>"},
      {"a detached element appended",
       [&] {
         built.createNodeWithNameAndValue("d", "\n", spare);
         built.addChildToNode(spare, root);
       },
       "<r><t/><u/><a/><m/><d/></r>"},
  };
  for (const Step& step : steps) {
    step.bringIn();
    built.dropWhitespaceText();
    EXPECT_EQ(step.after, textOf(built, root)) << step.how;
  }
  // Out of this document into the other parser's, by this parser.
  XMLNode* moving = nullptr;
  ASSERT_TRUE(built.addChildToNode("v", " ", root, moving));
  ASSERT_TRUE(built.addChildToNode(moving, otherRoot));
  // The reverse direction: built made the element and moved it away, and the parser of the
  // document it now stands in has to drop its text.
  other.dropWhitespaceText();
  EXPECT_EQ("<o><v/></o>", textOf(other, otherRoot));

  XMLParser reading;
  XMLNode* readingRoot = nullptr;
  // Set before the load and with no drop afterwards, so the blank values must not produce a text
  // at all. The value " k " has other characters and keeps its blanks.
  reading.setBuildWithoutWhitespaceText(true);
  ASSERT_TRUE(reading.initWithXMLString("<r/>"));
  ASSERT_TRUE(reading.getRootNode(readingRoot));
  for (const char* value : {"", " ", "\r\n\t", " k "}) {
    reading.addChildToNode("e", value, readingRoot);
  }
  EXPECT_EQ("<r><e/><e/><e/><e> k </e></r>", textOf(reading, readingRoot));
}

// The whitespace texts taken out are kept aside one after the other, each as itself: the handles
// a query gave to them still read their own texts (appended the library's way, each would be
// merged into the one before it and freed).
TEST(XMLParser, WhitespaceTextsTakenOutKeepTheirHandles) {
  XMLParser built;
  XMLNode* root = nullptr;
  ASSERT_TRUE(built.initWithXMLString("<r/>"));
  ASSERT_TRUE(built.getRootNode(root));
  // The three texts have different lengths and characters, so a text that had been merged with a
  // neighbour would read back as something else.
  for (const char* value : {" ", "\t\t", "\n\n\n"}) built.addChildToNode("w", value, root);
  int count = 0;
  // The handles are taken while the texts are still in the tree and read after the drop has moved
  // them out of it.
  XMLNodeList* texts = built.getNodeListForXQuery("/r/w/text()", &count);
  ASSERT_EQ(3, count);
  built.dropWhitespaceText();
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) {
    std::string value;
    built.getStringValueOfNode(built.getNodeAtIndexFromNodeList(texts, i), value);
    values.push_back(value);
  }
  EXPECT_EQ((std::vector<std::string>{" ", "\t\t", "\n\n\n"}), values);
}

// Escaped text reads back as itself between tags and inside attribute values in either quote.
TEST(EscapeXML, GivesTextThatReadsBackAsItselfInElementsAndAttributes) {
  // All five special characters are replaced in one go: the & that begins a replacement is not
  // escaped again, so < gives &lt; and not &amp;lt;.
  EXPECT_EQ("a&amp;b&lt;c&gt;d&quot;e&apos;f", feyda::EscapeXML("a&b<c>d\"e'f"));
  EXPECT_EQ("&amp;amp;", feyda::EscapeXML("&amp;"));  // an entity reference is text like any other
  for (const std::string text : {"", "plain", "&<>\"'", "\"'\" & '\"'", "caf\xC3\xA9 <b/>"}) {
    const std::string escaped = feyda::EscapeXML(text);
    // The same escaped text goes between double quotes, between single quotes and between tags,
    // which works only when both kinds of quote are escaped.
    const std::string xml =
        "<r d=\"" + escaped + "\" s='" + escaped + "'><e>" + escaped + "</e></r>";
    XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(xml)) << xml;
    for (const char* query : {"/r/@d", "/r/@s", "/r/e"}) {
      // The preset value matters for the empty text: the query has to succeed and overwrite it
      // with an empty string.
      std::string value = "untouched";
      EXPECT_TRUE(parser.stringValueForXQuery(query, value)) << query << " " << xml;
      EXPECT_EQ(text, value) << query << " " << xml;
    }
  }
}

}  // namespace
