// The updater object's core on a simulated Mac: loading Quellix (the substitute library built in
// sim/quellix), initialize with its arguments and results, the catalog address, the
// administrator's suppression, the error explanations and destruction without initialize.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feyda/log_core/log_target_registry.h"
#include "support/mac_sandbox.h"
#include "support/recording_logger.h"
#include "updater/kestrunner.h"

namespace {

using kestrun_test::ReadFile;
using kestrun_test::WriteFile;

// Constants of one file are initialised in the order they stand, so each path may use the ones
// above it. All but kBuild name places on the simulated machine; Mac::host turns them into places
// in the test's own tree.
const std::string kBuild = KESTRUN_BUILD_DIR;
const std::string kCorvane = "/Library/Application Support/Corvane";
const std::string kDesktopCommon = kCorvane + "/Corvane Desktop Common";
const std::string kQuellix = kDesktopCommon + "/DIRAdu/Quellix.framework/Quellix";
const std::string kPrefsFolder = kCorvane + "/CVAMUpdaterInventory/1.0";
const std::string kPrefs = kPrefsFolder + "/CorvaneUpdaterAdminPrefs.dat";
const std::string kOverrides = kCorvane + "/CVAMUpdater/1.0/CorvaneUpdater.Overrides";
const std::string kCalls = "/private/var/macsim/calls.log";
const std::string kFaults = "/private/var/macsim/faults.json";

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  WriteFile(to, ReadFile(from));
  chmod(to.c_str(), mode);
}

// The "Kestrun" log target of a sandboxed run (messages at DEBUG and above).
kestrun_test::MemoryTarget& KestrunLog() {
  // The static makes and registers the target on first use only, so the tests of one process share
  // it and must clear its messages before counting on them.
  static kestrun_test::MemoryTarget* target = [] {
    auto* t = new kestrun_test::MemoryTarget("Kestrun", 20);
    feyda::RegisterTarget(t);
    return t;
  }();
  return *target;
}

// A simulated Mac with the substitute Quellix (or a variant of it), a TarnPIM library that loads,
// and the files a test adds. Paths given to it are machine paths.
class Mac {
 public:
  // The argument names the library variant to install; it lands at the same path under the name
  // Quellix whichever it is. An empty string installs none, for tests of an absent library or of
  // one they place themselves.
  explicit Mac(const std::string& quellix = "Quellix") {
    for (const char* dir : {"private/tmp", "private/var/tmp", "private/var/macsim"}) {
      std::filesystem::create_directories(tree_.path() + "/" + dir);
    }
    // Writable for everyone with the sticky bit, as the temporary folders of a Mac are.
    // create_directories alone would leave rights that depend on the umask.
    chmod((tree_.path() + "/private/tmp").c_str(), 01777);
    chmod((tree_.path() + "/private/var/tmp").c_str(), 01777);
    if (!quellix.empty()) {
      CopyFile(kBuild + "/sim/quellix/" + quellix, host(kQuellix), 0755);
    }
    CopyFile(kBuild + "/tests/unit/updater/fixtures/updater_machine/TarnPIM.dylib",
             host(kDesktopCommon + "/TarnBox/TarnPIM.dylib"), 0755);
    WriteFile(host(kDesktopCommon + "/TarnBox/Setup"), "");
    // Skyloom stands before Orbit here, while the test of initialize expects installedChannels to
    // name Orbit first, so the order of this file must not show through.
    file("/Library/Application Support/Corvane/CVAMUpdater/1.0/QuellixState.json",
         R"({"channels": {"CorvaneSkyloom-6.0": {"version": "6.2.0"},
                          "CorvaneOrbit-2.0": {"version": "2.1"}}})");
  }

  std::string host(const std::string& path) const { return tree_.path() + path; }
  // Makes the parent folders as needed and sets the mode exactly, whatever the umask. Ownership
  // stays the test's own; a test that needs another calls chown on host(path) afterwards.
  void file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(host(path)).parent_path());
    WriteFile(host(path), text);
    chmod(host(path).c_str(), mode);
  }
  std::string read(const std::string& path) const { return ReadFile(host(path)); }

  // The substitute's calls of one entry point, as JSON lines.
  std::vector<std::string> calls(const std::string& entry) const {
    std::vector<std::string> lines;
    std::istringstream text(read(kCalls));
    for (std::string line; std::getline(text, line);) {
      // The closing quote is part of the search, so QLXInitialize does not match a longer name
      // that starts with it. Lines keep the order of the log, which the tests use to tell a first
      // call from a second.
      if (line.find("\"entry\":\"" + entry + "\"") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Runs `body` on the machine; its result, or why the machine failed.
  std::string run(const std::function<std::string()>& body) {
    // A body hands back one string, so it puts what is to be checked into it. When the machine
    // fails, the error text takes its place; searches for expected text then miss and print it.
    std::string out, error;
    auto logged = [&body] {
      // Cleared right before the body, so LogLines in the body covers this run alone.
      KestrunLog().messages.clear();
      return body();
    };
    if (!inventory_test::RunOnSimulatedMac(tree_.path(), logged, out, error)) return error;
    return out;
  }

 private:
  inventory_test::TempDir tree_;
};

// The log lines "level text" of the run so far.
std::string LogLines() { return KestrunLog().texts(); }

std::string Line(int level, const std::string& text) {
  // Line(50, "x") gives "50 x" and a line break, the form LogLines uses. Including the break makes
  // a search match up to the end of the message.
  return std::to_string(level) + " " + text + "\n";
}

// What initialize did, as text the tests compare.
std::string Initialize(Kestrunner& k) {
  // Runs first and in its own statement, since the fields and the log read below are what it
  // leaves behind. A result starts like initialize=1 present=0, and the log lines follow after
  // that first line.
  const bool ok = k.initialize();
  return std::string("initialize=") + (ok ? "1" : "0") +
         " present=" + (k.quellixPresent ? "1" : "0") + " url=" + k.vyreUrl +
         " override=" + (k.vyreOverrideFound ? "1" : "0") + "\n" + LogLines();
}

TEST(KestrunnerEntryPoints, LibraryWithoutItsLastEntryPointFailsAndKeepsTheOnesBefore) {
  Mac mac("Quellix-without-last");
  const std::string out = mac.run([] {
    Kestrunner k("", "");
    std::string result = Initialize(k);
    // The first two are looked up before the missing one, the last is the missing one. The result
    // reads set set null: a failed load leaves the pointers already found in place.
    const void* slots[] = {
        reinterpret_cast<void*>(k.QLXInitialize),
        reinterpret_cast<void*>(k.QLXSetOptOption),
        reinterpret_cast<void*>(k.QLXGetUpdateInstallConflictInfo),
    };
    for (const void* slot : slots) result += slot != nullptr ? "set " : "null ";
    return result;
  });
  // present stays 1 because the library itself was found; only its entry points are incomplete.
  EXPECT_NE(out.find("initialize=0 present=1"), std::string::npos) << out;
  EXPECT_NE(out.find(Line(50, "Failed to initialize the Quellix function pointers.")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(Line(50, "Failed to load the Quellix library (" + kQuellix + ").")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("set set null"), std::string::npos) << out;
  // No call is made into a library with a gap, although the pointer to QLXInitialize itself was
  // found.
  EXPECT_TRUE(mac.calls("QLXInitialize").empty());
}

TEST(KestrunnerEntryPoints, MissingOrUntrustedLibraryCountsAsAbsent) {
  struct Case {
    const char* what;
    std::function<void(Mac&)> prepare;
  };
  const Case cases[] = {
      {"nothing at the path", [](Mac&) {}},
      {"a folder at the path",
       [](Mac& mac) { std::filesystem::create_directories(mac.host(kQuellix)); }},
      // A library in a folder that a local user can write to could be that user's own code.
      {"a framework folder everyone can write",
       [](Mac& mac) {
         CopyFile(kBuild + "/sim/quellix/Quellix", mac.host(kQuellix), 0755);
         // The library file itself keeps good rights and root as owner, so the folder above it
         // alone must decide.
         chmod(mac.host(kDesktopCommon + "/DIRAdu/Quellix.framework").c_str(), 0777);
       }},
      {"a library owned by uid 501",
       [](Mac& mac) {
         CopyFile(kBuild + "/sim/quellix/Quellix", mac.host(kQuellix), 0755);
         ASSERT_EQ(0, chown(mac.host(kQuellix).c_str(), 501, 20));
       }},
  };
  for (const Case& c : cases) {
    Mac mac("");
    c.prepare(mac);
    const std::string out = mac.run([] {
      Kestrunner k("", "");
      return Initialize(k);
    });
    // An absent library is no failure: initialize still succeeds, with quellixPresent false and a
    // message at level 40 instead of 50.
    EXPECT_NE(out.find("initialize=1 present=0"), std::string::npos) << c.what << "\n" << out;
    EXPECT_NE(out.find(Line(40, "Failed to find the Quellix library at (" + kQuellix + ") path")),
              std::string::npos)
        << c.what << "\n"
        << out;
    EXPECT_TRUE(mac.calls("QLXInitialize").empty()) << c.what;
  }
}

TEST(KestrunnerInitialize, CallsQuellixWithItsArgumentsAndPreparesEveryPath) {
  Mac mac;
  // A signed Marlo configuration that sends the catalog's host to a mirror.
  const std::string catalog = kDefaultVyreCatalogUrl;
  // Skips the two slashes of the scheme by searching from 3 characters past its colon, then cuts
  // at the next slash. What remains is scheme and host, the part the redirection replaces.
  const std::string schemeAndHost = catalog.substr(0, catalog.find('/', catalog.find("://") + 3));
  const std::string marlo = kCorvane + "/Feyda/Tevra/Marlo/MarloConfig.xml";
  mac.file(marlo, "<R7Config><redirections><hostRedirections><link><from>" + schemeAndHost +
                      "</from><to>http://mirror.example.net:8080</to></link></hostRedirections>"
                      "</redirections></R7Config>\n");
  const std::string sign = "'" + kBuild +
                           "/tools/marlo-sign' sign --key '" KESTRUN_SOURCE_DIR
                           "/sim/keys/marlo-test-private.FIXTURE-ONLY.der' '" +
                           mac.host(marlo) + "' >/dev/null";
  // Signing comes after the file is written since it covers that content. The single quotes keep
  // the paths whole for the shell, and the 0 here means that the tool succeeded.
  ASSERT_EQ(0, std::system(sign.c_str()));

  const std::string out = mac.run([] {
    Kestrunner k("proxy-user", "proxy-secret");
    std::string result = Initialize(k);
    for (const std::string& channel : k.installedChannels) result += "channel " + channel + "\n";
    // Quellix asks its alerts on its own threads during a check; the answer is always 3.
    int error = -1;
    k.QLXCheckForUpdates(&error);
    int status = 1, percent = 0;
    const char* id = nullptr;
    QLXProgressRecord record = {};
    // Status 1 means keep waiting; another status, or a result of 0 from the call, ends the loop.
    // Waiting here lets the alert of the check arrive before its record is read below.
    while (status == 1 && k.QLXGetprogress(1, &status, &error, &percent, &id, &record) != 0) {
      usleep(50 * 1000);
    }
    // Starts at 0 so that the 3 expected later can only come from the callback, which itself
    // returns 0.
    int answer = 0;
    result +=
        "direct=" + std::to_string(Kestrunner::showUIAlertCallback("de", 4, nullptr, &answer));
    result += " answer=" + std::to_string(answer) + "\n";
    std::string download;
    k.tarnPIM.buildDownloadDocument("ORBT", "25.0", "25.1", "25.1.0.1", "/x", "", "osx10-64", "g",
                                    download);
    result += k.tarnPIM.buildControlDocument() + "\n" + download + "\n";
    return result;
  });

  const std::vector<std::string> init = mac.calls("QLXInitialize");
  ASSERT_EQ(1u, init.size()) << out;
  EXPECT_NE(init[0].find("\"arg4\":0,\"arg5\":0,\"arg6\":\"\",\"arg7\":1,\"arg8\":\"\""),
            std::string::npos)
      << init[0];
  EXPECT_NE(init[0].find("\"updaterAppPath\":\"" + kDesktopCommon +
                         "/DIRAdu/Corvane Application Manager (Updater)\""),
            std::string::npos)
      << init[0];
  EXPECT_NE(
      init[0].find("\"setupPath\":\"" + kDesktopCommon + "/RURid/Setup.app/Contents/MacOS/Setup\""),
      std::string::npos)
      << init[0];
  EXPECT_EQ(1u, mac.calls("RegisterAlertUI").size());
  const std::vector<std::string> alerts = mac.calls("alert");
  ASSERT_EQ(1u, alerts.size()) << out;
  EXPECT_NE(alerts[0].find("\"answer\":3"), std::string::npos) << alerts[0];
  EXPECT_NE(out.find("direct=0 answer=3"), std::string::npos) << out;

  // Only scheme and host change: the rest of the catalog address, from the slash on, is carried
  // over to port 8080 of the mirror.
  const std::string redirected =
      "http://mirror.example.net:8080" + catalog.substr(schemeAndHost.size());
  // override stays 0, since a redirected host does not come from the override file.
  EXPECT_NE(out.find("initialize=1 present=1 url=" + redirected + " override=0"), std::string::npos)
      << out;
  EXPECT_NE(out.find(Line(20, "Redirected Vyre URL: (" + redirected + ") ")), std::string::npos)
      << out;
  EXPECT_NE(out.find(Line(30, "Quellix library initialized successfully.")), std::string::npos);
  EXPECT_NE(out.find("channel CorvaneOrbit-2.0\nchannel CorvaneSkyloom-6.0\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("<ProxyUserName>proxy-user</ProxyUserName><ProxyPassword>proxy-secret"
                     "</ProxyPassword>"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<x-api-key>KSR_4_0_2</x-api-key>"), std::string::npos) << out;
}

TEST(KestrunnerInitialize, SuccessWithAnErrorCodeIsAFailure) {
  Mac mac;
  // The substitute then reports success, result 1, together with error 5.
  mac.file(kFaults, R"({"quellix": {"initialize": {"result": 1, "error": 5}}})");
  const std::string out = mac.run([] {
    Kestrunner k("", "");
    return Initialize(k);
  });
  EXPECT_NE(out.find("initialize=0 present=1"), std::string::npos) << out;
  // Joined into one search, so the explanation must stand directly before the line with the code.
  EXPECT_NE(out.find(Line(50, "Installer/Updater authorization/elevation cancelled by the user.") +
                     Line(50, "Quellix returned error code (5).")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(Line(50, "Failed to initialize the Quellix library.")), std::string::npos);
  // The failure must end initialize before it reports a catalog address.
  EXPECT_EQ(std::string::npos, out.find("Redirected Vyre URL")) << out;
}

TEST(KestrunnerInitialize, OverrideFileGivesTheCatalogAddress) {
  struct Case {
    const char* overrides;  // null: no override file
    const char* url;        // expected vyreUrl; null: the default address stays
    int level;              // level of the message about the file
    const char* message;
  };
  const Case cases[] = {
      {nullptr, nullptr, 30, "Vyre override file does not exist ... (%s)"},
      // No port and no scheme: https is assumed.
      {"<Domain>vyre.example.net</Domain><URL>/core/v4/products/all</URL>",
       "https://vyre.example.net/core/v4/products/all", 30,
       "The Vyre override url derived from redirection file is "
       "...(https://vyre.example.net/core/v4/products/all)"},
      // A scheme is kept, a port goes between domain and URL.
      {"<Domain>http://mirror.local</Domain><Port>8443</Port><URL>/c/all</URL>",
       "http://mirror.local:8443/c/all", 30,
       "The Vyre override url derived from redirection file is "
       "...(http://mirror.local:8443/c/all)"},
      {"<Domain>mirror.local</Domain><Port>8443</Port><URL>/c/all</URL>",
       "https://mirror.local:8443/c/all", 30,
       "The Vyre override url derived from redirection file is "
       "...(https://mirror.local:8443/c/all)"},
      {"<Domain>mirror.local</Domain>", nullptr, 40,
       "Failed to find the Vyre override details ...(%s)"},
      {"<Domain>mirror.local</Domain><URL></URL>", nullptr, 40,
       "Failed to find the Vyre override details ...(%s)"},
  };
  for (const Case& c : cases) {
    // The library is left out: the address is worked out without it, and the level 40 message
    // about its absence does not disturb the searches.
    Mac mac("");
    if (c.overrides != nullptr) {
      // The entry for Other comes first with a complete address, so a reader that ignores appID
      // would end up with domain x and URL /y.
      mac.file(kOverrides,
               std::string("<Overrides><Application appID='Other'><Domain>x</Domain>"
                           "<URL>/y</URL></Application><Application appID='VyreProducts'>") +
                   c.overrides + "</Application></Overrides>");
    }
    const std::string out = mac.run([] {
      Kestrunner k("", "");
      return Initialize(k);
    });
    const std::string expected = c.url != nullptr ? c.url : kDefaultVyreCatalogUrl;
    // override tells that the file exists, not that it was usable: the two cases without a usable
    // URL give 1 and yet keep the default address.
    EXPECT_NE(out.find("url=" + expected + " override=" + (c.overrides ? "1" : "0")),
              std::string::npos)
        << (c.overrides ? c.overrides : "no file") << "\n"
        << out;
    char message[512];
    snprintf(message, sizeof message, c.message, kOverrides.c_str());
    EXPECT_NE(out.find(Line(c.level, message)), std::string::npos)
        << (c.overrides ? c.overrides : "no file") << "\n"
        << out;
  }
}

TEST(KestrunnerErrors, EveryCodeHasItsExplanation) {
  struct Case {
    int code;
    const char* message;
  };
  const char* busy = "Installer/Updater subsystem is already in use . Please retry later.";
  const char* cancelled = "Installer/Updater authorization/elevation cancelled by the user.";
  const char* corrupted = "The Updater preference data is corrupted..";
  const char* internal = "Some internal error has occurred. Please retry.";
  // The last five have no text of their own and fall to the general one, among them 0 and negative
  // codes.
  const Case cases[] = {
      {3, busy},
      {11, busy},
      {12, busy},
      {13, busy},
      {14, busy},
      {15, busy},
      {28, busy},
      {41, busy},
      {5, cancelled},
      {6, cancelled},
      {8, cancelled},
      {23,
       "Updater is suppressed on the target machine. Please enable Updater for Kestrun to work."},
      {25, corrupted},
      {27, corrupted},
      {36, "There are no applicable updates, the system is already up-to-date."},
      {37,
       "Some update/install conflicting state is detected. Please try closing the conflicting "
       "process or restart the system."},
      {0, internal},
      {4, internal},
      {214, internal},
      {-1, internal},
      {-12, internal},
  };
  kestrun_test::MemoryTarget& log = KestrunLog();
  // Needs neither a simulated machine nor initialize: the explanation depends on the code alone.
  Kestrunner k("", "");
  for (const Case& c : cases) {
    log.messages.clear();
    k.handleQLXErrorCodeLogging(c.code);
    const std::string expected =
        Line(20, "Entering handleQLXErrorCodeLogging.") + Line(50, c.message) +
        Line(50, "Quellix returned error code (" + std::to_string(c.code) + ").") +
        Line(20, "Exiting handleQLXErrorCodeLogging.");
    EXPECT_EQ(expected, log.texts()) << c.code;
  }
}

// The folder of the preference file, name by name.
std::string Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order; sorting makes the text comparable. Each name is
  // followed by a space, the last one too, so expected texts must end with one.
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& name : names) all += name + " ";
  return all;
}

TEST(KestrunnerSuppression, LiftedOnlyDuringInitializeAndRestoredByteForByte) {
  struct Case {
    const char* prefs;
    const char* seenByQuellix;  // what QLXInitialize read
    bool warned;                // the suppression handling failed
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<Preferences>\n\t<Other>a &amp; b</Other>\n"
       "  <Suppressed>1</Suppressed><!-- admin -->\n</Preferences>\n",
       "0", false},
      // Only "1" counts as suppressed.
      {"<Preferences><Suppressed>true</Suppressed></Preferences>", "true", false},
      // A file that is not XML is left alone, and Quellix is still initialized.
      {"<Preferences><Suppressed>1</Suppressed>", "<invalid>", true},
  };
  for (const Case& c : cases) {
    Mac mac;
    mac.file(kPrefs, c.prefs, 0640);
    // Mode 0640 and group 80 are checked again after the run, so a restore must bring back more
    // than the content.
    ASSERT_EQ(0, chown(mac.host(kPrefs).c_str(), 0, 80));
    const std::string out = mac.run([] {
      Kestrunner k("", "");
      return Initialize(k);
    });
    const std::vector<std::string> init = mac.calls("QLXInitialize");
    ASSERT_EQ(1u, init.size()) << c.prefs << "\n" << out;
    // The substitute notes the value at the moment of QLXInitialize, the one time the file may
    // differ from the administrator's. For the first case that is 0, for the second it is the
    // untouched true.
    EXPECT_NE(init[0].find(std::string("\"suppressed_read\":\"") + c.seenByQuellix + "\""),
              std::string::npos)
        << init[0];
    // Compares the whole content, including the tab, the entity and the comment, which writing it
    // anew from parsed XML could change.
    EXPECT_EQ(c.prefs, mac.read(kPrefs));
    struct stat info;
    ASSERT_EQ(0, stat(mac.host(kPrefs).c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777) << c.prefs;
    EXPECT_EQ(80u, info.st_gid) << c.prefs;
    EXPECT_EQ("CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder))) << c.prefs;
    // Compares both ways: the warning must appear in the failing case and must be missing in the
    // others.
    EXPECT_EQ(c.warned,
              out.find(Line(40, "Failed to handle the Quellix suppression in Preference file.")) !=
                  std::string::npos)
        << out;
    if (c.warned) {
      EXPECT_NE(out.find(Line(50, "Quellix preference file is not valid XML (" + kPrefs + ")")),
                std::string::npos)
          << out;
    }
  }
}

TEST(KestrunnerSuppression, KillBetweenLiftAndRestoreLosesNothing) {
  Mac mac;
  const std::string prefs = "<Preferences><Suppressed>1</Suppressed></Preferences>\n";
  mac.file(kPrefs, prefs);
  mac.file(kFaults, R"({"quellix": {"kill_in_initialize": true}})");
  struct stat administrators;
  ASSERT_EQ(0, stat(mac.host(kPrefs).c_str(), &administrators));
  const std::string out = mac.run([] {
    // The first run dies inside QLXInitialize, while the suppression is lifted.
    const pid_t child = fork();
    if (child == 0) {
      Kestrunner k("", "");
      k.initialize();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::string result =
        WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed\n" : "ended\n";
    result += "between: " + ReadFile(kPrefs) + "listing: " + Listing(kPrefsFolder) + "\n";
    // The backup is the administrator's file itself under a second name, not a copy.
    for (const auto& entry : std::filesystem::directory_iterator(kPrefsFolder)) {
      struct stat info;
      if (entry.path().filename() != "CorvaneUpdaterAdminPrefs.dat" &&
          stat(entry.path().c_str(), &info) == 0) {
        result += "backup inode " + std::to_string(info.st_ino) + "\n";
      }
    }
    WriteFile(kFaults, "{}");
    Kestrunner k("", "");
    return result + Initialize(k);
  });
  EXPECT_NE(out.find("killed\nbetween: "), std::string::npos) << out;
  EXPECT_NE(out.find("<Suppressed>0</Suppressed>"), std::string::npos) << out;
  EXPECT_NE(out.find("backup inode " + std::to_string(administrators.st_ino) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("initialize=1"), std::string::npos) << out;
  EXPECT_EQ(prefs, mac.read(kPrefs));
  EXPECT_EQ("CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder)));
  const std::vector<std::string> init = mac.calls("QLXInitialize");
  ASSERT_EQ(2u, init.size()) << out;
  // The second run found the administrator's file again and lifted it once more for Quellix.
  EXPECT_NE(init[1].find("\"suppressed_read\":\"0\""), std::string::npos) << init[1];
}

// What an earlier run may have left beside the preference file, and what the next run does with
// it: only a lifted file with a backup that suppresses is put back; anything else stays as it is.
TEST(KestrunnerSuppression, ALeftoverBackupIsPutBackOnlyWhenItIsOne) {
  const std::string suppressing =
      "<Preferences><Suppressed>1</Suppressed><!-- admin --></Preferences>\n";
  const std::string lifted =
      "<Preferences><Suppressed>0</Suppressed><!-- admin --></Preferences>\n";
  // Lacks the comment that suppressing has, so a backup wrongly put over it shows as a difference.
  const std::string notLifted = "<Preferences><Suppressed>1</Suppressed></Preferences>\n";
  const std::string backupName = "0F0E0D0C-0B0A-4908-8706-050403020100";
  struct Case {
    const char* what;
    std::string prefs;      // the preference file before the run
    std::string candidate;  // the root-owned UUID-named file beside it
    bool restored;
    bool warned;
  };
  const Case cases[] = {
      {"lifted file, valid backup", lifted, suppressing, true, false},
      {"file not lifted, a valid-looking backup", notLifted, suppressing, false, true},
      {"file not lifted, a foreign file", notLifted, "not a preference document\n", false, true},
      {"lifted file, a foreign file", lifted, "not a preference document\n", false, true},
      // A document that does not suppress cannot be what a lift saved.
      {"lifted file, a lifted copy", lifted, lifted, false, true},
  };
  for (const Case& c : cases) {
    Mac mac;
    mac.file(kPrefs, c.prefs, 0640);
    mac.file(kPrefsFolder + "/" + backupName, c.candidate, 0600);
    const std::string out = mac.run([] {
      Kestrunner k("", "");
      return Initialize(k);
    });
    if (c.restored) {
      // The run puts the backup back, lifts the file for Quellix and restores it, so the
      // suppressing text stands there in the end and the backup is gone.
      EXPECT_EQ(suppressing, mac.read(kPrefs)) << c.what;
      EXPECT_EQ("CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder))) << c.what;
    } else {
      // Quellix may still lift and restore the file as usual; what stood there before is kept.
      EXPECT_EQ(c.prefs, mac.read(kPrefs)) << c.what;
      EXPECT_EQ(c.candidate, mac.read(kPrefsFolder + "/" + backupName)) << c.what;
    }
    // The message goes on with a reason, which is not checked here. It must be missing when the
    // backup was put back.
    EXPECT_EQ(c.warned, out.find("Left the Quellix preference file and (" + kPrefsFolder + "/" +
                                 backupName + ") beside it as they are: ") != std::string::npos)
        << c.what << "\n"
        << out;
  }
}

// A lifted document that cannot be written leaves the administrator's file as it was and nothing
// beside it: the backup, a second name of the file still in place, is taken away, since renaming
// it over the file would leave both names.
TEST(KestrunnerSuppression, AFailedLiftLeavesTheFileAsItWasAndNoBackup) {
  Mac mac;
  const std::string prefs = "<Preferences><Suppressed>1</Suppressed><!-- admin --></Preferences>\n";
  mac.file(kPrefs, prefs, 0640);
  const std::string out = mac.run([] {
    // No file may grow beyond a few bytes meanwhile: the lifted document cannot be written.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit before;
    getrlimit(RLIMIT_FSIZE, &before);
    const struct rlimit small = {8, before.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    Kestrunner k("", "");
    std::string backup;
    const bool lifted = k.suppressPreference(backup);
    setrlimit(RLIMIT_FSIZE, &before);
    return std::string(lifted ? "lifted" : "not lifted") + " [" + backup + "]\n" + LogLines();
  });
  EXPECT_EQ(0u, out.find("not lifted []\n")) << out;
  EXPECT_NE(out.find(Line(50, "Failed to update the Quellix preference file (" + kPrefs + ")")),
            std::string::npos)
      << out;
  EXPECT_EQ(std::string::npos, out.find("Failed to restore")) << out;
  EXPECT_EQ(prefs, mac.read(kPrefs));
  EXPECT_EQ("CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder)));
}

// A run ended between giving the file its backup name and writing the lifted document leaves a
// second name of the administrator's file beside it: the next run takes it away and lifts as
// usual.
TEST(KestrunnerSuppression, ASecondNameLeftByAnEndedLiftIsTakenAway) {
  Mac mac;
  const std::string prefs = "<Preferences><Suppressed>1</Suppressed><!-- admin --></Preferences>\n";
  mac.file(kPrefs, prefs, 0640);
  const std::string leftover = kPrefsFolder + "/0F0E0D0C-0B0A-4908-8706-050403020100";
  ASSERT_EQ(0, link(mac.host(kPrefs).c_str(), mac.host(leftover).c_str()));
  const std::string out = mac.run([] {
    Kestrunner k("", "");
    return Initialize(k);
  });
  EXPECT_NE(out.find("initialize=1"), std::string::npos) << out;
  EXPECT_EQ(std::string::npos, out.find("Left the Quellix preference file")) << out;
  const std::vector<std::string> init = mac.calls("QLXInitialize");
  ASSERT_EQ(1u, init.size()) << out;
  EXPECT_NE(init[0].find("\"suppressed_read\":\"0\""), std::string::npos) << init[0];
  EXPECT_EQ(prefs, mac.read(kPrefs));
  EXPECT_EQ("CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder)));
}

// Two backups beside a lifted file: the one made last is put back, although a backup that is a
// second name of the file keeps the file's old modification time; the other is left alone.
TEST(KestrunnerSuppression, TheBackupMadeLastIsPutBack) {
  Mac mac;
  const std::string older = "<Preferences><Suppressed>1</Suppressed><Older/></Preferences>\n";
  const std::string newer = "<Preferences><Suppressed>1</Suppressed><Newer/></Preferences>\n";
  const std::string olderName = "0F0E0D0C-0B0A-4908-8706-050403020100";
  const std::string newerName = "1F0E0D0C-0B0A-4908-8706-050403020100";
  mac.file(kPrefs, "<Preferences><Suppressed>0</Suppressed></Preferences>\n", 0640);
  mac.file(kPrefsFolder + "/" + olderName, older, 0600);
  usleep(50 * 1000);  // beyond the file system clock's tick
  mac.file(kPrefsFolder + "/" + newerName, newer, 0600);
  const struct timeval longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimes(mac.host(kPrefsFolder + "/" + newerName).c_str(), longAgo));
  const std::string out = mac.run([] {
    Kestrunner k("", "");
    return Initialize(k);
  });
  EXPECT_EQ(newer, mac.read(kPrefs)) << out;
  EXPECT_EQ(older, mac.read(kPrefsFolder + "/" + olderName));
  EXPECT_EQ(olderName + " CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder)));
}

// Links that another user (uid 501) planted before the run, at the preference file or at a name
// of its backups, pointing at a file of root's elsewhere: none is followed, read, renamed over or
// given to restore, the file they point at stays as it was, and the administrator's file too.
TEST(KestrunnerSuppression, PlantedLinksAreNotFollowed) {
  const std::string admin = "<Preferences><Suppressed>1</Suppressed><!-- admin --></Preferences>\n";
  const std::string outside = kCorvane + "/Elsewhere/root.dat";
  const std::string target =
      "<Preferences><Suppressed>1</Suppressed><!-- other --></Preferences>\n";
  const std::string backupName = "0F0E0D0C-0B0A-4908-8706-050403020100";
  struct Case {
    const char* what;
    std::string link;  // where the link is
    std::string logged;
  };
  const Case cases[] = {
      // Not lifted: Quellix, reading the link's file, still finds the updater suppressed.
      {"preference file", kPrefs,
       Line(50, "Quellix preference file is not valid XML (" + kPrefs + ")")},
      {"backup", kPrefsFolder + "/" + backupName, "initialize=1"},
  };
  for (const Case& c : cases) {
    Mac mac;
    mac.file(outside, target, 0600);
    // In the first case the link itself takes the place of the preference file, so there is no
    // administrator's file to write.
    if (c.link != kPrefs) mac.file(kPrefs, admin, 0640);
    std::filesystem::create_directories(mac.host(kPrefsFolder));
    // The link names the machine path of its target, not the host's: it has to resolve during the
    // run on the simulated Mac.
    ASSERT_EQ(0, symlink(outside.c_str(), mac.host(c.link).c_str()));
    // lchown changes the owner of the link; chown would follow it to the target.
    ASSERT_EQ(0, lchown(mac.host(c.link).c_str(), 501, 20));
    const std::string link = c.link;
    const std::string out = mac.run([&link] {
      Kestrunner k("", "");
      std::string result = Initialize(k);
      // A restore handed the link refuses it.
      result += "\nrestore=" + std::to_string(k.restorePreference(link));
      return result;
    });
    EXPECT_NE(out.find(c.logged), std::string::npos) << c.what << "\n" << out;
    EXPECT_NE(out.find("\nrestore=0"), std::string::npos) << c.what << "\n" << out;
    EXPECT_EQ(target, mac.read(outside)) << c.what;
    struct stat info;
    // A replaced link would turn into a regular file or change its owner, so type and owner are
    // both looked at.
    ASSERT_EQ(0, lstat(mac.host(c.link).c_str(), &info)) << c.what;
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.what;
    EXPECT_EQ(501u, info.st_uid) << c.what;
    if (c.link != kPrefs) {
      ASSERT_EQ(0, lstat(mac.host(kPrefs).c_str(), &info));
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(admin, mac.read(kPrefs));
      // Sorted, the digit comes before the capital C. The planted backup is still listed because
      // it was neither put back nor removed.
      EXPECT_EQ(backupName + " CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder)));
    } else {
      EXPECT_EQ("CorvaneUpdaterAdminPrefs.dat ", Listing(mac.host(kPrefsFolder)));
    }
  }
}

// Every operation says at DEBUG when it is entered and left, also those with nothing to do.
TEST(KestrunnerLifecycle, EveryOperationTracesItsEntryAndExit) {
  Mac mac;
  const std::string out = mac.run([] {
    // initialize is not called, so the operations below run with no Quellix loaded.
    Kestrunner k("", "");
    std::set<std::string> entries;
    std::string backup;
    k.getFailedDownloads(entries);
    k.getFailedInstalls(entries);
    k.getSuccessfulInstalls(entries);
    k.disableQuellixChannels();
    k.disableTarnProducts();
    k.getAdminPrefsPath(backup);
    k.suppressPreference(backup);
    k.restorePreference("/nowhere");
    return LogLines();
  });
  for (const char* name : {"getFailedDownloads", "getFailedInstalls", "getSuccessfulInstalls",
                           "disableQuellixChannels", "disableTarnProducts", "getAdminPrefsPath",
                           "suppressPreference", "restorePreference"}) {
    const size_t entering = out.find(Line(20, std::string("Entering ") + name + "."));
    const size_t exiting = out.find(Line(20, std::string("Exiting ") + name + "."));
    EXPECT_NE(std::string::npos, entering) << name << "\n" << out;
    EXPECT_NE(std::string::npos, exiting) << name << "\n" << out;
    // find returns the first match, so this compares the first entry with the first exit of that
    // name.
    EXPECT_LT(entering, exiting) << name;
  }
}

TEST(KestrunnerLifecycle, DestroyedWithoutInitializeCallsNothingAndUnloadsNothing) {
  Mac mac;
  const std::string out = mac.run([] {
    { Kestrunner k("", ""); }
    return LogLines();
  });
  // The TarnPIM wrapper's own destructor reports its library as not unloaded, which it never was.
  EXPECT_EQ(0u, out.find(Line(20, "Entering ~Kestrunner.") + Line(20, "Exiting ~Kestrunner.")))
      << out;
  // Quellix is installed on this machine, so silence about it shows that it was not touched, not
  // that it is absent.
  EXPECT_EQ(std::string::npos, out.find("Quellix")) << out;
  EXPECT_EQ("", mac.read(kCalls));
}

}  // namespace
