// The checks before a self-update installer runs as root: the signature (made here by openssl,
// independently of the Crypto++ verification under test), the walk that follows no link, the
// run of exactly the file that was checked, and the bounded runs of child programs.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bounded_program.h"
#include "platform/disk_image.h"
#include "platform/file_copy.h"
#include "support/temp_dir.h"
#include "updater/signed_installer.h"

namespace {

using kestrun_test::ReadFile;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

const std::string kKeys = KESTRUN_SOURCE_DIR "/sim/keys/";
const std::string kInstallerKey = kKeys + "installer-test-private.FIXTURE-ONLY.der";
const std::string kOtherKey = kKeys + "marlo-test-private.FIXTURE-ONLY.der";

// The Base64 RSA-PSS signature (SHA-256, MGF1 SHA-256, salt 32) of the file, made by openssl.
std::string OpensslSignature(const std::string& file, const std::string& key,
                             const char* saltLength = "32") {
  const std::string command =
      std::string("openssl dgst -sha256 -keyform DER -sign '") + key +
      "' -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + saltLength +
      " -sigopt rsa_mgf1_md:sha256 '" + file + "' | openssl base64";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A folder standing for a mounted image with a copy of `program` as "Install", signed with `key`
// (no signature file when `key` is empty).
struct Image {
  TempDir dir;
  std::string installer;
  Image(const std::string& program, const std::string& key) : installer(dir / "Install") {
    std::filesystem::copy_file(program, installer);
    chmod(installer.c_str(), 0755);
    if (!key.empty()) WriteFile(installer + ".sig", OpensslSignature(installer, key));
  }
};

bool Verifies(const std::string& bytes, const std::string& signature,
              const std::vector<unsigned char>& key) {
  return platform::VerifyDetachedSignature(bytes.data(), bytes.size(), signature, key);
}

int Open(const Image& image, const std::string& name = "Install") {
  std::string reason;
  return platform::OpenVerifiedInstaller(image.dir.path(), name, updater::BuiltInInstallerKey(),
                                         reason);
}

TEST(InstallerSignature, VerifiesOnlyTheMakersSignatureOverEveryByte) {
  TempDir dir;
  const std::string file = dir / "payload";
  WriteFile(file, std::string("installer bytes\0with a NUL", 26));
  const std::string bytes = ReadFile(file);
  const std::string good = OpensslSignature(file, kInstallerKey);
  ASSERT_FALSE(good.empty());
  const std::vector<unsigned char> key = updater::BuiltInInstallerKey();

  EXPECT_TRUE(Verifies(bytes, good, key));
  std::string changed = bytes;
  changed[3] ^= 1;
  EXPECT_FALSE(Verifies(changed, good, key));
  EXPECT_FALSE(Verifies(bytes + "x", good, key));
  EXPECT_FALSE(Verifies(bytes, OpensslSignature(file, kOtherKey), key));
  EXPECT_FALSE(Verifies(bytes, OpensslSignature(file, kInstallerKey, "20"), key));
  EXPECT_FALSE(Verifies(bytes, "", key));
  EXPECT_FALSE(Verifies(bytes, "not base64 at all!", key));
  EXPECT_FALSE(Verifies(bytes, good, {0x30, 0x03, 0x02, 0x01, 0x01}));
}

TEST(InstallerSignature, RefusesUnsignedLinkedAndOutsideInstallers) {
  {
    Image unsigned_("/bin/true", "");
    EXPECT_EQ(-1, Open(unsigned_));
  }
  {
    Image wrong("/bin/true", kOtherKey);
    EXPECT_EQ(-1, Open(wrong));
  }
  {
    // A signed program reached through a link is not opened: the link could be changed later.
    Image linked("/bin/true", kInstallerKey);
    ASSERT_EQ(0, rename(linked.installer.c_str(), (linked.dir / "real").c_str()));
    ASSERT_EQ(0, symlink("real", linked.installer.c_str()));
    EXPECT_EQ(-1, Open(linked));
    std::filesystem::create_directories(linked.dir / "folder");
    ASSERT_EQ(0, symlink(linked.dir.path().c_str(), (linked.dir / "up").c_str()));
    EXPECT_EQ(-1, Open(linked, "up/real"));
    EXPECT_EQ(-1, Open(linked, "folder/../real"));
    EXPECT_EQ(-1, Open(linked, "/bin/true"));
    EXPECT_EQ(-1, Open(linked, ""));
  }
  Image good("/bin/true", kInstallerKey);
  const int fd = Open(good);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

int RunProgram(const std::string& path, int fd) {
  platform::BoundedProgram program;
  program.path = path;
  program.programFd = fd;
  program.timeoutMs = 60000;
  platform::BoundedProgramResult result;
  return platform::RunBoundedProgram(program, result) ? result.exitStatus : -1;
}

TEST(InstallerSignature, TheCheckedFileRunsEvenWhenSwappedAfterTheCheck) {
  Image image("/bin/true", kInstallerKey);
  const int fd = Open(image);
  ASSERT_GE(fd, 0);
  // A program that fails is put in the signed one's place after the check.
  const std::string swapped = image.dir / "swapped";
  std::filesystem::copy_file("/bin/false", swapped);
  ASSERT_EQ(0, rename(swapped.c_str(), image.installer.c_str()));
  EXPECT_EQ(0, RunProgram(image.installer, fd));  // the signed program ran
  EXPECT_EQ(1, RunProgram(image.installer, -1));  // what the path names now
  close(fd);
}

TEST(InstallerImageCopy, CopiesOnlyARegularFileWithinTheCap) {
  TempDir dir;
  const std::string image = dir / "image.dmg";
  WriteFile(image, std::string(1000, 'i'));
  ASSERT_EQ(0, symlink(image.c_str(), (dir / "link.dmg").c_str()));
  ASSERT_EQ(0, mkfifo((dir / "fifo.dmg").c_str(), 0600));
  std::filesystem::create_directories(dir / "folder.dmg");
  struct Case {
    std::string source;
    long long cap;
    bool copied;
  };
  // What a user may leave at the download's path: a link to a file of root's, a pipe that would
  // block the reader, a folder, or something too large.
  const Case cases[] = {
      {image, 1000, true},
      {dir / "link.dmg", 1000, false},
      {dir / "fifo.dmg", 1000, false},
      {dir / "folder.dmg", 1000, false},
      {image, 999, false},
      {dir / "missing.dmg", 1000, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string copy = dir / ("copy" + std::to_string(n++));
    std::string reason;
    EXPECT_EQ(c.copied, platform::CopyRegularFileNoFollow(c.source, copy, c.cap, reason))
        << c.source << " " << reason;
    struct stat info;
    EXPECT_EQ(c.copied, lstat(copy.c_str(), &info) == 0) << c.source;
    if (c.copied) {
      EXPECT_EQ(std::string(1000, 'i'), ReadFile(copy));
      EXPECT_EQ(0600u, info.st_mode & 07777);
    }
  }
  // The copy is never written through a link planted at its name.
  ASSERT_EQ(0, symlink((dir / "target").c_str(), (dir / "planted").c_str()));
  std::string reason;
  EXPECT_FALSE(platform::CopyRegularFileNoFollow(image, dir / "planted", 1000, reason));
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(BoundedProgram, CapturesOutputAndStopsAProgramAtItsTimeLimit) {
  platform::BoundedProgram echo;
  echo.path = "/bin/echo";
  echo.arguments = {"one", "two"};
  echo.captureOutput = true;
  platform::BoundedProgramResult result;
  ASSERT_TRUE(platform::RunBoundedProgram(echo, result));
  EXPECT_EQ("one two\n", result.output);
  EXPECT_EQ(0, result.exitStatus);

  platform::BoundedProgram sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.arguments = {"30"};
  sleeper.timeoutMs = 200;
  EXPECT_FALSE(platform::RunBoundedProgram(sleeper, result));
  EXPECT_TRUE(result.timedOut);

  platform::BoundedProgram missing;
  missing.path = "/nonexistent/program";
  EXPECT_FALSE(platform::RunBoundedProgram(missing, result));
  EXPECT_FALSE(result.started);
}

}  // namespace
