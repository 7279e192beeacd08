// Install folder and launch path resolution, and the bookmark decoder.

#include "feyda/utils/path_resolution.h"

#include <gtest/gtest.h>

#include <map>

#include "support/bookmark_builder.h"
#include "support/file_tree.h"

using feyda::DecodeBookmarkBytes;
using feyda::DecodeBookmarkData;
using inventory_test::BookmarkBuilder;

namespace {

// The stored properties of one product, held in a map as an inventory would hold them.
class StoredProperties : public feyda::InstalledProductProperties {
 public:
  std::map<std::string, std::string> values;
  // Checked before the map, so it overrides stored values too.
  int failingStatus = 0;  // when set, every read fails with it

  // A name that is not stored gives 10 and leaves out alone, while a stored empty text gives 0.
  // The cases below rely on that difference between an empty value and none.
  int readProperty(const char* name, std::string& out) override {
    if (failingStatus != 0) return failingStatus;
    auto it = values.find(name);
    if (it == values.end()) return 10;
    out = it->second;
    return 0;
  }
  // Goes through readProperty, so failingStatus and the 10 for a missing name apply here as well.
  int readLaunchPath(std::string& out) override { return readProperty("AppLaunch", out); }
};

TEST(DecodeBookmark, PathFromComponents) {
  std::string path = "untouched";
  // ForPath gives the encoded text that DecodeBookmarkData takes, while Build gives the raw bytes
  // for DecodeBookmarkBytes.
  ASSERT_TRUE(DecodeBookmarkData(BookmarkBuilder::ForPath("/Applications/Ph 2024/Ph.app"), path));
  EXPECT_EQ("/Applications/Ph 2024/Ph.app", path);
  // The components may sit in the first table of contents as well.
  const auto single = BookmarkBuilder::Build({"Users", "Zoë"}, false);
  ASSERT_TRUE(DecodeBookmarkBytes(single.data(), single.size(), path));
  EXPECT_EQ("/Users/Zoë", path);
  // Line breaks and other characters outside the alphabet are skipped.
  std::string wrapped = BookmarkBuilder::ForPath("/Library/X");
  // Twenty characters are five whole Base64 groups, so the break falls between two groups in the
  // middle of the text, and decoding has to go on after it.
  wrapped.insert(20, "\n  ");
  ASSERT_TRUE(DecodeBookmarkData(wrapped, path));
  EXPECT_EQ("/Library/X", path);
  // A bookmark without components names the root folder and is not an error.
  const auto root = BookmarkBuilder::Build({});
  ASSERT_TRUE(DecodeBookmarkBytes(root.data(), root.size(), path));
  EXPECT_EQ("/", path);
}

TEST(DecodeBookmark, RejectsWhatIsNotAUsableBookmark) {
  using Bytes = BookmarkBuilder::Bytes;
  // The damaged copies below start from these bytes and change one thing each, so a refusal can be
  // put down to that change.
  const Bytes good = BookmarkBuilder::Build({"Applications", "X.app"});
  struct Case {
    const char* why;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  Bytes magic = good;
  magic[0] = 'a';
  cases.push_back({"alias record magic", magic});
  // The last 8 bytes go, but the size field still declares the full length.
  cases.push_back({"truncated", Bytes(good.begin(), good.end() - 8)});
  Bytes bigger = good;
  // The declared size is at offset 4. One more than the real length is the smallest possible
  // overrun.
  BookmarkBuilder::patch(bigger, 4, static_cast<uint32_t>(good.size() + 1));
  cases.push_back({"declared size past the end", bigger});
  Bytes header = good;
  // The header size is at offset 12. When it equals the whole length, no room is left for the data
  // after the header.
  BookmarkBuilder::patch(header, 12, static_cast<uint32_t>(good.size()));
  cases.push_back({"header as large as the file", header});
  Bytes toc = good;
  // The offset of the first table is at byte 48. The value is close to the 32-bit limit:
  // 0xfffffff0 + 48 wraps to 0x20, so a bounds check on a 32-bit sum would let it through.
  BookmarkBuilder::patch(toc, 48, 0xfffffff0);
  cases.push_back({"table offset past the end", toc});
  // With true the path sits in a later table that is reached through the first one's "next", so a
  // decoder that follows the links without a limit would never finish.
  Bytes loop = BookmarkBuilder::Build({"a"}, true);
  // Point the first table's "next" at itself: its entries never hold the path.
  {
    // Reads the offset with its lowest byte first: the bytes 08 01 00 00 give 0x108. The last byte
    // is widened to unsigned first because shifting it by 24 could reach the sign bit of an int.
    uint32_t first = loop[48] | loop[49] << 8 | loop[50] << 16 | uint32_t(loop[51]) << 24;
    // Offsets count from byte 48, and "next" lies 12 bytes into a table. For a first offset of 8
    // the patch would land at byte 68.
    BookmarkBuilder::patch(loop, 48 + first + 12, first);
  }
  cases.push_back({"tables in a loop", loop});
  // Joined into a path, these would change its meaning: ".." would cancel Applications, and "a/b"
  // would turn one component into two.
  for (const char* bad : {"..", ".", "", "a/b"}) {
    cases.push_back({bad, BookmarkBuilder::Build({"Applications", bad})});
  }
  // The length 3 is given because a string built from the bare literal would end at the NUL and
  // hold only "a".
  cases.push_back(
      {"NUL in a component", BookmarkBuilder::Build({"Applications", std::string("a\0b", 3)})});
  for (const Case& c : cases) {
    std::string path = "untouched";
    EXPECT_FALSE(DecodeBookmarkBytes(c.bytes.data(), c.bytes.size(), path)) << c.why;
    EXPECT_EQ("untouched", path) << c.why;
  }
  std::string path = "untouched";
  EXPECT_FALSE(DecodeBookmarkData("", path));
  EXPECT_FALSE(DecodeBookmarkData("Ym9vaw=", path));  // not Base64 of anything whole
  // Text that decodes as a bookmark is still refused as alias data.
  EXPECT_FALSE(feyda::DecodeAliasData(BookmarkBuilder::ForPath("/Applications"), path));
  EXPECT_EQ("untouched", path);
}

TEST(ResolveInstallDir, FromEachKindOfStoredLocation) {
  inventory_test::TempDir tmp;
  const std::string app = tmp.path() + "/Applications/Ph";
  const std::string trashed = tmp.path() + "/Users/a/.Trash/Ph";
  // Stored launch data is a second condition on a decoded install folder. With this path the
  // result is 0; with "/x" added, which is not on disk, it is 10 although the install folder
  // exists.
  const std::string launch = app + "/Ph.app";
  // Making the launch folder also makes its parent, the install folder.
  inventory_test::MakeDirs(launch);
  inventory_test::MakeDirs(trashed);
  // This path is never created and stands for a folder that has been removed.
  const std::string gone = tmp.path() + "/Applications/Gone";
  const std::string bookmark = BookmarkBuilder::ForPath(app);
  const std::string alias =
      "AAAAAAEMAAIAAAxNYWNpbnRvc2ggSEQ=";  // an alias record: not decoded here
  struct Case {
    const char* why;
    std::map<std::string, std::string> values;
    // 0 means a usable folder and 10 none, the same 10 that StoredProperties gives for a missing
    // name.
    int code;
    std::string path;
  };
  // Stored bookmark data goes before InstallDir, and its failure is final: a bookmark into the
  // Trash gives 10 even though InstallDir names an existing folder.
  const Case cases[] = {
      {"plain path", {{"InstallDir", app}}, 0, app},
      {"plain path that is gone", {{"InstallDir", gone}}, 10, ""},
      // The plain path is taken as stored; only decoded locations are held to the Trash rule.
      {"plain path in the Trash", {{"InstallDir", trashed}}, 0, trashed},
      {"nothing stored", {}, 10, ""},
      {"bookmark", {{"installDirBookmarkData", bookmark}, {"InstallDir", gone}}, 0, app},
      {"bookmark into the Trash",
       {{"installDirBookmarkData", BookmarkBuilder::ForPath(trashed)}, {"InstallDir", app}},
       10,
       ""},
      {"bookmark of a folder that is gone",
       {{"installDirBookmarkData", BookmarkBuilder::ForPath(gone)}},
       10,
       ""},
      {"bookmark that does not decode",
       {{"installDirBookmarkData", "bm90IGEgYm9va21hcms="}, {"InstallDir", app}},
       10,
       ""},
      // A stored alias text, even an empty one, is what is decoded: the bookmark is not tried.
      {"empty alias text, bookmark beside it unused",
       {{"installDirAliasData", ""}, {"installDirBookmarkData", bookmark}, {"InstallDir", app}},
       10,
       ""},
      {"empty bookmark text", {{"installDirBookmarkData", ""}, {"InstallDir", app}}, 10, ""},
      {"alias record, bookmark beside it unused",
       {{"installDirAliasData", alias}, {"installDirBookmarkData", bookmark}},
       10,
       ""},
      {"good launch bookmark",
       {{"installDirBookmarkData", bookmark},
        {"launchPathBookmarkData", BookmarkBuilder::ForPath(launch)}},
       0,
       app},
      {"launch bookmark that is gone",
       {{"installDirBookmarkData", bookmark},
        {"launchPathBookmarkData", BookmarkBuilder::ForPath(launch + "/x")}},
       10,
       ""},
      {"launch alias record",
       {{"installDirBookmarkData", bookmark}, {"launchPathAliasData", alias}},
       10,
       ""},
  };
  for (const Case& c : cases) {
    StoredProperties properties;
    properties.values = c.values;
    std::string out = "";
    EXPECT_EQ(c.code, feyda::ResolveInstallDir(properties, out)) << c.why;
    // A failed lookup must leave the text empty, so no refused location reaches the caller.
    EXPECT_EQ(c.path, out) << c.why;
  }
  StoredProperties failing;
  // 14 differs from the 10 of a missing property, so the check below shows that a read error is
  // passed on and not taken for "nothing stored".
  failing.failingStatus = 14;
  std::string out;
  EXPECT_EQ(14, feyda::ResolveInstallDir(failing, out));
}

TEST(ResolveLaunchPath, DecodedOrPlain) {
  const std::string launch = "/Applications/Ph/Ph.app";
  struct Case {
    const char* why;
    std::map<std::string, std::string> values;
    int code;
    std::string path;
  };
  // Unlike the install folder, a launch location that does not decode falls back to AppLaunch. One
  // that decodes into the Trash does not, and gives 10 with AppLaunch set. The plain path comes
  // back as stored, with the "[InstallDir]" token unexpanded.
  const Case cases[] = {
      // A decoded launch path need not exist; only the Trash rules it out.
      {"bookmark", {{"launchPathBookmarkData", BookmarkBuilder::ForPath(launch)}}, 0, launch},
      {"bookmark into the Trash",
       {{"launchPathBookmarkData", BookmarkBuilder::ForPath("/Users/a/.Trash/Ph.app")},
        {"AppLaunch", launch}},
       10,
       ""},
      {"undecodable falls back to the plain path",
       {{"launchPathAliasData", "AAAA"}, {"AppLaunch", "[InstallDir]/Ph.app"}},
       0,
       "[InstallDir]/Ph.app"},
      {"empty alias text falls back to the plain path, bookmark unused",
       {{"launchPathAliasData", ""},
        {"launchPathBookmarkData", BookmarkBuilder::ForPath(launch)},
        {"AppLaunch", "/plain"}},
       0,
       "/plain"},
      {"nothing stored", {}, 10, ""},
  };
  for (const Case& c : cases) {
    StoredProperties properties;
    properties.values = c.values;
    std::string out;
    EXPECT_EQ(c.code, feyda::ResolveLaunchPath(properties, out)) << c.why;
    EXPECT_EQ(c.path, out) << c.why;
  }
}

}  // namespace
