// The inventory database on real files: creation, the schema-version rules and migration, and
// the status mapping.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "inventory/pim_db_communicator.h"
#include "support/inventory_fixture.h"

using namespace inventory_test;
using PIMWrapper::PIMDBCommunicator;

namespace {

// The result is a set, so a caller can compare it with the tables it expects whatever order they
// were created in. The comparison is case-sensitive, which matters for Package_reference_info with
// its capital P.
std::set<std::string> TableNames(RawDb& db) {
  std::set<std::string> names;
  for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    names.insert(row[0]);
  }
  return names;
}

std::set<std::string> Columns(RawDb& db, const std::string& table) {
  std::set<std::string> names;
  for (const auto& row : db.rows("PRAGMA table_info(" + table + ")")) names.insert(row[1]);
  return names;
}

// A file written by the installers before processor families were recorded: the schema-2 tables
// without their family columns, the four indexes of that time and no pim_meta table.
void WriteVersion1File(const std::string& path, bool withAllIndexes) {
  RawDb db(path);
  // The key is code and version alone, so a file of this format can hold just one row for a
  // product version, whatever processor it was installed for.
  db.exec(
      "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion) )");
  db.exec(
      "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "PackageName varchar(36), PackageVersion varchar(36) )");
  db.exec(
      "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion "
      "varchar(36), Key TEXT, Value TEXT )");
  db.exec(
      "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion "
      "varchar(36), PackageName varchar(36), PackageVersion varchar(36), Key TEXT, Value TEXT )");
  db.exec(
      "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), "
      "ReferencingSAPCode varchar(36), ReferencingProductVersion varchar(36), Type varchar )");
  db.exec(
      "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), "
      "SAPCode varchar(36), ProductVersion varchar(36), Type TEXT )");
  db.exec(
      "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36), Action "
      "TEXT, TimeOfAction TEXT )");
  db.exec(
      "CREATE INDEX PackageInstallationInfo_index_all ON package_installation_info (SAPCode, "
      "ProductVersion, PackageName)");
  db.exec(
      "CREATE INDEX PackageInstallationMetaInfo_index_all ON package_installation_meta_info "
      "(SAPCode, ProductVersion, PackageName)");
  // Leaving this one index out makes the migration fail, because it drops the old indexes by name.
  // The other three are created in either case, which gives the failure test something to find
  // restored.
  if (withAllIndexes) {
    db.exec(
        "CREATE INDEX ProductInstallationInfo_index_all ON product_installation_info (SAPCode, "
        "ProductVersion)");
  }
  db.exec(
      "CREATE INDEX ProductInstallationMetaInfo_index_all ON product_installation_meta_info "
      "(SAPCode, ProductVersion, Key)");
  // The row counts in kVersion1Tables must be kept in step with these inserts. They are written as
  // strings there because scalar() results are compared as text.
  db.exec("INSERT INTO product_installation_info VALUES ('PHSP', '24.0', 1), ('KBRG', '13.0', 1)");
  db.exec("INSERT INTO package_installation_info VALUES ('PHSP', '24.0', 'Core', '24.0.1')");
  db.exec(
      "INSERT INTO product_installation_meta_info VALUES ('PHSP', '24.0', 'Name', 'Ph'), ('KBRG', "
      "'13.0', 'BaseVersion', '13.0')");
  db.exec(
      "INSERT INTO package_installation_meta_info VALUES ('PHSP', '24.0', 'Core', '24.0.1', 'k', "
      "'v')");
  db.exec("INSERT INTO product_reference_info VALUES ('KBRG', '13.0', 'PHSP', '24.0', 'Requires')");
  db.exec("INSERT INTO Package_reference_info VALUES ('Core', '24.0.1', 'PHSP', '24.0', 'Owns')");
  db.exec("INSERT INTO user_action_info VALUES ('PHSP', '24.0', 'install', '2024-01-01')");
}

// The tables of a version-1 file and the rows WriteVersion1File puts into each.
const std::pair<const char*, const char*> kVersion1Tables[] = {
    {"product_installation_info", "2"},
    {"package_installation_info", "1"},
    {"product_installation_meta_info", "2"},
    {"package_installation_meta_info", "1"},
    {"product_reference_info", "1"},
    {"Package_reference_info", "1"},
    {"user_action_info", "1"},
};

}  // namespace

// The block scopes matter here: leaving one destroys the communicator, which closes the database,
// and the checks on whether the file exists depend on that having happened.
TEST(PIMDatabase, MissingFileReadOnlyFailsAndWritableOpenCreatesAndCloseDeletes) {
  TempDir root;
  const std::string path = InventoryPath(root.path());
  {
    PIMDBCommunicator pim(root.path());
    // 22 is the status that SQLITE_CANTOPEN maps to. A read-only open must not leave a new file
    // behind.
    EXPECT_EQ(22, pim.openDatabase(false));
    EXPECT_FALSE(Exists(path));
  }
  {
    PIMDBCommunicator pim(root.path());
    ASSERT_EQ(0, pim.openDatabase(true));
    EXPECT_EQ(path, pim.databasePath());
    ASSERT_TRUE(Exists(path));
    {
      // A second connection looks at the file while the communicator still has it open, since the
      // new file is gone once the communicator closes. The inner scope ends this connection first.
      RawDb db(path);
      EXPECT_EQ((std::set<std::string>{"product_installation_info", "package_installation_info",
                                       "product_installation_meta_info",
                                       "package_installation_meta_info", "product_reference_info",
                                       "Package_reference_info", "user_action_info", "pim_meta"}),
                TableNames(db));
      EXPECT_EQ((std::vector<std::vector<std::string>>{{"schema_compatibility_version", "1"},
                                                       {"schema_version", "2"}}),
                db.rows("SELECT Key, Value FROM pim_meta ORDER BY Key"));
      EXPECT_TRUE(Columns(db, "product_reference_info").count("ReferencingProcessorFamily"));
    }
    // An empty inventory answers "not found" everywhere.
    PIMWrapper::PIMProductRecord** records = nullptr;
    // The outputs start at values that are not valid answers, so a call that fails to write its
    // output can be told from one that does.
    int count = -1;
    int status = -1;
    const char* value = nullptr;
    PIMWrapper::PIMPackageSet* set = nullptr;
    EXPECT_EQ(10, pim.getInstalledProductList(&records, &count));
    EXPECT_EQ(10, pim.getTopLevelProductList(&records, &count));
    EXPECT_EQ(10, pim.getProductInstallStatus("PHSP", "24.0", 1, &status));
    // A product that is not found still gets its status written, as 3. An SQL error, by contrast,
    // leaves the output as it was.
    EXPECT_EQ(3, status);
    EXPECT_EQ(10, pim.getProductMetaInfo("PHSP", "24.0", 1, "Name", &value));
    EXPECT_EQ(10, pim.getPackageList("PHSP", "24.0", 1, &set));
    EXPECT_EQ(10, pim.getProductReferences("PHSP", "24.0", 1, &records, &count));
    EXPECT_EQ(nullptr, records);
  }
  // Closing removes the file this object created, as it gained no product rows, but the folder
  // made for it stays.
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(InventoryFolder(root.path())));
}

TEST(PIMDatabase, CreatedFileThatGainedProductRowsIsKept) {
  TempDir root;
  const std::string path = InventoryPath(root.path());
  {
    PIMDBCommunicator pim(root.path());
    ASSERT_EQ(0, pim.openDatabase(true));
    // An installer starts to use the file while this program holds it open.
    RawDb installer(path);
    // The insert commits on its own at once. Locals are destroyed in reverse order, so this
    // connection closes before the communicator does, and the row is already in the file when the
    // communicator decides whether to delete it.
    installer.exec("INSERT INTO product_installation_info VALUES ('PHSP', '24.0', '64Bit', 1)");
  }
  ASSERT_TRUE(Exists(path));
  RawDb db(path);
  EXPECT_EQ("1", db.scalar("SELECT count(*) FROM product_installation_info"));
}

// Every row of `table`, with the columns in `columns` order, sorted.
std::vector<std::vector<std::string>> SortedRows(RawDb& db, const std::string& table,
                                                 const std::set<std::string>& columns) {
  // The set yields its names sorted, so the same columns give the same SELECT list on any table
  // layout. For product_installation_info of version 1 the list is "ProductVersion, SAPCode,
  // Status". Naming the columns also lets a caller leave out those that the migration adds.
  std::string list;
  for (const std::string& column : columns) list += (list.empty() ? "" : ", ") + column;
  auto rows = db.rows("SELECT " + list + " FROM " + table);
  // SQL promises no row order without ORDER BY, and the migration copies rows into new tables, so
  // both sides are sorted before they are compared. The two version-1 products come out as 13.0
  // KBRG, then 24.0 PHSP.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The contents are recorded before the migration and compared with the same columns afterwards, so
// the test notices a value that was lost, changed or copied into the wrong column, which row
// counts alone would miss.
TEST(PIMDatabase, Version1FileMigratesWithEveryRowTakenAs64Bit) {
  TempDir root;
  const std::string path = InventoryPath(root.path());
  WriteVersion1File(path, true);
  // The rows as the version-1 file holds them, every column of every table.
  std::map<std::string, std::set<std::string>> columnsBefore;
  std::map<std::string, std::vector<std::vector<std::string>>> rowsBefore;
  {
    // This has to run before the writable open below, which rewrites the tables in place. The
    // scope closes the connection so that it holds no lock during the migration.
    RawDb before(path);
    for (const auto& entry : kVersion1Tables) {
      columnsBefore[entry.first] = Columns(before, entry.first);
      rowsBefore[entry.first] = SortedRows(before, entry.first, columnsBefore[entry.first]);
    }
  }
  {
    PIMDBCommunicator pim(root.path());
    ASSERT_EQ(0, pim.openDatabase(true));
    int status = -1;
    // The query asks for family 1 and must find the row that the migration marked "64Bit", so this
    // also checks that the number and the stored text agree.
    EXPECT_EQ(0, pim.getProductInstallStatus("PHSP", "24.0", 1, &status));
    EXPECT_EQ(1, status);
  }
  ASSERT_TRUE(Exists(path)) << "an existing inventory is never deleted";
  RawDb db(path);
  // The migration drops the four old indexes and makes none under those names. The indexes SQLite
  // creates itself for primary keys are named differently and do not match the pattern.
  EXPECT_EQ("0", db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE "
                           "'%_index_all'"));
  for (const auto& [table, rows] : kVersion1Tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows, db.scalar(std::string("SELECT count(*) FROM ") + table));
    // One distinct family here and the value read by the next check together establish which
    // family the migrated rows carry.
    EXPECT_EQ("1", db.scalar(std::string("SELECT count(DISTINCT ProcessorFamily) FROM ") + table));
    EXPECT_EQ("64Bit", db.scalar(std::string("SELECT ProcessorFamily FROM ") + table));
    // The migration fills a table with the suffix _new and then renames it, so a name left over
    // here would mean that a rename did not take place.
    EXPECT_EQ("0", db.scalar(std::string("SELECT count(*) FROM sqlite_master WHERE name = '") +
                             table + "_new'"));
    // Each copied column holds what the same column held before, row for row.
    EXPECT_EQ(rowsBefore[table], SortedRows(db, table, columnsBefore[table]));
  }
  EXPECT_EQ("64Bit", db.scalar("SELECT ReferencingProcessorFamily FROM product_reference_info"));
  // SELECT * returns columns in table order, so this also fixes the place of ProcessorFamily:
  // third, between ProductVersion and PackageName.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"PHSP", "24.0", "64Bit", "Core", "24.0.1"}}),
            db.rows("SELECT * FROM package_installation_info"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"schema_compatibility_version", "1"},
                                                   {"schema_version", "2"}}),
            db.rows("SELECT Key, Value FROM pim_meta ORDER BY Key"));
  // The rebuilt tables carry the schema-2 keys: a second 64-bit row of the same product clashes.
  EXPECT_THROW(db.exec("INSERT INTO product_installation_info VALUES ('PHSP', '24.0', '64Bit', 1)"),
               std::runtime_error);
}

// SQLite runs schema statements inside transactions, so a failure part of the way through can
// restore dropped indexes and unmodified tables. The test checks the file after such a failure,
// then what the next open makes of it.
TEST(PIMDatabase, FailedMigrationRollsBackAndLeavesTheVersionRowsBehind) {
  TempDir root;
  const std::string path = InventoryPath(root.path());
  WriteVersion1File(path, false);
  {
    PIMDBCommunicator pim(root.path());
    // The missing index fails its DROP INDEX: an SQL error, reported as the generic failure.
    EXPECT_EQ(12, pim.openDatabase(true));
  }
  {
    RawDb db(path);
    for (const auto& [table, rows] : kVersion1Tables) {
      SCOPED_TRACE(table);
      EXPECT_EQ(0u, Columns(db, table).count("ProcessorFamily"));
      EXPECT_EQ(rows, db.scalar(std::string("SELECT count(*) FROM ") + table));
    }
    // Three is the number that WriteVersion1File created without the optional one. The migration's
    // first statement drops one of these three, so finding them all shows that the drop was
    // undone.
    EXPECT_EQ("3", db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                             "LIKE '%_index_all'"));
    // The version rows were committed before the migration ran.
    EXPECT_EQ("2", db.scalar("SELECT Value FROM pim_meta WHERE Key = 'schema_version'"));
  }
  // So the next open takes the file as current and queries meet the old columns.
  PIMDBCommunicator pim(root.path());
  ASSERT_EQ(0, pim.openDatabase(false));
  int status = -1;
  // The query names a family column that the old table lacks, which SQLite reports as a plain SQL
  // error, hence 12. The status stays at -1 because no answer was reached.
  EXPECT_EQ(12, pim.getProductInstallStatus("PHSP", "24.0", 1, &status));
  EXPECT_EQ(-1, status);
}

TEST(PIMDatabase, CurrentAndNewerFilesOpenWithoutSchemaStatements) {
  struct Case {
    const char* version;
    const char* compatibility;
    int status;  // of a writable open
  };
  // Among these newer files the compatibility number decides, not the version. Version 3 with
  // compatibility 2 opens because 2 is not above the schema this program reads, while version 7
  // with compatibility 3 is refused with 25, the status of SQLITE_FORMAT.
  const Case cases[] = {
      {"2", "1", 0}, {"3", "2", 0},   // newer, but declares itself readable by schema-2 readers
      {"3", "1", 0}, {"7", "3", 25},  // newer and not readable here: refused as an unknown format
      {"3", "", 0},                   // no compatibility row reads as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + "/" + c.compatibility);
    TempDir root;
    const std::string path = InventoryPath(root.path());
    std::string cookie;
    {
      InventoryWriter writer(path);
      writer.db().exec(std::string("UPDATE pim_meta SET Value = '") + c.version +
                       "' WHERE Key = 'schema_version'");
      if (*c.compatibility == '\0') {
        writer.db().exec("DELETE FROM pim_meta WHERE Key = 'schema_compatibility_version'");
      } else {
        writer.db().exec(std::string("UPDATE pim_meta SET Value = '") + c.compatibility +
                         "' WHERE Key = 'schema_compatibility_version'");
      }
      writer.product("PHSP", "24.0", "64Bit");
      cookie = writer.db().scalar("PRAGMA schema_version");
    }
    {
      PIMDBCommunicator pim(root.path());
      // The writable open comes first because it is the one that could migrate the file. The
      // read-only open afterwards must reach the same verdict on the same file.
      EXPECT_EQ(c.status, pim.openDatabase(true));
    }
    PIMDBCommunicator readOnly(root.path());
    EXPECT_EQ(c.status, readOnly.openDatabase(false));
    RawDb db(path);
    EXPECT_EQ(cookie, db.scalar("PRAGMA schema_version")) << "the schema was changed";
    EXPECT_EQ(c.version, db.scalar("SELECT Value FROM pim_meta WHERE Key = 'schema_version'"));
  }
}

TEST(PIMDatabase, FileWithoutVersionRowsGetsThemAndIsMigrated) {
  // A pim_meta table that holds no version reads as version 0, which migrates like version 1.
  TempDir root;
  const std::string path = InventoryPath(root.path());
  WriteVersion1File(path, true);
  // The temporary RawDb is destroyed at the end of this statement, so its connection is closed
  // before the communicator opens the file.
  RawDb(path).exec(
      "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )");
  PIMDBCommunicator pim(root.path());
  ASSERT_EQ(0, pim.openDatabase(true));
  RawDb db(path);
  EXPECT_EQ("64Bit", db.scalar("SELECT ProcessorFamily FROM product_installation_info"));
  EXPECT_EQ("2", db.scalar("SELECT Value FROM pim_meta WHERE Key = 'schema_version'"));
}

// The statements of a Python tuple of string literals (adjacent literals joined, as Python
// does), read from the source text; empty when the tuple is not there or holds anything else.
std::vector<std::string> PythonStringTuple(const std::string& source, const std::string& name) {
  // The leading newline ties the name to the start of a line, so a longer name that merely ends in
  // this one does not match. It also means that a tuple on the very first line of the source is
  // not found.
  const std::string head = "\n" + name + " = (";
  size_t at = source.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  std::vector<std::string> out;
  std::string current;
  // This tells a finished entry from no entry, which an empty `current` could not. For ("a" "b",
  // "c",) the result is "ab" and "c": the comma after "b" closes the joined entry, and the last
  // comma adds nothing. A comma with no literal before it is rejected.
  bool open = false;  // literals read since the last comma
  while (at < source.size()) {
    const char c = source[at];
    if (c == ' ' || c == '\n') {
      ++at;
    } else if (c == '"') {
      const size_t end = source.find('"', at + 1);
      // An escape would need Python's rules; the schema texts have none.
      if (end == std::string::npos || source.find('\\', at) < end) return {};
      current += source.substr(at + 1, end - at - 1);
      open = true;
      at = end + 1;
    } else if (c == ',' && open) {
      out.push_back(current);
      current.clear();
      open = false;
      ++at;
    } else if (c == ')') {
      // Python allows the last entry to go without a comma, so a literal still pending here counts
      // as an entry.
      if (open) out.push_back(current);
      return out;
    } else {
      // Single quotes, tabs, comments and names all end up here. Returning nothing, not the
      // entries read so far, keeps a half-understood tuple from passing as a complete one.
      return {};
    }
  }
  return {};
}

// The simulated Mac writes its inventory with its own copy of the schema statements; both copies
// must create exactly the installers' file format.
TEST(PIMDatabase, SimulatedMacCreatesTheSameSchema) {
  std::ifstream file(KESTRUN_SOURCE_DIR "/sim/macsim_lib/tarnpim.py");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const std::vector<std::string> simulated = PythonStringTuple(text.str(), "SCHEMA_2");
  // This must stop the test, because an empty list from the parser would make the loop below run
  // zero times and pass. Eight is one statement for each table of a new file. The loop indexes our
  // list by the same count, so that list needs at least eight entries.
  ASSERT_EQ(8u, simulated.size());
  const std::vector<std::string>& ours = PIMSqlite::schemaStatements();
  for (size_t i = 0; i < simulated.size(); ++i) EXPECT_EQ(ours[i], simulated[i]) << i;
}

// The statements depend on their order: rows must be copied before the old table goes, and a
// rename needs the old name to be free. The checks pin exact text at chosen positions, including
// the trailing space in the first.
TEST(PIMDatabase, MigrationHasFortyStatementsEndingInTheRenames) {
  const auto& statements = PIMSqlite::migrationStatementsFrom1To2();
  ASSERT_EQ(40u, statements.size());
  EXPECT_EQ("DROP INDEX PackageInstallationInfo_index_all ", statements[0]);
  // The columns are named because the new table has one more than the old, so a bare SELECT *
  // would not line up.
  EXPECT_EQ(
      "INSERT INTO product_installation_info_new ( SAPCode, ProductVersion, Status ) SELECT "
      "SAPCode, ProductVersion, Status FROM product_installation_info",
      statements[5]);
  // SQLite takes a double-quoted word that names no column as a string, so this stores the text
  // 64Bit.
  EXPECT_EQ("UPDATE product_reference_info_new SET ReferencingProcessorFamily = \"64Bit\"",
            statements[27]);
  EXPECT_EQ("ALTER TABLE user_action_info_new RENAME TO user_action_info", statements[39]);
}

TEST(PIMDatabase, NotADatabaseAndBusyFilesMapToTheirStatus) {
  TempDir root;
  const std::string path = InventoryPath(root.path());
  // A SQLite file starts with a fixed header string, which these bytes lack, so the file is
  // recognised as no database and not as a damaged one.
  WriteFile(path, std::string(4096, 'x'));
  {
    PIMDBCommunicator pim(root.path());
    EXPECT_EQ(23, pim.openDatabase(false));
  }
  std::filesystem::remove(path);
  { InventoryWriter writer(path); }
  PIMDBCommunicator pim(root.path());
  // The file is opened before the lock is taken, so the busy status below comes from the query and
  // not from the open.
  ASSERT_EQ(0, pim.openDatabase(false));
  RawDb installer(path);
  // An exclusive transaction keeps other connections from reading a file in SQLite's default
  // journal mode, which a plain BEGIN would not do.
  installer.exec("BEGIN EXCLUSIVE");
  installer.exec("INSERT INTO product_installation_info VALUES ('PHSP', '24.0', '64Bit', 1)");
  PIMWrapper::PIMProductRecord** records = nullptr;
  int count = 0;
  // Each attempt waits out the busy timeout before the status gives up.
  EXPECT_EQ(14, pim.getInstalledProductList(&records, &count));
  installer.exec("COMMIT");
  // The same communicator answers once the lock is gone, so a busy result does not spoil the
  // connection, and it sees the row committed in the meantime.
  EXPECT_EQ(0, pim.getInstalledProductList(&records, &count));
  EXPECT_EQ(1, count);
}

TEST(PIMStatus, MapsSqliteResults) {
  // An extended code keeps its primary code in the low byte: SQLITE_IOERR_READ is 266, and 266 &
  // 0xff is 10, which is SQLITE_IOERR and so gives 6. SQLITE_LOCKED shares the generic 12 with
  // SQLITE_ERROR and is not treated as busy.
  const std::pair<int, int> cases[] = {
      {SQLITE_OK, 0},         {SQLITE_ROW, 0},       {SQLITE_DONE, 0},      {SQLITE_NOMEM, 5},
      {SQLITE_IOERR, 6},      {SQLITE_FULL, 6},      {SQLITE_CORRUPT, 7},   {SQLITE_CONSTRAINT, 8},
      {SQLITE_NOTFOUND, 10},  {SQLITE_EMPTY, 10},    {SQLITE_PERM, 11},     {SQLITE_AUTH, 11},
      {SQLITE_BUSY, 14},      {SQLITE_READONLY, 21}, {SQLITE_CANTOPEN, 22}, {SQLITE_NOTADB, 23},
      {SQLITE_MISMATCH, 24},  {SQLITE_FORMAT, 25},   {SQLITE_ERROR, 12},    {SQLITE_LOCKED, 12},
      {SQLITE_IOERR_READ, 6},  // extended codes map by their primary code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, PIMWrapper::StatusFromSqliteResult(c.first)) << c.first;
  }
}
