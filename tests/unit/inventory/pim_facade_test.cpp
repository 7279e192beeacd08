// The handle interface and TarnPIMDBHelper over a real inventory file.

#include <gtest/gtest.h>

#include "inventory/c_exception.h"
#include "inventory/pim_handle.h"
#include "inventory/tarn_pim_db_helper.h"
#include "support/bookmark_builder.h"
#include "support/inventory_fixture.h"

using namespace inventory_test;

namespace {

// Gives each test its own temporary tree with an inventory of the cases that decide an answer: a
// product with an existing folder, one without a stored folder, one whose bookmark leads into the
// Trash, and one that another product references.
class PIMFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = root_.path() + "/Applications/Ph";
    MakeDirs(app_);
    // The writer is local, so its connection closes at the end of SetUp, before a test opens the
    // file.
    InventoryWriter w(InventoryPath(root_.path()));
    // Installed, with its folder present.
    w.product("PHSP", "24.0", "64Bit", "1");
    w.meta("PHSP", "24.0", "64Bit", "InstallDir", app_);
    w.meta("PHSP", "24.0", "64Bit", "Platform", "macuniversal");
    // The same code for Apple silicon, without Platform metadata and without a folder.
    w.product("PHSP", "24.0", "Arm64Bit", "1");
    // An old 32-bit product.
    w.product("OLD", "1.0", "32Bit", "1");
    w.meta("OLD", "1.0", "32Bit", "InstallDir", app_);
    // Its folder was moved to the Trash; the bookmark followed it there.
    MakeDirs(root_.path() + "/Users/a/.Trash/Il");
    w.product("ILST", "28.0", "64Bit", "1");
    w.meta("ILST", "28.0", "64Bit", "installDirBookmarkData",
           BookmarkBuilder::ForPath(root_.path() + "/Users/a/.Trash/Il"));
    w.package("PHSP", "24.0", "64Bit", "Core", "24.0.1");
    // Reads as: OLD is referenced by the 64-bit PHSP. That keeps OLD out of the top-level list and
    // makes PHSP the answer when OLD's referencing products are asked for.
    w.reference("OLD", "1.0", "32Bit", "PHSP", "24.0", "64Bit");
  }

  TempDir root_;
  std::string app_;
};

// Separates three refusals: 1 for a bad argument, 20 for a handle that is not registered, 10 for
// data that is not there. A handle already closed and an address that pimOpen never gave out both
// get 20.
TEST_F(PIMFacade, HandlesAreCheckedAndClosedOnce) {
  InventoryHandle handle = nullptr;
  EXPECT_EQ(1, pimOpen(nullptr, false, root_.path()));
  ASSERT_EQ(0, pimOpen(&handle, false, root_.path()));
  InventoryHandle other = nullptr;
  ASSERT_EQ(0, pimOpen(&other, false, root_.path()));
  EXPECT_NE(handle, other);
  const char* text = "untouched";
  EXPECT_EQ(1, pimGetProductMeta(handle, nullptr, "24.0", 1, "Platform", &text));
  EXPECT_STREQ("", text) << "a registered handle always sets its output";
  EXPECT_EQ(1, pimGetProductMeta(handle, "PHSP", "24.0", 1, "Platform", nullptr));
  EXPECT_EQ(0, pimGetProductMeta(handle, "PHSP", "24.0", 1, "Platform", &text));
  EXPECT_STREQ("macuniversal", text);
  // PHSP has no value under index 1, and the text left by the call above must not remain in the
  // output.
  EXPECT_EQ(10, pimGetProductMetaByIndex(handle, "PHSP", "24.0", 1, 1, &text));
  EXPECT_STREQ("", text);
  EXPECT_EQ(0, pimClose(handle));
  EXPECT_EQ(20, pimClose(handle));
  EXPECT_EQ(1, pimClose(nullptr));
  const char stranger[] = "not a handle";
  int status = -1;
  PIMWrapper::PIMProductRecord** records = nullptr;
  int count = 0;
  text = "untouched";
  EXPECT_EQ(20, pimGetInstallStatus(stranger, "PHSP", "24.0", 1, &status));
  EXPECT_EQ(20, pimGetProductMeta(stranger, "PHSP", "24.0", 1, "Platform", &text));
  EXPECT_EQ(20, pimGetInstalledProductList(handle, &records, &count));
  EXPECT_EQ(20, ResolveInstallDir(stranger, "PHSP", "24.0", 1, &text));
  // With an unregistered handle the outputs keep their old values, unlike the calls above on a
  // registered one.
  EXPECT_EQ(-1, status);
  EXPECT_STREQ("untouched", text);
  EXPECT_EQ(0, pimClose(other));
}

// The stored status is not enough: PHSP for family 2 has a row with status 1, yet without a stored
// folder it gives 10 and 3, the same as a missing row. Family 3 is not accepted as an argument, so
// the result is 1 and the status stays -1.
TEST_F(PIMFacade, InstallStatusChecksTheInstallFolder) {
  InventoryHandle handle = nullptr;
  ASSERT_EQ(0, pimOpen(&handle, false, root_.path()));
  struct Case {
    const char* code;
    const char* version;
    int family;
    int result;
    int status;
  };
  const Case cases[] = {
      {"PHSP", "24.0", 1, 0, 1},  {"PHSP", "24.0", 2, 10, 3},  // no install folder stored
      {"ILST", "28.0", 1, 10, 3},                              // its folder is in the Trash
      {"NONE", "1.0", 1, 10, 3},                               // no row
      {"PHSP", "24.0", 3, 1, -1},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ(c.result, pimGetInstallStatus(handle, c.code, c.version, c.family, &status))
        << c.code << " " << c.family;
    EXPECT_EQ(c.status, status) << c.code << " " << c.family;
  }
  const char* dir = nullptr;
  EXPECT_EQ(0, ResolveInstallDir(handle, "PHSP", "24.0", 1, &dir));
  EXPECT_EQ(app_, dir);
  EXPECT_EQ(0, pimClose(handle));
}

// How the stored kinds of install folder decide the status through a handle.
TEST(PIMFacadeInstallFolder, PlainTrashPathCountsAndAnEmptyAliasDecodesToNothing) {
  // This test has a suite name of its own because GoogleTest does not allow TEST and TEST_F to
  // share one.
  TempDir root;
  const std::string app = root.path() + "/Applications/Ph";
  const std::string trashed = root.path() + "/Users/a/.Trash/Ph";
  MakeDirs(app);
  MakeDirs(trashed);
  {
    InventoryWriter w(InventoryPath(root.path()));
    // A plain install folder in the Trash is taken as stored: it exists, so the product counts.
    w.product("PLTR", "1.0", "64Bit", "1");
    w.meta("PLTR", "1.0", "64Bit", "InstallDir", trashed);
    // An empty alias text is what is decoded, and it decodes to nothing: the good bookmark
    // beside it is never tried.
    w.product("EMPT", "1.0", "64Bit", "1");
    w.meta("EMPT", "1.0", "64Bit", "installDirAliasData", "");
    w.meta("EMPT", "1.0", "64Bit", "installDirBookmarkData", BookmarkBuilder::ForPath(app));
    // This folder exists, yet the product is reported as not found, so neither it nor the bookmark
    // serves as a fallback once alias data is present.
    w.meta("EMPT", "1.0", "64Bit", "InstallDir", app);
  }
  InventoryHandle handle = nullptr;
  ASSERT_EQ(0, pimOpen(&handle, false, root.path()));
  int status = -1;
  const char* dir = nullptr;
  EXPECT_EQ(0, pimGetInstallStatus(handle, "PLTR", "1.0", 1, &status, &dir));
  EXPECT_EQ(1, status);
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(trashed, dir) << "the status check hands out the folder it resolved";
  status = -1;
  dir = nullptr;
  EXPECT_EQ(10, pimGetInstallStatus(handle, "EMPT", "1.0", 1, &status, &dir));
  EXPECT_EQ(3, status);
  EXPECT_EQ(nullptr, dir);
  EXPECT_EQ(0, pimClose(handle));
}

// 0 is the 32-bit family, 1 the 64-bit one and 2 the Arm one. Note that macarm64 gives 1, while
// WinArm64 gives 2.
TEST(PlatformToFamily, MapsPlatformTexts) {
  const std::pair<const char*, int> cases[] = {
      {"osx10", 0},    {"OSX", 0},          {"win32", 0},    {"WinArm64", 2},
      {"osx10-64", 1}, {"macuniversal", 1}, {"macarm64", 1}, {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, platformToFamily(c.first)) << c.first;
}

TEST_F(PIMFacade, HelperSpeaksInPlatformTexts) {
  TarnPIMDBHelper helper(true, root_.path());
  std::vector<ProductKey> keys;
  helper.getProductList(false, keys);
  // Platform metadata wins; without it the family gives the default platform.
  EXPECT_EQ((std::vector<ProductKey>{{"PHSP", "24.0", "macuniversal"},
                                     {"PHSP", "24.0", "osx10-64"},
                                     {"OLD", "1.0", "osx10"},
                                     {"ILST", "28.0", "osx10-64"}}),
            keys);
  // True asks for top-level products: four less OLD makes three. The vector still held four
  // entries from the call before, so the size also shows that the list is replaced, not extended.
  helper.getProductList(true, keys);
  EXPECT_EQ(3u, keys.size()) << "OLD is referenced";
  helper.getReferencingProducts("OLD", "1.0", "osx10", keys);
  EXPECT_EQ((std::vector<ProductKey>{{"PHSP", "24.0", "macuniversal"}}), keys);
  // osx10-64 stands for family 1 and OLD has just a 32-bit row, so nothing matches: the list is
  // emptied and lastStatus gives 10.
  helper.getReferencingProducts("OLD", "1.0", "osx10-64", keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(10, helper.lastStatus());

  // Every 64-bit platform text, Apple silicon included, reads the 64Bit rows.
  EXPECT_EQ(1, helper.getInstallStatus("PHSP", "24.0", "macarm64"));
  EXPECT_EQ(3, helper.getInstallStatus("ILST", "28.0", "osx10-64"));
  std::string text = "stale";
  EXPECT_TRUE(helper.getInstallDirectory("PHSP", "24.0", "osx10-64", text));
  EXPECT_EQ(app_, text);
  EXPECT_FALSE(helper.getInstallDirectory("ILST", "28.0", "osx10-64", text));
  EXPECT_EQ("", text);
  EXPECT_TRUE(helper.getProductMetaByIndex("PHSP", "24.0", "macarm64", 4, text));
  EXPECT_EQ("macuniversal", text);
  EXPECT_FALSE(helper.getProductMeta("PHSP", "24.0", "osx10", "Platform", text));
  EXPECT_EQ("", text);
  // The leftover entry shows that getPackages replaces the vector's content; the unmatched
  // platform below empties it too.
  std::vector<std::pair<std::string, std::string>> packages = {{"stale", ""}};
  helper.getPackages("PHSP", "24.0", "osx10-64", packages);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Core", "24.0.1"}}), packages);
  helper.getPackages("PHSP", "24.0", "osx10", packages);
  EXPECT_TRUE(packages.empty());
}

TEST(TarnPIMDBHelperOpen, MissingInventoryIsCreatedEmptyAndRemovedOrRefused) {
  TempDir root;
  try {
    TarnPIMDBHelper helper(false, root.path());
    FAIL() << "opened a missing inventory read-only";
  } catch (const CException& e) {
    EXPECT_EQ(105, e.code());
    EXPECT_EQ("unable to open database file", e.message());
  }
  {
    TarnPIMDBHelper helper(true, root.path());
    EXPECT_TRUE(Exists(InventoryPath(root.path())));
    std::vector<ProductKey> keys = {{"x", "y", "z"}};
    helper.getProductList(false, keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(3, helper.getInstallStatus("PHSP", "24.0", "osx10-64"));
  }
  EXPECT_FALSE(Exists(InventoryPath(root.path())));
  // No inventory can be made where the folder cannot be created.
  WriteFile(root.path() + "/blocked/Library", "a file where a folder belongs");
  try {
    TarnPIMDBHelper helper(true, root.path() + "/blocked");
    FAIL() << "opened an inventory below a file";
  } catch (const CException& e) {
    EXPECT_EQ(105, e.code());
    EXPECT_EQ("unable to open database file", e.message());
  }
}

}  // namespace
