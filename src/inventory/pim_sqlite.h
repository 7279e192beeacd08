#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Column name -> value. Iteration is in ascending byte order of the names, and that order fixes
// the order of columns and conditions in every statement built from a map.
using PIMColumnMap = std::map<std::string, std::string>;

// The answer of PIMSqlite::selectColumns: the requested column names in request order and one
// row of texts per returned row, one text per requested column (NULL cells read as "").
struct PIMQueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  size_t rowCount() const { return rows.size(); }
};

// One SQLite connection to the installed-product inventory file. It creates the schema of a new
// file and migrates an old one when opened, and builds the few statement shapes the inventory
// layer uses. Values never become part of a statement's text: they are bound as parameters.
// Table and column names come from this program and must be plain identifiers.
// Not thread-safe: one thread at a time.
class PIMSqlite {
 public:
  // Row callback of executeQuery, in the shape of sqlite3_exec's: non-zero aborts the statement.
  using RowCallback = int (*)(void* context, int columnCount, char** values, char** names);

  PIMSqlite();
  ~PIMSqlite();
  PIMSqlite(const PIMSqlite&) = delete;
  PIMSqlite& operator=(const PIMSqlite&) = delete;

  // Opens the file (read-write with create when `writable`, else read-only), sets a 1000 ms busy
  // timeout and brings the schema up to date. The connection is used by one thread at a time,
  // so SQLite's own locking of it is left out. A null path fails at once. After a failure past the
  // open itself the connection stays open until closeDB.
  bool initWithDBPath(const char* path, bool writable);

  // Closes the connection, retrying a busy close. A file that this open created is deleted again
  // while it holds no product rows. True when closed (or already closed).
  bool closeDB();

  bool isOpen() const { return db_ != nullptr; }
  int lastResultCode() const { return lastResult_; }
  bool createdFile() const { return newFile_; }
  const std::string& path() const { return path_; }

  // Runs one SQL text with sqlite3_exec, again at once while it answers BUSY (6 attempts in
  // all). True when the final result is SQLITE_OK. Fails without running when closed.
  bool executeQuery(const char* sql, RowCallback rowCallback, void* callbackContext);

  // INSERT OR REPLACE of one row. Fails for a null table or an empty map.
  bool insertOrReplaceRecordWithMapIntoTable(const PIMColumnMap& columnValueMap, const char* table);

  // SELECT * FROM table WHERE ...; every returned column that is a key of `ioColumnMap`
  // overwrites that key's value, row after row (the last row wins). Fails for a null table.
  bool selectRecordIntoMap(const PIMColumnMap& whereMap, const char* table,
                           PIMColumnMap& ioColumnMap);

  // SELECT the columns of result.columns (all when empty) FROM table WHERE ...; appends one
  // row to `result` per returned row. Fails for a null table.
  bool selectColumns(const PIMColumnMap& whereMap, const char* table, PIMQueryResult& result);

  // One text bound to a statement parameter; the bytes are read while the statement runs.
  struct Text {
    const char* data;
    int size;
  };
  // Called for every row a statement returns, with the statement positioned on the row.
  using StatementRow = void (*)(void* context, sqlite3_stmt* statement);

  // Runs the statement kept in `slot` (0 to kStatementSlots - 1), preparing it from `sql` on
  // first use; the prepared statement is reused by every later run of the slot until the
  // connection closes, so a slot always holds the same text. Binds `values` to ?1, ?2, ... in
  // order, and calls `onRow` for every row; `maxRows` > 0 stops after that many rows. A BUSY
  // result is retried like executeQuery as long as no row was delivered. Stores the result code
  // (0 when the statement ran to its end or to `maxRows`); true on success.
  bool runStatement(int slot, const char* sql, const Text* values, int valueCount,
                    StatementRow onRow, void* context, int maxRows = 0);
  static constexpr int kStatementSlots = 16;

  // The statements that create a schema-2 file, in the order they run.
  static const std::vector<std::string>& schemaStatements();
  // The statements of the migration from schema version 1 to 2, in the order they run.
  static const std::vector<std::string>& migrationStatementsFrom1To2();

 private:
  class Statement;

  bool createOrUpdatePIMDbSchema();
  bool createSchema();
  bool updateSchema();
  bool writeSchemaVersion();
  bool getSchemaVersion(long& version, long& compatibilityVersion);
  bool runSchemaMigration(long version);
  bool holdsProductRows();
  void finalizeStatements();

  // Prepares (or takes from the cache) one statement, binds `values` in order, and calls
  // `onRow` for every row. Retries BUSY steps like executeQuery. Stores the result code.
  template <typename OnRow>
  bool runPrepared(const std::string& sql, const std::vector<const std::string*>& values,
                   OnRow onRow);

  sqlite3* db_ = nullptr;
  int lastResult_ = 0;
  bool newFile_ = false;
  std::string path_;
  std::map<std::string, sqlite3_stmt*> statements_;
  sqlite3_stmt* slots_[kStatementSlots] = {};
};
