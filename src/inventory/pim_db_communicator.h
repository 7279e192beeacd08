#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "inventory/pim_sqlite.h"

namespace PIMWrapper {

// Status of the inventory layers. 0 is success; the other values name the cause.
using PIMStatus = int;

enum : PIMStatus {
  kPIMSuccess = 0,
  kPIMInvalidArgument = 1,
  kPIMNoMemory = 5,
  kPIMIOError = 6,
  kPIMCorrupt = 7,
  kPIMConstraint = 8,
  kPIMNotFound = 10,
  kPIMPermission = 11,
  kPIMError = 12,
  kPIMBusy = 14,
  kPIMInvalidHandle = 20,
  kPIMReadOnly = 21,
  kPIMCantOpen = 22,
  kPIMNotADatabase = 23,
  kPIMMismatch = 24,
  kPIMFormat = 25,
};

// The PIMStatus of an SQLite result code (primary or extended).
PIMStatus StatusFromSqliteResult(int sqliteResult);

// Processor families as the inventory stores them: 0 "32Bit", 1 "64Bit", 2 "Arm64Bit";
// 3 stands for any other text.
enum ProcessorFamily : int { k32Bit = 0, k64Bit = 1, kArm64Bit = 2, kUnknownFamily = 3 };
const char* ProcessorFamilyText(int family);  // "" for anything but 0 to 2
int ProcessorFamilyIndex(const char* text);   // 3 for anything but the three texts

// Product meta keys by index, for getProductMetaInfoByIndex.
enum ProductMetaKey : int {
  kAppLaunch = 0,
  kInstallLang = 1,
  kLatestInstalledVersion = 2,
  kBaseVersion = 3,
  kPlatform = 4,
  kConflictingProcesses = 5,
  kConflictingProcessesXML = 6,
  kName = 7,
  kBuildVersion = 8,
};
const char* ProductMetaKeyName(int index);  // nullptr outside 0 to 8

// One product row. `info` is the Status column in product lists and the Type column in
// reference lists.
struct PIMProductRecord {
  const char* sapCode;
  const char* productVersion;
  int processorFamily;
  const char* info;
};

struct PIMPackageRecord {
  const char* packageName;
  const char* packageVersion;
};

struct PIMPackageSet {
  const char* sapCode;
  const char* productVersion;
  int processorFamily;
  PIMPackageRecord** packages;
  int count;
};

// One open installed-product inventory. It owns its PIMSqlite connection and every record,
// array and text it hands out: results stay valid until the communicator is destroyed, and
// callers never free them. Texts are NUL-terminated; families are indexes 0 to 2.
// One thread at a time.
class PIMDBCommunicator {
 public:
  // `root` is prepended to the machine's standard inventory folder ("" on a real machine),
  // so that a test can give the layer a machine of its own.
  explicit PIMDBCommunicator(const std::string& root = "");
  ~PIMDBCommunicator();
  PIMDBCommunicator(const PIMDBCommunicator&) = delete;
  PIMDBCommunicator& operator=(const PIMDBCommunicator&) = delete;

  // The inventory file's path: root + /Library/Application Support/Corvane/tovs/tarnpim.db.
  const std::string& databasePath() const { return path_; }

  // Creates the inventory folder when missing and opens the file (unless already open).
  PIMStatus openDatabase(bool writable);
  // Closes the connection (see PIMSqlite::closeDB); results stay valid. True when closed.
  bool closeDatabase();

  PIMStatus getProductInstallStatus(const char* sapCode, const char* version, int family,
                                    int* outStatus);
  PIMStatus getProductMetaInfo(const char* sapCode, const char* version, int family,
                               const char* key, const char** outValue);
  PIMStatus getProductMetaInfoByIndex(const char* sapCode, const char* version, int family,
                                      int index, const char** outValue);
  PIMStatus getInstalledProductList(PIMProductRecord*** outRecords, int* outCount);
  // The installed products that no other product references.
  PIMStatus getTopLevelProductList(PIMProductRecord*** outRecords, int* outCount);
  PIMStatus getPackageList(const char* sapCode, const char* version, int family,
                           PIMPackageSet** outPackageSet);
  // The products that reference (depend on) the given one; `info` holds the reference type.
  PIMStatus getProductReferences(const char* sapCode, const char* version, int family,
                                 PIMProductRecord*** outRecords, int* outCount);

 private:
  PIMStatus failure();
  PIMStatus listProducts(std::vector<std::vector<std::string>>& rows);
  PIMStatus selectReferences(const char* sapCode, const char* version, int family,
                             std::vector<std::vector<std::string>>& rows);
  const char* keepText(const std::string& text);
  template <typename T>
  T* keep(std::unique_ptr<T> block);
  template <typename T>
  T* keepArray(std::unique_ptr<T[]> block);
  PIMProductRecord** keepRecords(const std::vector<std::vector<std::string>>& rows);

  // The rows of one table grouped by product (its three key columns joined by NUL bytes), each
  // group's rows holding the remaining columns in the order of the table's key.
  struct TableRows {
    using Group = std::vector<std::vector<std::string>>;
    using Groups = std::unordered_map<std::string, Group>;
    bool loaded = false;
    Groups groups;
    // The last product asked about and its group (null: none), since a description asks about
    // one product many times in a row.
    bool lastValid = false;
    std::string lastCode;
    std::string lastVersion;
    int lastFamily = 0;
    const Group* last = nullptr;
  };
  // Reads the table's rows; rows with a NULL cell among the first `keyColumns` are left out.
  PIMStatus load(TableRows& table, const char* sql, int keyColumns);
  // The group of a product in `table`, loading the table first; null when there is none.
  const TableRows::Group* lookup(TableRows& table, const char* sql, const char* sapCode,
                                 const char* version, int family, PIMStatus& status,
                                 int keyColumns = 3);

  std::string root_;
  std::string path_;
  PIMSqlite sqlite_;
  // A walk over the inventory asks about every product one at a time. Each table that a
  // per-product query reads is therefore read in one pass on its first query and answered from
  // memory afterwards: the answers are those of the inventory as it was at that first query.
  TableRows status_;
  TableRows meta_;
  TableRows packages_;
  TableRows references_;
  std::string key_;  // the key being looked up, its buffer reused
  // Every block handed out to a caller, freed on destruction.
  std::vector<std::shared_ptr<void>> blocks_;
};

}  // namespace PIMWrapper
