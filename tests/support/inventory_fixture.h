/*
 * Builds inventory databases under a test's own root and reads them back through SQLite directly.
 * The path helpers turn a root into the database location, RawDb owns one connection to it, and
 * InventoryWriter holds a RawDb and turns each call into one parameterised INSERT. The tables must
 * exist before the first row is written: the writer's constructor creates them unless told not to.
 * SQLite failures while opening, preparing or inserting surface as std::runtime_error, so a broken
 * setup stops the test.
 */
#pragma once

// Real inventory files for the tests and benchmarks: a temporary machine root and a raw SQLite
// connection that writes rows the way the installers do.

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "inventory/pim_sqlite.h"
#include "support/file_tree.h"

namespace inventory_test {

// Where the inventory of a machine rooted at `root` lives.
inline std::string InventoryFolder(const std::string& root) {
  // Plain concatenation, so root carries no trailing slash: "/tmp/m" gives
  // "/tmp/m/Library/Application Support/Corvane/tovs", and an empty root gives the absolute path
  // on the running machine.
  return root + "/Library/Application Support/Corvane/tovs";
}
inline std::string InventoryPath(const std::string& root) {
  return InventoryFolder(root) + "/tarnpim.db";
}

// A plain connection of its own, as another process (an installer) would hold.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    // SQLite creates a missing database file but not its folders, so these have to exist before
    // the open.
    MakeDirs(std::filesystem::path(path).parent_path().string());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path);
    // Waits up to 5000 ms for a lock held by another connection instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  // The handle has one owner; a copy would close it a second time.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The text belongs to SQLite, so it is copied before being freed.
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }

  // Every row of a query, NULL cells as "<null>".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        // A NULL cell comes back as a null pointer, and other text is valid only until the next
        // step, hence the copy.
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // First cell of the first row: "" when the query yields no row, but "<null>" when that cell is
  // NULL.
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }

  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Writes a schema-2 inventory the way the installers do, one row at a time.
class InventoryWriter {
 public:
  explicit InventoryWriter(const std::string& path, bool createSchema = true) : db_(path) {
    if (createSchema) {
      // One transaction covers the tables and their version rows, so another connection never sees
      // a schema without its version.
      db_.exec("BEGIN");
      for (const std::string& sql : PIMSqlite::schemaStatements()) db_.exec(sql);
      db_.exec(
          "INSERT INTO pim_meta VALUES ('schema_version', '2'), "
          "('schema_compatibility_version', '1')");
      db_.exec("COMMIT");
    }
  }

  // Between begin and commit the rows share one transaction; outside it each insert commits by
  // itself.
  void begin() { db_.exec("BEGIN"); }
  void commit() { db_.exec("COMMIT"); }

  void product(const std::string& code, const std::string& version, const std::string& family,
               const std::string& status = "1") {
    run("INSERT INTO product_installation_info VALUES (?, ?, ?, ?)",
        {code, version, family, status});
  }
  void meta(const std::string& code, const std::string& version, const std::string& family,
            const std::string& key, const std::string& value) {
    // Unlike the plain inserts, a row that collides with a unique key replaces the old one instead
    // of throwing.
    run("INSERT OR REPLACE INTO product_installation_meta_info VALUES (?, ?, ?, ?, ?)",
        {code, version, family, key, value});
  }
  void package(const std::string& code, const std::string& version, const std::string& family,
               const std::string& name, const std::string& packageVersion) {
    run("INSERT INTO package_installation_info VALUES (?, ?, ?, ?, ?)",
        {code, version, family, name, packageVersion});
  }
  // (code, version, family) is referenced by (byCode, byVersion, byFamily).
  void reference(const std::string& code, const std::string& version, const std::string& family,
                 const std::string& byCode, const std::string& byVersion,
                 const std::string& byFamily, const std::string& type = "Requires") {
    run("INSERT INTO product_reference_info VALUES (?, ?, ?, ?, ?, ?, ?)",
        {code, version, family, byCode, byVersion, byFamily, type});
  }

  RawDb& db() { return db_; }

 private:
  // Values bind by position, so their order must match the placeholders in the statement.
  void run(const char* sql, const std::vector<std::string>& values) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_.handle()));
    }
    for (size_t i = 0; i < values.size(); ++i) {
      // A status of "<null>" writes a NULL cell.
      if (values[i] == "<null>") {
        // SQLite numbers parameters from 1, so values[0] goes to the first placeholder. The marker
        // works in any column and matches what rows() returns.
        sqlite3_bind_null(stmt, static_cast<int>(i + 1));
      } else {
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
      }
    }
    const int rc = sqlite3_step(stmt);
    // Finalized before the result is checked, so that a failed insert does not leave a statement
    // open on the connection.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sql) + " failed");
  }

  RawDb db_;
};

}  // namespace inventory_test
