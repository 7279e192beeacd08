// The TarnPIM wrapper against the substitute TarnPIM library and TarnSetup, on a simulated Mac
// whose inventory, bundles and media folders the tests build.

#include "tarn/tarn_pim_wrapper.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "feyda/log_core/log_target_registry.h"
#include "support/inventory_fixture.h"
#include "support/mac_sandbox.h"
#include "support/recording_logger.h"

using namespace inventory_test;
using nlohmann::json;
using Tarn::OperationOutcome;
using Tarn::ProductUpdate;
using Tarn::TarnPIMWrapper;

namespace {

const std::string kLibrary = KESTRUN_BUILD_DIR "/sim/tarnpim/TarnPIM.dylib";
const std::string kSetup = KESTRUN_BUILD_DIR "/sim/tarnsetup/tarnsetup";
const char kTarnBox[] = "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox";
const char kCallsLog[] = "/private/var/macsim/calls.log";
const char kFaults[] = "/private/var/macsim/faults.json";
const char kRoot[] = "/Users/tester/Library/Application Support/Kestrun_Downloads";
// Texts the documents must carry through escaped.
const char kUser[] = "proxy&user";
const char kPassword[] = "p<a>s&s\"w'rd";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The library's bytes with `version` in its "__info_plist" section (null: a section that is no
// property list). The section ends in a comment that pads it, so the length stays the same.
std::string LibraryWithVersion(const char* version) {
  std::string data = ReadText(kLibrary);
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.corvane.TarnPIM</string>";
  const std::string tail = "</dict></plist>\n";
  const size_t start = data.find(head);
  const size_t end = data.find(tail, start) + tail.size();
  std::string text = version == nullptr
                         ? "no property list here"
                         : head + "<key>CFBundleVersion</key><string>" + version + "</string>";
  const std::string close = version == nullptr ? "" : tail;
  const size_t pad = end - start - text.size() - close.size() - 7;
  data.replace(start, end - start, text + "<!--" + std::string(pad, ' ') + "-->" + close);
  return data;
}

void Install(const std::string& path, const std::string& data, mode_t mode) {
  MakeDirs(std::filesystem::path(path).parent_path());
  WriteFile(path, data);
  chmod(path.c_str(), mode);
}

std::string InfoPlist(const std::string& shortVersion, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>Orbit</string>"
         "<key>CFBundleShortVersionString</key><string>" +
         shortVersion + "</string><key>CFBundleVersion</key><string>" + version +
         "</string></dict></plist>\n";
}

// A simulated Mac with Orbit (modules, an install language, an application bundle) and the
// Shared Components it depends on, the TarnPIM library of `version` and TarnSetup.
void BuildMac(const std::string& tree, const char* version) {
  InventoryWriter w(InventoryPath(tree));
  w.begin();
  MakeDirs(tree + "/Applications/Orbit/Orbit.app/Contents/MacOS");
  WriteFile(tree + "/Applications/Orbit/Orbit.app/Contents/Info.plist",
            InfoPlist("25.1.0", "25.1.0.112"));
  w.product("ORBT", "25.1.0", "64Bit", "1");
  auto orbit = [&](const char* key, const std::string& value) {
    w.meta("ORBT", "25.1.0", "64Bit", key, value);
  };
  orbit("InstallDir", "/Applications/Orbit");
  orbit("AppLaunch", "[InstallDir]/Orbit.app/Contents/MacOS/Orbit");
  orbit("Platform", "macuniversal");
  orbit("BaseVersion", "25.0");
  orbit("BuildVersion", "25.1.0.112");
  orbit("InstallLang", "en_GB");
  orbit("modules", "orbit-core,orbit-sky");
  w.package("ORBT", "25.1.0", "64Bit", "OrbitCore", "25.1.0.112");
  MakeDirs(tree + "/Library/Application Support/Corvane/Shared");
  w.product("CSHR", "4.2.0", "64Bit", "1");
  w.meta("CSHR", "4.2.0", "64Bit", "InstallDir", "/Library/Application Support/Corvane/Shared");
  w.meta("CSHR", "4.2.0", "64Bit", "Platform", "osx10-64");
  w.meta("CSHR", "4.2.0", "64Bit", "BaseVersion", "4.0");
  w.meta("CSHR", "4.2.0", "64Bit", "BuildVersion", "4.2.0.9");
  w.reference("CSHR", "4.2.0", "64Bit", "ORBT", "25.1.0", "64Bit");
  w.commit();

  Install(tree + kTarnBox + "/TarnPIM.dylib", LibraryWithVersion(version), 0755);
  Install(tree + kTarnBox + "/Setup", ReadText(kSetup), 0755);
  MakeDirs(tree + "/private/var/macsim");
  MakeDirs(tree + kRoot);
  MakeDirs(tree + "/private/tmp");
  chmod((tree + "/private/tmp").c_str(), 01777);
}

void WriteFaults(const std::string& tree, const json& faults) {
  WriteFile(tree + kFaults, faults.dump());
}

// The media of Orbit 25.2.0 in its media folder, as the library's download leaves them.
std::string PlaceMedia(const std::string& tree, const std::string& sap, const std::string& codex,
                       const std::string& build, const std::string& platform,
                       const std::string& base) {
  const std::string folder = std::string(kRoot) + "/" + sap + "_" + build + "_" + platform;
  MakeDirs(tree + folder);
  WriteFile(tree + folder + "/media.json", json{{"sapCode", sap},
                                                {"codexVersion", codex},
                                                {"buildVersion", build},
                                                {"platform", platform},
                                                {"baseVersion", base},
                                                {"payload", "AAAA"}}
                                               .dump());
  return folder;
}

std::vector<json> Calls(const std::string& tree) {
  std::vector<json> calls;
  std::istringstream in(ReadText(tree + kCallsLog));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) calls.push_back(json::parse(line));
  return calls;
}

// The entries of the calls log in order; TarnSetup's lines (which carry "message") are marked.
std::string Entries(const std::vector<json>& calls) {
  std::string out;
  for (const json& c : calls) {
    out += (out.empty() ? "" : " ") + std::string(c.contains("message") ? "setup:" : "") +
           c.value("entry", "?");
  }
  return out;
}

// A document flattened element by element with libxml2 (not the program's own parser): one line
// "path=text" per element that has no child elements, "path/" for an empty one, in order.
void Flatten(xmlNode* node, const std::string& path, std::vector<std::string>& out) {
  bool hasElements = false;
  for (xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    hasElements = true;
    Flatten(c, path + "/" + reinterpret_cast<const char*>(c->name), out);
  }
  if (hasElements) return;
  xmlChar* text = xmlNodeGetContent(node);
  const std::string value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  out.push_back(value.empty() ? path + "/" : path + "=" + value);
}

std::vector<std::string> Flatten(const std::string& xml) {
  std::vector<std::string> out;
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "doc.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  if (doc == nullptr) return {"not XML: " + xml};
  xmlNode* root = xmlDocGetRootElement(doc);
  Flatten(root, reinterpret_cast<const char*>(root->name), out);
  for (xmlAttr* a = root->properties; a != nullptr; a = a->next) out.push_back("attribute!");
  xmlFreeDoc(doc);
  return out;
}

ProductUpdate Update(const char* sap, const char* codex, const char* build, const char* platform,
                     const char* base, bool toBeInstalled, bool excluded = false) {
  ProductUpdate u;
  u.properties = {{"SAPCode", sap},      {"CodexVersion", codex}, {"BuildVersion", build},
                  {"BaseVersion", base}, {"Platform", platform},  {"BuildGuid", "guid-1"}};
  u.toBeInstalled = toBeInstalled;
  u.excluded = excluded;
  return u;
}

// Runs `body` on the simulated Mac of `tree`; its answer (or the failure) comes back.
std::string OnMac(const std::string& tree, const std::function<std::string()>& body) {
  std::string out, error;
  if (!RunOnSimulatedMac(tree, body, out, error)) return "sandbox failed: " + error;
  return out;
}

std::string Row(const std::string& tree, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(InventoryPath(tree).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_exec(
        db, sql.c_str(),
        [](void* o, int n, char** values, char**) {
          std::string& text = *static_cast<std::string*>(o);
          for (int i = 0; i < n; ++i)
            text += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
          text += ";";
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

std::string Outcome() {
  OperationOutcome& o = TarnPIMWrapper::operationOutcome();
  return "outcome " + std::to_string(o.outcome) + " status " + std::to_string(o.lastStatus);
}

class TarnPIMWrapperTest : public ::testing::Test {
 protected:
  std::string tree() const { return tmp_.path() + "/mac"; }
  TempDir tmp_;
};

}  // namespace

// The progress callback's table, fed directly: what each report does to the outcome.
TEST(TarnPIMProgress, EachReportTypeSetsTheOutcomeItStandsFor) {
  struct Case {
    int type, status;
    int outcome, lastStatus;  // after the report; -1: left as it was (7 and 0)
  };
  const Case cases[] = {
      {1, 5, -1, -1},   // progress
      {32, 5, -1, -1},  // information
      {2, 0, 1, 0},    {2, 130, 1, 130}, {2, 9, 2, 9},
      {4, 0, 1, 0},    {4, 130, 2, 130},  // after a cancel, 130 is a failure
      {4, 3, 2, 3},    {8, 0, 2, 0},      // any other type is a failure, even with 0
      {16, 5, 2, 5},
  };
  OperationOutcome& state = TarnPIMWrapper::operationOutcome();
  for (const Case& c : cases) {
    state.outcome = 0;
    state.lastStatus = 7;
    ProgressInfo info{};
    info.progressType = c.type;
    info.status = c.status;
    info.progress = 50.0f;
    TarnPIMWrapper::progressCallback(&info);
    EXPECT_EQ(c.outcome < 0 ? 0 : c.outcome, state.outcome) << c.type << "/" << c.status;
    EXPECT_EQ(c.lastStatus < 0 ? 7 : c.lastStatus, state.lastStatus) << c.type << "/" << c.status;
  }
  state.outcome = 0;
  TarnPIMWrapper::progressCallback(nullptr);  // ignored
  EXPECT_EQ(0, state.outcome);
}

TEST(TarnPIMErrorData, FillsTheThreeFieldsOrLeavesThemAlone) {
  TarnPIMWrapper wrapper;
  wrapper.parseErrorData(
      "<errorData><Error_Subcode_Details>Disk &amp; space</Error_Subcode_Details>"
      "<ErrorProductID>ORBT</ErrorProductID><ErrorProductVersion>25.2.0</ErrorProductVersion>"
      "</errorData>");
  EXPECT_EQ("Disk &amp; space", wrapper.getErrorSubcodeDetails());  // the node's XML content
  EXPECT_EQ("ORBT", wrapper.getErrorProductId());
  EXPECT_EQ("25.2.0", wrapper.getErrorProductVersion());
  // Text that is not XML, or nothing, leaves the fields as they were.
  wrapper.parseErrorData("Operation failed");
  wrapper.parseErrorData("");
  EXPECT_EQ("ORBT", wrapper.getErrorProductId());
  // A document without a value empties that field.
  wrapper.parseErrorData("<errorData><ErrorProductID>CSHR</ErrorProductID></errorData>");
  EXPECT_EQ("", wrapper.getErrorSubcodeDetails());
  EXPECT_EQ("CSHR", wrapper.getErrorProductId());
  EXPECT_EQ("", wrapper.getErrorProductVersion());
}

// The three DriverInfo documents as they reach the library, element by element, and the control
// document of the cancel that follows the refused download.
TEST_F(TarnPIMWrapperTest, DocumentsCarryTheInstalledFactsAndEscapedValues) {
  BuildMac(tree(), "5.8.0");
  // Every job is refused, so that each document is recorded and nothing runs.
  WriteFaults(tree(), {{"tarnpim", {{"download", {{"end", 55}}}, {"install", {{"refuse", 7}}}}}});
  const std::string answer = OnMac(tree(), [] {
    TarnPIMWrapper wrapper(500);
    if (!wrapper.initialize()) return std::string("initialize failed");
    wrapper.setProxyCredentials(kUser, kPassword);
    wrapper.setClientId("KSR_4_0_2");
    const bool downloaded = wrapper.downloadProduct(
        "ORBT", "25.0", "25.2.0", "25.2.0.33", std::string(kRoot) + "/ORBT_25.2.0.33_macuniversal",
        "fr_FR", "macuniversal", "guid-9");
    const bool single = wrapper.deployProduct("CSHR", "4.0", "4.3.0", "4.3.0.2", "osx10-64",
                                              std::string(kRoot) + "/CSHR_4.3.0.2_osx10-64", "",
                                              true, "/Applications/Elsewhere");
    ProductUpdate driver = Update("ORBT", "25.2.0", "25.2.0.33", "macuniversal", "25.0", true);
    ProductUpdate excluded = Update("CSHR", "4.3.0", "", "osx10-64", "4.0", true, true);
    ProductUpdate absent = Update("LNGP", "1.1", "1.1.4", "osx10-64", "1.0", false, true);
    const bool driven =
        wrapper.deployDriverProduct(kRoot, driver, {&excluded, &absent}, "de_DE", false);
    return std::to_string(downloaded) + std::to_string(single) + std::to_string(driven);
  });
  ASSERT_EQ("000", answer);
  const std::vector<json> calls = Calls(tree());
  std::vector<std::string> documents, controls;
  for (const json& c : calls) {
    if (c["entry"] == "tarnpimDownloadProduct" || c["entry"] == "tarnpimInstallProduct")
      documents.push_back(c["document"]);
    if (c["entry"] == "tarnpimControlProgress") controls.push_back(c["document"]);
  }
  ASSERT_EQ(3u, documents.size()) << Entries(calls);
  const std::string orbitEsd = std::string(kRoot) + "/ORBT_25.2.0.33_macuniversal";
  EXPECT_EQ((std::vector<std::string>{
                "DriverInfo/ProductInfo/SapCode=ORBT",
                "DriverInfo/ProductInfo/CodexVersion=25.2.0",
                "DriverInfo/ProductInfo/BuildVersion=25.2.0.33",
                "DriverInfo/ProductInfo/BuildGuid=guid-9",
                "DriverInfo/ProductInfo/Platform=macuniversal",
                "DriverInfo/ProductInfo/EsdDirectory=" + orbitEsd,
                "DriverInfo/ProductInfo/Modules/Module/Id=orbit-core",
                "DriverInfo/ProductInfo/Modules/Module/Id=orbit-sky",
                "DriverInfo/RequestInfo/ProxyUserName=proxy&user",
                "DriverInfo/RequestInfo/ProxyPassword=p<a>s&s\"w'rd",
                "DriverInfo/RequestInfo/x-api-key=KSR_4_0_2",
                "DriverInfo/RequestInfo/InstallType=baseline",
                "DriverInfo/RequestInfo/InstallLanguage=fr_FR",
                "DriverInfo/RequestInfo/IsEnterpriseDeployment=true",
            }),
            Flatten(documents[0]));
  EXPECT_EQ(
      (std::vector<std::string>{
          "DriverInfo/ProductInfo/SapCode=CSHR",
          "DriverInfo/ProductInfo/CodexVersion=4.3.0",
          "DriverInfo/ProductInfo/BuildVersion=4.3.0.2",
          "DriverInfo/ProductInfo/Platform=osx10-64",
          "DriverInfo/ProductInfo/EsdDirectory=" + std::string(kRoot) + "/CSHR_4.3.0.2_osx10-64",
          "DriverInfo/ProductInfo/Dependencies/",
          "DriverInfo/ProductInfo/Modules/",  // an installed product without modules
          "DriverInfo/RequestInfo/ProxyUserName=proxy&user",
          "DriverInfo/RequestInfo/ProxyPassword=p<a>s&s\"w'rd",
          "DriverInfo/RequestInfo/x-api-key=KSR_4_0_2",
          "DriverInfo/RequestInfo/skipConflictingProcessChecks=true",
          "DriverInfo/RequestInfo/InstallType=baseline",
          "DriverInfo/RequestInfo/InstallLanguage/",
          "DriverInfo/RequestInfo/IsEnterpriseDeployment=true",
          "DriverInfo/RequestInfo/InstallDir=/Applications/Elsewhere",
      }),
      Flatten(documents[1]));
  EXPECT_EQ((std::vector<std::string>{
                "DriverInfo/ProductInfo/SapCode=ORBT",
                "DriverInfo/ProductInfo/CodexVersion=25.2.0",
                "DriverInfo/ProductInfo/BuildVersion=25.2.0.33",
                "DriverInfo/ProductInfo/Platform=macuniversal",
                "DriverInfo/ProductInfo/EsdDirectory=" + orbitEsd,
                // The excluded dependency stays at the installed 4.2.0 (build 4.2.0.9); its media
                // folder is still named after the record.
                "DriverInfo/ProductInfo/Dependencies/Dependency/SapCode=CSHR",
                "DriverInfo/ProductInfo/Dependencies/Dependency/Platform=osx10-64",
                "DriverInfo/ProductInfo/Dependencies/Dependency/CodexVersion=4.2.0",
                "DriverInfo/ProductInfo/Dependencies/Dependency/BuildVersion=4.2.0.9",
                "DriverInfo/ProductInfo/Dependencies/Dependency/EsdDirectory=" +
                    std::string(kRoot) + "/CSHR_4.3.0_osx10-64",
                // Not installed anywhere: its own versions, and no media folder (not to be
                // installed).
                "DriverInfo/ProductInfo/Dependencies/Dependency/SapCode=LNGP",
                "DriverInfo/ProductInfo/Dependencies/Dependency/Platform=osx10-64",
                "DriverInfo/ProductInfo/Dependencies/Dependency/CodexVersion=1.1",
                "DriverInfo/ProductInfo/Dependencies/Dependency/BuildVersion=1.1.4",
                "DriverInfo/ProductInfo/Modules/Module/Id=orbit-core",
                "DriverInfo/ProductInfo/Modules/Module/Id=orbit-sky",
                "DriverInfo/RequestInfo/skipConflictingProcessChecks=false",
                "DriverInfo/RequestInfo/ProxyUserName=proxy&user",
                "DriverInfo/RequestInfo/ProxyPassword=p<a>s&s\"w'rd",
                "DriverInfo/RequestInfo/x-api-key=KSR_4_0_2",
                "DriverInfo/RequestInfo/InstallType=baseline",
                "DriverInfo/RequestInfo/InstallLanguage=de_DE",
                "DriverInfo/RequestInfo/IsEnterpriseDeployment=true",
            }),
            Flatten(documents[2]));
  // The failed download was cancelled once, with the credentials escaped in the control text.
  ASSERT_EQ(1u, controls.size()) << Entries(calls);
  EXPECT_EQ((std::vector<std::string>{"DriverInfo/RequestInfo/ProxyUserName=proxy&user",
                                      "DriverInfo/RequestInfo/ProxyPassword=p<a>s&s\"w'rd"}),
            Flatten(controls[0]));
}

// A download the library takes but fails: it is cancelled before its session ends, and the
// failure of the job is what stays; a download the library refuses is not cancelled. The
// pipeline's second cancel finds no session and makes no call; a second download while one runs
// opens nothing.
TEST_F(TarnPIMWrapperTest, FailedDownloadIsCancelledOnceAndBusyGuardStartsNothing) {
  struct Case {
    json download;
    std::string answer;
    std::string entries;
  };
  // The pipeline's own cancel after the failed download is made with no session (the job's has
  // ended): the library is asked all the same and answers that it knows no such job.
  const std::vector<Case> cases = {
      {{{"end", 55}},
       "0 outcome 2 status 55 cancel 0 session '' busy 0 kept",
       "tarnpimCreateSession tarnpimDownloadProduct jobEnd tarnpimControlProgress jobEnd "
       "tarnpimTerminateSession tarnpimControlProgress tarnpimCreateSession "
       "tarnpimTerminateSession"},
      {{{"refuse", 7}},
       "0 outcome 2 status 7 cancel 0 session '' busy 0 kept",
       "tarnpimCreateSession tarnpimDownloadProduct tarnpimTerminateSession "
       "tarnpimControlProgress tarnpimCreateSession tarnpimTerminateSession"},
      // The end, reported from the library's thread before the call answers 7, is what stays.
      {{{"end", 55}, {"returns", 7}, {"await", true}},
       "0 outcome 2 status 55 cancel 0 session '' busy 0 kept",
       "tarnpimCreateSession tarnpimDownloadProduct jobEnd tarnpimTerminateSession "
       "tarnpimControlProgress tarnpimCreateSession tarnpimTerminateSession"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mac = tmp_.path() + "/mac" + std::to_string(++n);
    BuildMac(mac, "5.8.0");
    WriteFaults(mac, {{"tarnpim", {{"download", c.download}}}});
    const std::string answer = OnMac(mac, [] {
      TarnPIMWrapper wrapper(5000);
      if (!wrapper.initialize()) return std::string("initialize failed");
      std::string out = std::to_string(
          wrapper.downloadProduct("ORBT", "25.0", "25.2.0", "25.2.0.33",
                                  std::string(kRoot) + "/ORBT", "", "macuniversal", "g"));
      out += " " + Outcome();
      out += " cancel " + std::to_string(wrapper.cancelOperation());
      out += " session '" + wrapper.getSessionId() + "'";
      // While a download runs (its session open), a second one leaves that session alone.
      wrapper.createSession();
      const std::string running = wrapper.getSessionId();
      TarnPIMWrapper::operationOutcome().busy = true;
      out += " busy " + std::to_string(wrapper.downloadProduct("ORBT", "25.0", "25.2.0", "", "/x",
                                                               "", "macuniversal", "g"));
      TarnPIMWrapper::operationOutcome().busy = false;
      return out + (wrapper.getSessionId() == running ? " kept" : " lost");
    });
    EXPECT_EQ(c.answer, answer) << c.download;
    EXPECT_EQ(c.entries, Entries(Calls(mac))) << c.download;
  }
}

// The route of a deployment by the library's version: the library's install entry point below
// 5.9.0 or when the version cannot be read, TarnSetup from 5.9.0 on. Either way the product is
// deployed: its inventory row, its meta rows and its bundle show the new version.
TEST_F(TarnPIMWrapperTest, DeploymentRoutesByLibraryVersion) {
  struct Case {
    const char* version;
    const char* entries;
  };
  const Case cases[] = {
      {"5.8.0", "tarnpimCreateSession tarnpimInstallProduct deploy jobEnd tarnpimTerminateSession"},
      {"5.8.9.9",
       "tarnpimCreateSession tarnpimInstallProduct deploy jobEnd "
       "tarnpimTerminateSession"},
      {nullptr, "tarnpimCreateSession tarnpimInstallProduct deploy jobEnd tarnpimTerminateSession"},
      {"5.9.0",
       "setup:tarnpimCreateSession setup:tarnpimInstallProduct setup:deploy "
       "setup:tarnpimTerminateSession setup:Quit"},
      {"6.0",
       "setup:tarnpimCreateSession setup:tarnpimInstallProduct setup:deploy "
       "setup:tarnpimTerminateSession setup:Quit"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mac = tmp_.path() + "/mac" + std::to_string(++n);
    BuildMac(mac, c.version);
    // 130 reported at the end of an install is a success too.
    WriteFaults(mac, {{"tarnpim", {{"install", {{"end", 130}}}}}});
    const std::string esd = PlaceMedia(mac, "ORBT", "25.2.0", "25.2.0.33", "macuniversal", "25.0");
    const std::string answer = OnMac(mac, [&] {
      TarnPIMWrapper wrapper;
      if (!wrapper.initialize()) return std::string("initialize failed");
      const bool ok = wrapper.deployProduct("ORBT", "25.0", "25.2.0", "25.2.0.33", "macuniversal",
                                            esd, "", false, "");
      return std::to_string(ok) + " " + Outcome();
    });
    const std::string version = c.version ? c.version : "unreadable";
    EXPECT_EQ("1 outcome 1 status " + std::string(n <= 3 ? "130" : "0"), answer) << version;
    EXPECT_EQ(c.entries, Entries(Calls(mac))) << version;
    EXPECT_EQ("25.2.0|1;", Row(mac,
                               "SELECT ProductVersion, Status FROM product_installation_info "
                               "WHERE SAPCode = 'ORBT'"))
        << version;
    EXPECT_EQ("25.0|25.2.0.33|macuniversal;",
              Row(mac,
                  "SELECT b.Value, v.Value, p.Value FROM product_installation_meta_info b, "
                  "product_installation_meta_info v, product_installation_meta_info p "
                  "WHERE b.Key = 'BaseVersion' AND v.Key = 'BuildVersion' AND p.Key = "
                  "'Platform' AND b.SAPCode = 'ORBT' AND v.SAPCode = 'ORBT' AND p.SAPCode "
                  "= 'ORBT' AND b.ProductVersion = '25.2.0' AND v.ProductVersion = "
                  "'25.2.0' AND p.ProductVersion = '25.2.0'"))
        << version;
    EXPECT_EQ("25.2.0|64Bit|ORBT;",
              Row(mac,
                  "SELECT ReferencingProductVersion, ReferencingProcessorFamily, "
                  "ReferencingSAPCode FROM product_reference_info"))
        << version;
    const std::string plist = ReadText(mac + "/Applications/Orbit/Orbit.app/Contents/Info.plist");
    EXPECT_NE(std::string::npos, plist.find("<string>25.2.0.33</string>")) << plist;
    EXPECT_EQ(std::string::npos, plist.find("25.1.0")) << plist;
  }
}

// TarnSetup's failure report carries an errorData document: its three values reach the wrapper.
// A failure report that is no XML leaves the fields as they were.
TEST_F(TarnPIMWrapperTest, TarnSetupFailureFillsTheErrorFields) {
  BuildMac(tree(), "5.9.0");
  // No media in the folder: TarnSetup's deployment fails and says which product.
  const std::string answer = OnMac(tree(), [] {
    TarnPIMWrapper wrapper;
    if (!wrapper.initialize()) return std::string("initialize failed");
    const bool ok = wrapper.deployProduct("ORBT", "25.0", "25.2.0", "25.2.0.33", "macuniversal",
                                          std::string(kRoot) + "/nothing", "", false, "");
    std::string out = std::to_string(ok) + " " + Outcome() + " [" +
                      wrapper.getErrorSubcodeDetails() + "] [" + wrapper.getErrorProductId() +
                      "] [" + wrapper.getErrorProductVersion() + "]";
    // An injected failure whose report is plain text.
    WriteFile(
        kFaults,
        json{{"tarnsetup",
              {{"install", "fail"}, {"failure", {{"errorCode", "21"}, {"errorData", "not <xml"}}}}}}
            .dump());
    const bool again = wrapper.deployProduct("ORBT", "25.0", "25.2.0", "25.2.0.33", "macuniversal",
                                             "/x", "", false, "");
    return out + " | " + std::to_string(again) + " " + Outcome() + " [" +
           wrapper.getErrorProductId() + "]";
  });
  EXPECT_EQ("0 outcome 2 status 3 [Media not found in " + std::string(kRoot) +
                "/nothing] [ORBT] [25.2.0] | 0 outcome 2 status 21 [ORBT]",
            answer);
  EXPECT_EQ("25.1.0;", Row(tree(),
                           "SELECT ProductVersion FROM product_installation_info WHERE "
                           "SAPCode = 'ORBT'"));
}

// A library install that fails stays a failure although the cancel that follows ends with 0;
// a refused install is not cancelled; a cancel whose end never comes is given up after the
// cancel wait. An install call that answers 130 has started the job like 0. An end reported
// before the call answers with a failure keeps its status, and a failing answer after a
// successful end is still a failure.
TEST_F(TarnPIMWrapperTest, FailedLibraryInstallStaysFailedWhateverTheCancelGives) {
  struct Case {
    json faults;
    std::string answer;
    std::string entries;
    const char* installed = nullptr;  // the inventory's version when the answer does not tell
  };
  const std::vector<Case> cases = {
      {{{"install", {{"end", 55}}}},
       "0 outcome 2 status 55",
       "tarnpimCreateSession tarnpimInstallProduct jobEnd tarnpimControlProgress jobEnd "
       "tarnpimTerminateSession"},
      {{{"install", {{"refuse", 7}}}},
       "0 outcome 2 status 7",
       "tarnpimCreateSession tarnpimInstallProduct tarnpimTerminateSession"},
      {{{"install", {{"end", 55}}}, {"cancel", {{"silent", true}}}},
       "0 outcome 2 status 55 warned",
       "tarnpimCreateSession tarnpimInstallProduct jobEnd tarnpimControlProgress "
       "tarnpimTerminateSession"},
      {{{"session", 3}}, "0 outcome 2 status 101", "tarnpimCreateSession"},
      // An install call answering 130 has started the job: its end decides.
      {{{"install", {{"returns", 130}}}},
       "1 outcome 1 status 0",
       "tarnpimCreateSession tarnpimInstallProduct deploy jobEnd tarnpimTerminateSession"},
      {{{"install", {{"end", 55}, {"returns", 7}, {"await", true}}}},
       "0 outcome 2 status 55",
       "tarnpimCreateSession tarnpimInstallProduct jobEnd tarnpimTerminateSession"},
      {{{"install", {{"end", 0}, {"returns", 7}, {"await", true}}}},
       "0 outcome 2 status 0",
       "tarnpimCreateSession tarnpimInstallProduct deploy jobEnd tarnpimTerminateSession",
       "25.2.0;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mac = tmp_.path() + "/mac" + std::to_string(++n);
    BuildMac(mac, "5.8.0");
    WriteFaults(mac, {{"tarnpim", c.faults}});
    const std::string esd = PlaceMedia(mac, "ORBT", "25.2.0", "25.2.0.33", "macuniversal", "25.0");
    const std::string answer = OnMac(mac, [&] {
      auto* log = new kestrun_test::MemoryTarget("Kestrun", feyda::DEBUG);
      feyda::RegisterTarget(log);
      TarnPIMWrapper wrapper(300);
      if (!wrapper.initialize()) return std::string("initialize failed");
      const bool ok = wrapper.deployProduct("ORBT", "25.0", "25.2.0", "25.2.0.33", "macuniversal",
                                            esd, "", false, "");
      std::string out = std::to_string(ok) + " " + Outcome();
      // A cancel whose end never comes says so in its own warning.
      for (const auto& m : log->messages) {
        if (m.level == feyda::WARN &&
            m.text == "The cancelled TarnPIM job did not report its end within (1) seconds.") {
          out += " warned";
        }
      }
      return out;
    });
    EXPECT_EQ(c.answer, answer) << c.faults;
    EXPECT_EQ(c.entries, Entries(Calls(mac))) << c.faults;
    EXPECT_EQ(c.installed != nullptr ? c.installed
              : c.answer[0] == '1'   ? "25.2.0;"
                                     : "25.1.0;",
              Row(mac,
                  "SELECT ProductVersion FROM product_installation_info WHERE SAPCode = "
                  "'ORBT'"))
        << c.faults;
  }
}

// What a local user can do to the library or TarnSetup before the run: own them, make them or
// a folder above writable, or put a link in their place. Each makes the library count as
// missing; so does a missing TarnSetup beside a good library.
TEST_F(TarnPIMWrapperTest, InitializeRefusesWhatAUserCouldHaveChanged) {
  struct Case {
    const char* what;
    std::function<void(const std::string& box)> plant;
  };
  const Case cases[] = {
      {"nothing planted", [](const std::string&) {}},
      {"library owned by a user",
       [](const std::string& box) { chown((box + "/TarnPIM.dylib").c_str(), 501, 20); }},
      {"library writable by others",
       [](const std::string& box) { chmod((box + "/TarnPIM.dylib").c_str(), 0757); }},
      {"folder writable by the staff group",
       [](const std::string& box) {
         chown(box.c_str(), 0, 20);
         chmod(box.c_str(), 0775);
       }},
      {"setup owned by a user",
       [](const std::string& box) { chown((box + "/Setup").c_str(), 501, 20); }},
      {"setup missing", [](const std::string& box) { unlink((box + "/Setup").c_str()); }},
      {"library a link to a user's file",
       [](const std::string& box) {
         const std::string own = box + "/../../../../../private/tmp/TarnPIM.dylib";
         rename((box + "/TarnPIM.dylib").c_str(), own.c_str());
         chown(own.c_str(), 501, 20);
         symlink("/private/tmp/TarnPIM.dylib", (box + "/TarnPIM.dylib").c_str());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string mac = tmp_.path() + "/mac" + std::to_string(++n);
    BuildMac(mac, "5.8.0");
    c.plant(mac + kTarnBox);
    const std::string answer = OnMac(mac, [] {
      TarnPIMWrapper wrapper;
      const bool initialized = wrapper.initialize();
      return std::to_string(initialized) + std::to_string(wrapper.isLoaded());
    });
    EXPECT_EQ(n == 1 ? "11" : "00", answer) << c.what;
  }
}
