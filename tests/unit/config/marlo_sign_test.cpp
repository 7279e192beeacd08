// The signing tool from the command line, as an administrator uses it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "unit/config/marlo_test_support.h"

namespace {

using marlo_test::kMarloSign;
using marlo_test::kTestPrivateKey;
using marlo_test::kTestPublicKey;
using marlo_test::RunProgram;
using marlo_test::RunResult;
using marlo_test::TempDir;
using marlo_test::WriteFile;

// Any stat failure counts as "not there". The tests below use this to show that a refused command
// left no output file behind.
bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// Exit status 2 marks a command line the tool can't accept, as opposed to 1 for bad keys or files
// in the next test. Help is a success, so its text goes to standard output and standard error
// stays empty.
TEST(MarloSign, HelpAndCommandLineErrors) {
  const RunResult help = RunProgram({kMarloSign, "--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_NE(std::string::npos, help.out.find("marlo-sign sign --key PRIVATE CONFIG.xml"));
  EXPECT_NE(std::string::npos, help.out.find("KESTRUN_MARLO_PUBLIC_KEY"));
  EXPECT_EQ("", help.err);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The names k, a.xml and b.xml are never created here. These rows therefore expect the command
  // line to be rejected with 2 before a missing file could turn the result into 1.
  const Case cases[] = {
      {{}, "no command given"},
      {{"publish"}, "unknown command publish"},
      {{"keygen", "only-one"}, "keygen needs PRIVATE and PUBLIC"},
      {{"sign", "MarloConfig.xml"}, "--key is required"},
      {{"sign", "--key"}, "--key needs a file"},
      {{"verify", "--key", "k", "a.xml", "b.xml"}, "more than one configuration file given"},
      {{"sign", "--force", "--key", "k", "a.xml"}, "unknown option --force"},
  };
  for (const Case& c : cases) {
    // The program's path has to come first because RunProgram passes argv[0] to posix_spawn as the
    // file to run. The empty row thus runs the tool with no arguments.
    std::vector<std::string> argv = {kMarloSign};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(2, r.exitCode) << c.message;
    EXPECT_EQ("", r.out) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Usage:")) << c.message;
  }
}

// All rows share one folder, and the checks after the loop look at what the whole series left
// behind. A row that wrongly wrote a file could also upset a later one: verifying the never-signed
// config expects its signature file to be absent.
TEST(MarloSign, BadKeysAndFilesAreRefusedOnStandardError) {
  TempDir dir;
  const std::string config = dir / "MarloConfig.xml";
  WriteFile(config, "<R7Config/>\n");
  WriteFile(dir / "garbage.der", "not a key at all");
  WriteFile(dir / "Empty.xml", "");
  WriteFile(dir / "Broken.xml", "<R7Config><redirections></R7Config>\n");
  WriteFile(dir / "Text.xml", "not xml at all\n");
  WriteFile(dir / "Own.sig", "<R7Config/>\n");  // signing it would overwrite itself
  WriteFile(dir / "Same.xml", "<R7Config/>\n");
  // A hard link gives one file two names, so writing Same.sig would change Same.xml too. Comparing
  // names can't reveal this; the tool has to compare the files themselves. Without the link,
  // signing Same.xml would be an ordinary success, hence the ASSERT.
  ASSERT_EQ(0, link((dir / "Same.xml").c_str(), (dir / "Same.sig").c_str()));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Keys of the wrong half are refused as firmly as garbage: the public key can't sign and the
  // private key can't verify. The keygen row names the existing config as its private output, so
  // the run must stop before creating the public file.
  const Case cases[] = {
      {{"sign", "--key", dir / "missing.der", config}, "No such file or directory"},
      {{"sign", "--key", dir / "garbage.der", config}, "is not an RSA private key"},
      {{"sign", "--key", kTestPublicKey, config}, "is not an RSA private key"},
      {{"sign", "--key", kTestPrivateKey, dir / "Missing.xml"}, "Missing.xml: No such file"},
      {{"sign", "--key", kTestPrivateKey, dir / "Empty.xml"}, "is empty"},
      {{"sign", "--key", kTestPrivateKey, dir.path()}, "is not a regular file"},
      {{"sign", "--key", kTestPrivateKey, dir / "Broken.xml"},
       "Broken.xml is not well-formed XML (line 1: Opening and ending tag mismatch"},
      {{"sign", "--key", kTestPrivateKey, dir / "Text.xml"}, "Text.xml is not well-formed XML"},
      {{"sign", "--key", kTestPrivateKey, dir / "Own.sig"},
       "its name ends in \"sig\", so its signature file would be the file itself"},
      {{"sign", "--key", kTestPrivateKey, dir / "Same.xml"}, "Same.sig is the same file"},
      {{"verify", "--key", kTestPrivateKey, config}, "is not an RSA public key"},
      {{"verify", "--key", kTestPublicKey, config}, "signature file"},  // never signed
      {{"keygen", config, dir / "new-public.der"}, "already exists"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kMarloSign};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(argv);
    EXPECT_EQ(1, r.exitCode) << c.message;
    // A refusal keeps standard output empty, so a script reading it never takes an error for a
    // result.
    EXPECT_EQ("", r.out) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.message << ": " << r.err;
  }
  EXPECT_EQ("<R7Config/>\n", marlo_test::ReadFile(dir / "Own.sig"));  // untouched
  // The sign rows with bad keys target this config, so a signature file here would mean output was
  // created before the key was accepted.
  EXPECT_FALSE(Exists(dir / "MarloConfig.sig"));
  EXPECT_EQ("<R7Config/>\n", marlo_test::ReadFile(dir / "Same.xml"));
  EXPECT_FALSE(Exists(dir / "Empty.sig"));
  EXPECT_FALSE(Exists(dir / "Broken.sig"));
  EXPECT_FALSE(Exists(dir / "Text.sig"));
  EXPECT_FALSE(Exists(dir / "new-public.der"));  // keygen wrote neither half
}

// Walks one key pair through its whole life. The steps feed each other: keygen makes the files
// that sign and verify read, so their exit statuses are ASSERTed to stop at the first failure.
TEST(MarloSign, KeygenSignVerify) {
  TempDir dir;
  const std::string privateKey = dir / "site-private.der", publicKey = dir / "site-public.der";
  const RunResult keygen = RunProgram({kMarloSign, "keygen", privateKey, publicKey});
  ASSERT_EQ(0, keygen.exitCode) << keygen.err;
  struct stat status;
  // st_mode also holds the file type, so the mask 0777 keeps just the permission bits for the
  // comparison.
  ASSERT_EQ(0, stat(privateKey.c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777);  // the private half is its owner's alone

  const std::string config = dir / "MarloConfig.xml";
  // The signature file must record this text's exact length: 10 bytes for the opening tag, 15 for
  // the empty element, 11 for the closing tag and 1 for the newline make 37.
  WriteFile(config, "<R7Config><redirections/></R7Config>\n");
  const RunResult sign = RunProgram({kMarloSign, "sign", "--key", privateKey, config});
  ASSERT_EQ(0, sign.exitCode) << sign.err;
  EXPECT_NE(std::string::npos, sign.out.find("Wrote " + dir / "MarloConfig.sig"));
  EXPECT_NE(std::string::npos,
            marlo_test::ReadFile(dir / "MarloConfig.sig").find("<FileSize>37</FileSize>"));

  const RunResult good = RunProgram({kMarloSign, "verify", "--key", publicKey, config});
  EXPECT_EQ(0, good.exitCode);
  EXPECT_NE(std::string::npos, good.out.find("status 0: valid")) << good.out;

  // The test key did not make this signature: the check fails and says why.
  const RunResult other = RunProgram({kMarloSign, "verify", "--key=" + kTestPublicKey, config});
  // A failed check exits with 1 like a refused file, but its verdict is on standard output, since
  // the check itself ran to the end. This run also covers the --key=FILE spelling.
  EXPECT_EQ(1, other.exitCode);
  EXPECT_NE(std::string::npos,
            other.out.find("status 3: the signature does not decode to a valid message"))
      << other.out;
}

}  // namespace

namespace {

// From 1 MiB on the digest samples the file, so the signature covers only part of it: the tool
// says so on standard error and still signs; one byte less is covered whole, without a warning.
TEST(MarloSign, WarnsWhenOnlySampledPiecesAreCovered) {
  TempDir dir;
  struct Case {
    uint64_t size;
    bool warns;
  };
  // The two sizes sit on either side of the 1 MiB boundary, 1048576 being 1024 * 1024.
  for (const Case& c : {Case{1048575, false}, Case{1048576, true}}) {
    const std::string config = dir / ("Config" + std::to_string(c.size) + ".xml");
    const std::string head = "<R7Config>", tail = "</R7Config>\n";
    // Spaces between the tags bring the file to the exact size while keeping it well-formed, which
    // signing requires. For 1048576 bytes that is 1048576 - 10 - 12 = 1048554 spaces.
    WriteFile(config, head + std::string(c.size - head.size() - tail.size(), ' ') + tail);
    const RunResult r = RunProgram({kMarloSign, "sign", "--key", kTestPrivateKey, config});
    EXPECT_EQ(0, r.exitCode) << r.err;
    // The piece count follows size / stride + 1: 1048576 / 32768 + 1 = 33. The last piece starts
    // right at the end of the file and so holds none of its bytes.
    const std::string warning = "marlo-sign: warning: " + config + " is " + std::to_string(c.size) +
                                " bytes (1 MiB or more), so the signature covers only sampled "
                                "pieces of it (33 pieces of 4096 bytes, one every 32768 bytes)";
    EXPECT_EQ(c.warns, r.err.find(warning) != std::string::npos) << c.size << ": " << r.err;
    // Below the boundary, standard error must be completely empty, not merely free of this one
    // warning.
    if (!c.warns) {
      EXPECT_EQ("", r.err);
    }
    // Verifying both sizes shows that signing and checking agree on how the digest is taken on
    // each side of the boundary.
    const RunResult check = RunProgram({kMarloSign, "verify", "--key", kTestPublicKey, config});
    EXPECT_EQ(0, check.exitCode) << c.size << ": " << check.out;
  }
}

}  // namespace
