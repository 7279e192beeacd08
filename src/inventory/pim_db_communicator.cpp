#include "inventory/pim_db_communicator.h"

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"

#include <sqlite3.h>
#include <cstdlib>
#include <cstring>

namespace PIMWrapper {

namespace {

const char* const kProductTable = "product_installation_info";
// SAPCode, ProductVersion and ProcessorFamily, the columns that name a product in every table.
constexpr int kProductColumns = 3;

bool ValidFamily(int family) { return family >= k32Bit && family <= kArm64Bit; }

}  // namespace

PIMStatus StatusFromSqliteResult(int sqliteResult) {
  switch (sqliteResult & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kPIMSuccess;
    case SQLITE_NOMEM:
      return kPIMNoMemory;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return kPIMIOError;
    case SQLITE_CORRUPT:
      return kPIMCorrupt;
    case SQLITE_CONSTRAINT:
      return kPIMConstraint;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY:
      return kPIMNotFound;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kPIMPermission;
    case SQLITE_BUSY:
      return kPIMBusy;
    case SQLITE_READONLY:
      return kPIMReadOnly;
    case SQLITE_CANTOPEN:
      return kPIMCantOpen;
    case SQLITE_NOTADB:
      return kPIMNotADatabase;
    case SQLITE_MISMATCH:
      return kPIMMismatch;
    case SQLITE_FORMAT:
      return kPIMFormat;
    default:
      return kPIMError;
  }
}

const char* ProcessorFamilyText(int family) {
  switch (family) {
    case k32Bit:
      return "32Bit";
    case k64Bit:
      return "64Bit";
    case kArm64Bit:
      return "Arm64Bit";
    default:
      return "";
  }
}

int ProcessorFamilyIndex(const char* text) {
  if (text == nullptr) return kUnknownFamily;
  if (std::strcmp(text, "32Bit") == 0) return k32Bit;
  if (std::strcmp(text, "64Bit") == 0) return k64Bit;
  if (std::strcmp(text, "Arm64Bit") == 0) return kArm64Bit;
  return kUnknownFamily;
}

const char* ProductMetaKeyName(int index) {
  static const char* const kNames[] = {
      "AppLaunch",    "InstallLang",          "LatestInstalledVersion",  "BaseVersion",
      "Platform",     "ConflictingProcesses", "ConflictingProcessesXML", "Name",
      "BuildVersion",
  };
  if (index < 0 || index >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return nullptr;
  return kNames[index];
}

namespace {

// The per-product queries, each as one pass over its table: the product's three columns first,
// then the values, in the order of the table's primary key (the order a query by product gives).
const char* const kStatusQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info";
const char* const kMetaQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, Key, Value FROM "
    "product_installation_meta_info";
const char* const kPackageQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion FROM "
    "package_installation_info ORDER BY SAPCode, ProductVersion, ProcessorFamily, PackageName, "
    "PackageVersion";
const char* const kReferenceQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, "
    "ReferencingProductVersion, ReferencingProcessorFamily, Type FROM product_reference_info "
    "ORDER BY SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, "
    "ReferencingProductVersion, ReferencingProcessorFamily";

// The product's key columns joined by NUL bytes, written into `out` (whose buffer is reused).
void ProductKeyText(const char* code, const char* version, const char* family, std::string& out) {
  out.assign(code);
  out += '\0';
  out += version;
  out += '\0';
  out += family;
}

struct LoadContext {
  std::unordered_map<std::string, std::vector<std::vector<std::string>>>* groups;
  int keyColumns;  // the leading columns a query matches on: the product's, then any others
};

int CollectRow(void* context, int columns, char** values, char**) {
  const LoadContext& load = *static_cast<LoadContext*>(context);
  if (columns < load.keyColumns) return 0;
  // A NULL key cell equals nothing a query can ask for.
  for (int i = 0; i < load.keyColumns; ++i) {
    if (values[i] == nullptr) return 0;
  }
  std::string key;
  ProductKeyText(values[0], values[1], values[2], key);
  std::vector<std::string> row;
  row.reserve(static_cast<size_t>(columns - kProductColumns));
  for (int i = kProductColumns; i < columns; ++i) row.emplace_back(values[i] ? values[i] : "");
  (*load.groups)[key].push_back(std::move(row));
  return 0;
}

}  // namespace

PIMStatus PIMDBCommunicator::load(TableRows& table, const char* sql, int keyColumns) {
  if (table.loaded) return kPIMSuccess;
  table.groups.clear();
  LoadContext context{&table.groups, keyColumns};
  if (!sqlite_.executeQuery(sql, CollectRow, &context)) {
    table.groups.clear();
    return failure();
  }
  table.loaded = true;
  return kPIMSuccess;
}

const PIMDBCommunicator::TableRows::Group* PIMDBCommunicator::lookup(
    TableRows& table, const char* sql, const char* sapCode, const char* version, int family,
    PIMStatus& status, int keyColumns) {
  status = load(table, sql, keyColumns);
  if (status != kPIMSuccess) return nullptr;
  // A description asks about one product many times in a row.
  if (table.lastValid && table.lastFamily == family && table.lastCode == sapCode &&
      table.lastVersion == version) {
    return table.last;
  }
  ProductKeyText(sapCode, version, ProcessorFamilyText(family), key_);
  auto it = table.groups.find(key_);
  table.last = it == table.groups.end() ? nullptr : &it->second;
  table.lastCode.assign(sapCode);
  table.lastVersion.assign(version);
  table.lastFamily = family;
  table.lastValid = true;
  return table.last;
}

PIMDBCommunicator::PIMDBCommunicator(const std::string& root) : root_(root) {}

PIMDBCommunicator::~PIMDBCommunicator() { sqlite_.closeDB(); }

PIMStatus PIMDBCommunicator::failure() {
  const PIMStatus status = StatusFromSqliteResult(sqlite_.lastResultCode());
  // A builder that refused its input ran no statement; never report that as success.
  return status == kPIMSuccess ? kPIMError : status;
}

PIMStatus PIMDBCommunicator::openDatabase(bool writable) {
  if (sqlite_.isOpen()) return kPIMSuccess;
  // The local domain's Application Support folder, then the maker's inventory folder in it.
  // A test machine below a root has its standard folders there.
  std::string folder;
  if (root_.empty()) {
    if (!feyda::GetFolderPath(feyda::LocalApplicationSupportFolder, folder)) return kPIMCantOpen;
  } else {
    folder = root_ + "/Library/Application Support";
  }
  feyda::AppendPathComponent(folder, "Corvane");
  feyda::AppendPathComponent(folder, "tovs");
  if (!feyda::PathExists(folder)) feyda::CreateFolder(folder);
  path_ = folder;
  feyda::AppendPathComponent(path_, "tarnpim.db");
  if (!sqlite_.initWithDBPath(path_.c_str(), writable)) return failure();
  return kPIMSuccess;
}

bool PIMDBCommunicator::closeDatabase() { return sqlite_.closeDB(); }

const char* PIMDBCommunicator::keepText(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return keepArray(std::move(copy));
}

template <typename T>
T* PIMDBCommunicator::keep(std::unique_ptr<T> block) {
  T* raw = block.get();
  blocks_.emplace_back(std::shared_ptr<T>(std::move(block)));
  return raw;
}

template <typename T>
T* PIMDBCommunicator::keepArray(std::unique_ptr<T[]> block) {
  T* raw = block.get();
  blocks_.emplace_back(std::shared_ptr<T>(block.release(), std::default_delete<T[]>()));
  return raw;
}

PIMProductRecord** PIMDBCommunicator::keepRecords(
    const std::vector<std::vector<std::string>>& rows) {
  PIMProductRecord** array = keepArray(std::make_unique<PIMProductRecord*[]>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& row = rows[i];
    array[i] = keep(std::make_unique<PIMProductRecord>(
        PIMProductRecord{keepText(row[0]), keepText(row[1]), ProcessorFamilyIndex(row[2].c_str()),
                         keepText(row[3])}));
  }
  return array;
}

PIMStatus PIMDBCommunicator::getProductInstallStatus(const char* sapCode, const char* version,
                                                     int family, int* outStatus) {
  if (sapCode == nullptr || version == nullptr || !ValidFamily(family)) {
    return kPIMInvalidArgument;
  }
  PIMStatus status = kPIMSuccess;
  const auto* rows = lookup(status_, kStatusQuery, sapCode, version, family, status);
  if (status != kPIMSuccess) return status;
  int value = 3;
  if (rows != nullptr && !rows->front()[0].empty()) {
    const long stored = std::strtol(rows->front()[0].c_str(), nullptr, 10);
    // 0, 1 and 2 are passed on; anything else is an unknown status.
    if (stored >= 0 && stored <= 2) value = static_cast<int>(stored);
  }
  if (outStatus != nullptr) *outStatus = value;
  return rows != nullptr ? kPIMSuccess : kPIMNotFound;
}

PIMStatus PIMDBCommunicator::getProductMetaInfo(const char* sapCode, const char* version,
                                                int family, const char* key,
                                                const char** outValue) {
  if (sapCode == nullptr || version == nullptr || key == nullptr || !ValidFamily(family)) {
    return kPIMInvalidArgument;
  }
  PIMStatus status = kPIMSuccess;
  const auto* rows =
      lookup(meta_, kMetaQuery, sapCode, version, family, status, kProductColumns + 1);
  if (status != kPIMSuccess) return status;
  if (rows == nullptr) return kPIMNotFound;
  // The product's rows in table order, each Key then Value: the first row of the key answers.
  const size_t keyLength = std::strlen(key);
  for (const std::vector<std::string>& row : *rows) {
    if (row[0].size() == keyLength && std::memcmp(row[0].data(), key, keyLength) == 0) {
      if (outValue != nullptr) *outValue = row[1].c_str();
      return kPIMSuccess;
    }
  }
  return kPIMNotFound;
}

PIMStatus PIMDBCommunicator::getProductMetaInfoByIndex(const char* sapCode, const char* version,
                                                       int family, int index,
                                                       const char** outValue) {
  const char* key = ProductMetaKeyName(index);
  if (key == nullptr) return kPIMInvalidArgument;
  return getProductMetaInfo(sapCode, version, family, key, outValue);
}

PIMStatus PIMDBCommunicator::listProducts(std::vector<std::vector<std::string>>& rows) {
  PIMQueryResult result;
  result.columns = {"SAPCode", "ProductVersion", "ProcessorFamily", "Status"};
  if (!sqlite_.selectColumns({}, kProductTable, result)) return failure();
  rows = std::move(result.rows);
  return rows.empty() ? kPIMNotFound : kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getInstalledProductList(PIMProductRecord*** outRecords,
                                                     int* outCount) {
  if (outRecords == nullptr || outCount == nullptr) return kPIMInvalidArgument;
  std::vector<std::vector<std::string>> rows;
  const PIMStatus status = listProducts(rows);
  if (status != kPIMSuccess) return status;
  *outRecords = keepRecords(rows);
  *outCount = static_cast<int>(rows.size());
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::selectReferences(const char* sapCode, const char* version, int family,
                                              std::vector<std::vector<std::string>>& rows) {
  if (sapCode == nullptr || version == nullptr || !ValidFamily(family)) {
    return kPIMInvalidArgument;
  }
  PIMStatus status = kPIMSuccess;
  const auto* found = lookup(references_, kReferenceQuery, sapCode, version, family, status);
  if (status != kPIMSuccess) return status;
  if (found == nullptr) return kPIMNotFound;
  rows = *found;
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getTopLevelProductList(PIMProductRecord*** outRecords, int* outCount) {
  if (outRecords == nullptr || outCount == nullptr) return kPIMInvalidArgument;
  std::vector<std::vector<std::string>> rows;
  const PIMStatus status = listProducts(rows);
  if (status != kPIMSuccess) return status;
  std::vector<std::vector<std::string>> kept;
  for (std::vector<std::string>& row : rows) {
    std::vector<std::vector<std::string>> references;
    // Only a product that provably nobody references is top-level; a row whose family is
    // unknown cannot be asked about and is dropped.
    const int family = ProcessorFamilyIndex(row[2].c_str());
    if (selectReferences(row[0].c_str(), row[1].c_str(), family, references) == kPIMNotFound) {
      kept.push_back(std::move(row));
    }
  }
  if (kept.empty()) return kPIMNotFound;
  *outRecords = keepRecords(kept);
  *outCount = static_cast<int>(kept.size());
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getPackageList(const char* sapCode, const char* version, int family,
                                            PIMPackageSet** outPackageSet) {
  PIMStatus status = kPIMSuccess;
  const auto* rows = lookup(packages_, kPackageQuery, sapCode ? sapCode : "",
                            version ? version : "", family, status);
  if (status != kPIMSuccess) return status;
  if (rows == nullptr) return kPIMNotFound;
  if (outPackageSet == nullptr) return kPIMSuccess;
  const int count = static_cast<int>(rows->size());
  PIMPackageRecord** packages = keepArray(std::make_unique<PIMPackageRecord*[]>(count));
  for (int i = 0; i < count; ++i) {
    packages[i] = keep(std::make_unique<PIMPackageRecord>(
        PIMPackageRecord{keepText((*rows)[i][0]), keepText((*rows)[i][1])}));
  }
  *outPackageSet = keep(std::make_unique<PIMPackageSet>(
      PIMPackageSet{keepText(sapCode ? sapCode : ""), keepText(version ? version : ""), family,
                    packages, count}));
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getProductReferences(const char* sapCode, const char* version,
                                                  int family, PIMProductRecord*** outRecords,
                                                  int* outCount) {
  if (outRecords == nullptr || outCount == nullptr) return kPIMInvalidArgument;
  std::vector<std::vector<std::string>> rows;
  const PIMStatus status = selectReferences(sapCode, version, family, rows);
  if (status != kPIMSuccess) return status;
  *outRecords = keepRecords(rows);
  *outCount = static_cast<int>(rows.size());
  return kPIMSuccess;
}

}  // namespace PIMWrapper
