#include "tarn/ostle_wrapper.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "feyda/log_core/log_target_registry.h"
#include "feyda/utils/folder_utils.h"
#include "platform/standard_folders.h"
#include "support/mount_sandbox.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

namespace {

using kestrun_test::TempDir;
using nlohmann::json;

// The build folder is a string macro, so both paths point into the build tree and are read by
// Install before the sandbox starts.
const std::string kOstleLibrary = std::string(KESTRUN_BUILD_DIR) + "/sim/ostle/libostle.so";
const std::string kPartialLibrary =
    std::string(KESTRUN_BUILD_DIR) + "/tests/unit/tarn/fixtures/ostle/libostle_partial.so";
// Starts with a slash because it is appended to the path of the folder mounted at /Library. The
// wrapper therefore sees "/Library/Application Support/...".
const char kTarnBox[] = "/Application Support/Corvane/Corvane Desktop Common/TarnBox";
// A path as the sandboxed process sees it. /Library is the machine's own folder there, so this
// names the file that catalog("vyre.xml", ...) writes.
const char kCatalogUrl[] = "file:///Library/catalogs/vyre.xml";

// Inside the sandbox the program lies in a folder of the sandbox's own, so that what lies "beside
// the program" never depends on where the checkout is (a build below /tmp or /var/tmp included).
constexpr char kProgramFolder[] = "/kestrun-program";

std::string ExecutableFolder() { return kProgramFolder; }

// Copies a library to a place on the test's machine with an exact mode and owner. The group is
// always 0. The assertions leave only this function when they fail, not the test that called it.
// Giving a file to another user, as with owner 501, needs root's rights.
void Install(const std::string& source, const std::string& path, mode_t mode = 0755,
             uid_t owner = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  kestrun_test::WriteFile(path, kestrun_test::ReadFile(source));
  // Set explicitly so that the umask of the test process cannot alter the permission bits the
  // wrapper judges.
  ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
  ASSERT_EQ(0, chown(path.c_str(), owner, 0)) << path;
}

// The texts go into SQL without escaping, so they must not contain a single quote.
struct InstalledProduct {
  const char* sapCode;
  const char* version;
  const char* baseVersion;
  const char* platform;
};

// The machine's folders as the wrapper and the substitute library see them: the test's own
// /Library (with the inventory and the catalogs), /tmp, /private (faults and calls log) and the
// folder of the running test program.
class OstleMachine {
 public:
  // The folders must exist before a test fills them: SQLite creates a missing database file but
  // not the folder it belongs in.
  OstleMachine() {
    for (const char* folder : {"/Application Support/Corvane/tovs", "/catalogs"}) {
      std::filesystem::create_directories(library.path() + folder);
    }
    std::filesystem::create_directories(priv / "var/macsim");
    // Fixed modes keep these roots closed to writing by group and others, so that a library is
    // refused for its own mode or owner and not for those of the mounted folder.
    for (const auto* dir : {&library, &priv, &beside}) chmod(dir->path().c_str(), 0755);
    // World-writable with the sticky bit, the usual mode of /tmp.
    chmod(tmp.path().c_str(), 01777);
  }

  std::string tarnBoxLibrary() const { return library.path() + kTarnBox + "/Ostle.dylib"; }
  std::string besideLibrary() const { return beside / "Ostle.dylib"; }

  // Writes the inventory database. Call it once per machine: the tables are created without IF NOT
  // EXISTS, so a second call would fail the assertion on sqlite3_exec.
  void inventory(const std::vector<InstalledProduct>& products) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_open(
                  (library.path() + "/Application Support/Corvane/tovs/tarnpim.db").c_str(), &db));
    std::string sql =
        "CREATE TABLE product_installation_info (SAPCode, ProductVersion, ProcessorFamily, "
        "Status); CREATE TABLE product_installation_meta_info (SAPCode, ProductVersion, "
        "ProcessorFamily, Key, Value);";
    for (const InstalledProduct& p : products) {
      // The three leading columns are the same in both tables, so one text serves all three
      // inserts. For the simple machine it is 'ORBT', '25.1.0', '64Bit', followed by status 1 in
      // the first table and by a key and value in the second.
      const std::string row = std::string("'") + p.sapCode + "', '" + p.version + "', '64Bit'";
      sql += "INSERT INTO product_installation_info VALUES (" + row + ", 1);";
      sql += "INSERT INTO product_installation_meta_info VALUES (" + row + ", 'BaseVersion', '" +
             p.baseVersion + "');";
      sql += "INSERT INTO product_installation_meta_info VALUES (" + row + ", 'Platform', '" +
             p.platform + "');";
    }
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }

  void catalog(const std::string& name, const std::string& xml) {
    kestrun_test::WriteFile(library / ("catalogs/" + name), xml);
  }
  // Nests the faults under the key of the library: {"createSession": 7} is stored as {"ostle":
  // {"createSession": 7}}. It must be called before the run that is to meet the fault.
  void faults(const json& ostle) {
    kestrun_test::WriteFile(priv / "var/macsim/faults.json", json{{"ostle", ostle}}.dump());
  }
  // Reads the log one JSON object per line, in the order of the file. Use it after RunWrapper has
  // returned. A line that is not JSON throws and so fails the test.
  std::vector<json> calls() const {
    std::vector<json> lines;
    std::istringstream in(kestrun_test::ReadFile(priv / "var/macsim/calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // Lists the top level only and in no defined order, which is enough for tests that ask whether
  // anything was left behind.
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  // Pairs each path inside the sandbox with the temporary folder behind it. The folders belong to
  // this object, so the machine must outlive the run.
  kestrun_test::SandboxSpec spec() const {
    kestrun_test::SandboxSpec spec;
    spec.binds = {{"/Library", library.path()},
                  {"/tmp", tmp.path()},
                  {"/private", priv.path()},
                  {ExecutableFolder(), beside.path()}};
    return spec;
  }

  // Constructed before the constructor's body runs, which is why the body can already create
  // folders in them.
  TempDir library, tmp, priv, beside;
};

// A wrapper whose process runs translated on an Apple silicon machine.
class TranslatedWrapper : public Tarn::OstleWrapper {
 protected:
  // The only behaviour that differs from the plain wrapper. The flags test expects it to raise the
  // platform flags from 76 to 108.
  bool runsTranslated() const override { return true; }
};

// Puts the two flags next to the text properties in one flat object, so a whole record can be
// compared at once. A property with the same name as a flag would be overwritten.
json RecordJson(const Tarn::ProductUpdate& update) {
  json record = update.properties;
  record["isDriverProduct"] = update.isDriverProduct;
  record["toBeInstalled"] = update.toBeInstalled;
  return record;
}

// What one sandboxed run did, handed back to the test as JSON.
struct Outcome {
  bool initialized = false;
  bool fetched = false;
  json map = json::array();  // [{"product": record, "dependencies": [record...]}]
  // Counted before terminate, which is expected to bring the count down to zero.
  size_t records = 0;
  std::vector<std::string> messages;  // "LEVEL text"
  bool sharedPointers = true;         // each identity is one object in every list
  // Empty when the run finished and terminate, if called, left nothing. Tests assert this first,
  // because after an unfinished run the other fields still hold their defaults.
  std::string failure;

  // Compares the whole line, level included, so a message logged at another level does not match.
  bool logged(const std::string& line) const {
    return std::find(messages.begin(), messages.end(), line) != messages.end();
  }
  // rfind with position 0 looks only at the start of the message. It serves messages that end in
  // something the test cannot know, such as the name of a temporary folder.
  bool loggedPrefix(const std::string& prefix) const {
    for (const std::string& m : messages) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string all() const {
    std::string text;
    for (const std::string& m : messages) text += m + "\n";
    return text;
  }
};

// With fetches at 0 only initialization is exercised and the outcome's fetched stays false. The
// url has to be valid inside the sandbox.
struct RunOptions {
  bool translated = false;
  bool dependencyChannel = false;
  int fetches = 1;
  bool initializeTwice = false;
  bool terminate = true;
  std::string url = kCatalogUrl;
};

// Runs one wrapper from start to end in a child process. Nothing the lambda changes in memory
// reaches the caller, so all that a test wants to know must go into the returned JSON. The parent
// then turns that text into an Outcome.
Outcome RunWrapper(const OstleMachine& machine, const RunOptions& options = RunOptions()) {
  kestrun_test::SandboxRun run = kestrun_test::ForkInSandbox(machine.spec(), [&options] {
    // Set before the wrapper exists, since the folder of this path is where it looks for a library
    // beside the program.
    platform::SetExecutablePathForTesting(std::string(kProgramFolder) + "/kestrun");
    auto* target = new kestrun_test::MemoryTarget("Kestrun", feyda::DEBUG);
    // Registered before initialize so that messages about finding and loading the library are
    // captured too.
    feyda::RegisterTarget(target);
    std::unique_ptr<Tarn::OstleWrapper> wrapper(options.translated ? new TranslatedWrapper
                                                                   : new Tarn::OstleWrapper);
    json out;
    Tarn::DriverUpdateMap map;
    out["initialized"] = wrapper->initialize();
    // The second result replaces the first, so initialized then tells what the repeated call
    // returned.
    if (options.initializeTwice) out["initialized"] = wrapper->initialize();
    bool fetched = false;
    // No fetch is made after a failed initialize. All fetches fill the same map, and the result of
    // the last one is kept.
    for (int i = 0; i < options.fetches && out["initialized"].get<bool>(); ++i) {
      fetched = wrapper->fetchLatestUpdates(options.url, "KSR_4_0_2", "proxy-user", "proxy-secret",
                                            map, options.dependencyChannel);
    }
    out["fetched"] = fetched;
    // The count and the map are read before terminate, because the map holds plain pointers to
    // records and terminate is expected to leave the wrapper without any.
    out["records"] = wrapper->recordCount();
    std::map<Tarn::ProductUpdateIdentity, const Tarn::ProductUpdate*> seen;
    bool shared = true;
    auto note = [&](const Tarn::ProductUpdate* update) {
      // emplace keeps the first pointer for an identity and reports whether it was added. A later
      // record with the same identity but another address means that a duplicate object was made.
      auto [it, added] = seen.emplace(Tarn::IdentityOf(*update), update);
      if (!added && it->second != update) shared = false;
    };
    out["map"] = json::array();
    for (const auto& [product, dependencies] : map) {
      note(product);
      json entry = {{"product", RecordJson(*product)}, {"dependencies", json::array()}};
      for (const Tarn::ProductUpdate* d : dependencies) {
        note(d);
        entry["dependencies"].push_back(RecordJson(*d));
      }
      out["map"].push_back(entry);
    }
    out["shared"] = shared;
    if (options.terminate) {
      wrapper->terminate();
      // The key is written only when something is left, and its mere presence becomes a failure in
      // the parent.
      if (wrapper->recordCount() != 0 || wrapper->hasSession()) out["notTerminated"] = true;
    }
    // Collected after terminate so that a refused session end, which is logged there, is among the
    // messages.
    out["messages"] = json::array();
    for (const auto& m : target->messages) {
      out["messages"].push_back(std::to_string(m.level) + " " + m.text);
    }
    return out.dump();
  });
  Outcome outcome;
  // Without a finished run there may be no valid JSON to parse, so the error and the output so far
  // become the failure text.
  if (!run.finished) {
    outcome.failure = run.error + ": " + run.out;
    return outcome;
  }
  json out = json::parse(run.out);
  outcome.initialized = out["initialized"];
  outcome.fetched = out["fetched"];
  outcome.map = out["map"];
  outcome.records = out["records"];
  outcome.sharedPointers = out["shared"];
  outcome.messages = out["messages"].get<std::vector<std::string>>();
  if (out.contains("notTerminated")) outcome.failure = "terminate left records or a session";
  return outcome;
}

std::string CatalogProduct(const std::string& sapCode, const std::string& version,
                           const std::string& base, const std::string& platform,
                           const std::string& extra = "") {
  return "<product><sapCode>" + sapCode + "</sapCode><codexVersion>" + version +
         "</codexVersion><buildVersion>" + version + ".1</buildVersion><baseVersion>" + base +
         "</baseVersion><platform>" + platform + "</platform><buildGuid>guid-" + sapCode + "-" +
         version + "</buildGuid>" + extra + "</product>";
}

// With an empty argument this is still a well-formed catalog, one that offers no product.
std::string Catalog(const std::string& products) {
  return "<?xml version=\"1.0\"?><vyre>" + products + "</vyre>";
}

// One out-of-date product, so that a fetch has something to find.
void SimpleMachine(OstleMachine& machine) {
  // Installed 25.1.0 against 25.2.0 in the catalog, with the same base version and platform, gives
  // exactly one update.
  machine.inventory({{"ORBT", "25.1.0", "25.0", "macuniversal"}});
  machine.catalog("vyre.xml", Catalog(CatalogProduct("ORBT", "25.2.0", "25.0", "macuniversal")));
}

// Each case places up to two libraries and names the one that must be used. The log line proves
// the choice, since both places receive the same library and the results alone could not tell them
// apart.
TEST(OstleWrapper, CandidatesBesideTheProgramThenTarnBoxOnlyWhenRootAloneCanChangeThem) {
  enum Beside { kNone, kLibrary, kFolder, kWritable, kUsers };
  struct Case {
    const char* name;
    Beside beside;
    bool tarnBox;
    uid_t tarnBoxOwner;
    const char* chosen;  // "beside", "tarnbox" or null for missing
  };
  const Case cases[] = {
      {"both: the one beside the program wins", kLibrary, true, 0, "beside"},
      {"a folder of that name beside it is skipped", kFolder, true, 0, "tarnbox"},
      {"one beside it anyone may change is refused", kWritable, true, 0, "tarnbox"},
      {"one beside it that a user owns is refused", kUsers, true, 0, "tarnbox"},
      {"TarnBox alone", kNone, true, 0, "tarnbox"},
      {"TarnBox library owned by a user", kNone, true, 501, nullptr},
      {"none at all", kNone, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OstleMachine machine;
    SimpleMachine(machine);
    if (c.beside == kFolder) {
      // A directory bearing the library's file name, so a check that the path merely exists would
      // wrongly accept it.
      ASSERT_EQ(0, mkdir(machine.besideLibrary().c_str(), 0755));
    } else if (c.beside != kNone) {
      // Mode 0757 differs from 0755 only in the write bit for others, and owner 501 is a user
      // other than root. Each case breaks one condition while the other still holds.
      Install(kOstleLibrary, machine.besideLibrary(), c.beside == kWritable ? 0757 : 0755,
              c.beside == kUsers ? 501 : 0);
    }
    if (c.tarnBox) Install(kOstleLibrary, machine.tarnBoxLibrary(), 0755, c.tarnBoxOwner);
    const Outcome outcome = RunWrapper(machine);
    ASSERT_EQ("", outcome.failure);
    // The path as the wrapper logs it from inside the sandbox. besideLibrary() names the same file
    // from outside, where the test installs it.
    const std::string beside = ExecutableFolder() + "/Ostle.dylib";
    const std::string tarnBox =
        "/Library/Application Support/Corvane/Corvane Desktop Common/TarnBox/Ostle.dylib";
    EXPECT_EQ(c.chosen != nullptr, outcome.initialized) << outcome.all();
    EXPECT_EQ(c.chosen != nullptr, outcome.fetched) << outcome.all();
    if (c.chosen == nullptr) {
      EXPECT_TRUE(outcome.logged("50 Ostle library is missing.")) << outcome.all();
    } else if (std::string(c.chosen) == "beside") {
      EXPECT_TRUE(outcome.logged("30 Ostle library found in parallel path(" + beside + ") ..."))
          << outcome.all();
    } else {
      EXPECT_TRUE(outcome.logged("30 Using Ostle library from CVDC path(" + tarnBox + ") ..."))
          << outcome.all();
    }
    // A refusal for mode or owner must also leave a warning, even though the TarnBox library is
    // then used successfully.
    if (c.beside == kWritable || c.beside == kUsers) {
      EXPECT_TRUE(outcome.loggedPrefix("40 Ignoring the Ostle library at " + beside))
          << outcome.all();
    }
  }
}

TEST(OstleWrapper, InitializeFailuresAndRepeats) {
  struct Case {
    const char* name;
    std::string library;  // installed in TarnBox
    json faults;
    bool twice;
    bool ok;
    const char* message;
  };
  // Any file that cannot be loaded as a library would do. This one comes from the source tree.
  const std::string notLibrary = std::string(KESTRUN_SOURCE_DIR) + "/sim/ostle/ostle.map";
  // The first three cases stop at successive stages: loading, looking up the entry points,
  // creating the session. In the last one the repeated call logs a message at level 50 and yet
  // returns true.
  const Case cases[] = {
      {"not a library", notLibrary, json::object(), false, false,
       "50 Failed to initialize Ostle wrapper, failed to load Ostle library"},
      {"an entry point missing", kPartialLibrary, json::object(), false, false,
       "50 Failed to initialize Ostle wrapper, could not find required function handles ..."},
      {"session refused", kOstleLibrary, json{{"createSession", 7}}, false, false,
       "50 Failed to initialize Ostle wrapper, create session failed (7) ..."},
      {"a second call finds the session", kOstleLibrary, json::object(), true, true,
       "50 Ostle wrapper is already initialized ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OstleMachine machine;
    SimpleMachine(machine);
    machine.faults(c.faults);
    Install(c.library, machine.tarnBoxLibrary());
    RunOptions options;
    options.initializeTwice = c.twice;
    // Keeps the outcome to what initialize itself did.
    options.fetches = 0;
    const Outcome outcome = RunWrapper(machine, options);
    ASSERT_EQ("", outcome.failure);
    EXPECT_EQ(c.ok, outcome.initialized) << outcome.all();
    EXPECT_TRUE(outcome.logged(c.message)) << outcome.all();
  }
}

TEST(OstleWrapper, PassesFlagsAndOptionsAndTheDependencyChannel) {
  struct Case {
    bool translated;
    bool dependencyChannel;
    int flags;
  };
  // The dependency channel leaves the flags alone, while a translated process adds 32: 76 + 32 =
  // 108.
  for (const Case& c : {Case{false, false, 76}, Case{false, true, 76}, Case{true, true, 108}}) {
    SCOPED_TRACE(std::to_string(c.flags) + (c.dependencyChannel ? " with" : " without") +
                 " the dependency channel");
    OstleMachine machine;
    SimpleMachine(machine);
    // Served in all cases but without products, so the total of one update below holds with and
    // without the channel.
    machine.catalog("vyre_dependencyChannel.xml", Catalog(""));
    Install(kOstleLibrary, machine.tarnBoxLibrary());
    RunOptions options;
    options.translated = c.translated;
    options.dependencyChannel = c.dependencyChannel;
    const Outcome outcome = RunWrapper(machine, options);
    ASSERT_EQ("", outcome.failure);
    EXPECT_TRUE(outcome.fetched) << outcome.all();

    std::vector<json> downloads, parses;
    std::string session;
    // The log keeps the order of the calls, so the main catalog's download comes at index 0 and
    // the dependency channel's at index 1.
    for (const json& call : machine.calls()) {
      if (call["entry"] == "ostleCreateSession") session = call["args"]["session"];
      if (call["entry"] == "ostleDownloadProductVyre") downloads.push_back(call);
      if (call["entry"] == "ostleParseProductVyre") parses.push_back(call);
    }
    // Asserted rather than expected, because the entries are indexed right afterwards.
    ASSERT_EQ(c.dependencyChannel ? 2u : 1u, downloads.size());
    ASSERT_EQ(c.dependencyChannel ? 2u : 1u, parses.size());
    const json& main = downloads[0]["args"];
    EXPECT_EQ(session, main["session"]);
    EXPECT_EQ(kCatalogUrl, main["url"]);
    EXPECT_EQ("KSR_4_0_2", main["clientId"]);
    EXPECT_EQ("proxy-user", main["proxyUserName"]);
    EXPECT_EQ("proxy-secret", main["proxyPassword"]);
    EXPECT_EQ(21, main["options"]);
    const std::string temp = main["destination"];
    EXPECT_EQ(0u, temp.find("/tmp/")) << temp;
    // "/tmp/" takes 5 characters, which leaves 36 for the name of the temporary folder.
    EXPECT_EQ(41u, temp.size()) << temp;
    for (const auto& call : downloads) EXPECT_EQ(c.flags, call["args"]["platformFlags"]);
    for (const auto& call : parses) {
      EXPECT_EQ(c.flags, call["args"]["platformFlags"]);
      EXPECT_EQ(1, call["result"]);
    }
    if (c.dependencyChannel) {
      const json& dependency = downloads[1]["args"];
      // The address is derived from the main one by putting "_dependencyChannel" before the ".xml"
      // ending.
      EXPECT_EQ("file:///Library/catalogs/vyre_dependencyChannel.xml", dependency["url"]);
      // The second download goes into a folder inside the first one's, so the check that /tmp is
      // empty covers both.
      EXPECT_EQ(temp + "/TEMP", dependency["destination"]);
      EXPECT_EQ(0, dependency["options"]);
    }
    EXPECT_TRUE(machine.tmpEntries().empty());  // the temporary folder went with the fetch
    EXPECT_TRUE(outcome.logged("30 Total 1 driver product updates found in Ostle response"))
        << outcome.all();
  }
}

// ORBT, SKYP and CSHR have newer versions in the catalog and become map entries. PLUG is offered
// as 1.5 while 2.0 is installed, so it is left out. CMSH is not in the inventory and appears only
// as a dependency of ORBT.
TEST(OstleWrapper, ReadsTheAnswerIntoOneRecordPerUpdate) {
  OstleMachine machine;
  machine.inventory({{"ORBT", "25.1.0", "25.0", "macuniversal"},
                     {"SKYP", "3.0", "3.0", "osx10-64"},
                     {"CSHR", "4.2.0", "4.0", "osx10-64"},
                     {"PLUG", "2.0", "2.0", "osx10-64"}});
  // Used twice within ORBT and once in SKYP, to show that a list keeps its repeats while all three
  // places point at one record.
  const std::string shared = "<dependency sapCode=\"CSHR\" codexVersion=\"4.3.0\"/>";
  machine.catalog(
      "vyre.xml",
      Catalog(
          CatalogProduct("ORBT", "25.2.0", "25.0", "macuniversal",
                         "<dependencies>" + shared +
                             "<dependency sapCode=\"CMSH\" codexVersion=\"1.1\"/>" + shared +
                             "</dependencies>") +
          CatalogProduct(
              "SKYP", "3.1", "3.0", "osx10-64",
              "<toBeInstalled>True</toBeInstalled><dependencies>" + shared + "</dependencies>") +
          CatalogProduct("CSHR", "4.3.0", "4.0", "osx10-64") +
          CatalogProduct("CMSH", "1.1", "1.0", "osx10-64", "<toBeInstalled> true</toBeInstalled>") +
          CatalogProduct("PLUG", "1.5", "2.0", "osx10-64")));  // older than installed
  // The dependency channel offers ORBT again, with another build id, another flag text and no
  // dependencies: the first occurrence stands.
  machine.catalog("vyre_dependencyChannel.xml",
                  Catalog("<product><sapCode>ORBT</sapCode><codexVersion>25.2.0</codexVersion>"
                          "<buildVersion>25.2.0.1</buildVersion><baseVersion>25.0</baseVersion>"
                          "<platform>macuniversal</platform><buildGuid>other</buildGuid>"
                          "<toBeInstalled>false</toBeInstalled></product>"));
  Install(kOstleLibrary, machine.tarnBoxLibrary());
  RunOptions options;
  options.dependencyChannel = true;
  options.fetches = 2;  // records accumulate over the fetches of a session
  const Outcome outcome = RunWrapper(machine, options);
  ASSERT_EQ("", outcome.failure);
  ASSERT_TRUE(outcome.fetched) << outcome.all();

  // Builds the expected form of RecordJson, deriving the build version as CatalogProduct does.
  auto record = [](const char* sap, const char* version, const char* base, const char* platform,
                   bool driver, bool toBeInstalled, const char* guid) {
    return json{{"SAPCode", sap},
                {"CodexVersion", version},
                {"BuildVersion", std::string(version) + ".1"},
                {"BaseVersion", base},
                {"Platform", platform},
                {"BuildGuid", guid},
                {"isDriverProduct", driver},
                {"toBeInstalled", toBeInstalled}};
  };
  // A product without a toBeInstalled element counts as to be installed. "True" in SKYP and "
  // true" with a leading space in CMSH both read as false, so neither case nor blanks are
  // forgiven.
  const json cshr = record("CSHR", "4.3.0", "4.0", "osx10-64", true, true, "guid-CSHR-4.3.0");
  const json cmsh = record("CMSH", "1.1", "1.0", "osx10-64", false, false, "guid-CMSH-1.1");
  // The map is ordered by identity: CSHR, ORBT, SKYP.
  const json expected = json::array({
      {{"product", cshr}, {"dependencies", json::array()}},
      {{"product",
        record("ORBT", "25.2.0", "25.0", "macuniversal", true, true, "guid-ORBT-25.2.0")},
       {"dependencies", json::array({cshr, cmsh, cshr})}},
      {{"product", record("SKYP", "3.1", "3.0", "osx10-64", true, false, "guid-SKYP-3.1")},
       {"dependencies", json::array({cshr})}},
  });
  // Compared as indented text, which makes a mismatch easy to read. The JSON library sorts object
  // keys, so only the order within arrays matters here.
  EXPECT_EQ(expected.dump(1), outcome.map.dump(1));
  // ORBT, SKYP, CSHR and CMSH, still four after two fetches: an identity already known reuses its
  // record, and the dependency lists have not doubled either.
  EXPECT_EQ(4u, outcome.records);
  EXPECT_TRUE(outcome.sharedPointers);
  // The total counts map entries, so CMSH, which is only a dependency, is not included.
  EXPECT_TRUE(outcome.logged("30 Total 3 driver product updates found in Ostle response"))
      << outcome.all();
}

TEST(OstleWrapper, AnEmptyAnswerIsNoUpdate) {
  OstleMachine machine;
  machine.inventory({{"ORBT", "25.2.0", "25.0", "macuniversal"}});  // up to date
  machine.catalog("vyre.xml", Catalog(CatalogProduct("ORBT", "25.2.0", "25.0", "macuniversal")));
  Install(kOstleLibrary, machine.tarnBoxLibrary());
  const Outcome outcome = RunWrapper(machine);
  ASSERT_EQ("", outcome.failure);
  // Finding nothing is a success. A caller must look at the map, not at the return value, to learn
  // whether there are updates.
  EXPECT_TRUE(outcome.fetched);
  EXPECT_EQ(0u, outcome.records);
  EXPECT_TRUE(outcome.map.empty());
  EXPECT_TRUE(outcome.logged("20 Parsed latest updates from Vyre XML ()...")) << outcome.all();
  EXPECT_TRUE(outcome.logged("30 No updates found in Ostle reponse")) << outcome.all();
}

TEST(OstleWrapper, EachFailingStepIsReportedAndTheTemporaryFolderRemoved) {
  struct Case {
    const char* name;
    json faults;
    const char* dependencyCatalog;  // null: none is served
    bool dependencyChannel;
    bool ok;
    const char* message;  // a prefix of the message
  };
  // The number in a message is the code that the failed step gave, as 9 for the download. An
  // answer that reports no error but has no text is logged as 1. On the dependency channel a
  // failed download or parse fails the whole fetch, whereas a copy that was never stored is passed
  // over and the main catalog is used alone.
  const Case cases[] = {
      {"download", json{{"download", 9}}, nullptr, false, false,
       "50 Failed to fetch the Vyre XML content (9)..."},
      {"catalog not served", json::object(), nullptr, false, false,
       "50 Failed to fetch the Vyre XML content (2)..."},
      {"dependency download", json{{"dependencyDownload", 8}}, "<vyre/>", true, false,
       "50 Failed to fetch the Vyre Dependency Channel XML content (8)..."},
      {"nothing stored", json{{"downloadNoFile", true}}, nullptr, false, false,
       "50 Failed to read the Vyre XML content from disk at path /tmp/"},
      {"parse", json{{"parse", 6}}, nullptr, false, false,
       "50 Failed to parse the Vyre XML content (6)..."},
      {"dependency catalog not XML", json::object(), "not xml", true, false,
       "50 Failed to parse the dependency Vyre XML content (3)..."},
      {"no copy of the dependency catalog: the main one alone", json{{"dependencyNoFile", true}},
       "<vyre/>", true, true, "30 Total 1 driver product updates found in Ostle response"},
      {"answer", json{{"answer", 11}}, nullptr, false, false,
       "50 Failed to find the latest update info from the Vyre XML content (11)..."},
      {"answer without text", json{{"answerNull", true}}, nullptr, false, false,
       "50 Failed to find the latest update info from the Vyre XML content (1)..."},
      {"session end refused", json{{"terminate", 4}}, nullptr, false, true,
       "40 Failed to terminate the Ostle session (4) ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OstleMachine machine;
    SimpleMachine(machine);
    // SimpleMachine has already written the catalog, so this case has to take it away again.
    if (std::string(c.name) == "catalog not served")
      unlink((machine.library / "catalogs/vyre.xml").c_str());
    if (c.dependencyCatalog != nullptr) {
      machine.catalog("vyre_dependencyChannel.xml", c.dependencyCatalog);
    }
    machine.faults(c.faults);
    Install(kOstleLibrary, machine.tarnBoxLibrary());
    RunOptions options;
    options.dependencyChannel = c.dependencyChannel;
    const Outcome outcome = RunWrapper(machine, options);
    ASSERT_EQ("", outcome.failure);
    // Holds in all cases, which places the failure in the fetch or in terminate and not in loading
    // the library.
    EXPECT_TRUE(outcome.initialized);
    EXPECT_EQ(c.ok, outcome.fetched) << outcome.all();
    EXPECT_TRUE(outcome.loggedPrefix(c.message)) << outcome.all();
    // Checked for successes and failures alike: wherever a fetch stops, its temporary folder must
    // be gone.
    EXPECT_TRUE(machine.tmpEntries().empty());
  }
}

TEST(OstleWrapper, AnOversizedCatalogIsAReadFailure) {
  OstleMachine machine;
  SimpleMachine(machine);
  const std::string catalog = machine.library / "catalogs/vyre.xml";
  // Lengthens the file to one byte over the limit, and the added part reads as zero bytes. The
  // expected message is the one for reading, not parsing, so the size must be checked before the
  // content is parsed.
  ASSERT_EQ(0, truncate(catalog.c_str(), Tarn::OstleWrapper::kMaxCatalogBytes + 1));
  Install(kOstleLibrary, machine.tarnBoxLibrary());
  const Outcome outcome = RunWrapper(machine);
  ASSERT_EQ("", outcome.failure);
  EXPECT_FALSE(outcome.fetched);
  EXPECT_TRUE(
      outcome.loggedPrefix("50 Failed to read the Vyre XML content from disk at path /tmp/"))
      << outcome.all();
  EXPECT_TRUE(machine.tmpEntries().empty());
}

// The "Kestrun" target of this process, registered once (the registry keeps targets for the life
// of the program) and emptied by each test that reads it.
kestrun_test::MemoryTarget& KestrunLog() {
  // The lambda runs once, on the first call. Later calls reuse the same target, so the registry
  // never receives a second one from this function.
  static kestrun_test::MemoryTarget* target = [] {
    auto* t = new kestrun_test::MemoryTarget("Kestrun", feyda::DEBUG);
    feyda::RegisterTarget(t);
    return t;
  }();
  target->messages.clear();
  return *target;
}

// A fetch without a session (a failed initialize the caller did not heed) calls nothing.
TEST(OstleWrapper, FetchWithoutASessionFails) {
  kestrun_test::MemoryTarget* target = &KestrunLog();
  Tarn::OstleWrapper wrapper;
  Tarn::DriverUpdateMap map;
  EXPECT_FALSE(wrapper.fetchLatestUpdates(kCatalogUrl, "KSR_4_0_2", "", "", map, true));
  // Cuts the first three characters and compares all the rest, so any further message would fail
  // the test. The code is 0 because no library call was made that could have returned one.
  EXPECT_EQ("Failed to fetch the Vyre XML content (0)...\n", target->texts().substr(3));
  wrapper.terminate();  // harmless without a library
  EXPECT_EQ(0u, wrapper.recordCount());
}

// The reader itself, on answers no library would give: text that is not XML, and products that
// use entities or namespaces, which are read from their own text as documents of their own (so
// that an entity declared only in the answer's document type, or a prefix declared above the
// product, leaves that product without dependencies).
TEST(OstleWrapper, ReadsUnusualAnswersAsTheirProductsOwnTexts) {
  kestrun_test::MemoryTarget* target = &KestrunLog();
  struct Case {
    const char* name;
    const char* xml;
    bool ok;
    std::vector<size_t> dependencies;  // per map entry, in identity order
  };
  // In the plain case two separate dependencies blocks add one entry each, giving 2. In the last
  // case only the dependency without a prefix counts, so the result is 1 although two are written.
  const Case cases[] = {
      {"not XML", "<products><product>", false, {}},
      {"no product", "<products/>", true, {}},
      {"plain",
       "<products><product><sapCode>A</sapCode><dependencies><dependency><sapCode>B"
       "</sapCode></dependency></dependencies><dependencies><dependency><sapCode>C"
       "</sapCode></dependency></dependencies></product></products>",
       true,
       {2}},
      {"an entity of the document type",
       "<!DOCTYPE products [<!ENTITY v \"1.0\">]><products><product><sapCode>A</sapCode>"
       "<codexVersion>&v;</codexVersion><dependencies><dependency><sapCode>B</sapCode>"
       "</dependency></dependencies></product></products>",
       true,
       {0}},
      {"a prefix declared above the product",
       "<products xmlns:x=\"urn:x\"><product><sapCode>A</sapCode><x:note/><dependencies>"
       "<dependency><sapCode>B</sapCode></dependency></dependencies></product></products>",
       true,
       {0}},
      {"a namespace declared in the product",
       "<products><product xmlns:y=\"urn:y\"><sapCode>A</sapCode><dependencies><dependency>"
       "<sapCode>B</sapCode></dependency><y:dependency><sapCode>C</sapCode></y:dependency>"
       "</dependencies></product></products>",
       true,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is shared by all cases, and the check for exactly one message below would
    // otherwise count those of earlier cases.
    target->messages.clear();
    // A new wrapper for each case, because records accumulate and several cases use the same
    // product A. Reading an answer needs neither a library nor a session.
    Tarn::OstleWrapper wrapper;
    Tarn::DriverUpdateMap map;
    EXPECT_EQ(c.ok, wrapper.readLatestUpdates(c.xml, map));
    std::vector<size_t> sizes;
    for (const auto& entry : map) sizes.push_back(entry.second.size());
    // Compares the number of products and the length of each list together: {} means no product at
    // all, {0} one product without dependencies.
    EXPECT_EQ(c.dependencies, sizes);
    if (!c.ok) {
      // Stops the test here if the log is empty, since the next check reads its first message.
      ASSERT_EQ(1u, target->messages.size());
      EXPECT_EQ(std::string("Failed to initialize updates parser from the latest update XML "
                            "content (") +
                    c.xml + ")...",
                target->messages[0].text);
    }
  }
}

}  // namespace
