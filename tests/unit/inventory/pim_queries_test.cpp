// The query operations of one open inventory against a real schema-2 file.

#include <gtest/gtest.h>

#include <map>

#include "inventory/pim_db_communicator.h"
#include "support/inventory_fixture.h"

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

// Cells that the installers' own code never writes, read as SQL compares them: only a text cell
// equals a text asked for, and a status is 0 to 2 only when it holds exactly that number. Each
// question is asked live and again inside a read transaction, which must answer the same.
TEST(PIMQueriesOddCells, ReadAsSqlCompares) {
  TempDir root;
  {
    InventoryWriter w(InventoryPath(root.path()));
    RawDb& db = w.db();
    db.exec(
        "INSERT INTO product_installation_info VALUES ('REAL', '1', '64Bit', 1.5), "
        "('WHOLE', '1', '64Bit', 2.0), ('BLOB', '1', '64Bit', x'31'), "
        "('HUGE', '1', '64Bit', 99999999999999999999), ('ABC', '1', '64Bit', '1abc'), "
        "('TXT', '1', '64Bit', CAST('1' AS TEXT)), (NULL, '1', '64Bit', 1), "
        "(x'4b4559', '1', '64Bit', 1)");
    db.exec(
        "INSERT INTO product_installation_meta_info VALUES "
        "('M', '1', '64Bit', x'506c6174666f726d', 'blob key'), "
        "('M', '1', '64Bit', 'Name', NULL), ('M', '1', '64Bit', 'BuildGuid', x'41'), "
        "(x'4d', '1', '64Bit', 'InstallLang', 'blob product'), "
        "('M', '1', x'3634426974', 'modules', 'blob family'), "
        "(NULL, '1', '64Bit', 'Platform', 'null product'), ('M', '1', '64Bit', NULL, 'x')");
    // Packages written out of their key's order, one of them under a BLOB product code.
    db.exec(
        "INSERT INTO package_installation_info VALUES ('M', '1', '64Bit', 'b', '2'), "
        "('M', '1', '64Bit', 'a', NULL), (x'4d', '1', '64Bit', 'blob', '1')");
    db.exec(
        "INSERT INTO product_reference_info VALUES ('M', '1', '64Bit', 'Z', '1', '64Bit', NULL), "
        "('M', '1', '64Bit', 'A', '1', 'Arm64Bit', 'Requires'), "
        "(x'4d', '1', '64Bit', 'B', '1', '64Bit', 'blob')");
  }
  PIMDBCommunicator pim(root.path());
  ASSERT_EQ(0, pim.openDatabase(false));
  struct StatusCase {
    const char* code;
    int result;
    int status;
  };
  const StatusCase statuses[] = {
      {"REAL", 0, 3},   // a fraction
      {"WHOLE", 0, 2},  // 2.0 is stored as the integer 2 in an INT column
      {"BLOB", 0, 3},   // a BLOB holding the byte "1"
      {"HUGE", 0, 3},   // too large for an integer: stored as a REAL
      {"ABC", 0, 3},    // "1abc" is no number
      {"TXT", 0, 1},    // the text "1" is stored as the integer 1
      {"", 10, 3},      // a NULL code equals no text, not even the empty one
      {"KEY", 10, 3},   // a BLOB code equals no text
  };
  const char* const metaKeys[][2] = {
      {"Platform", nullptr},  // only a BLOB key of those bytes
      {"Name", ""},           // a NULL value reads as the empty text
      {"BuildGuid", "A"},     // a BLOB value reads as its bytes
      {"InstallLang", nullptr},
      {"modules", nullptr},
  };
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a read transaction" : "live");
    if (inTransaction) {
      ASSERT_EQ(0, pim.beginReadTransaction());
    }
    for (const StatusCase& c : statuses) {
      int status = -1;
      EXPECT_EQ(c.result, pim.getProductInstallStatus(c.code, "1", 1, &status)) << c.code;
      EXPECT_EQ(c.status, status) << c.code;
    }
    for (const auto& k : metaKeys) {
      const char* value = nullptr;
      EXPECT_EQ(k[1] ? 0 : 10, pim.getProductMetaInfo("M", "1", 1, k[0], &value)) << k[0];
      EXPECT_STREQ(k[1], value) << k[0];
    }
    const char* value = nullptr;
    EXPECT_EQ(10, pim.getProductMetaInfo("", "1", 1, "Platform", &value));
    // Packages and references in the order of their table's key; BLOB codes match nothing.
    PIMWrapper::PIMPackageSet* set = nullptr;
    ASSERT_EQ(0, pim.getPackageList("M", "1", 1, &set));
    ASSERT_EQ(2, set->count);
    EXPECT_STREQ("a", set->packages[0]->packageName);
    EXPECT_STREQ("", set->packages[0]->packageVersion);
    EXPECT_STREQ("b", set->packages[1]->packageName);
    PIMProductRecord** references = nullptr;
    int count = 0;
    ASSERT_EQ(0, pim.getProductReferences("M", "1", 1, &references, &count));
    EXPECT_EQ((Rows{{"A", "1", "2", "Requires"}, {"Z", "1", "1", ""}}),
              RecordRows(references, count));
    if (inTransaction) pim.endReadTransaction();
  }
  // The list reads every cell as text (NULL as the empty text).
  PIMProductRecord** records = nullptr;
  int count = 0;
  ASSERT_EQ(0, pim.getInstalledProductList(&records, &count));
  EXPECT_EQ((Rows{{"REAL", "1", "1", "1.5"},
                  {"WHOLE", "1", "1", "2"},
                  {"BLOB", "1", "1", "1"},
                  {"HUGE", "1", "1", "1.0e+20"},
                  {"ABC", "1", "1", "1abc"},
                  {"TXT", "1", "1", "1"},
                  {"", "1", "1", "1"},
                  {"KEY", "1", "1", "1"}}),
            RecordRows(records, count));
}

// Every answer follows the file: another connection (an installer) changes the inventory between
// two questions of one open communicator. Inside a read transaction the answers keep the state
// the transaction started with, and follow the file again once it ends.
TEST(PIMQueriesLive, AnswersFollowTheFile) {
  TempDir root;
  const std::string path = InventoryPath(root.path());
  {
    InventoryWriter w(path);
    // Write-ahead logging lets the installer commit while a reader keeps its state.
    w.db().exec("PRAGMA journal_mode=WAL");
    w.product("PHSP", "24.0", "64Bit", "1");
    w.product("KBRG", "13.0", "64Bit", "1");
    w.meta("PHSP", "24.0", "64Bit", "Name", "Photo");
    w.package("PHSP", "24.0", "64Bit", "Core", "24.0");
  }
  PIMDBCommunicator pim(root.path());
  ASSERT_EQ(0, pim.openDatabase(false));
  RawDb installer(path);
  auto answers = [&pim] {
    std::string out;
    PIMProductRecord** records = nullptr;
    int count = 0;
    if (pim.getInstalledProductList(&records, &count) == 0) {
      for (int i = 0; i < count; ++i) out += std::string(records[i]->sapCode) + " ";
    }
    int status = -1;
    const int result = pim.getProductInstallStatus("PHSP", "24.0", 1, &status);
    out += std::to_string(result) + "/" + std::to_string(status) + " ";
    const char* name = "-";
    pim.getProductMetaInfo("PHSP", "24.0", 1, "Name", &name);
    out += std::string(name) + " ";
    PIMWrapper::PIMPackageSet* set = nullptr;
    out += std::to_string(pim.getPackageList("PHSP", "24.0", 1, &set)) + " ";
    count = 0;
    const int topLevel = pim.getTopLevelProductList(&records, &count);
    out += std::to_string(topLevel) + "/" + std::to_string(count);
    return out;
  };
  EXPECT_EQ("PHSP KBRG 0/1 Photo 0 0/2", answers());
  installer.exec("UPDATE product_installation_meta_info SET Value = 'Photo 2'");
  installer.exec("UPDATE product_installation_info SET Status = 0 WHERE SAPCode = 'PHSP'");
  installer.exec(
      "INSERT INTO product_reference_info VALUES "
      "('KBRG', '13.0', '64Bit', 'PHSP', '24.0', '64Bit', 'Requires')");
  EXPECT_EQ("PHSP KBRG 0/0 Photo 2 0 0/1", answers());

  ASSERT_EQ(0, pim.beginReadTransaction());
  const std::string before = answers();
  installer.exec("DELETE FROM product_installation_info WHERE SAPCode = 'PHSP'");
  installer.exec("DELETE FROM product_installation_meta_info");
  installer.exec("DELETE FROM package_installation_info");
  EXPECT_EQ(before, answers()) << "one state for the whole transaction";
  pim.endReadTransaction();
  EXPECT_EQ("KBRG 10/3 - 10 10/0", answers());
}

// Inside a read transaction the questions are answered from one read of each table, with the
// products numbered across the tables as their rows come: every answer must still be the one
// the statement gives outside it, whatever order the questions come in and whichever tables
// know a product (here some only have metadata, packages or references, and a table may be
// read only after a product was asked about and not found).
TEST_F(PIMQueries, TransactionAnswersEqualTheStatementsInAnyOrder) {
  {
    RawDb db(InventoryPath(root_.path()));
    db.exec(
        "INSERT INTO product_installation_meta_info VALUES ('GHST', '1.0', '64Bit', 'Name', 'g')");
    db.exec("INSERT INTO package_installation_info VALUES ('PKGO', '2.0', '64Bit', 'P', '2.0')");
    db.exec(
        "INSERT INTO product_reference_info VALUES "
        "('REFO', '3.0', '32Bit', 'PHSP', '24.0', '64Bit', 'Requires')");
    // Keys that agree in their size and first eight bytes, or in their first bytes only.
    for (const char* row : {"'KelsoConfig.path', '/k/path'", "'KelsoConfig.name', 'kname'",
                            "'Nam', 'short'", "'PlatformX', 'x'"}) {
      db.exec(std::string("INSERT INTO product_installation_meta_info VALUES "
                          "('PHSP', '24.0', '64Bit', ") +
              row + ")");
    }
  }
  struct Question {
    const char* code;
    const char* version;
    int family;
  };
  const std::vector<Question> products = {
      {"PHSP", "24.0", 1}, {"PHSP", "24.0", 2}, {"O'Brien", "1.0", 1}, {"KBRG", "13.0", 1},
      {"NEG", "1.0", 0},   {"GHST", "1.0", 1},  {"PKGO", "2.0", 1},    {"REFO", "3.0", 0},
      {"PHSP", "24", 1},   {"PHS", "24.0", 1},  {"NONE", "1.0", 1},
  };
  auto answer = [this](const Question& q, int which) {
    std::string out = std::string(q.code) + "/" + q.version + "/" + std::to_string(q.family) + " ";
    switch (which) {
      case 0: {
        int status = -1;
        out += std::to_string(pim_.getProductInstallStatus(q.code, q.version, q.family, &status));
        out += "=" + std::to_string(status);
        break;
      }
      case 1:
      case 2: {
        const char* value = "-";
        out += std::to_string(pim_.getProductMetaInfo(q.code, q.version, q.family,
                                                      which == 1 ? "Name" : "Platform", &value));
        out += std::string("=") + value;
        break;
      }
      case 5: {
        for (const char* key : {"KelsoConfig.name", "KelsoConfig.path", "KelsoConfig.pat",
                                "KelsoConfig.paths", "Nam", "Na", "PlatformX", "Platfor", ""}) {
          const char* value = "-";
          out += std::to_string(pim_.getProductMetaInfo(q.code, q.version, q.family, key, &value));
          out += std::string("=") + value + " ";
        }
        break;
      }
      case 3: {
        PIMWrapper::PIMPackageSet* set = nullptr;
        out += std::to_string(pim_.getPackageList(q.code, q.version, q.family, &set));
        for (int i = 0; set != nullptr && i < set->count; ++i) {
          out += std::string("=") + set->packages[i]->packageName;
        }
        break;
      }
      case 4: {
        PIMProductRecord** records = nullptr;
        int count = 0;
        out += std::to_string(
            pim_.getProductReferences(q.code, q.version, q.family, &records, &count));
        for (const auto& row : RecordRows(records, count)) out += "=" + row[0] + row[3];
      }
    }
    return out;
  };
  // Outside a transaction: one statement per question.
  std::map<std::string, std::string> expected;
  for (size_t p = 0; p < products.size(); ++p) {
    for (int which = 0; which < 6; ++which) {
      expected[std::to_string(p) + ":" + std::to_string(which)] = answer(products[p], which);
    }
  }
  EXPECT_EQ("PHSP/24.0/1 0=Photo", expected["0:1"]);
  EXPECT_EQ("GHST/1.0/1 0=g", expected["5:1"]);
  EXPECT_EQ("PKGO/2.0/1 0=P", expected["6:3"]);
  EXPECT_EQ("REFO/3.0/0 0=PHSPRequires", expected["7:4"]);
  EXPECT_EQ("PHSP/24.0/1 0=kname 0=/k/path 10=- 10=- 0=short 10=- 0=x 10=- 10=- ", expected["0:5"]);
  // Inside: the questions product by product from the last one, then table by table.
  ASSERT_EQ(0, pim_.beginReadTransaction());
  for (size_t p = products.size(); p-- > 0;) {
    for (int which = 5; which >= 0; --which) {
      EXPECT_EQ(expected[std::to_string(p) + ":" + std::to_string(which)],
                answer(products[p], which));
    }
  }
  pim_.endReadTransaction();
  ASSERT_EQ(0, pim_.beginReadTransaction());
  for (int which = 0; which < 6; ++which) {
    for (size_t p = 0; p < products.size(); ++p) {
      EXPECT_EQ(expected[std::to_string(p) + ":" + std::to_string(which)],
                answer(products[p], which));
    }
  }
  pim_.endReadTransaction();
  // Each product first in a transaction of its own, its questions table by table: a table read
  // later may name the product that an earlier question did not find.
  for (size_t p = 0; p < products.size(); ++p) {
    ASSERT_EQ(0, pim_.beginReadTransaction());
    for (int which = 0; which < 6; ++which) {
      EXPECT_EQ(expected[std::to_string(p) + ":" + std::to_string(which)],
                answer(products[p], which));
    }
    pim_.endReadTransaction();
  }
}

TEST(PIMQueriesClosed, AnUnopenedInventoryAnswersWithoutRunning) {
  TempDir root;
  PIMDBCommunicator pim(root.path());
  int status = -1;
  EXPECT_NE(0, pim.getProductInstallStatus("PHSP", "24.0", 1, &status));
  EXPECT_EQ(-1, status);
}

}  // namespace
