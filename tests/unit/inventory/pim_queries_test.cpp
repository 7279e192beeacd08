// The query operations of one open inventory against a real schema-2 file.

#include <gtest/gtest.h>

#include "inventory/pim_db_communicator.h"
#include "unit/inventory/inventory_fixture.h"

using namespace inventory_test;
using PIMWrapper::PIMDBCommunicator;
using PIMWrapper::PIMProductRecord;

namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows RecordRows(PIMProductRecord** records, int count) {
  Rows rows;
  for (int i = 0; i < count; ++i) {
    rows.push_back({records[i]->sapCode, records[i]->productVersion,
                    std::to_string(records[i]->processorFamily), records[i]->info});
  }
  return rows;
}

class PIMQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    InventoryWriter w(InventoryPath(root_.path()));
    w.product("PHSP", "24.0", "64Bit", "1");
    w.product("PHSP", "24.0", "Arm64Bit", "0");
    w.product("O'Brien", "1.0", "64Bit", "2");  // a code with a quote is matched literally
    w.product("KBRG", "13.0", "64Bit", "7");    // an unknown status
    w.product("ODD", "1.0", "PPC", "1");        // a family this program does not know
    w.product("NEG", "1.0", "32Bit", "-1");
    w.product("NUL", "1.0", "32Bit", "<null>");
    w.meta("PHSP", "24.0", "64Bit", "Name", "Photo");
    w.meta("PHSP", "24.0", "64Bit", "Platform", "osx10-64");
    w.meta("O'Brien", "1.0", "64Bit", "Name", "it's");
    w.package("PHSP", "24.0", "64Bit", "Core", "24.0.1");
    w.package("PHSP", "24.0", "64Bit", "Core_stripped", "24.0.1");
    // KBRG is a dependency of the 64-bit PHSP.
    w.reference("KBRG", "13.0", "64Bit", "PHSP", "24.0", "64Bit", "Requires");
    ASSERT_EQ(0, pim_.openDatabase(false));
  }

  TempDir root_;
  PIMDBCommunicator pim_{root_.path()};
};

TEST_F(PIMQueries, InstallStatus) {
  struct Case {
    const char* code;
    const char* version;
    int family;
    int result;
    int status;  // -1: left untouched
  };
  const Case cases[] = {
      {"PHSP", "24.0", 1, 0, 1},   {"PHSP", "24.0", 2, 0, 0},
      {"PHSP", "24.0", 0, 10, 3},  // no 32-bit row
      {"O'Brien", "1.0", 1, 0, 2}, {"O'Brien' OR '1'='1", "1.0", 1, 10, 3},
      {"KBRG", "13.0", 1, 0, 3},  // Status 7 reads as unknown
      {"NEG", "1.0", 0, 0, 3},     {"NUL", "1.0", 0, 0, 3},
      {nullptr, "24.0", 1, 1, -1}, {"PHSP", nullptr, 1, 1, -1},
      {"PHSP", "24.0", 3, 1, -1},  {"PHSP", "24.0", -1, 1, -1},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ(c.result, pim_.getProductInstallStatus(c.code, c.version, c.family, &status))
        << (c.code ? c.code : "(null)") << " " << c.family;
    EXPECT_EQ(c.status, status) << (c.code ? c.code : "(null)") << " " << c.family;
  }
  EXPECT_EQ(0, pim_.getProductInstallStatus("PHSP", "24.0", 1, nullptr));
}

TEST_F(PIMQueries, ProductMeta) {
  struct Case {
    const char* code;
    const char* key;
    int family;
    int result;
    const char* value;
  };
  const Case cases[] = {
      {"PHSP", "Name", 1, 0, "Photo"},  {"O'Brien", "Name", 1, 0, "it's"},
      {"PHSP", "name", 1, 10, nullptr},  // keys are exact
      {"PHSP", "Name", 2, 10, nullptr}, {"PHSP", nullptr, 1, 1, nullptr},
      {"PHSP", "Name", 5, 1, nullptr},
  };
  for (const Case& c : cases) {
    const char* value = nullptr;
    const char* version = std::string(c.code) == "PHSP" ? "24.0" : "1.0";
    EXPECT_EQ(c.result, pim_.getProductMetaInfo(c.code, version, c.family, c.key, &value))
        << c.code << " " << (c.key ? c.key : "(null)");
    EXPECT_STREQ(c.value, value) << c.code << " " << (c.key ? c.key : "(null)");
  }
  const char* value = nullptr;
  EXPECT_EQ(0, pim_.getProductMetaInfoByIndex("PHSP", "24.0", 1, 4, &value));
  EXPECT_STREQ("osx10-64", value);
  EXPECT_EQ(0, pim_.getProductMetaInfoByIndex("PHSP", "24.0", 1, 7, &value));
  EXPECT_STREQ("Photo", value);
  EXPECT_EQ(10, pim_.getProductMetaInfoByIndex("PHSP", "24.0", 1, 8, &value));
  EXPECT_EQ(1, pim_.getProductMetaInfoByIndex("PHSP", "24.0", 1, 9, &value));
  EXPECT_EQ(1, pim_.getProductMetaInfoByIndex("PHSP", "24.0", 1, -1, &value));
}

TEST_F(PIMQueries, ProductListsAndReferences) {
  PIMProductRecord** records = nullptr;
  int count = 0;
  ASSERT_EQ(0, pim_.getInstalledProductList(&records, &count));
  const Rows all = RecordRows(records, count);
  EXPECT_EQ((Rows{{"PHSP", "24.0", "1", "1"},
                  {"PHSP", "24.0", "2", "0"},
                  {"O'Brien", "1.0", "1", "2"},
                  {"KBRG", "13.0", "1", "7"},
                  {"ODD", "1.0", "3", "1"},
                  {"NEG", "1.0", "0", "-1"},
                  {"NUL", "1.0", "0", ""}}),
            all);

  // KBRG is referenced, ODD cannot be asked about: both are left out of the top level.
  PIMProductRecord** top = nullptr;
  int topCount = 0;
  ASSERT_EQ(0, pim_.getTopLevelProductList(&top, &topCount));
  EXPECT_EQ((Rows{{"PHSP", "24.0", "1", "1"},
                  {"PHSP", "24.0", "2", "0"},
                  {"O'Brien", "1.0", "1", "2"},
                  {"NEG", "1.0", "0", "-1"},
                  {"NUL", "1.0", "0", ""}}),
            RecordRows(top, topCount));
  // Results handed out earlier stay valid.
  EXPECT_EQ(all, RecordRows(records, count));

  ASSERT_EQ(0, pim_.getProductReferences("KBRG", "13.0", 1, &records, &count));
  EXPECT_EQ((Rows{{"PHSP", "24.0", "1", "Requires"}}), RecordRows(records, count));
  EXPECT_EQ(10, pim_.getProductReferences("PHSP", "24.0", 1, &records, &count));
  EXPECT_EQ(1, pim_.getProductReferences("KBRG", "13.0", 3, &records, &count));
  EXPECT_EQ(1, pim_.getProductReferences(nullptr, "13.0", 1, &records, &count));
  EXPECT_EQ(1, pim_.getProductReferences("KBRG", "13.0", 1, nullptr, &count));
  EXPECT_EQ(1, pim_.getInstalledProductList(&records, nullptr));
  EXPECT_EQ(1, pim_.getTopLevelProductList(nullptr, &count));
}

TEST_F(PIMQueries, PackageList) {
  PIMWrapper::PIMPackageSet* set = nullptr;
  ASSERT_EQ(0, pim_.getPackageList("PHSP", "24.0", 1, &set));
  EXPECT_STREQ("PHSP", set->sapCode);
  EXPECT_STREQ("24.0", set->productVersion);
  EXPECT_EQ(1, set->processorFamily);
  ASSERT_EQ(2, set->count);
  EXPECT_STREQ("Core", set->packages[0]->packageName);
  EXPECT_STREQ("Core_stripped", set->packages[1]->packageName);
  EXPECT_STREQ("24.0.1", set->packages[1]->packageVersion);
  PIMWrapper::PIMPackageSet* none = nullptr;
  EXPECT_EQ(10, pim_.getPackageList("PHSP", "24.0", 2, &none));
  EXPECT_EQ(10, pim_.getPackageList(nullptr, nullptr, 7, &none));
  EXPECT_EQ(nullptr, none);
}

TEST(PIMQueriesClosed, AnUnopenedInventoryAnswersWithoutRunning) {
  TempDir root;
  PIMDBCommunicator pim(root.path());
  int status = -1;
  EXPECT_NE(0, pim.getProductInstallStatus("PHSP", "24.0", 1, &status));
  EXPECT_EQ(-1, status);
}

}  // namespace
