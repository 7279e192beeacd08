// The ProductsInfo document of a simulated Mac, and the token expansion of TarnProperty.

#include <gtest/gtest.h>

#include <filesystem>

#include "inventory/aid_wrapper.h"
#include "inventory/c_exception.h"
#include "inventory/product_info.h"
#include "inventory/tarn_property.h"
#include "support/mac_sandbox.h"
#include "unit/inventory/simulated_mac_fixture.h"

using namespace inventory_test;

namespace {

// Every ProductInfo element of a ProductsInfo text, serialised on its own.
std::vector<std::string> Elements(const std::string& xml) {
  feyda::XMLParser parser;
  std::vector<std::string> out;
  // Unparsable text yields an empty list, so the caller's size check fails and prints the document
  // instead of comparing elements.
  if (!parser.initWithXMLString(xml)) return out;
  int count = 0;
  // Starting from a count of 0 means the loop below is skipped when the query reports no matches.
  feyda::XMLNodeList* list = parser.getNodeListForXQuery("/ProductsInfo/ProductInfo", &count);
  for (int i = 0; i < count; ++i) {
    std::string text;
    // Serialising each element separately leaves the text between products out of the comparison,
    // while child order and escaping within a product still count.
    parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), text);
    out.push_back(text);
  }
  return out;
}

// The element expected for PHSP, whose inventory values need the most processing.
// "[InstallDir]/kelso/[Temp]" becomes "/Applications/Ph 2025/kelso//tmp" with its double slash
// kept, the ampersand in the name is escaped, and "A,B" turns into two Module nodes. The fixture's
// WispPluginConfig, "not <xml", has no counterpart here. Core_stripped reduces the architectures
// to osx10-64 although Platform stays macuniversal.
const char* const kPhotoElement =
    "<ProductInfo><SAPCode>PHSP</SAPCode><CodexVersion>25.0.1</CodexVersion>"
    "<Platform>macuniversal</Platform><InstallerType>Tarn</InstallerType>"
    "<IsVisibleProduct>true</IsVisibleProduct><IsUWPProduct>false</IsUWPProduct>"
    "<LaunchString>/Applications/Ph 2025/Ph.app</LaunchString>"
    "<InstallLanguage>fr_FR</InstallLanguage><DisplayName>Ph &amp; Co</DisplayName>"
    "<BuildVersion>25.0.1.12</BuildVersion><BaseVersion>25.0</BaseVersion>"
    "<InstalledProductArchitectures>osx10-64</InstalledProductArchitectures>"
    "<CustomData><ReferenceCount>0</ReferenceCount></CustomData><BuildGuid>b-guid</BuildGuid>"
    "<VyreEnvironment>prod</VyreEnvironment>"
    "<KelsoConfigPath>/Applications/Ph 2025/kelso//tmp</KelsoConfigPath>"
    "<TamberConfig><HostID>PHSP</HostID></TamberConfig>"
    "<Modules><Module><Id>A</Id></Module><Module><Id>B</Id></Module></Modules></ProductInfo>";

// Builds the element of a Tarn product that has neither an install language nor a display name in
// the inventory, which is why those two are always empty tags. The order of the children must
// match the document exactly, because elements are compared as text.
std::string TarnElement(const std::string& code, const std::string& version,
                        const std::string& platform, const std::string& visible,
                        const std::string& launch, const std::string& build,
                        const std::string& base, const std::string& architectures, int references) {
  std::string out = "<ProductInfo><SAPCode>" + code + "</SAPCode><CodexVersion>" + version +
                    "</CodexVersion><Platform>" + platform +
                    "</Platform><InstallerType>Tarn</InstallerType><IsVisibleProduct>" + visible +
                    "</IsVisibleProduct><IsUWPProduct>false</IsUWPProduct>";
  // An empty launch path or build version is still written, as a self-closing tag, unlike the
  // architectures below.
  out += launch.empty() ? "<LaunchString/>" : "<LaunchString>" + launch + "</LaunchString>";
  out += "<InstallLanguage/><DisplayName/>";
  out += build.empty() ? "<BuildVersion/>" : "<BuildVersion>" + build + "</BuildVersion>";
  out += "<BaseVersion>" + base + "</BaseVersion>";
  // The architectures element is left out altogether when there is nothing to say. In the expected
  // list only products whose Platform is macuniversal carry it.
  if (!architectures.empty()) {
    out += "<InstalledProductArchitectures>" + architectures + "</InstalledProductArchitectures>";
  }
  // The reference count is 1 for KBRG, which PHSP refers to, and 0 for the other products built
  // here.
  out += "<CustomData><ReferenceCount>" + std::to_string(references) +
         "</ReferenceCount></CustomData><Modules/></ProductInfo>";
  return out;
}

const char* const kSuiteElements[] = {
    "<ProductInfo><SAPCode>SKYD</SAPCode><CodexVersion>5.3.0</CodexVersion>"
    "<Platform>osx10-64</Platform><InstallerType>PIM</InstallerType>"
    "<IsVisibleProduct>true</IsVisibleProduct><IsUWPProduct>false</IsUWPProduct>"
    "<LaunchString>/Applications/Utilities/Corvane Skyloom/SKL/Skyloom.app/Contents/MacOS/"
    "Skyloom</LaunchString><InstallLanguage>mul</InstallLanguage>"
    "<DisplayName>Skyloom Desktop</DisplayName><BuildVersion>5.3.0.0</BuildVersion>"
    "<BaseVersion>5.3.0</BaseVersion><TamberConfig><HostID>SKLC</HostID></TamberConfig>"
    "<CustomData/></ProductInfo>",
    // A bundle without a readable version.
    "<ProductInfo><SAPCode>SKYDCVDS</SAPCode><CodexVersion>0.0.0</CodexVersion>"
    "<Platform>osx10-64</Platform><InstallerType>PIM</InstallerType>"
    "<IsVisibleProduct>false</IsVisibleProduct><IsUWPProduct>false</IsUWPProduct>"
    "<LaunchString>/Library/Application Support/Corvane/Corvane Desktop Common/CVDS/Corvane "
    "Desktop Service.app/Contents/MacOS/Corvane Desktop Service</LaunchString>"
    "<InstallLanguage>mul</InstallLanguage><DisplayName>Corvane Desktop Service</DisplayName>"
    "<BuildVersion>0.0.0.0</BuildVersion><BaseVersion>0.0.0</BaseVersion>"
    "<TamberConfig><HostID>CVDCS</HostID></TamberConfig><CustomData/></ProductInfo>",
};

// The short version fills both CodexVersion and BaseVersion, while the build keeps the bundle's
// full version: 23.008.20458 gives 23.0 in the first two and stays whole in the third. The child
// order differs from that of the other kinds of product.
std::string PellumElement(const std::string& shortVersion, const std::string& build,
                          const std::string& platform, const std::string& bundle) {
  return "<ProductInfo><SAPCode>PLMP</SAPCode><CodexVersion>" + shortVersion +
         "</CodexVersion><BaseVersion>" + shortVersion + "</BaseVersion><BuildVersion>" + build +
         "</BuildVersion><DisplayName>Pellum Pro</DisplayName>"
         "<BundleId>com.corvane.Pellum.Pro</BundleId><InstallerType>PKG</InstallerType>"
         "<Platform>" +
         platform + "</Platform><LaunchString>" + bundle +
         "/Contents/MacOS/Pellum</LaunchString><IsVisibleProduct>true</IsVisibleProduct>"
         "<IsUWPProduct>false</IsUWPProduct></ProductInfo>";
}

// The whole expected document in order: Tarn products as BuildSimulatedMac writes them to the
// inventory, then the suite components, then the Pellum copies. The test compares by index, so a
// product added to the fixture must be inserted here at its matching position.
std::vector<std::string> ExpectedDocument(bool topLevelOnly) {
  std::vector<std::string> out = {kPhotoElement};
  // KBRG, invisible and referenced by PHSP, is the only entry the top-level list drops. The second
  // suite component is invisible too, yet stays in both lists.
  if (!topLevelOnly) {
    out.push_back(TarnElement("KBRG", "13.0.2", "osx10-64", "false", "", "", "13.0", "", 1));
  }
  // ILST has no BaseVersion in the inventory, so its own version 28.0 is expected, and with no
  // stripped package both architectures are listed.
  out.push_back(TarnElement("ILST", "28.0", "macuniversal", "true", "/Applications/Il/Il.app", "",
                            "28.0", "osx10-64,macarm64", 0));
  out.push_back(TarnElement("DUAL", "1.0", "osx10", "true", "", "1.0.32", "1.0", "", 0));
  out.push_back(TarnElement("DUAL", "1.0", "osx10-64", "true", "", "1.0.64", "1.0", "", 0));
  // MISM is listed through its 64-bit row only.
  out.push_back(TarnElement("MISM", "1.0", "osx10-64", "true", "", "", "1.0", "", 0));
  out.push_back(kSuiteElements[0]);
  out.push_back(kSuiteElements[1]);
  // The copy built for two architectures reports macuniversal, the arm64-only ones macarm64.
  // Viewer.app shares the bundle identifier and Other.app does not; neither is expected.
  out.push_back(PellumElement("20.0", "20.001.3", "macuniversal",
                              "/Applications/Pellum 2020/Pellum Pro.app"));
  out.push_back(PellumElement("23.0", "23.008.20458", "macarm64", "/Applications/Pellum Pro.app"));
  out.push_back(
      PellumElement("23.0", "23.001.1", "macarm64", "/Applications/Tools/Pellum Pro.app"));
  return out;
}

// Gives each test its own freshly built tree, which goes away with tmp_ when the fixture object is
// destroyed.
class SimulatedMac : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.path() + "/mac";
    BuildSimulatedMac(tree_);
  }

  // Runs `body` on the simulated Mac; fails the test when that cannot be done.
  std::string Run(const std::function<std::string()>& body) {
    std::string out, error;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void. After a failure the caller therefore continues with whatever is in out.
    EXPECT_TRUE(RunOnSimulatedMac(tree_, body, out, error)) << error;
    return out;
  }

  TempDir tmp_;
  std::string tree_;
};

TEST_F(SimulatedMac, ProductsInfoDocumentListsEveryDescribableProduct) {
  for (bool topLevelOnly : {false, true}) {
    SCOPED_TRACE(topLevelOnly ? "top-level" : "all");
    // Run hands back a single string, so the status travels as a first line ahead of the XML:
    // success gives "0\n" followed by the document.
    const std::string xml = Run([topLevelOnly] {
      std::string text;
      const int status = AIDWrapper::collectProductsInfo(topLevelOnly, text);
      return std::to_string(status) + "\n" + text;
    });
    // Must stop the test on failure: substr(2) below would throw on a result shorter than two
    // characters.
    ASSERT_EQ("0\n", xml.substr(0, 2));
    const std::vector<std::string> actual = Elements(xml.substr(2));
    const std::vector<std::string> expected = ExpectedDocument(topLevelOnly);
    ASSERT_EQ(expected.size(), actual.size()) << xml;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], actual[i]) << i;
  }
  // The probe file for the application registry is gone again, and the inventory is intact.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_ + "/private")) {
    EXPECT_NE("TempFileForLangPack.pdf", entry.path().filename()) << entry.path();
  }
  EXPECT_TRUE(Exists(InventoryPath(tree_)));
}

TEST_F(SimulatedMac, SingleProductRequestsThatCannotBeDescribedThrow) {
  // Collects one result per request into a string, so that one comparison checks both the codes
  // and their order.
  const std::string codes =
      Run([] {
        std::string out;
        Tarn::TarnProductInfo tarn;
        feyda::XMLParser document;
        feyda::XMLNode* root = nullptr;
        document.initWithXMLString("<ProductsInfo/>");
        document.getRootNode(root);
        // Each row is product code, version and platform. The first three, with an empty code, an
        // empty version or a platform that is not a Mac's, are expected to give 103; the other six
        // name no product that can be described and give 111.
        const char* requests[][3] = {
            {"", "1.0", "osx10-64"},
            {"PHSP", "", "osx10-64"},
            {"PHSP", "25.0.1", "win64"},
            {"PHSP", "25.0.1", "OSX10-64"},  // the stored text differs
            {"OFFX", "1.0", "osx10-64"},
            {"UWPX", "1.0", "osx10-64"},
            {"TRSH", "1.0", "osx10-64"},
            {"NONE", "1.0", "osx10-64"},
            {"PHSP", "25.0.1", "macarm64"},  // reads the 64Bit row, whose Platform is macuniversal
        };
        for (const auto& r : requests) {
          try {
            tarn.appendProductInfo(r[0], r[1], r[2], document, root);
            // A request that unexpectedly succeeds leaves a word in place of its code, so the
            // mismatch shows which row it was.
            out += "appended ";
          } catch (const CException& e) {
            out += std::to_string(e.code()) + " ";
          }
        }
        // The suite describer is given a code that is not one of its components, and adds the
        // final 103.
        Tarn::SKDProductInfo suite;
        try {
          suite.appendProductInfo("XXXX", "", "", document, root);
        } catch (const CException& e) {
          out += std::to_string(e.code());
        }
        return out;
      });
  EXPECT_EQ("103 103 103 111 111 111 111 111 111 103", codes);
}

// A universal product's installed architectures come from its stripped packages: the first
// package (in the inventory's order, by name) whose name ends in "_stripped" or "_stripped_arm"
// decides, with case-sensitive matching.
TEST(InstalledProductArchitectures, TheFirstStrippedPackageDecides) {
  struct Case {
    const char* code;
    std::vector<const char*> packages;
    const char* architectures;
  };
  // BOTH has names that only come close: one differs in case, the other has a letter after the
  // suffix. Neither decides, so the result is the same as for NONE, which has no packages at all.
  const Case cases[] = {
      {"ARM1", {"Core", "Core_stripped_arm"}, "macarm64"},  // the Intel half was left out
      {"INT1", {"Core", "Core_stripped"}, "osx10-64"},      // the Apple silicon half was left out
      {"ARM2", {"A_stripped_arm", "B_stripped"}, "macarm64"},  // the first match wins
      {"INT2", {"A_stripped", "B_stripped_arm"}, "osx10-64"},
      {"BOTH", {"Core", "Core_STRIPPED", "Core_stripped_armv"}, "osx10-64,macarm64"},
      {"NONE", {}, "osx10-64,macarm64"},
  };
  TempDir tmp;
  const std::string tree = tmp.path() + "/mac";
  MakeDirs(tree + "/Applications/Any");
  {
    // The block ends the writer's lifetime before the simulated Mac opens the inventory.
    InventoryWriter w(InventoryPath(tree));
    w.begin();
    for (const Case& c : cases) {
      w.product(c.code, "1.0", "64Bit", "1");
      w.meta(c.code, "1.0", "64Bit", "InstallDir", "/Applications/Any");
      w.meta(c.code, "1.0", "64Bit", "AppLaunch", "[InstallDir]/App.app");
      w.meta(c.code, "1.0", "64Bit", "Platform", "macuniversal");
      for (const char* package : c.packages) w.package(c.code, "1.0", "64Bit", package, "1.0");
    }
    w.commit();
  }
  std::string out, error;
  ASSERT_TRUE(RunOnSimulatedMac(
      tree,
      [] {
        std::string text;
        AIDWrapper::collectProductsInfo(false, text);
        std::vector<InstalledAppRecord> records;
        // Reading the document back through the parser also checks that the architectures survive
        // the round trip into a record's properties.
        AIDWrapper::parseProductsInfo(text, records);
        std::string answers;
        for (const InstalledAppRecord& r : records) {
          if (r.installerKind != kInstallerTarn) continue;
          auto found = r.properties.find("InstalledProductArchitectures");
          // A dash marks a missing property, which would otherwise look the same as an empty one.
          answers += r.properties.at("SAPCode") + "=" +
                     (found == r.properties.end() ? "-" : found->second) + "\n";
        }
        return answers;
      },
      out, error))
      << error;
  // Lines are joined in case order, so the products must also be listed in the order they were
  // written.
  std::string expected;
  for (const Case& c : cases) expected += std::string(c.code) + "=" + c.architectures + "\n";
  EXPECT_EQ(expected, out);
}

TEST(TarnProperty, ExpandsTokens) {
  struct Case {
    bool ignoreCase;
    const char* text;
    bool ok;
    const char* expanded;
  };
  // The flag tells whether every token was resolved, and the text can change even when it is
  // false: an unknown token stays in place while later ones are still expanded. "[nested]" first
  // becomes "[InstallDir]/n" and then "/A/n". A bracket that is never closed is ordinary text and
  // counts as success.
  const Case cases[] = {
      {true, "[installdir]/x", true, "/A/x"},
      {true, "[InstallDir]/x", true, "/A/x"},
      {false, "[installdir]/x", false, "[installdir]/x"},
      {true, "[Unknown]/x", false, "[Unknown]/x"},
      {true, "[Unknown]/[InstallDir]", false, "[Unknown]//A"},
      {true, "[nested]", true, "/A/n"},  // a value's own tokens are expanded too
      {true, "[bad]/[InstallDir]", false, "[bad]/[InstallDir]"},  // "<<ERROR>>" stops at once
      {true, "[InstallDir", true, "[InstallDir"},
      {true, "[loop]", true, "[loop]"},  // a self-referencing value runs out of passes
      {true, "", true, ""},
  };
  for (const Case& c : cases) {
    Tarn::TarnProperty property;
    property.set("InstallDir", "/A");
    property.set("nested", "[InstallDir]/n");
    property.set("bad", "<<ERROR>>");
    property.set("loop", "[loop]");
    // Set after the values, so the keys already stored must be found regardless of case as well.
    property.setIgnoreCase(c.ignoreCase);
    // Expansion works in place, hence the copy; c.text keeps the original for the failure message.
    std::string text = c.text;
    EXPECT_EQ(c.ok, property.expandTokens(text)) << c.text;
    EXPECT_EQ(c.expanded, text) << c.text;
  }
}

TEST(TarnProperty, IgnoreCaseAndInstallLanguage) {
  Tarn::TarnProperty property;
  // With no language stored the answer is en_US; with a comma-separated list it is the first
  // entry.
  EXPECT_EQ("en_US", property.getInstallLanguage());
  property.set("InstallLang", "de_DE,fr_FR");
  EXPECT_EQ("de_DE", property.getInstallLanguage());
  property.setIgnoreCase(true);
  // Switching to ignore case rewrites the stored keys in lower case and leaves the values alone.
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ((Tarn::TarnProperty::Map{{"installlang", "de_DE,fr_FR"}}), property.getAll());
  EXPECT_EQ("de_DE", property.getInstallLanguage());
  EXPECT_EQ("", property.getValue("InstallLang")) << "getValue looks up exactly";
  property.set("Dir", "[installlang]");
  // Token expansion inserts the complete stored list, whereas getInstallLanguage picks only its
  // first entry. The value set as "Dir" is found under "dir".
  EXPECT_EQ("de_DE,fr_FR", property.getExpandedValue("dir"));
}

}  // namespace
