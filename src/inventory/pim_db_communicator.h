#pragma once

#include <memory>
#include <string>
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
// SQLite's own words for the failure a status stands for ("database disk image is malformed",
// "database is locked", ...).
const char* PIMStatusText(PIMStatus status);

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

// The blocks a communicator hands out: texts, records and arrays, carved out of large chunks
// that are never moved or freed before the arena itself, so that every pointer handed out stays
// valid and a result costs no allocation of its own.
class ResultArena {
 public:
  ResultArena() = default;
  ResultArena(const ResultArena&) = delete;
  ResultArena& operator=(const ResultArena&) = delete;

  // `size` bytes aligned for any record type.
  void* allocate(size_t size);
  // A NUL-terminated copy of `size` bytes.
  const char* keepText(const char* data, size_t size);
  const char* keepText(const std::string& text) { return keepText(text.data(), text.size()); }
  template <typename T>
  T* allocateArray(size_t count) {
    return static_cast<T*>(allocate(sizeof(T) * (count == 0 ? 1 : count)));
  }

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// One open installed-product inventory. It owns its PIMSqlite connection and every record,
// array and text it hands out: results stay valid until the communicator is destroyed, and
// callers never free them. Texts are NUL-terminated; families are indexes 0 to 2.
//
// Every query runs its SQL (prepared once per communicator and reused), so the answers follow
// the file as other processes change it. A caller that needs one consistent state for a series
// of queries opens a read transaction around them; while it is open every answer comes from the
// same state of the file, and the questions about one product's metadata, status, references and
// packages are answered from one read of that table's rows made inside the transaction (products
// and keys compared as SQLite compares them: only text cells, byte for byte), which a walk over
// every product needs far less work for than one statement per question. One thread at a time.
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
  // Closes the connection (see PIMSqlite::closeDB), ending an open read transaction; results
  // stay valid. True when closed.
  bool closeDatabase();

  // Opens a read transaction and takes its state of the file at once; calls nest, and only the
  // outermost pair opens and ends it. On failure nothing is open and queries stay live.
  PIMStatus beginReadTransaction();
  void endReadTransaction();
  bool inReadTransaction() const { return readDepth_ > 0 && readOpen_; }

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

 public:
  // The rows of one table read inside the read transaction (public for the readers that fill
  // it; nothing outside the communicator holds one).
  struct Snapshot;
  struct ProductIndex;

 private:
  struct RecordList;

  PIMStatus failure();
  PIMStatus listProducts(RecordList& out);
  PIMStatus selectReferences(const char* sapCode, const char* version, int family, RecordList& out);
  // The rows of a table read inside the open read transaction, read on first use (null, with
  // the failure in `outStatus`, when that read failed). Every question inside a transaction
  // passes here, so the check for rows already read stays in line.
  Snapshot* snapshot(std::unique_ptr<Snapshot>& held, int slot, const char* sql, int texts,
                     bool keyMustBeText, bool status, PIMStatus& outStatus) {
    outStatus = kPIMSuccess;
    if (held != nullptr) return held.get();
    return readSnapshot(held, slot, sql, texts, keyMustBeText, status, outStatus);
  }
  // The first read of a table's rows into `held`.
  Snapshot* readSnapshot(std::unique_ptr<Snapshot>& held, int slot, const char* sql, int texts,
                         bool keyMustBeText, bool status, PIMStatus& outStatus);
  PIMProductRecord** keepRecords(const RecordList& list);
  // The products named by the rows read inside the open read transaction.
  ProductIndex& productIndex();

  std::string root_;
  std::string path_;
  PIMSqlite sqlite_;
  ResultArena arena_;
  int readDepth_ = 0;
  bool readOpen_ = false;
  // The rows read inside the open read transaction (null: not read yet).
  std::unique_ptr<Snapshot> meta_;
  std::unique_ptr<Snapshot> status_;
  std::unique_ptr<Snapshot> references_;
  std::unique_ptr<Snapshot> packages_;
  std::unique_ptr<ProductIndex> products_;
  // The package records of the list being built, its room reused from one list to the next.
  std::vector<PIMPackageRecord> packageRecords_;
};

}  // namespace PIMWrapper
