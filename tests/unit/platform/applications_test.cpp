#include "platform/applications.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "platform/notification.h"
#include "support/mount_sandbox.h"
#include "support/plist_writer.h"

namespace platform {
namespace {

using kestrun_test::Checks;
using kestrun_test::Plist;
using kestrun_test::RunInSandbox;
using kestrun_test::SandboxSpec;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// Info.plist of an application declaring one document type.
std::string DocumentApp(const char* identifier, const std::vector<std::string>& extensions,
                        const char* role) {
  // Each libplist node passes to the container it is put into: the strings to the lists, both
  // lists and the role to `type`, and `type` to `types`. SetNode takes `types` last, so freeing
  // the Plist root frees the whole tree and nothing is freed here.
  plist_t type = plist_new_dict();
  plist_t list = plist_new_array();
  for (const std::string& extension : extensions) {
    plist_array_append_item(list, plist_new_string(extension.c_str()));
  }
  plist_dict_set_item(type, "CFBundleTypeExtensions", list);
  plist_dict_set_item(type, "CFBundleTypeRole", plist_new_string(role));
  plist_t types = plist_new_array();
  plist_array_append_item(types, type);
  return Plist()
      .Set("CFBundleIdentifier", identifier)
      .SetNode("CFBundleDocumentTypes", types)
      .Xml();
}

TEST(ApplicationsThatEdit, FindsEditorsInApplicationsAndOneLevelBelow) {
  TempDir dir;
  WriteFile(dir / "Applications/Pellum.app/Contents/Info.plist",
            DocumentApp("com.corvane.Pellum.Pro", {"pdf"}, "Editor"));
  WriteFile(dir / "Applications/Viewer.app/Contents/Info.plist",
            DocumentApp("com.example.viewer", {"pdf"}, "Viewer"));
  WriteFile(dir / "Applications/Corvane Lectra/Lectra.app/Contents/Info.plist",
            DocumentApp("com.corvane.Lectra", {"PDF", "fdf"}, "Editor"));
  WriteFile(dir / "Applications/Corvane Lectra/Deeper/Hidden.app/Contents/Info.plist",
            DocumentApp("com.example.hidden", {"pdf"}, "Editor"));
  WriteFile(dir / "Applications/Writer.app/Contents/Info.plist",
            DocumentApp("com.example.writer", {"txt"}, "Editor"));
  // Below the top level only bundles count, listed in name order: a folder that is not named
  // as a bundle and a file that is are not applications.
  WriteFile(dir / "Applications/Corvane Lectra/Acrobat Tools/Contents/Info.plist",
            DocumentApp("com.example.tools", {"pdf"}, "Editor"));
  WriteFile(dir / "Applications/Corvane Lectra/Reader.app", "not a bundle");
  WriteFile(dir / "Applications/Corvane Lectra/Annotator.app/Contents/Info.plist",
            DocumentApp("com.example.annotator", {"pdf"}, "Editor"));
  SandboxSpec spec;
  spec.binds = {{"/Applications", dir / "Applications"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              const std::vector<std::string> expected = {
                  "/Applications/Corvane Lectra/Annotator.app",
                  "/Applications/Corvane Lectra/Lectra.app", "/Applications/Pellum.app"};
              const std::vector<std::string> found = ApplicationsThatEdit("/tmp/probe.pdf");
              std::string text;
              for (const std::string& path : found) text += path + "; ";
              checks.Expect(found == expected, "editors: " + text);
              checks.Expect(ApplicationsThatEdit("/tmp/probe").empty(), "no extension");
              return checks.result();
            }));
}

// A folder below /Applications is read again whenever its entries changed since it was last
// read, also when it was read moments before.
TEST(ApplicationsThatEdit, SeesABundleAddedSinceTheLastQuestion) {
  TempDir dir;
  WriteFile(dir / "Applications/Suite/One.app/Contents/Info.plist",
            DocumentApp("com.example.one", {"pdf"}, "Editor"));
  SandboxSpec spec;
  spec.binds = {{"/Applications", dir / "Applications"}};
  EXPECT_EQ(
      "", RunInSandbox(spec, [] {
        Checks checks;
        // The folder last changed an hour ago: what was read of it may be remembered.
        auto settle = [] {
          timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
          return utimensat(AT_FDCWD, "/Applications/Suite", times, 0) == 0;
        };
        auto editors = [] {
          std::string text;
          for (const std::string& path : ApplicationsThatEdit("/tmp/probe.pdf")) {
            text += path + "; ";
          }
          return text;
        };
        checks.Expect(settle(), "the folder's times can be set");
        checks.Expect(editors() == "/Applications/Suite/One.app; ", "first: " + editors());
        WriteFile("/Applications/Suite/Two.app/Contents/Info.plist",
                  DocumentApp("com.example.two", {"pdf"}, "Editor"));
        checks.Expect(editors() == "/Applications/Suite/One.app; /Applications/Suite/Two.app; ",
                      "after adding: " + editors());
        checks.Expect(settle(), "the folder's times can be set again");
        editors();
        checks.Expect(rename("/Applications/Suite/One.app", "/Applications/Suite/Zed.app") == 0,
                      "rename");
        checks.Expect(editors() == "/Applications/Suite/Two.app; /Applications/Suite/Zed.app; ",
                      "after renaming: " + editors());
        return checks.result();
      }));
}

TEST(RunningApplications, NameProcessesRunFromABundle) {
  TempDir dir;
  const std::string bundle = dir / "Pellum Updater.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  // A real copy is needed because a running process is traced to the file it executes, and that
  // file has to lie inside the bundle. The copy keeps the permission bits of the source, so it can
  // be executed.
  std::filesystem::copy_file("/bin/sleep", bundle + "/Contents/MacOS/Pellum Updater");
  WriteFile(bundle + "/Contents/Info.plist", Plist()
                                                 .Set("CFBundleIdentifier", "com.corvane.HarboVX")
                                                 .Set("CFBundleDisplayName", "Pellum Updater")
                                                 .Xml());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string program = bundle + "/Contents/MacOS/Pellum Updater";
    // The child sleeps for 30 seconds, longer than the polling below can normally take, so it is
    // still running when it is looked up.
    execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    // Reached only when the exec failed. _exit leaves at once, so the child neither goes on with
    // the parent's tests nor runs the destructor that would delete the shared folder.
    _exit(127);
  }
  // The process list shows the child once its exec has happened.
  bool listed = false;
  // Up to 500 rounds with a 10 ms pause give the child about five seconds. Between fork and exec
  // its pid still belongs to a copy of this test program, so the pid alone is not enough and the
  // path must name the bundle as well.
  for (int i = 0; i < 500 && !listed; ++i) {
    for (const ProcessEntry& process : ProcessList()) {
      if (process.pid == child && process.executablePath != "/proc/self/exe" &&
          process.executablePath.find("Pellum Updater.app") != std::string::npos) {
        listed = true;
      }
    }
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stays default-constructed when no entry has the child's pid, and the comparisons below then
  // fail.
  RunningApplication found;
  for (const RunningApplication& application : RunningApplications()) {
    if (application.pid == child) found = application;
  }
  // The child is killed and reaped before the first ASSERT, which leaves the test on failure and
  // would otherwise leave the child running. `found` was filled while the child was alive and
  // stays usable.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(listed);
  EXPECT_EQ("com.corvane.HarboVX", found.bundleIdentifier);
  EXPECT_EQ(bundle, found.bundlePath);
  EXPECT_EQ("Pellum Updater", found.localizedName);
  EXPECT_EQ(bundle + "/Contents/MacOS/Pellum Updater", found.executablePath);
  // This test program does not run from a bundle.
  for (const RunningApplication& application : RunningApplications()) {
    EXPECT_NE(getpid(), application.pid);
  }
  // The child has been reaped by now, so its pid no longer names a running application.
  EXPECT_FALSE(ActivateApplication(child));
  EXPECT_FALSE(IsProcessTranslated());
}

TEST(PostDistributedNotification, SendsOneDatagramWhenTheCentreListens) {
  TempDir dir;
  // Binding a socket creates the socket file but not its parent folders, so they must exist
  // beforehand.
  std::filesystem::create_directories(dir / "private/var/run");
  SandboxSpec spec;
  spec.binds = {{"/private", dir / "private"}};
  EXPECT_EQ("", RunInSandbox(spec, [] {
              Checks checks;
              // Nobody listening: nothing to deliver, and that is no failure.
              checks.Expect(PostDistributedNotification("name", "object"), "without a centre");
              // The test plays the notification centre itself: a datagram socket bound at the path
              // where the notification is expected to arrive.
              const int centre = socket(AF_UNIX, SOCK_DGRAM, 0);
              sockaddr_un address = {};
              address.sun_family = AF_UNIX;
              strcpy(address.sun_path, "/private/var/run/distnoted.sock");
              checks.Expect(
                  bind(centre, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
              checks.Expect(
                  PostDistributedNotification("com.corvane.Update", "com.corvane.Notifier"),
                  "post");
              char buffer[256] = {};
              // A local datagram is already queued when the send returns, so no waiting is needed.
              // If nothing was sent, MSG_DONTWAIT makes recv return -1 instead of hanging the
              // test.
              const ssize_t n = recv(centre, buffer, sizeof buffer, MSG_DONTWAIT);
              // Name and object travel as one text with a tab between them. A failed recv is
              // turned into length 0, because -1 converted to a size would be enormous.
              checks.ExpectEq(std::string("com.corvane.Update\tcom.corvane.Notifier"),
                              std::string(buffer, n > 0 ? n : 0), "datagram");
              close(centre);
              return checks.result();
            }));
}

}  // namespace
}  // namespace platform
