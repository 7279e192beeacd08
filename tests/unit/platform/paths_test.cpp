#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(FilePathFromURL, DecodesLocalFileURLsOnly) {
  struct Case {
    const char* url;
    bool ok;
    const char* path;
  };
  // The host must be empty or exactly "localhost", so "localhostx" is refused. Escapes that are
  // cut short, are not hexadecimal or stand for a zero byte fail the whole URL.
  const Case cases[] = {
      {"file:///Applications/Corvane%20Pellum%20Pro/Corvane%20Pellum%20Pro.app/", true,
       "/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app/"},
      {"file://localhost/Applications/A.app", true, "/Applications/A.app"},
      {"FILE:///a%2fb", true, "/a/b"},           // an escaped "/" is a "/" of the path
      {"file:///a?query#fragment", true, "/a"},  // neither is part of the path
      {"file:///caf%C3%A9", true, "/caf\xc3\xa9"},
      {"file://server/share/a", false, ""},  // another machine's file
      {"file://localhostx/a", false, ""},
      {"http://example.com/a", false, ""},
      {"/Applications/A.app", false, ""},  // a path, not a URL
      {"file:///a%2", false, ""},
      {"file:///a%zz", false, ""},
      {"file:///a%00b", false, ""},
      {"file://", false, ""},
  };
  for (const Case& c : cases) {
    // The marker shows that a refused URL leaves the output alone.
    std::string path = "untouched";
    EXPECT_EQ(c.ok, platform::FilePathFromURL(c.url, path)) << c.url;
    EXPECT_EQ(c.ok ? c.path : "untouched", path) << c.url;
  }
}

TEST(StandardizePath, ResolvesDotsAndSlashesWithoutTheFileSystem) {
  struct Case {
    const char* path;
    const char* standard;
  };
  // A ".." removes the name before it: in "a/../../b" the first one cancels "a", and the second
  // has nothing left to cancel and is kept, since the path is relative. An empty path stays empty
  // and does not become ".".
  const Case cases[] = {
      {"/Applications/A.app/", "/Applications/A.app"},
      {"//Applications///./A.app", "/Applications/A.app"},
      {"/Applications/X/../A.app", "/Applications/A.app"},
      {"/../..", "/"},  // never above the root
      {"/", "/"},
      {"a/../../b", "../b"},
      {"./a/.", "a"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.standard, platform::StandardizePath(c.path)) << c.path;
}

TEST(BundleOfExecutable, IsTheAppFolderTwoAboveTheExecutable) {
  struct Case {
    const char* executable;
    const char* bundle;
  };
  const Case cases[] = {
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app"},
      {"Install.app/Contents/MacOS/Install", "Install.app"},  // relative, inside an image
      {"/A.app/Contents/MacOS/B.app/Contents/MacOS/B", "/A.app/Contents/MacOS/B.app"},
      {"/A.app/Contents/MacOS/sub/tool", ""},  // deeper than the bundle's executable folder
      {"/A.app/Contents/MacOS/", ""},
      {"/.app/Contents/MacOS/A", ""},
      {"/Applications/A/Contents/MacOS/A", ""},  // not an .app
      {"Install", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bundle, platform::BundleOfExecutable(c.executable)) << c.executable;
  }
}

}  // namespace
