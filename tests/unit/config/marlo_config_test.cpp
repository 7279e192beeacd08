// The Marlo configuration end to end: real configuration files in a temporary folder, signed with
// the signing tool and the test key, read by MarloConfig.

#include "config/marlo_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "config/marlo_public_key_der.h"
#include "config/marlo_sampling.h"
#include "feyda/log_core/log_target_registry.h"
#include "support/mount_sandbox.h"
#include "support/recording_logger.h"
#include "unit/config/marlo_test_support.h"

namespace {

using marlo_test::kMarloSign;
using marlo_test::MakeFolders;
using marlo_test::ReadFile;
using marlo_test::RunProgram;
using marlo_test::RunResult;
using marlo_test::TempDir;
using marlo_test::WriteFile;

// Serves both as a "from" entry and as the address asked for, so getting it back unchanged shows
// that no redirection was applied.
const char kCatalog[] = "https://vyre.corvane.com/core/v4/products/all";
const char kConfigSubpath[] = "/Feyda/Tevra/Marlo/MarloConfig.xml";

// Everything written to the Marlo preferences logger's target. The registry keeps targets for the
// life of the program, so this one is registered once and emptied by each test.
kestrun_test::MemoryTarget& MarloLog() {
  // The initialiser runs on the first call only, so the name is registered once however many tests
  // ask for the target. The pointer is never deleted here.
  static kestrun_test::MemoryTarget* target = [] {
    // The level is given because the target's default of 30 drops anything lower, and a test that
    // expects no messages must also see those.
    auto* t = new kestrun_test::MemoryTarget("MarloConfigPreferences", feyda::DEBUG);
    feyda::RegisterTarget(t);
    return t;
  }();
  return *target;
}

// Comparing this list as a whole checks the number and the order of the messages as well as their
// wording.
std::vector<std::string> LoggedTexts() {
  std::vector<std::string> texts;
  for (const auto& m : MarloLog().messages) texts.push_back(m.text);
  return texts;
}

struct Link {
  std::string from, to;
};

// The texts go in unescaped, so callers must pass none that hold markup characters, and padding
// must not contain "--", which may not occur inside an XML comment.
std::string ConfigXml(const std::vector<Link>& links, const std::string& padding = "") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R7Config>\n  <redirections>\n"
      "    <hostRedirections>\n";
  for (const Link& l : links) {
    xml += "      <link><from>" + l.from + "</from><to>" + l.to + "</to></link>\n";
  }
  xml += "    </hostRedirections>\n  </redirections>\n";
  if (!padding.empty()) xml += "  <!--" + padding + "-->\n";
  return xml + "</R7Config>\n";
}

// A configuration of exactly `size` bytes with one redirection of the catalog's host.
std::string PaddedConfig(uint64_t size) {
  // The bare text already holds one padding character, hence the + 1 below. If it were 250 bytes
  // and 1000 were wanted, 751 characters would join the 249 fixed bytes. A size below the bare
  // length cannot be met, and the unsigned subtraction would wrap.
  const std::string bare = ConfigXml({{"vyre.corvane.com", "mirror.example"}}, "x");
  return ConfigXml({{"vyre.corvane.com", "mirror.example"}},
                   std::string(size - bare.size() + 1, 'x'));
}

RunResult Sign(const std::string& config, const std::string& key = marlo_test::kTestPrivateKey) {
  return RunProgram({kMarloSign, "sign", "--key", key, config});
}

// A second key pair, made once, that Kestrun does not trust.
const std::string& OtherPrivateKey() {
  // Destroyed at exit with its folder, so that the key pair does not stay behind in /tmp.
  static TempDir dir;
  // The folder is declared first, so it exists before the key pair is written and is removed only
  // after this string is destroyed.
  static const std::string key = [] {
    const std::string path = dir / "other-private.der";
    RunProgram({kMarloSign, "keygen", path, dir / "other-public.der"});
    return path;
  }();
  return key;
}

// Gives each test its own folder tree, with the configuration at the subpath where MarloConfig
// looks for it, and the test key in place of the built-in one.
class MarloConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // The target outlives each test, so messages of an earlier one would otherwise show up in this
    // one's comparisons.
    MarloLog().messages.clear();
    config_ = dir_.path() + kConfigSubpath;
    MakeFolders(config_.substr(0, config_.rfind('/')));
    // A fatal failure here keeps the test body from running with an undecoded key.
    ASSERT_TRUE(DecodeMarloPublicKey(ReadFile(marlo_test::kTestPublicKey), testKey_));
  }

  MarloConfig Make() const { return MarloConfig(MarloConfigLogger(), dir_.path(), testKey_); }

  // A failed ASSERT returns from this helper only: the test is marked as failed, but its body goes
  // on.
  void WriteSigned(const std::string& xml) {
    WriteFile(config_, xml);
    const RunResult r = Sign(config_);
    ASSERT_EQ(0, r.exitCode) << r.err;
  }

  // Swaps the last three characters, so "MarloConfig.xml" becomes "MarloConfig.sig"; this relies
  // on a three-letter extension.
  std::string SigPath() const { return config_.substr(0, config_.size() - 3) + "sig"; }

  TempDir dir_;
  std::string config_;
  MarloPublicKey testKey_;
};

TEST_F(MarloConfigTest, RedirectsTheWholeAddressTheSchemeAndHostOrTheBareHost) {
  WriteSigned(ConfigXml({
      {kCatalog, "https://mirror.example/catalog.xml"},
      {"https://cdn.corvane.com", "http://10.0.0.5:8080"},
      {"media.corvane.com", "media.mirror.example"},
      {"https://cdn.corvane.com", "http://second.example"},  // a later entry for the same "from"
      {"empty.corvane.com", ""},                             // no "to": ignored
      {"", "http://nowhere.example"},                        // no "from": ignored
      {"a.example", "cache.a.example"},                      // the value contains the key
  }));
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://vyre.corvane.com/core/v4/products/all?lang=fr_FR&v=2",
       "https://mirror.example/catalog.xml?lang=fr_FR&v=2"},  // the query is kept
      {kCatalog, "https://mirror.example/catalog.xml"},
      {"https://vyre.corvane.com/core/v4/other", "https://vyre.corvane.com/core/v4/other"},
      {"https://cdn.corvane.com/media/p.zip?from=https://cdn.corvane.com",
       "http://10.0.0.5:8080/media/p.zip?from=http://10.0.0.5:8080"},  // first entry, everywhere
      {"http://cdn.corvane.com/media/p.zip", "http://cdn.corvane.com/media/p.zip"},  // other scheme
      {"https://media.corvane.com/x/media.corvane.com.dmg",
       "https://media.mirror.example/x/media.mirror.example.dmg"},
      {"media.corvane.com/x", "media.mirror.example/x"},  // no scheme
      {"http://a.example/a.example", "http://cache.a.example/cache.a.example"},
      {"https://empty.corvane.com/x", "https://empty.corvane.com/x"},
      {"", ""},
  };
  // One object serves all rows, so the first call loads the file and the others use the same
  // redirections.
  MarloConfig config = Make();
  for (const Case& c : cases) EXPECT_EQ(c.expected, config.getRedirectedUrl(c.url)) << c.url;
  EXPECT_TRUE(config.loaded);
  // Seven entries were written; the repeated "from" and the two with an empty side add nothing,
  // which leaves four. The count comes before the lookup below because indexing a map with a
  // missing key would add an entry.
  EXPECT_EQ(4u, config.redirections.size());
  EXPECT_EQ("http://10.0.0.5:8080", config.redirections["https://cdn.corvane.com"]);
  EXPECT_EQ(std::vector<std::string>{}, LoggedTexts());
}

TEST_F(MarloConfigTest, LoadsOnFirstUseOnlyAndAFailedReloadDropsTheOldRedirections) {
  MarloConfig config = Make();
  EXPECT_EQ(kCatalog, config.getRedirectedUrl(kCatalog));
  WriteSigned(ConfigXml({{"vyre.corvane.com", "mirror.example"}}));
  EXPECT_EQ(kCatalog, config.getRedirectedUrl(kCatalog));  // a failed load is not retried
  // Two calls but a single message: the second call did not try to load, although a valid file was
  // there by then.
  EXPECT_EQ(std::vector<std::string>{"initLocalConfig : Marlo config file not found"},
            LoggedTexts());

  EXPECT_TRUE(config.initLocalConfig());
  EXPECT_EQ("https://mirror.example/core/v4/products/all", config.getRedirectedUrl(kCatalog));

  // The configuration itself stays valid, so only the missing signature can make the reload fail.
  ASSERT_EQ(0, unlink(SigPath().c_str()));
  EXPECT_FALSE(config.initLocalConfig());
  EXPECT_TRUE(config.redirections.empty());
  EXPECT_EQ(kCatalog, config.getRedirectedUrl(kCatalog));
}

TEST_F(MarloConfigTest, AnythingWrongLeavesTheAddressUnchangedWithTheLoggedReason) {
  const std::string good = ConfigXml({{"vyre.corvane.com", "mirror.example"}});
  const std::string unvalidated = "Unable to validate the signature of MarloConfig xml";
  const std::string noSig = "Could not initialize R7Config sig file as XML data";
  // The rows below provoke these numbers: 2 for an empty signature text, 3 for another key, 4 for
  // a configuration that is a FIFO, 5 for a wrong size and 6 for changed content.
  auto status = [](int s) {
    return "Signature validation failed for R7Config file! VSK Return status : " +
           std::to_string(s);
  };
  auto replaceInSig = [this](const std::string& from, const std::string& to) {
    std::string sig = ReadFile(SigPath());
    const size_t at = sig.find(from);
    // Without a match the row would run on an intact signature file and test nothing.
    ASSERT_NE(std::string::npos, at) << sig;
    WriteFile(SigPath(), sig.replace(at, from.size(), to));
  };
  const std::string size = std::to_string(good.size());
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"file size off by one",
       [&] {
         replaceInSig("<FileSize>" + size + "<",
                      "<FileSize>" + std::to_string(good.size() + 1) + "<");
       },
       {status(5), unvalidated}},
      {"no signature file", [&] { unlink(SigPath().c_str()); }, {noSig, unvalidated}},
      {"signature file not XML",
       [&] { WriteFile(SigPath(), "<Signature>"); },
       {noSig, unvalidated}},
      {"a byte of the configuration changed",
       [&] {
         std::string xml = ReadFile(config_);
         // Replaces the "m" with "n", which keeps the length and the XML intact. The size check
         // therefore passes and the content is what fails: status 6, not 5.
         xml[xml.find("mirror.example")] = 'n';
         WriteFile(config_, xml);
       },
       {status(6), unvalidated}},
      {"signed with another key",
       [&] { ASSERT_EQ(0, Sign(config_, OtherPrivateKey()).exitCode); },
       {status(3), unvalidated}},
      {"empty signature text",
       [&] {
         std::string sig = ReadFile(SigPath());
         // Skips the ten characters of the opening tag. Only the text between the tags is erased,
         // so the file still parses and the failure comes from the check itself.
         const size_t from = sig.find("<CheckSum>") + 10;
         WriteFile(SigPath(), sig.erase(from, sig.find("</CheckSum>") - from));
       },
       {status(2), unvalidated}},
      {"signed but not XML",  // marlo-sign refuses to sign it; the Python signer does not
       [&] {
         WriteFile(config_, "<R7Config><redirections>");
         // With a valid signature the load gets as far as parsing the configuration, so the XML
         // error is the only message.
         const RunResult r = marlo_test::PySignWithTestKey(config_);
         ASSERT_EQ(0, r.exitCode) << r.err;
       },
       {"Unable to initalise with config Xml"}},
      // A FIFO is refused without waiting for a writer that never comes.
      {"configuration is a FIFO",
       [&] {
         unlink(config_.c_str());
         ASSERT_EQ(0, mkfifo(config_.c_str(), 0644));
       },
       {status(4), unvalidated}},
      {"signature file is a FIFO",
       [&] {
         unlink(SigPath().c_str());
         ASSERT_EQ(0, mkfifo(SigPath().c_str(), 0644));
       },
       {noSig, unvalidated}},
      {"configuration is a folder",
       [&] {
         unlink(config_.c_str());
         mkdir(config_.c_str(), 0755);
       },
       {"initLocalConfig : Marlo config file not found"}},
  };
  for (const Case& c : cases) {
    // The previous row may have left a folder, a file or a FIFO. rmdir removes only an empty
    // folder and unlink the other two, so whichever does not apply fails harmlessly. A FIFO left
    // in place could block the next write, since opening one for writing waits for a reader.
    rmdir(config_.c_str());
    unlink(config_.c_str());
    unlink(SigPath().c_str());
    WriteSigned(good);
    c.spoil();
    // Cleared after the spoiling step, so that the comparison covers this row's load alone.
    MarloLog().messages.clear();
    MarloConfig config = Make();
    EXPECT_EQ(kCatalog, config.getRedirectedUrl(kCatalog)) << c.what;
    EXPECT_TRUE(config.redirections.empty()) << c.what;
    EXPECT_EQ(c.messages, LoggedTexts()) << c.what;
  }
  // Every message is an error of the Marlo preferences logger.
  const kestrun_test::MemoryTarget::Message& m = MarloLog().messages.at(0);
  // The record was cleared in each round, so this is the message of the last row, the folder.
  EXPECT_EQ(feyda::ERROR, m.level);
  EXPECT_EQ("Zelvik", m.family);
  EXPECT_EQ("EDTUtilities", m.component);
  EXPECT_EQ("MarloConfigPreferences", m.module);
  EXPECT_EQ("", m.code);
}

TEST_F(MarloConfigTest, AtTheSamplingThresholdTheToolAndKestrunAgree) {
  struct Case {
    uint64_t size;
    const char* toolSays;
  };
  // The expected number of pieces is the whole strides in the threshold plus one: a threshold of
  // ten strides would give 11. Rows point into this string, so it must outlive them.
  const std::string sampled = "digest of " +
                              std::to_string(marlo::kSamplingThreshold / marlo::kSmallStride + 1) +
                              " pieces of " + std::to_string(marlo::kPieceSize) + " bytes every " +
                              std::to_string(marlo::kSmallStride) + " bytes";
  const Case cases[] = {
      {marlo::kSamplingThreshold, sampled.c_str()},
      {marlo::kSamplingThreshold - 1, "digest of the whole file"},
  };
  for (const Case& c : cases) {
    WriteFile(config_, PaddedConfig(c.size));
    // One byte too many or too few could put the file on the other side of the threshold.
    ASSERT_EQ(c.size, ReadFile(config_).size());
    const RunResult signedByTool = Sign(config_);
    ASSERT_EQ(0, signedByTool.exitCode) << signedByTool.err;
    EXPECT_NE(std::string::npos, signedByTool.out.find(c.toolSays)) << signedByTool.out;
    const RunResult verified =
        RunProgram({kMarloSign, "verify", "--key", marlo_test::kTestPublicKey, config_});
    EXPECT_NE(std::string::npos, verified.out.find(c.toolSays)) << verified.out;
    EXPECT_NE(std::string::npos, verified.out.find("status 0: valid")) << verified.out;

    MarloConfig config = Make();
    EXPECT_EQ("https://mirror.example/core/v4/products/all", config.getRedirectedUrl(kCatalog))
        << c.size;
  }
}

TEST_F(MarloConfigTest, ReadsTheMachinesOwnFolderWithTheBuiltInKey) {
  // The file below is signed with the test key, while the one-argument constructor uses the
  // built-in key; the load can succeed only when the two match.
  if (BuiltInMarloKey().modulus != testKey_.modulus) {
    GTEST_SKIP() << "built with another verification key: " << KESTRUN_MARLO_PUBLIC_KEY_FILE;
  }
  // A machine whose /Library is this test's folder, in a private mount namespace.
  TempDir library;
  const std::string config = library.path() + "/Application Support/Corvane" + kConfigSubpath;
  MakeFolders(config.substr(0, config.rfind('/')));
  WriteFile(config, ConfigXml({{"vyre.corvane.com", "mirror.example"}}));
  ASSERT_EQ(0, Sign(config).exitCode);
  kestrun_test::SandboxSpec spec;
  // The host needs no /Library of its own, because the sandbox creates missing top-level mount
  // points in its private root.
  spec.binds.push_back({"/Library", library.path()});
  // The body runs in a forked child, where a failed EXPECT would not reach this process, so it
  // reports by text. Empty means success; a sandbox that could not be set up also gives a
  // non-empty text and fails here.
  EXPECT_EQ("", kestrun_test::RunInSandbox(spec, [] {
              MarloConfig machine(MarloConfigLogger());
              const std::string url = machine.getRedirectedUrl(kCatalog);
              return url == "https://mirror.example/core/v4/products/all" ? "" : "got " + url;
            }));
}

}  // namespace
