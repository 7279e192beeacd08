// The installed-apps inventory built on a simulated Mac.

#include "inventory/aid_wrapper.h"

#include <gtest/gtest.h>

#include "feyda/utils/xml_parser.h"

#include "support/mac_sandbox.h"
#include "unit/inventory/simulated_mac_fixture.h"

using namespace inventory_test;

namespace {

struct Query {
  const char* code;
  const char* baseVersion;
  const char* platform;
  const char* key;  // nullptr: ask for the modules
};

// Answers each query on a fresh AIDWrapper of the simulated Mac, one line per query; an answer
// that left its output unchanged reads "-".
std::string Answers(const std::vector<Query>& queries) {
  AIDWrapper wrapper;
  std::string out = std::to_string(wrapper.topLevelProducts().size()) + " " +
                    std::to_string(wrapper.installedProducts().size()) + "\n";
  for (const Query& q : queries) {
    if (q.key != nullptr) {
      std::string value = "-";
      wrapper.getInstalledProperty(q.code, q.baseVersion, q.platform, q.key, value);
      out += value + "\n";
    } else {
      std::vector<std::string> modules = {"-"};
      wrapper.getInstalledModules(q.code, q.baseVersion, q.platform, modules);
      std::string joined;
      for (const std::string& m : modules) joined += (joined.empty() ? "" : ",") + m;
      out += "[" + joined + "]\n";
    }
  }
  return out;
}

const std::vector<Query> kQueries = {
    {"PHSP", "25.0", "macuniversal", nullptr},
    {"PHSP", "25.0", "macuniversal", "InstallLanguage"},
    {"PHSP", "25.0", "macuniversal", "CodexVersion"},
    {"PHSP", "25.0.1", "macuniversal", "CodexVersion"},  // matched by base version only
    {"PHSP", "25.0", "osx10-64", "CodexVersion"},
    {"PHSP", "25.0", "macuniversal", "NoSuchKey"},
    {"KBRG", "13.0", "osx10-64", "BuildVersion"},  // referenced products are installed too
    {"KBRG", "13.0", "osx10-64", nullptr},         // a Tarn product without modules
    {"DUAL", "1.0", "osx10", "BuildVersion"},      // one product on two platforms
    {"DUAL", "1.0", "osx10-64", "BuildVersion"},
    {"SKYD", "5.3.0", "osx10-64", "BuildVersion"},
    {"SKYD", "5.3.0", "osx10-64", nullptr},        // not a Tarn product: no modules
    {"PLMP", "23.0", "macarm64", "BuildVersion"},  // two copies match: the first answers
    {"PLMP", "20.0", "macuniversal", "LaunchString"},
    {"UWPX", "1.0", "osx10-64", "CodexVersion"},
};

TEST(AIDWrapper, AnswersForTheInstalledCopy) {
  TempDir tmp;
  const std::string tree = tmp.path() + "/mac";
  BuildSimulatedMac(tree);
  std::string out, error;
  ASSERT_TRUE(RunOnSimulatedMac(
      tree, [] { return Answers(kQueries); }, out, error))
      << error;
  EXPECT_EQ(
      "10 11\n"
      "[A,B]\n"
      "fr_FR\n"
      "25.0.1\n"
      "-\n"
      "-\n"
      "-\n"
      "\n"
      "[]\n"
      "1.0.32\n"
      "1.0.64\n"
      "5.3.0.0\n"
      "[]\n"
      "23.008.20458\n"
      "/Applications/Pellum 2020/Pellum Pro.app/Contents/MacOS/Pellum\n"
      "-\n",
      out);
}

TEST(AIDWrapper, NoInventoryLeavesEveryAnswerUnchanged) {
  TempDir tmp;
  const std::string tree = tmp.path() + "/mac";
  BuildSimulatedMac(tree);
  // The inventory cannot be opened, nor made: its folder's place is taken by a file.
  std::filesystem::remove_all(tree + "/Library/Application Support/Corvane/tovs");
  WriteFile(tree + "/Library/Application Support/Corvane/tovs", "not a folder");
  std::string out, error;
  ASSERT_TRUE(RunOnSimulatedMac(
      tree, [] { return Answers(kQueries); }, out, error))
      << error;
  std::string expected = "0 0\n";
  for (const Query& q : kQueries) expected += q.key ? "-\n" : "[-]\n";
  EXPECT_EQ(expected, out);
}

// Products whose texts and configuration fragments take some care to carry through XML.
void AddAwkwardProducts(const std::string& tree) {
  InventoryWriter w(InventoryPath(tree), false);
  w.begin();
  MakeDirs(tree + "/Applications/Odd");
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      products = {
          {"ODD1",
           {{"modules", "A,,B"},
            {"Name", " "},
            {"BuildVersion", "<&>\"'"},
            {"InstallLang", "\r\n x"}}},
          {"ODD2",
           {{"modules", " , "},
            {"AppLaunch", "[InstallDir]/a&b/[Nope]"},
            // A fragment named like the module list, with a comment and an element as ids.
            {"TamberConfig",
             "<Modules><Module><Id>F</Id><Id><!--c--><b>x</b></Id></Module></Modules>"}}},
          {"ODD3",
           {{"modules", ","},
            {"TamberConfig", "<x:T xmlns:x='urn:a'><x:H a='1'>v</x:H><![CDATA[<c>]]></x:T>"},
            {"WispPluginConfig", "<?xml version='1.0'?><!-- lead --><W><w/>tail<!--x--></W>"}}},
          {"ODD4",
           {{"modules", "A&B,<x>,\xc3\xa9t\xc3\xa9"},
            {"Platform", "macuniversal"},
            {"AppLaunch", "/x"}}},
          {"ODD5",
           {{"TamberConfig", "<Modules xmlns='urn:d'><Module><Id>N</Id></Module></Modules>"}}},
      };
  for (const auto& product : products) {
    w.product(product.first, "1.0", "64Bit", "1");
    w.meta(product.first, "1.0", "64Bit", "InstallDir", "/Applications/Odd");
    for (const auto& meta : product.second) {
      w.meta(product.first, "1.0", "64Bit", meta.first, meta.second);
    }
  }
  // Rows of two families that read as the same product (the same code, version and platform),
  // with another product between them; one row is referenced, once each way round.
  for (const char* code : {"TWNA", "TWNB"}) {
    for (const char* family : {"64Bit", "Arm64Bit", "32Bit"}) {
      if (std::string(family) == "32Bit") {
        w.product(std::string(code) + "X", "1.0", "32Bit", "1");
        w.meta(std::string(code) + "X", "1.0", "32Bit", "InstallDir", "/Applications/Odd");
        continue;
      }
      w.product(code, "1.0", family, "1");
      w.meta(code, "1.0", family, "InstallDir", "/Applications/Odd");
      w.meta(code, "1.0", family, "Platform", "osx10-64");
    }
  }
  w.reference("TWNA", "1.0", "Arm64Bit", "ODD1", "1.0", "64Bit");
  w.reference("TWNB", "1.0", "64Bit", "ODD1", "1.0", "64Bit");
  w.commit();
}

std::string Describe(const std::vector<InstalledAppRecord>& records) {
  std::string out;
  for (const InstalledAppRecord& r : records) {
    out += std::to_string(r.installerKind) + (r.isVisible ? " visible" : " hidden") + "\n";
    for (const auto& p : r.properties) out += "  " + p.first + "=" + p.second + "\n";
    for (const std::string& m : r.modules) out += "  module " + m + "\n";
  }
  return out;
}

// The module ids of every Tarn ProductInfo element of a ProductsInfo text, found the long way:
// each element serialised on its own, loaded into a document of its own, and its ids selected by
// query, each giving the XML text of its first child.
std::string ModulesByQuery(const std::string& xml) {
  feyda::XMLParser document;
  if (!document.initWithXMLString(xml)) return "unparsable";
  std::string out;
  int count = 0;
  feyda::XMLNodeList* elements = document.getNodeListForXQuery("/ProductsInfo/ProductInfo", &count);
  for (int i = 0; i < count; ++i) {
    feyda::XMLNode* element = document.getNodeAtIndexFromNodeList(elements, i);
    auto properties = document.getMapFromNode(element);
    if (properties["SAPCode"] == "SKYD" || properties["InstallerType"] != "Tarn") continue;
    std::string text;
    feyda::XMLParser own;
    if (!document.getNodeXMLStringOfNode(element, text) || !own.initWithXMLString(text)) {
      return "element " + std::to_string(i) + " does not load on its own";
    }
    out += properties["SAPCode"] + ":";
    int ids = 0;
    feyda::XMLNodeList* list = own.getNodeListForXQuery("/ProductInfo/Modules/Module/Id", &ids);
    for (int j = 0; j < ids; ++j) {
      std::string id;
      if (own.getNodeXMLString(own.getNodeAtIndexFromNodeList(list, j), id)) out += " " + id;
    }
    out += "\n";
  }
  return out;
}

std::string ModulesOfRecords(const std::vector<InstalledAppRecord>& records) {
  std::string out;
  for (const InstalledAppRecord& r : records) {
    if (r.installerKind != kInstallerTarn) continue;
    out += r.properties.at("SAPCode") + ":";
    for (const std::string& m : r.modules) out += " " + m;
    out += "\n";
  }
  return out;
}

// The records of a fresh AIDWrapper of the machine beside those that the collected documents'
// texts give when parsed again: the sizes of the direct lists, then any difference.
std::string CompareRecordsWithTexts() {
  AIDWrapper wrapper;
  std::string report;
  for (bool topLevelOnly : {true, false}) {
    std::string xml;
    std::vector<InstalledAppRecord> fromText;
    if (AIDWrapper::collectProductsInfo(topLevelOnly, xml) != 0) return std::string("fail");
    AIDWrapper::parseProductsInfo(xml, fromText);
    std::vector<InstalledAppRecord> direct = wrapper.installedProducts();
    if (topLevelOnly) {
      direct.clear();
      for (const InstalledAppRecord* r : wrapper.topLevelProducts()) direct.push_back(*r);
    }
    report += std::to_string(direct.size()) + " ";
    if (Describe(direct) != Describe(fromText)) {
      report += "\ndirect:\n" + Describe(direct) + "from text:\n" + Describe(fromText);
    }
    if (ModulesOfRecords(direct) != ModulesByQuery(xml)) {
      report += "\nmodules:\n" + ModulesOfRecords(direct) + "by query:\n" + ModulesByQuery(xml);
    }
  }
  return report;
}

// The records are read from the collected documents directly; they must be those that the
// documents' texts give when parsed again.
TEST(AIDWrapper, RecordsOfTheDocumentsAreThoseOfTheirTexts) {
  TempDir tmp;
  const std::string tree = tmp.path() + "/mac";
  BuildSimulatedMac(tree);
  AddAwkwardProducts(tree);
  std::string out, error;
  ASSERT_TRUE(RunOnSimulatedMac(tree, CompareRecordsWithTexts, out, error)) << error;
  EXPECT_EQ("18 22 ", out);
}

// The records of many products are read a few hundred at a time, while the inventory is walked:
// every batch, and the products referenced across batches (not top-level), come out as the whole
// text gives them.
TEST(AIDWrapper, RecordsOfAMacOfManyProductsAreThoseOfItsText) {
  TempDir tmp;
  const std::string tree = tmp.path() + "/mac";
  BuildSimulatedMac(tree);
  AddAwkwardProducts(tree);
  {
    InventoryWriter w(InventoryPath(tree), false);
    w.begin();
    MakeDirs(tree + "/Applications/Many");
    constexpr int kMany = 700;
    for (int i = 0; i < kMany; ++i) {
      const std::string code = "M" + std::to_string(1000 + i);
      w.product(code, "1.0", "64Bit", "1");
      w.meta(code, "1.0", "64Bit", "InstallDir", "/Applications/Many");
      w.meta(code, "1.0", "64Bit", "modules", "core," + code);
      // Every seventh product is a dependency of a product far from it in the walk.
      if (i % 7 == 3) {
        const std::string user = "M" + std::to_string(1000 + (i + 300) % kMany);
        w.reference(code, "1.0", "64Bit", user, "1.0", "64Bit");
      }
    }
    w.commit();
  }
  std::string out, error;
  ASSERT_TRUE(RunOnSimulatedMac(tree, CompareRecordsWithTexts, out, error)) << error;
  EXPECT_EQ("618 722 ", out);
}

// A text that XML cannot carry (a control character) stays with its own product.
TEST(AIDWrapper, AnUnwritableTextHidesNoOtherProduct) {
  TempDir tmp;
  const std::string tree = tmp.path() + "/mac";
  BuildSimulatedMac(tree);
  {
    InventoryWriter w(InventoryPath(tree), false);
    w.begin();
    w.product("CTRL", "1.0", "64Bit", "1");
    w.meta("CTRL", "1.0", "64Bit", "InstallDir", "/Applications/Any");
    w.meta("CTRL", "1.0", "64Bit", "Name", "bell\x01");
    w.commit();
  }
  std::string out, error;
  ASSERT_TRUE(RunOnSimulatedMac(
      tree,
      [] {
        AIDWrapper wrapper;
        std::string name = "-";
        wrapper.getInstalledProperty("CTRL", "1.0", "osx10-64", "DisplayName", name);
        return std::to_string(wrapper.installedProducts().size()) + " " + name;
      },
      out, error))
      << error;
  EXPECT_EQ("12 bell\x01", out);
}

TEST(AIDWrapper, RecordsFromAProductsInfoText) {
  std::vector<InstalledAppRecord> records;
  AIDWrapper::parseProductsInfo(
      "<ProductsInfo>"
      "<ProductInfo><SAPCode>SKYD</SAPCode><InstallerType>Tarn</InstallerType>"
      "<Modules><Module><Id>X</Id></Module></Modules></ProductInfo>"
      "<ProductInfo><SAPCode>T</SAPCode><SAPCode>second</SAPCode><InstallerType>Tarn"
      "</InstallerType><IsVisibleProduct>true</IsVisibleProduct>"
      "<Modules><Module><Id>A&amp;B</Id></Module><Module><Id>C</Id>"
      "<Id>&lt;&gt;&#13;\t\"'</Id><Id>\xc3\xa9&amp;</Id></Module></Modules>"
      "</ProductInfo>"
      "<ProductInfo><InstallerType>PKG</InstallerType><IsVisibleProduct>True"
      "</IsVisibleProduct></ProductInfo>"
      "<ProductInfo><InstallerType>MSI</InstallerType></ProductInfo>"
      "<ProductInfo><InstallerType>tarn</InstallerType></ProductInfo>"
      "</ProductsInfo>",
      records);
  ASSERT_EQ(5u, records.size());
  const InstallerKind kinds[] = {kInstallerSuite, kInstallerTarn, kInstallerPKG, kInstallerMSI,
                                 kInstallerUnknown};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(kinds[i], records[i].installerKind) << i;
  EXPECT_TRUE(records[0].modules.empty()) << "only Tarn products have modules";
  EXPECT_EQ("T", records[1].properties["SAPCode"]) << "the first child of a name wins";
  EXPECT_TRUE(records[1].isVisible);
  EXPECT_FALSE(records[2].isVisible) << "exactly \"true\"";
  // Ids are taken as XML text.
  EXPECT_EQ((std::vector<std::string>{"A&amp;B", "C", "&lt;&gt;&#13;\t\"'", "\xc3\xa9&amp;"}),
            records[1].modules);
  AIDWrapper::parseProductsInfo("<ProductsInfo><unclosed>", records);
  EXPECT_EQ(5u, records.size());
  // Only what /ProductsInfo/ProductInfo selects: no other root, no element in a namespace.
  for (const char* other :
       {"<Other><ProductInfo><SAPCode>N</SAPCode></ProductInfo></Other>",
        "<ProductsInfo "
        "xmlns='urn:a'><ProductInfo><SAPCode>N</SAPCode></ProductInfo></ProductsInfo>",
        "<ProductsInfo><x:ProductInfo xmlns:x='urn:a'/><ProductInfo xmlns='urn:b'/>"
        "<ProductInfos/><ProductInfo><SAPCode>Z</SAPCode></ProductInfo>text</ProductsInfo>"}) {
    AIDWrapper::parseProductsInfo(other, records);
  }
  ASSERT_EQ(6u, records.size());
  EXPECT_EQ("Z", records[5].properties["SAPCode"]);
}

}  // namespace
