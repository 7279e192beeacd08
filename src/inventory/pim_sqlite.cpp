/*
 * Opens the inventory's SQLite file, brings its tables to schema version 2 and runs queries on it.
 * Opening leads either to creating the tables, when the file holds none, or to a version check
 * that may migrate them. The map-based functions build SQL from checked names and bound values and
 * run it through a cache keyed by the SQL text, while runStatement caches by slot number. Both
 * caches belong to the open connection and have to be emptied before it closes. SQLite's outcome
 * is kept in lastResult_, which the multi-step operations restore after their clean-up queries.
 */
#include "inventory/pim_sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "feyda/utils/file_utils.h"

namespace {

// SQLite itself waits up to about this long for a lock before it reports busy. With the extra
// attempts below, one call makes at most 1 + 5 = 6 tries, so it can block for roughly 6 seconds.
constexpr int kBusyTimeoutMs = 1000;
constexpr int kExtraBusyAttempts = 5;
// At most five pauses of 500 ms, so a close that stays busy gives up after about 2.5 seconds.
constexpr int kCloseRetries = 5;
constexpr auto kCloseRetryPause = std::chrono::milliseconds(500);

// The tables of schema version 2, exactly as the installers create them.
const char* const kCreateProductInstallationInfo =
    "CREATE TABLE product_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), Status INT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, "
    "ProcessorFamily) )";
// The first three columns repeat the key of the owning product; there is no foreign key, so SQLite
// does not remove these rows along with the product's.
const char* const kCreatePackageInstallationInfo =
    "CREATE TABLE package_installation_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), PackageName varchar(36), PackageVersion varchar(36), constraint "
    "pk PRIMARY KEY (SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion) )";
const char* const kCreateProductInstallationMetaInfo =
    "CREATE TABLE product_installation_meta_info ( SAPCode varchar(36), ProductVersion "
    "varchar(36), ProcessorFamily varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, Key) )";
const char* const kCreatePackageInstallationMetaInfo =
    "CREATE TABLE package_installation_meta_info ( SAPCode varchar(36), ProductVersion "
    "varchar(36), ProcessorFamily varchar(36), PackageName  varchar(36), PackageVersion "
    "varchar(36), Key TEXT, Value TEXT, constraint pk PRIMARY KEY (SAPCode, ProductVersion, "
    "ProcessorFamily, PackageName, PackageVersion, Key) )";
// The one table with a second family column, for the referencing product; its rebuild therefore
// needs an additional UPDATE.
const char* const kCreateProductReferenceInfo =
    "CREATE TABLE product_reference_info ( SAPCode varchar(36), ProductVersion varchar(36), "
    "ProcessorFamily varchar(36), ReferencingSAPCode varchar(36), ReferencingProductVersion "
    "varchar(36), ReferencingProcessorFamily varchar(36), Type varchar, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, ReferencingProductVersion, "
    "ReferencingProcessorFamily) )";
// The capital P is repeated in the migration list, so a rebuilt table is renamed to this same
// spelling.
const char* const kCreatePackageReferenceInfo =
    "CREATE TABLE Package_reference_info ( PackageName varchar(36), PackageVersion varchar(36), "
    "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Type TEXT,  "
    "constraint pk PRIMARY KEY (PackageName, PackageVersion, SAPCode, ProductVersion, "
    "ProcessorFamily) )";
// TimeOfAction is part of the key, so the same action recorded at two different times keeps two
// rows.
const char* const kCreateUserActionInfo =
    "CREATE TABLE user_action_info ( SAPCode varchar(36), ProductVersion varchar(36) , "
    "ProcessorFamily varchar(36), Action TEXT, TimeOfAction TEXT, constraint pk PRIMARY KEY "
    "(SAPCode, ProductVersion, ProcessorFamily, Action, TimeOfAction) )";
// Key alone is the primary key, which lets INSERT OR REPLACE overwrite a version row instead of
// adding a second one.
const char* const kCreatePimMeta =
    "CREATE TABLE pim_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )";

// The text written into new and migrated files. It has to agree with kCurrentSchemaVersion,
// because updateSchema compares the number read back with that constant on the next open.
const char* const kSchemaVersion = "2";
const char* const kSchemaCompatibilityVersion = "1";
// The newest schema this program reads. A newer file is read when it declares itself readable by
// this version (its compatibility version is at most this).
constexpr long kCurrentSchemaVersion = 2;

// The CREATE TABLE statement of `table`'s rebuilt copy: the schema-2 statement, renamed.
std::string CreateNewTable(const char* createStatement, const std::string& table) {
  std::string sql = createStatement;
  const std::string head = "CREATE TABLE " + table + " ";
  // The start of the statement is replaced by length alone, without comparing it, so each CREATE
  // text must begin with exactly this head. For user_action_info the head is 13 + 16 + 1 = 30
  // characters, and the result starts with "CREATE TABLE user_action_info_new ".
  sql.replace(0, head.size(), "CREATE TABLE " + table + "_new ");
  return sql;
}

// Appends the five statements, or six with a referencing family, that swap a table for its
// version-2 form. The order matters: rows are copied before the old table is dropped, and the old
// name must be free before the rename. `copiedColumns` leaves the family columns out, so they are
// NULL until the UPDATE fills them; SQLite accepts NULL in such a primary key and treats NULLs as
// distinct.
void AppendRebuild(std::vector<std::string>& out, const char* createStatement,
                   const std::string& table, const std::string& copiedColumns,
                   bool hasReferencingFamily) {
  const std::string fresh = table + "_new";
  out.push_back(CreateNewTable(createStatement, table));
  out.push_back("INSERT INTO " + fresh + " ( " + copiedColumns + " ) SELECT " + copiedColumns +
                " FROM " + table);
  // Every row of a version-1 file belongs to a 64-bit product.
  out.push_back("UPDATE " + fresh + " SET ProcessorFamily = \"64Bit\"");
  if (hasReferencingFamily) {
    out.push_back("UPDATE " + fresh + " SET ReferencingProcessorFamily = \"64Bit\"");
  }
  out.push_back("DROP TABLE " + table);
  out.push_back("ALTER TABLE " + fresh + " RENAME TO " + table);
}

// Table and column names are the program's own; anything else never reaches a statement.
bool IsIdentifier(const std::string& name) {
  // SQLite can bind values but not table or column names, so names are pasted into the SQL text
  // and have to pass this test first. Only ASCII letters, digits and underscores do; a blank, a
  // quote or a dot fails.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// " WHERE a == ?1 AND b == ?2" for the keys of `whereMap` in map order; values are collected
// into `binds` in the same order. Empty for an empty map.
bool WhereClause(const PIMColumnMap& whereMap, std::string& sql,
                 std::vector<const std::string*>& binds) {
  // `binds` points into `whereMap`, so the map must outlive the run of the statement. On a false
  // return `sql` may already hold part of a clause and has to be thrown away.
  bool first = true;
  for (const auto& entry : whereMap) {
    if (!IsIdentifier(entry.first)) return false;
    sql += first ? " WHERE " : " AND ";
    first = false;
    sql += entry.first;
    sql += " == ?";
    binds.push_back(&entry.second);
  }
  return true;
}

// Row callback for the count queries; `context` must point to a long. Returning 0 lets
// sqlite3_exec go on, whereas any other value would make it stop with SQLITE_ABORT.
int CountCallback(void* context, int columnCount, char** values, char**) {
  if (columnCount > 0) {
    *static_cast<long*>(context) = values[0] ? std::strtol(values[0], nullptr, 10) : 0;
  }
  return 0;
}

}  // namespace

PIMSqlite::PIMSqlite() = default;

PIMSqlite::~PIMSqlite() {
  // Leaves db_ set only when the connection could not be closed.
  closeDB();
  if (db_ != nullptr) {
    // A close that stayed busy: never leak the connection.
    finalizeStatements();
    // Unlike sqlite3_close, this does not refuse while something is still outstanding; SQLite then
    // frees the connection once the last of it is finished.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// The eight statements of an empty file. pim_meta has to be among them, since createSchema writes
// the version rows right after the last one.
const std::vector<std::string>& PIMSqlite::schemaStatements() {
  static const std::vector<std::string> statements = {
      kCreateProductInstallationInfo,
      kCreatePackageInstallationInfo,
      kCreateProductInstallationMetaInfo,
      kCreatePackageInstallationMetaInfo,
      kCreateProductReferenceInfo,
      kCreatePackageReferenceInfo,
      kCreateUserActionInfo,
      kCreatePimMeta,
  };
  return statements;
}

const std::vector<std::string>& PIMSqlite::migrationStatementsFrom1To2() {
  // Built once, on first use: 4 index drops, six rebuilds of 5 statements and one of 6, which
  // makes 40. The drops have no IF EXISTS, so a file that lacks one of these indexes fails at that
  // statement and the migration is rolled back.
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> out = {
        "DROP INDEX PackageInstallationInfo_index_all ",
        "DROP INDEX PackageInstallationMetaInfo_index_all ",
        "DROP INDEX ProductInstallationInfo_index_all ",
        "DROP INDEX ProductInstallationMetaInfo_index_all ",
    };
    AppendRebuild(out, kCreateProductInstallationInfo, "product_installation_info",
                  "SAPCode, ProductVersion, Status", false);
    AppendRebuild(out, kCreateProductInstallationMetaInfo, "product_installation_meta_info",
                  "SAPCode, ProductVersion, Key, Value", false);
    AppendRebuild(out, kCreatePackageInstallationInfo, "package_installation_info",
                  "SAPCode, ProductVersion, PackageName, PackageVersion", false);
    AppendRebuild(out, kCreatePackageInstallationMetaInfo, "package_installation_meta_info",
                  "SAPCode, ProductVersion, PackageName, PackageVersion, Key, Value", false);
    // `true` adds the statement that fills ReferencingProcessorFamily as well.
    AppendRebuild(out, kCreateProductReferenceInfo, "product_reference_info",
                  "SAPCode, ProductVersion, ReferencingSAPCode, ReferencingProductVersion, Type",
                  true);
    AppendRebuild(out, kCreatePackageReferenceInfo, "Package_reference_info",
                  "PackageName, PackageVersion, SAPCode, ProductVersion, Type", false);
    AppendRebuild(out, kCreateUserActionInfo, "user_action_info",
                  "SAPCode, ProductVersion, Action, TimeOfAction", false);
    return out;
  }();
  return statements;
}

// Opens the file and readies its schema. When the schema step fails, the result is false but the
// connection stays open until closeDB or the destructor; when the open itself fails, db_ is null
// again.
bool PIMSqlite::initWithDBPath(const char* path, bool writable) {
  if (path == nullptr) return false;
  if (db_ != nullptr) closeDB();
  path_ = path;
  // Has to be asked before the open, which may create the file. closeDB relies on the answer when
  // it decides whether to delete the file.
  newFile_ = !feyda::PathExists(path_);
  // Without write access a missing file is an error rather than being created. SQLITE_OPEN_NOMUTEX
  // drops SQLite's lock around the connection, so two threads must not use this object at the same
  // time.
  const int flags =
      (writable ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) : SQLITE_OPEN_READONLY) |
      SQLITE_OPEN_NOMUTEX;
  lastResult_ = sqlite3_open_v2(path, &db_, flags, nullptr);
  if (lastResult_ != SQLITE_OK) {
    // sqlite3_open_v2 hands out a connection even when it fails; it holds nothing worth keeping.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  return createOrUpdatePIMDbSchema();
}

bool PIMSqlite::createOrUpdatePIMDbSchema() {
  long count = 0;
  // sqlite3_open_v2 reads little or nothing of the file, so this first query is also where a file
  // that is not a database shows itself. A count of 0 means that there is no table or index yet.
  if (!executeQuery("select count(*) from sqlite_master", CountCallback, &count)) return false;
  return count == 0 ? createSchema() : updateSchema();
}

bool PIMSqlite::createSchema() {
  // SQLite accepts a name after TRANSACTION and ignores it; the name only has to parse.
  if (!executeQuery("BEGIN TRANSACTION \"CREATE DB\"", nullptr, nullptr)) return false;
  bool ok = true;
  for (const std::string& sql : schemaStatements()) {
    if (!executeQuery(sql.c_str(), nullptr, nullptr)) {
      ok = false;
      break;
    }
  }
  // Written in the same transaction as the tables, so a failure here takes the tables back too.
  if (ok) ok = writeSchemaVersion();
  if (ok) {
    executeQuery("END TRANSACTION \"CREATE DB\"", nullptr, nullptr);
  } else {
    // The ROLLBACK overwrites lastResult_; the code of the statement that failed is put back
    // afterwards.
    const int cause = lastResult_;
    executeQuery("ROLLBACK TRANSACTION \"CREATE DB\"", nullptr, nullptr);
    lastResult_ = cause;
  }
  // Kept once more because the query below sets lastResult_ again.
  const int kept = lastResult_;
  executeQuery("select * from sqlite_master", nullptr, nullptr);
  lastResult_ = ok ? SQLITE_OK : kept;
  return ok;
}

// Records both versions by replacing their rows, so it serves new and migrated files alike.
// pim_meta must exist. When run inside a transaction, as its callers do, both rows are committed
// or dropped together.
bool PIMSqlite::writeSchemaVersion() {
  if (!insertOrReplaceRecordWithMapIntoTable({{"Key", "schema_version"}, {"Value", kSchemaVersion}},
                                             "pim_meta")) {
    return false;
  }
  return insertOrReplaceRecordWithMapIntoTable(
      {{"Key", "schema_compatibility_version"}, {"Value", kSchemaCompatibilityVersion}},
      "pim_meta");
}

bool PIMSqlite::getSchemaVersion(long& version, long& compatibilityVersion) {
  long count = 0;
  if (!executeQuery("select count(*) from pim_meta", CountCallback, &count)) {
    // No pim_meta table: a file from before schema versions were recorded.
    version = 0;
    compatibilityVersion = 0;
    return true;
  }
  // The map's keys name the columns wanted: selectRecordIntoMap fills Value and passes over the
  // Key column that it also reads.
  PIMColumnMap value = {{"Value", ""}};
  if (!selectRecordIntoMap({{"Key", "schema_version"}}, "pim_meta", value)) return false;
  version = std::strtol(value["Value"].c_str(), nullptr, 10);
  // Reset between the two reads, because a missing row leaves the map untouched and the schema
  // version would then pass for the compatibility version.
  value = {{"Value", ""}};
  if (!selectRecordIntoMap({{"Key", "schema_compatibility_version"}}, "pim_meta", value)) {
    return false;
  }
  compatibilityVersion = std::strtol(value["Value"].c_str(), nullptr, 10);
  return true;
}

bool PIMSqlite::updateSchema() {
  long version = 0;
  long compatibilityVersion = 0;
  if (!getSchemaVersion(version, compatibilityVersion)) return false;
  if (version == kCurrentSchemaVersion) return true;
  if (version > kCurrentSchemaVersion) {
    // Written by a newer installer. Its layout is readable by this program exactly when it says
    // so through its compatibility version; there is no migration step back.
    if (compatibilityVersion <= kCurrentSchemaVersion) return true;
    // Set by hand, since the queries so far succeeded and left SQLITE_OK. A file of version 4 with
    // compatibility version 3 ends here; with compatibility version 2 it was accepted above.
    lastResult_ = SQLITE_FORMAT;
    return false;
  }
  if (!executeQuery("BEGIN TRANSACTION \"CREATE DB\"", nullptr, nullptr)) return false;
  if (version == 0) {
    const bool ok = executeQuery(kCreatePimMeta, nullptr, nullptr) && writeSchemaVersion();
    executeQuery(ok ? "END TRANSACTION \"CREATE DB\"" : "ROLLBACK TRANSACTION \"CREATE DB\"",
                 nullptr, nullptr);
  } else {
    executeQuery("END TRANSACTION \"CREATE DB\"", nullptr, nullptr);
  }
  if (!runSchemaMigration(version)) return false;
  executeQuery("select * from sqlite_master", nullptr, nullptr);
  lastResult_ = SQLITE_OK;
  return true;
}

bool PIMSqlite::runSchemaMigration(long version) {
  // A file without recorded versions goes through the same step as a version-1 file.
  if (version == 0) version = 1;
  // The one step there is goes from 1 to 2; a file at 2 or later needs none. Negative versions
  // are not a format this program knows.
  if (version >= kCurrentSchemaVersion) return true;
  if (version != 1) {
    lastResult_ = SQLITE_FORMAT;
    return false;
  }
  // The whole step is one transaction, and SQLite rolls back table changes as well as rows, so a
  // failure at any statement restores the old tables.
  if (!executeQuery("BEGIN TRANSACTION ", nullptr, nullptr)) return false;
  bool ok = true;
  for (const std::string& sql : migrationStatementsFrom1To2()) {
    if (!executeQuery(sql.c_str(), nullptr, nullptr)) {
      ok = false;
      break;
    }
  }
  // The version rows come last and inside the transaction, so this step commits the new number
  // only together with the rebuilt tables.
  if (ok && writeSchemaVersion()) {
    executeQuery("END TRANSACTION ", nullptr, nullptr);
    lastResult_ = SQLITE_OK;
    return true;
  }
  // Report the statement that failed, not the rollback.
  const int cause = lastResult_;
  executeQuery("ROLLBACK TRANSACTION ", nullptr, nullptr);
  lastResult_ = cause;
  return false;
}

bool PIMSqlite::executeQuery(const char* sql, RowCallback rowCallback, void* callbackContext) {
  // Fails without touching lastResult_, which then still describes an earlier call.
  if (db_ == nullptr || sql == nullptr) return false;
  int result = SQLITE_OK;
  // Only a busy result is tried again; any other code ends the loop at once.
  for (int attempt = 0; attempt <= kExtraBusyAttempts; ++attempt) {
    char* error = nullptr;
    result = sqlite3_exec(db_, sql, rowCallback, callbackContext, &error);
    // Just the result code is kept. sqlite3_free accepts the null pointer that a successful run
    // leaves.
    sqlite3_free(error);
    if (result != SQLITE_BUSY) break;
  }
  lastResult_ = result;
  return result == SQLITE_OK;
}

// Runs SQL with bound texts and calls `onRow` for each row. The compiled statement is cached under
// its SQL text, so calls with the same table and columns reuse it whatever their values are. The
// strings behind `values` must live until the call returns.
template <typename OnRow>
bool PIMSqlite::runPrepared(const std::string& sql, const std::vector<const std::string*>& values,
                            OnRow onRow) {
  if (db_ == nullptr) return false;
  sqlite3_stmt* stmt = nullptr;
  auto cached = statements_.find(sql);
  if (cached != statements_.end()) {
    stmt = cached->second;
  } else {
    int result = SQLITE_OK;
    for (int attempt = 0; attempt <= kExtraBusyAttempts; ++attempt) {
      result = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
      if (result != SQLITE_BUSY) break;
    }
    lastResult_ = result;
    // A failed prepare leaves `stmt` null, so there is nothing to finalize or to cache.
    if (result != SQLITE_OK) return false;
    statements_.emplace(sql, stmt);
  }
  int result = SQLITE_OK;
  for (int attempt = 0; attempt <= kExtraBusyAttempts; ++attempt) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, which is its
    // state after a busy attempt.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (size_t i = 0; i < values.size(); ++i) {
      // Parameters count from 1, hence i + 1. SQLITE_STATIC tells SQLite not to copy the text, so
      // it reads the caller's string while stepping.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i]->data(),
                        static_cast<int>(values[i]->size()), SQLITE_STATIC);
    }
    bool sawRow = false;
    while ((result = sqlite3_step(stmt)) == SQLITE_ROW) {
      sawRow = true;
      onRow(stmt);
    }
    // A statement that already delivered rows is not run again: its rows would be seen twice.
    if (result != SQLITE_BUSY || sawRow) break;
  }
  // Ends the statement's hold on the database and drops the pointers to the caller's strings, so
  // the cached statement can wait for its next use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // A finished run reports SQLITE_DONE, which callers see as SQLITE_OK.
  lastResult_ = result == SQLITE_DONE ? SQLITE_OK : result;
  return lastResult_ == SQLITE_OK;
}

// Like runPrepared, but finds its statement by slot number, without hashing or comparing SQL. The
// SQL is compiled on a slot's first use and ignored after that, so a slot must be given the same
// text each time while the connection is open. `onRow` must not run the same slot again, as that
// would disturb the statement being stepped.
bool PIMSqlite::runStatement(int slot, const char* sql, const Text* values, int valueCount,
                             StatementRow onRow, void* context, int maxRows) {
  if (db_ == nullptr || slot < 0 || slot >= kStatementSlots || sql == nullptr) return false;
  // A reference, so that the prepare below stores the statement directly in its slot.
  sqlite3_stmt*& stmt = slots_[slot];
  if (stmt == nullptr) {
    int result = SQLITE_OK;
    for (int attempt = 0; attempt <= kExtraBusyAttempts; ++attempt) {
      // -1 makes SQLite read the text up to its terminator; the flag tells it that the statement
      // will be kept for a long time.
      result = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (result != SQLITE_BUSY) break;
    }
    if (result != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
      lastResult_ = result;
      return false;
    }
  }
  int result = SQLITE_OK;
  for (int attempt = 0; attempt <= kExtraBusyAttempts; ++attempt) {
    for (int i = 0; i < valueCount; ++i) {
      sqlite3_bind_text(stmt, i + 1, values[i].data, values[i].size, SQLITE_STATIC);
    }
    int rows = 0;
    while ((result = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++rows;
      if (onRow != nullptr) onRow(context, stmt);
      // A limit of 0 or less means no limit. With maxRows 1, the first row is delivered, rows
      // becomes 1 and the loop stops without another step; SQLITE_DONE makes this early stop count
      // as success.
      if (maxRows > 0 && rows >= maxRows) {
        result = SQLITE_DONE;
        break;
      }
    }
    // Needed after an early stop as well: it ends the read and makes the statement ready for new
    // bindings, on a retry or on the next call.
    sqlite3_reset(stmt);
    // A statement that already delivered rows is not run again: its rows would be seen twice.
    if (result != SQLITE_BUSY || rows > 0) break;
  }
  // The bound texts belong to the caller; nothing may point at them after this run.
  sqlite3_clear_bindings(stmt);
  lastResult_ = result == SQLITE_DONE ? SQLITE_OK : result;
  return lastResult_ == SQLITE_OK;
}

// Writes one row from the map. For Key and Value in pim_meta the text is "INSERT OR REPLACE INTO
// pim_meta( Key, Value ) VALUES ( ?, ? )". Replacing deletes the old row with the same primary key
// first, so columns missing from the map do not keep their former values.
bool PIMSqlite::insertOrReplaceRecordWithMapIntoTable(const PIMColumnMap& columnValueMap,
                                                      const char* table) {
  if (table == nullptr || columnValueMap.empty() || !IsIdentifier(table)) return false;
  std::string sql = "INSERT OR REPLACE INTO ";
  sql += table;
  sql += "( ";
  std::string placeholders;
  std::vector<const std::string*> binds;
  for (const auto& entry : columnValueMap) {
    if (!IsIdentifier(entry.first)) return false;
    if (!binds.empty()) {
      sql += ", ";
      placeholders += ", ";
    }
    sql += entry.first;
    placeholders += "?";
    // Collected in the same pass as the column names, so the n-th placeholder gets the n-th
    // column's value.
    binds.push_back(&entry.second);
  }
  sql += " ) VALUES ( " + placeholders + " )";
  return runPrepared(sql, binds, [](sqlite3_stmt*) {});
}

// Fills the columns that `ioColumnMap` already has as keys. Finding no row still returns true and
// leaves the map as it was; if several rows match, the last one stays.
bool PIMSqlite::selectRecordIntoMap(const PIMColumnMap& whereMap, const char* table,
                                    PIMColumnMap& ioColumnMap) {
  if (table == nullptr || !IsIdentifier(table)) return false;
  std::string sql = "SELECT * FROM ";
  sql += table;
  std::vector<const std::string*> binds;
  if (!WhereClause(whereMap, sql, binds)) return false;
  return runPrepared(sql, binds, [&ioColumnMap](sqlite3_stmt* stmt) {
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
      auto it = ioColumnMap.find(sqlite3_column_name(stmt, i));
      if (it == ioColumnMap.end()) continue;
      // The text is fetched before its byte count, so the count belongs to the converted text.
      // NULL becomes an empty string.
      const unsigned char* text = sqlite3_column_text(stmt, i);
      it->second.assign(text ? reinterpret_cast<const char*>(text) : "",
                        text ? static_cast<size_t>(sqlite3_column_bytes(stmt, i)) : 0);
    }
  });
}

// Appends one row of texts to `result.rows` per match, with cells in the order of
// `result.columns`. If no columns are requested, everything is selected but the rows have no
// cells, so only their number tells anything.
bool PIMSqlite::selectColumns(const PIMColumnMap& whereMap, const char* table,
                              PIMQueryResult& result) {
  if (table == nullptr || !IsIdentifier(table)) return false;
  std::string sql = "SELECT ";
  if (result.columns.empty()) {
    sql += " * ";
  } else {
    sql += " ";
    for (size_t i = 0; i < result.columns.size(); ++i) {
      if (!IsIdentifier(result.columns[i])) return false;
      if (i > 0) sql += ", ";
      sql += result.columns[i];
    }
    sql += " ";
  }
  sql += " FROM ";
  sql += table;
  std::vector<const std::string*> binds;
  if (!WhereClause(whereMap, sql, binds)) return false;
  // Which returned column fills which requested cell, worked out on the first row.
  std::vector<int> cellOfColumn;
  bool mapped = false;
  return runPrepared(sql, binds, [&](sqlite3_stmt* stmt) {
    const int columns = sqlite3_column_count(stmt);
    if (!mapped) {
      // -1 marks a returned column that nobody asked for; its value is skipped for every row.
      cellOfColumn.assign(columns, -1);
      for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        for (size_t c = 0; c < result.columns.size(); ++c) {
          if (name != nullptr && result.columns[c] == name) {
            cellOfColumn[i] = static_cast<int>(c);
            break;
          }
        }
      }
      mapped = true;
    }
    // One cell per requested column, empty at first, so a NULL or an unmatched column reads as an
    // empty text.
    std::vector<std::string> row(result.columns.size());
    for (int i = 0; i < columns; ++i) {
      if (cellOfColumn[i] < 0) continue;
      const unsigned char* text = sqlite3_column_text(stmt, i);
      if (text != nullptr) {
        row[cellOfColumn[i]].assign(reinterpret_cast<const char*>(text),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    result.rows.push_back(std::move(row));
  });
}

// Tells closeDB whether a file must stay: true means that it holds products or that this could not
// be found out.
bool PIMSqlite::holdsProductRows() {
  long count = 0;
  if (executeQuery("select count(*) from product_installation_info", CountCallback, &count)) {
    return count != 0;
  }
  // No such table: nothing was ever recorded here. Any other failure (a busy or unreadable
  // file) keeps the file, since someone else is evidently using it.
  return lastResult_ != SQLITE_ERROR;
}

// Must run before the connection closes, as sqlite3_close reports busy while statements exist.
// Finalizing a null slot does nothing, and nulling the slots makes the next connection compile its
// own statements.
void PIMSqlite::finalizeStatements() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second);
  statements_.clear();
  for (sqlite3_stmt*& stmt : slots_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
}

bool PIMSqlite::closeDB() {
  if (db_ == nullptr) return true;
  // An installer may have started to use a file that this open created; then it stays.
  const bool deleteFile = newFile_ && !holdsProductRows();
  finalizeStatements();
  int result = sqlite3_close(db_);
  for (int retry = 0; result == SQLITE_BUSY && retry < kCloseRetries; ++retry) {
    std::this_thread::sleep_for(kCloseRetryPause);
    result = sqlite3_close(db_);
  }
  lastResult_ = result;
  // db_ and newFile_ stay as they are, so a later call can try the close, and the decision about
  // the file, again.
  if (result != SQLITE_OK) return false;
  db_ = nullptr;
  if (deleteFile) feyda::DeleteFile(path_);
  // Cleared so that the answer for this file does not carry over to another one.
  newFile_ = false;
  return true;
}
