#include "inventory/pim_db_communicator.h"

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace PIMWrapper {

namespace {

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

const char* PIMStatusText(PIMStatus status) {
  switch (status) {
    case kPIMSuccess:
      return sqlite3_errstr(SQLITE_OK);
    case kPIMNoMemory:
      return sqlite3_errstr(SQLITE_NOMEM);
    case kPIMIOError:
      return sqlite3_errstr(SQLITE_IOERR);
    case kPIMCorrupt:
      return sqlite3_errstr(SQLITE_CORRUPT);
    case kPIMConstraint:
      return sqlite3_errstr(SQLITE_CONSTRAINT);
    case kPIMNotFound:
      return sqlite3_errstr(SQLITE_NOTFOUND);
    case kPIMPermission:
      return sqlite3_errstr(SQLITE_PERM);
    case kPIMBusy:
      return sqlite3_errstr(SQLITE_BUSY);
    case kPIMReadOnly:
      return sqlite3_errstr(SQLITE_READONLY);
    case kPIMCantOpen:
      return sqlite3_errstr(SQLITE_CANTOPEN);
    case kPIMNotADatabase:
      return sqlite3_errstr(SQLITE_NOTADB);
    case kPIMMismatch:
      return sqlite3_errstr(SQLITE_MISMATCH);
    case kPIMFormat:
      return sqlite3_errstr(SQLITE_FORMAT);
    default:
      return sqlite3_errstr(SQLITE_ERROR);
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

// The statements of the queries, one prepared statement slot each. The conditions are those of
// the where maps in column order; values are bound, never part of the text.
enum Slot : int {
  kStatusSlot,
  kMetaSlot,
  kMetaRowsSlot,
  kListSlot,
  kPackageSlot,
  kReferenceSlot,
  kStatusRowsSlot,
  kReferenceRowsSlot,
  kPackageRowsSlot,
  kBeginSlot,
  kCommitSlot,
  kSchemaSlot,
};
const char* const kStatusQuery =
    "SELECT Status FROM product_installation_info WHERE ProcessorFamily == ?1 AND ProductVersion "
    "== ?2 AND SAPCode == ?3";
const char* const kMetaQuery =
    "SELECT Value FROM product_installation_meta_info WHERE Key == ?1 AND ProcessorFamily == ?2 "
    "AND ProductVersion == ?3 AND SAPCode == ?4";
// Every metadata row, for the answers inside a read transaction.
const char* const kMetaRowsQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, Key, Value FROM "
    "product_installation_meta_info";
const char* const kStatusRowsQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info";
// In the order a query by product gives (that of the table's key).
const char* const kReferenceRowsQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, "
    "ReferencingProductVersion, ReferencingProcessorFamily, Type FROM product_reference_info ORDER "
    "BY SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, ReferencingProductVersion, "
    "ReferencingProcessorFamily";
// In the order a query by product gives (that of the table's key, which covers every column).
const char* const kPackageRowsQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion FROM "
    "package_installation_info ORDER BY SAPCode, ProductVersion, ProcessorFamily, PackageName, "
    "PackageVersion";
const char* const kListQuery =
    "SELECT SAPCode, ProductVersion, ProcessorFamily, Status FROM product_installation_info";
const char* const kPackageQuery =
    "SELECT PackageName, PackageVersion FROM package_installation_info WHERE ProcessorFamily == ?1 "
    "AND ProductVersion == ?2 AND SAPCode == ?3";
const char* const kReferenceQuery =
    "SELECT ReferencingSAPCode, ReferencingProductVersion, ReferencingProcessorFamily, Type FROM "
    "product_reference_info WHERE ProcessorFamily == ?1 AND ProductVersion == ?2 AND SAPCode == ?3";

constexpr size_t kChunkSize = 256 * 1024;
constexpr size_t kAlignment = alignof(std::max_align_t);

PIMSqlite::Text TextOf(const char* text) {
  return PIMSqlite::Text{text, static_cast<int>(std::strlen(text))};
}

// A cell as text: NULL reads as the empty text.
const char* CellText(sqlite3_stmt* stmt, int column, size_t& size) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  size = text != nullptr ? static_cast<size_t>(sqlite3_column_bytes(stmt, column)) : 0;
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The stored Status as this program reads it: 0, 1 and 2 are passed on when the cell holds
// exactly that number (an integer, or a text of that one digit); anything else (another number,
// a fraction, a number too large for an integer, a text such as "1abc", a BLOB, NULL) is 3.
int StatusOfCell(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      const sqlite3_int64 value = sqlite3_column_int64(stmt, column);
      return value >= 0 && value <= 2 ? static_cast<int>(value) : 3;
    }
    case SQLITE_TEXT: {
      size_t size = 0;
      const char* text = CellText(stmt, column, size);
      return size == 1 && text[0] >= '0' && text[0] <= '2' ? text[0] - '0' : 3;
    }
    default:
      return 3;
  }
}

}  // namespace

void* ResultArena::allocate(size_t size) {
  size = (size + kAlignment - 1) / kAlignment * kAlignment;
  // Texts are packed without alignment; a block starts at the next aligned place.
  const size_t misalignment = reinterpret_cast<uintptr_t>(next_) % kAlignment;
  const size_t padding = misalignment == 0 ? 0 : kAlignment - misalignment;
  if (next_ == nullptr || size + padding > left_) {
    const size_t chunk = size > kChunkSize ? size : kChunkSize;
    // new[] of char is aligned for any fundamental type.
    chunks_.emplace_back(new char[chunk]);
    next_ = chunks_.back().get();
    left_ = chunk;
  } else {
    next_ += padding;
    left_ -= padding;
  }
  void* block = next_;
  next_ += size;
  left_ -= size;
  return block;
}

const char* ResultArena::keepText(const char* data, size_t size) {
  if (size + 1 <= left_) {
    // Texts need no alignment: packed one after the other.
    char* copy = next_;
    next_ += size + 1;
    left_ -= size + 1;
    std::memcpy(copy, data, size);
    copy[size] = '\0';
    return copy;
  }
  char* copy = static_cast<char*>(allocate(size + 1));
  std::memcpy(copy, data, size);
  copy[size] = '\0';
  return copy;
}

// Rows of a product list or reference list: four texts and a family index each, the texts
// already kept in the arena.
struct PIMDBCommunicator::RecordList {
  std::vector<PIMProductRecord> rows;
};

// The products named by the rows read inside the open read transaction, each numbered once for
// every table: a product is its code, version and family text, which must be texts without NUL
// bytes, as only those equal a NUL-terminated text asked for (SQLite compares a text column with
// a bound text byte for byte, and never finds a BLOB or NULL equal to it). Keys are kept in the
// arena as code NUL version NUL family; an open-addressing table finds them by hash.
struct PIMDBCommunicator::ProductIndex {
  struct Slot {
    const char* key = nullptr;
    uint32_t size = 0;
    uint32_t hash = 0;
    int id = -1;
  };
  std::vector<Slot> slots = std::vector<Slot>(1024);
  int count = 0;

  // The last product asked about by a query (code NUL version NUL, its family apart) and its
  // number (-1: none such): a description asks about one product many times in a row.
  std::string lastKey;
  size_t lastCodeSize = 0;
  int lastFamily = -1;
  int lastId = -1;

  static uint32_t Hash(const char* const* parts, const size_t* sizes) {
    uint32_t hash = 2166136261u;
    for (int i = 0; i < 3; ++i) {
      for (size_t j = 0; j < sizes[i]; ++j)
        hash = (hash ^ static_cast<unsigned char>(parts[i][j])) * 16777619u;
      hash = (hash ^ 0u) * 16777619u;
    }
    return hash;
  }

  static bool Equals(const Slot& slot, const char* const* parts, const size_t* sizes) {
    const char* at = slot.key;
    for (int i = 0; i < 3; ++i) {
      if (std::memcmp(at, parts[i], sizes[i]) != 0 || at[sizes[i]] != '\0') return false;
      at += sizes[i] + 1;
    }
    return true;
  }

  // The slot of the product: the one holding it, or the empty one where it would go.
  size_t probe(const char* const* parts, const size_t* sizes, uint32_t hash) const {
    const uint32_t size = static_cast<uint32_t>(sizes[0] + sizes[1] + sizes[2] + 2);
    const size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i].id >= 0 &&
           !(slots[i].hash == hash && slots[i].size == size && Equals(slots[i], parts, sizes))) {
      i = (i + 1) & mask;
    }
    return i;
  }

  // The number of the product, -1 when no row named it.
  int find(const char* const* parts, const size_t* sizes) const {
    return slots[probe(parts, sizes, Hash(parts, sizes))].id;
  }

  // The number of the product, numbered now when new.
  int add(const char* const* parts, const size_t* sizes, ResultArena& arena, const char*& outKey) {
    const uint32_t hash = Hash(parts, sizes);
    size_t i = probe(parts, sizes, hash);
    if (slots[i].id >= 0) {
      outKey = slots[i].key;
      return slots[i].id;
    }
    if (static_cast<size_t>(count + 1) * 2 > slots.size()) {
      grow();
      i = probe(parts, sizes, hash);
    }
    const uint32_t size = static_cast<uint32_t>(sizes[0] + sizes[1] + sizes[2] + 2);
    // Each of the three texts is NUL-terminated, the last one too.
    char* key = static_cast<char*>(arena.allocate(size + 1));
    char* at = key;
    for (int p = 0; p < 3; ++p) {
      std::memcpy(at, parts[p], sizes[p]);
      at[sizes[p]] = '\0';
      at += sizes[p] + 1;
    }
    slots[i] = Slot{key, size, hash, count};
    outKey = key;
    // A product the last query did not find may be this one.
    lastFamily = -1;
    return count++;
  }

  void grow() {
    std::vector<Slot> old(slots.size() * 2);
    old.swap(slots);
    const size_t mask = slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.id < 0) continue;
      size_t i = slot.hash & mask;
      while (slots[i].id >= 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
  }

  // The number of the product a query asks about, -1 when no row named it. Every question
  // passes here, and most ask about the product asked about last: that check is kept inline,
  // the search apart.
  __attribute__((always_inline)) int lookup(const char* code, const char* version, int family) {
    if (family == lastFamily && std::strcmp(code, lastKey.c_str()) == 0 &&
        std::strcmp(version, lastKey.c_str() + lastCodeSize + 1) == 0) {
      return lastId;
    }
    return lookupAfresh(code, version, family);
  }

  __attribute__((noinline)) int lookupAfresh(const char* code, const char* version, int family) {
    const char* familyText = ProcessorFamilyText(family);
    const char* parts[3] = {code, version, familyText};
    const size_t sizes[3] = {std::strlen(code), std::strlen(version), std::strlen(familyText)};
    lastKey.assign(code, sizes[0] + 1);
    lastKey.append(version, sizes[1] + 1);
    lastCodeSize = sizes[0];
    lastFamily = family;
    lastId = find(parts, sizes);
    return lastId;
  }
};

// The rows of one table read inside the open read transaction, grouped by product (numbered by
// the communicator's ProductIndex): a product's rows in the order SQLite returned them, chained
// through `next`. Each row keeps up to four further cells as texts in the arena, and its status.
struct PIMDBCommunicator::Snapshot {
  // Items in blocks that never move, so that adding one copies none of the others.
  template <typename Item>
  class Blocks {
   public:
    Item& operator[](int i) { return blocks_[i >> kShift][i & kMask]; }
    const Item& operator[](int i) const { return blocks_[i >> kShift][i & kMask]; }
    int size() const { return count_; }
    int push(const Item& item) {
      if ((count_ & kMask) == 0) blocks_.emplace_back(new Item[kMask + 1]);
      blocks_.back()[count_ & kMask] = item;
      return count_++;
    }

   private:
    static constexpr int kShift = 12;
    static constexpr int kMask = (1 << kShift) - 1;
    std::vector<std::unique_ptr<Item[]>> blocks_;
    int count_ = 0;
  };
  struct Row {
    int status;
    int next;  // the product's next row, -1 for none
  };
  // A kept text cell of a row.
  struct Text {
    const char* text;
    uint32_t size;
  };
  struct Chain {
    int first = -1;
    int last = -1;
  };

  // Each row keeps as many text cells as its table has after the product columns (none for the
  // status rows, two for the metadata), so that a table's rows take only the room they need.
  explicit Snapshot(int textsPerRow) : texts(textsPerRow) {}
  const char* text(int row, int cell) const { return cells[row * texts + cell].text; }
  uint32_t size(int row, int cell) const { return cells[row * texts + cell].size; }

  const int texts;
  Blocks<Row> rows;
  Blocks<Text> cells;         // the texts of row i are texts * i onwards
  std::vector<Chain> chains;  // by product number

  // The first row of a product, -1 when it has none.
  int first(int product) const {
    return product >= 0 && static_cast<size_t>(product) < chains.size() ? chains[product].first
                                                                        : -1;
  }

  // A row of keyed texts (metadata: its key, then its value) as gathered for questions by key.
  struct KeyedRow {
    uint64_t head;  // the key's first eight bytes, zero-padded
    uint32_t size;  // the key's size
    const char* key;
    const char* value;
  };
  // The rows of the product asked about last, in chain order: a description asks about a score
  // of keys of one product in a row, most of which it does not have, and walking the whole chain
  // through the blocks for each of them cost more than the rest of the question.
  const std::vector<KeyedRow>& keyedRowsOf(int product) {
    if (product != keyedProduct) {
      keyedRows.clear();
      for (int i = first(product); i >= 0; i = rows[i].next) {
        keyedRows.push_back({HeadOf(text(i, 0), size(i, 0)), size(i, 0), text(i, 0), text(i, 1)});
      }
      keyedProduct = product;
    }
    return keyedRows;
  }
  // The first eight bytes of a text of `size` bytes, zero-padded: two texts of one size can only
  // be equal when these are.
  static uint64_t HeadOf(const char* text, size_t size) {
    uint64_t head = 0;
    if (size >= sizeof head) {
      std::memcpy(&head, text, sizeof head);  // one load, where most keys are this long
    } else {
      std::memcpy(&head, text, size);
    }
    return head;
  }

 private:
  int keyedProduct = -1;
  std::vector<KeyedRow> keyedRows;
};

namespace {

// What a snapshot checks of each row beyond its product (the snapshot knows how many text cells
// follow the product columns): whether the first of them is a key that must be a text (a metadata
// key), or a status.
struct SnapshotShape {
  bool keyMustBeText;
  bool status;
};

struct SnapshotReader {
  PIMDBCommunicator::Snapshot* snapshot;
  PIMDBCommunicator::ProductIndex* products;
  ResultArena* arena;
  SnapshotShape shape;
  // The product of the row before (its cells, pointing into its kept key) and its number: a
  // product's rows usually follow one another.
  const char* previous[3];
  size_t previousSize[3];
  int previousId;
};

// A cell as a value of its own: its type, text and size are then read without the statement's
// checks on every call. The connection is opened without a mutex (one thread at a time), so the
// value needs no protection beyond the statement's current row.
struct Cell {
  sqlite3_value* value;
  explicit Cell(sqlite3_stmt* stmt, int column) : value(sqlite3_column_value(stmt, column)) {}
  bool isText() const { return sqlite3_value_type(value) == SQLITE_TEXT; }
  const char* text(size_t& size) const {
    const unsigned char* text = sqlite3_value_text(value);
    size = text != nullptr ? static_cast<size_t>(sqlite3_value_bytes(value)) : 0;
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
};

void ReadSnapshotRow(void* context, sqlite3_stmt* stmt) {
  auto& r = *static_cast<SnapshotReader*>(context);
  // Only text cells equal a text asked for.
  const Cell product[3] = {Cell(stmt, 0), Cell(stmt, 1), Cell(stmt, 2)};
  for (const Cell& cell : product) {
    if (!cell.isText()) return;
  }
  if (r.shape.keyMustBeText && !Cell(stmt, 3).isText()) return;
  const char* cells[3];
  size_t sizes[3];
  for (int i = 0; i < 3; ++i) cells[i] = product[i].text(sizes[i]);
  bool same = r.previousId >= 0;
  for (int i = 0; same && i < 3; ++i) {
    same = sizes[i] == r.previousSize[i] && std::memcmp(cells[i], r.previous[i], sizes[i]) == 0;
  }
  if (!same) {
    // The program asks with NUL-terminated texts: a cell holding a NUL equals none.
    for (int i = 0; i < 3; ++i) {
      if (std::memchr(cells[i], '\0', sizes[i]) != nullptr) return;
    }
    const char* key = nullptr;
    r.previousId = r.products->add(cells, sizes, *r.arena, key);
    // The kept key holds the three cells one after the other, each NUL-terminated.
    for (int i = 0; i < 3; ++i) {
      r.previous[i] = key;
      r.previousSize[i] = sizes[i];
      key += sizes[i] + 1;
    }
  }
  const int id = r.previousId;
  PIMDBCommunicator::Snapshot& s = *r.snapshot;
  for (int i = 0; i < s.texts; ++i) {
    size_t size = 0;
    const char* text = Cell(stmt, 3 + i).text(size);
    s.cells.push({r.arena->keepText(text, size), static_cast<uint32_t>(size)});
  }
  const int index = s.rows.push({r.shape.status ? StatusOfCell(stmt, 3) : 0, -1});
  if (static_cast<size_t>(id) >= s.chains.size()) {
    s.chains.resize(static_cast<size_t>(id) + 1 + s.chains.size() / 2);
  }
  PIMDBCommunicator::Snapshot::Chain& chain = s.chains[id];
  if (chain.last >= 0) {
    s.rows[chain.last].next = index;
  } else {
    chain.first = index;
  }
  chain.last = index;
}

}  // namespace

PIMDBCommunicator::PIMDBCommunicator(const std::string& root) : root_(root) {}

PIMDBCommunicator::ProductIndex& PIMDBCommunicator::productIndex() {
  if (products_ == nullptr) products_ = std::make_unique<ProductIndex>();
  return *products_;
}

PIMDBCommunicator::~PIMDBCommunicator() { closeDatabase(); }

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

bool PIMDBCommunicator::closeDatabase() {
  if (readDepth_ > 0) {
    readDepth_ = 1;
    endReadTransaction();
  }
  return sqlite_.closeDB();
}

PIMStatus PIMDBCommunicator::beginReadTransaction() {
  if (readDepth_ > 0) {
    ++readDepth_;
    return kPIMSuccess;
  }
  if (!sqlite_.runStatement(kBeginSlot, "BEGIN", nullptr, 0, nullptr, nullptr)) return failure();
  // A transaction takes its state of the file at its first read: read now, so that everything
  // asked inside it sees the file as it is at this point.
  if (!sqlite_.runStatement(kSchemaSlot, "SELECT count(*) FROM sqlite_master", nullptr, 0, nullptr,
                            nullptr)) {
    const PIMStatus status = failure();
    sqlite_.runStatement(kCommitSlot, "COMMIT", nullptr, 0, nullptr, nullptr);
    return status;
  }
  readDepth_ = 1;
  readOpen_ = true;
  return kPIMSuccess;
}

void PIMDBCommunicator::endReadTransaction() {
  if (readDepth_ == 0 || --readDepth_ > 0) return;
  meta_.reset();
  status_.reset();
  references_.reset();
  packages_.reset();
  products_.reset();
  if (readOpen_) {
    // A read transaction has nothing to write; ending it cannot lose anything.
    sqlite_.runStatement(kCommitSlot, "COMMIT", nullptr, 0, nullptr, nullptr);
    readOpen_ = false;
  }
}

PIMProductRecord** PIMDBCommunicator::keepRecords(const RecordList& list) {
  PIMProductRecord** array = arena_.allocateArray<PIMProductRecord*>(list.rows.size());
  PIMProductRecord* records = arena_.allocateArray<PIMProductRecord>(list.rows.size());
  for (size_t i = 0; i < list.rows.size(); ++i) {
    records[i] = list.rows[i];
    array[i] = &records[i];
  }
  return array;
}

PIMStatus PIMDBCommunicator::getProductInstallStatus(const char* sapCode, const char* version,
                                                     int family, int* outStatus) {
  if (sapCode == nullptr || version == nullptr || !ValidFamily(family)) {
    return kPIMInvalidArgument;
  }
  if (inReadTransaction()) {
    PIMStatus status = kPIMSuccess;
    Snapshot* s = snapshot(status_, kStatusRowsSlot, kStatusRowsQuery, 0, false, true, status);
    if (s == nullptr) return status;
    const int first = s->first(products_->lookup(sapCode, version, family));
    if (outStatus != nullptr) *outStatus = first >= 0 ? s->rows[first].status : 3;
    return first >= 0 ? kPIMSuccess : kPIMNotFound;
  }
  const PIMSqlite::Text values[] = {TextOf(ProcessorFamilyText(family)), TextOf(version),
                                    TextOf(sapCode)};
  struct Answer {
    bool found = false;
    int status = 3;
  } answer;
  const bool ran = sqlite_.runStatement(
      kStatusSlot, kStatusQuery, values, 3,
      [](void* context, sqlite3_stmt* stmt) {
        auto& a = *static_cast<Answer*>(context);
        a.found = true;
        a.status = StatusOfCell(stmt, 0);
      },
      &answer, 1);
  if (!ran) return failure();
  if (outStatus != nullptr) *outStatus = answer.found ? answer.status : 3;
  return answer.found ? kPIMSuccess : kPIMNotFound;
}

PIMDBCommunicator::Snapshot* PIMDBCommunicator::readSnapshot(std::unique_ptr<Snapshot>& held,
                                                             int slot, const char* sql, int texts,
                                                             bool keyMustBeText, bool status,
                                                             PIMStatus& outStatus) {
  auto fresh = std::make_unique<Snapshot>(texts);
  // Most products of the earlier reads have rows here too: room for them at once.
  fresh->chains.reserve(static_cast<size_t>(productIndex().count));
  SnapshotReader reader{
      fresh.get(), &productIndex(), &arena_, SnapshotShape{keyMustBeText, status}, {}, {}, -1};
  if (!sqlite_.runStatement(slot, sql, nullptr, 0, ReadSnapshotRow, &reader)) {
    outStatus = failure();
    return nullptr;
  }
  held = std::move(fresh);
  return held.get();
}

PIMStatus PIMDBCommunicator::getProductMetaInfo(const char* sapCode, const char* version,
                                                int family, const char* key,
                                                const char** outValue) {
  if (sapCode == nullptr || version == nullptr || key == nullptr || !ValidFamily(family)) {
    return kPIMInvalidArgument;
  }
  if (inReadTransaction()) {
    PIMStatus status = kPIMSuccess;
    Snapshot* s = snapshot(meta_, kMetaRowsSlot, kMetaRowsQuery, 2, true, false, status);
    if (s == nullptr) return status;
    const size_t keySize = std::strlen(key);
    const uint64_t head = Snapshot::HeadOf(key, keySize);
    // The first row of the key wins, as the query's first row would.
    const int product = products_->lookup(sapCode, version, family);
    for (const Snapshot::KeyedRow& row : s->keyedRowsOf(product)) {
      if (row.head == head && row.size == keySize &&
          (keySize <= sizeof head ||
           std::memcmp(row.key + sizeof head, key + sizeof head, keySize - sizeof head) == 0)) {
        if (outValue != nullptr) *outValue = row.value;
        return kPIMSuccess;
      }
    }
    return kPIMNotFound;
  }
  const PIMSqlite::Text values[] = {TextOf(key), TextOf(ProcessorFamilyText(family)),
                                    TextOf(version), TextOf(sapCode)};
  struct Answer {
    ResultArena* arena;
    const char* value;
  } answer{&arena_, nullptr};
  const bool ran = sqlite_.runStatement(
      kMetaSlot, kMetaQuery, values, 4,
      [](void* context, sqlite3_stmt* stmt) {
        auto& a = *static_cast<Answer*>(context);
        size_t size = 0;
        const char* text = CellText(stmt, 0, size);
        a.value = a.arena->keepText(text, size);
      },
      &answer, 1);
  if (!ran) return failure();
  if (answer.value == nullptr) return kPIMNotFound;
  if (outValue != nullptr) *outValue = answer.value;
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getProductMetaInfoByIndex(const char* sapCode, const char* version,
                                                       int family, int index,
                                                       const char** outValue) {
  const char* key = ProductMetaKeyName(index);
  if (key == nullptr) return kPIMInvalidArgument;
  return getProductMetaInfo(sapCode, version, family, key, outValue);
}

namespace {

struct RecordReader {
  ResultArena* arena;
  std::vector<PIMProductRecord>* rows;
};

// One row of four columns (code, version, family text, fourth text) as a record.
void ReadRecord(void* context, sqlite3_stmt* stmt) {
  auto& r = *static_cast<RecordReader*>(context);
  size_t size = 0;
  PIMProductRecord record{};
  const char* text = CellText(stmt, 0, size);
  record.sapCode = r.arena->keepText(text, size);
  text = CellText(stmt, 1, size);
  record.productVersion = r.arena->keepText(text, size);
  text = CellText(stmt, 2, size);
  record.processorFamily = ProcessorFamilyIndex(text);
  text = CellText(stmt, 3, size);
  record.info = r.arena->keepText(text, size);
  r.rows->push_back(record);
}

}  // namespace

PIMStatus PIMDBCommunicator::listProducts(RecordList& out) {
  RecordReader reader{&arena_, &out.rows};
  if (!inReadTransaction() || status_ != nullptr) {
    if (!sqlite_.runStatement(kListSlot, kListQuery, nullptr, 0, ReadRecord, &reader)) {
      return failure();
    }
    return out.rows.empty() ? kPIMNotFound : kPIMSuccess;
  }
  // Inside a read transaction the product rows are the status rows too: one read gives both.
  auto statuses = std::make_unique<Snapshot>(0);
  struct Both {
    RecordReader records;
    SnapshotReader statuses;
  } both{reader,
         SnapshotReader{
             statuses.get(), &productIndex(), &arena_, SnapshotShape{false, true}, {}, {}, -1}};
  const bool ran = sqlite_.runStatement(
      kListSlot, kListQuery, nullptr, 0,
      [](void* context, sqlite3_stmt* stmt) {
        auto& b = *static_cast<Both*>(context);
        const int kept = b.statuses.snapshot->rows.size();
        ReadSnapshotRow(&b.statuses, stmt);
        if (b.statuses.snapshot->rows.size() == kept) {
          ReadRecord(&b.records, stmt);
          return;
        }
        // The snapshot took the row: its product cells are already kept, as the product's key.
        size_t size = 0;
        const char* status = CellText(stmt, 3, size);
        b.records.rows->push_back(PIMProductRecord{b.statuses.previous[0], b.statuses.previous[1],
                                                   ProcessorFamilyIndex(b.statuses.previous[2]),
                                                   b.records.arena->keepText(status, size)});
      },
      &both);
  if (!ran) return failure();
  status_ = std::move(statuses);
  return out.rows.empty() ? kPIMNotFound : kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getInstalledProductList(PIMProductRecord*** outRecords,
                                                     int* outCount) {
  if (outRecords == nullptr || outCount == nullptr) return kPIMInvalidArgument;
  RecordList list;
  const PIMStatus status = listProducts(list);
  if (status != kPIMSuccess) return status;
  *outRecords = keepRecords(list);
  *outCount = static_cast<int>(list.rows.size());
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::selectReferences(const char* sapCode, const char* version, int family,
                                              RecordList& out) {
  if (sapCode == nullptr || version == nullptr || !ValidFamily(family)) {
    return kPIMInvalidArgument;
  }
  if (inReadTransaction()) {
    PIMStatus status = kPIMSuccess;
    Snapshot* s =
        snapshot(references_, kReferenceRowsSlot, kReferenceRowsQuery, 4, false, false, status);
    if (s == nullptr) return status;
    const int first = s->first(products_->lookup(sapCode, version, family));
    for (int i = first; i >= 0; i = s->rows[i].next) {
      out.rows.push_back(PIMProductRecord{s->text(i, 0), s->text(i, 1),
                                          ProcessorFamilyIndex(s->text(i, 2)), s->text(i, 3)});
    }
    return out.rows.empty() ? kPIMNotFound : kPIMSuccess;
  }
  const PIMSqlite::Text values[] = {TextOf(ProcessorFamilyText(family)), TextOf(version),
                                    TextOf(sapCode)};
  RecordReader reader{&arena_, &out.rows};
  if (!sqlite_.runStatement(kReferenceSlot, kReferenceQuery, values, 3, ReadRecord, &reader)) {
    return failure();
  }
  return out.rows.empty() ? kPIMNotFound : kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getTopLevelProductList(PIMProductRecord*** outRecords, int* outCount) {
  if (outRecords == nullptr || outCount == nullptr) return kPIMInvalidArgument;
  RecordList list;
  const PIMStatus status = listProducts(list);
  if (status != kPIMSuccess) return status;
  RecordList kept;
  RecordList references;
  for (const PIMProductRecord& row : list.rows) {
    // Only a product that provably nobody references is top-level; a row whose family is
    // unknown cannot be asked about (1) and is dropped, as is one whose query failed.
    references.rows.clear();
    if (selectReferences(row.sapCode, row.productVersion, row.processorFamily, references) ==
        kPIMNotFound) {
      kept.rows.push_back(row);
    }
  }
  if (kept.rows.empty()) return kPIMNotFound;
  *outRecords = keepRecords(kept);
  *outCount = static_cast<int>(kept.rows.size());
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getPackageList(const char* sapCode, const char* version, int family,
                                            PIMPackageSet** outPackageSet) {
  const char* code = sapCode != nullptr ? sapCode : "";
  const char* productVersion = version != nullptr ? version : "";
  const PIMSqlite::Text values[] = {TextOf(ProcessorFamilyText(family)), TextOf(productVersion),
                                    TextOf(code)};
  struct Reader {
    ResultArena* arena;
    std::vector<PIMPackageRecord>& packages;
  } reader{&arena_, packageRecords_};
  reader.packages.clear();
  bool ran = true;
  if (inReadTransaction()) {
    PIMStatus status = kPIMSuccess;
    Snapshot* s = snapshot(packages_, kPackageRowsSlot, kPackageRowsQuery, 2, false, false, status);
    if (s == nullptr) return status;
    const int first = s->first(products_->lookup(code, productVersion, family));
    for (int i = first; i >= 0; i = s->rows[i].next) {
      reader.packages.push_back(PIMPackageRecord{s->text(i, 0), s->text(i, 1)});
    }
  } else {
    ran = sqlite_.runStatement(
        kPackageSlot, kPackageQuery, values, 3,
        [](void* context, sqlite3_stmt* stmt) {
          auto& r = *static_cast<Reader*>(context);
          size_t size = 0;
          const char* name = CellText(stmt, 0, size);
          PIMPackageRecord record{r.arena->keepText(name, size), nullptr};
          const char* packageVersion = CellText(stmt, 1, size);
          record.packageVersion = r.arena->keepText(packageVersion, size);
          r.packages.push_back(record);
        },
        &reader);
  }
  if (!ran) return failure();
  if (reader.packages.empty()) return kPIMNotFound;
  if (outPackageSet == nullptr) return kPIMSuccess;
  const size_t count = reader.packages.size();
  PIMPackageRecord** packages = arena_.allocateArray<PIMPackageRecord*>(count);
  PIMPackageRecord* records = arena_.allocateArray<PIMPackageRecord>(count);
  for (size_t i = 0; i < count; ++i) {
    records[i] = reader.packages[i];
    packages[i] = &records[i];
  }
  PIMPackageSet* set = arena_.allocateArray<PIMPackageSet>(1);
  *set = PIMPackageSet{arena_.keepText(code, std::strlen(code)),
                       arena_.keepText(productVersion, std::strlen(productVersion)), family,
                       packages, static_cast<int>(count)};
  *outPackageSet = set;
  return kPIMSuccess;
}

PIMStatus PIMDBCommunicator::getProductReferences(const char* sapCode, const char* version,
                                                  int family, PIMProductRecord*** outRecords,
                                                  int* outCount) {
  if (outRecords == nullptr || outCount == nullptr) return kPIMInvalidArgument;
  RecordList list;
  const PIMStatus status = selectReferences(sapCode, version, family, list);
  if (status != kPIMSuccess) return status;
  *outRecords = keepRecords(list);
  *outCount = static_cast<int>(list.rows.size());
  return kPIMSuccess;
}

}  // namespace PIMWrapper
