/*
 * Serves the product inventory through opaque handles. Opening creates a communicator and a text
 * arena, files both in a process-wide registry and returns the address of a fresh UUID text as the
 * key. Later calls look the handle up again and pass the question to that entry's communicator.
 * Folder and launch path questions go a longer way: a property reader calls back into the metadata
 * functions here, a resolver works on what it reads, and the path is copied into the entry's
 * arena. Closing takes the entry out of the registry and frees it with everything it owns.
 */
#include "inventory/pim_handle.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "feyda/utils/path_resolution.h"
#include "feyda/utils/string_utils.h"

using namespace PIMWrapper;

namespace {

// What one open handle owns. The handle is the address of the buffer in handleText, which does not
// change when the entry's unique_ptr is moved, so the buffer has to live as long as the registry
// row.
struct InventoryEntry {
  std::unique_ptr<char[]> handleText;
  std::unique_ptr<PIMDBCommunicator> communicator;
  // The texts handed out through the handle, freed when it is closed.
  ResultArena texts;

  const char* keepText(const std::string& text) { return texts.keepText(text); }
};

// Every open handle, keyed by the handle's address; lives until the process ends.
std::map<InventoryHandle, std::unique_ptr<InventoryEntry>>& Registry() {
  // Not deleted at exit, so entries that are still open are not torn down during static
  // destruction.
  static auto* registry = new std::map<InventoryHandle, std::unique_ptr<InventoryEntry>>();
  return *registry;
}

// The handle found last and its entry: a walk asks through one handle many times in a row.
// Cleared when that handle is closed.
InventoryHandle lastHandle = nullptr;
InventoryEntry* lastEntry = nullptr;

// The map compares pointer values, not characters, so a stale or foreign handle is looked up
// without being read. A miss leaves the remembered pair as it was.
InventoryEntry* Find(InventoryHandle handle) {
  if (handle == nullptr) return nullptr;
  if (handle == lastHandle) return lastEntry;
  auto it = Registry().find(handle);
  if (it == Registry().end()) return nullptr;
  lastHandle = handle;
  // This raw pointer stays good while other handles are opened and closed, because the map holds
  // the entry through a unique_ptr; only closing this handle ends it.
  lastEntry = it->second.get();
  return lastEntry;
}

// The stored properties of one product, read through its handle.
class HandleProductProperties : public feyda::InstalledProductProperties {
 public:
  HandleProductProperties(InventoryHandle handle, const char* code, const char* version, int family)
      : handle_(handle), code_(code), version_(version), family_(family) {}

  int readProperty(const char* name, std::string& out) override {
    const char* text = nullptr;
    const int status = pimGetProductMeta(handle_, code_, version_, family_, name, &text);
    // The text is copied, and `out` keeps its former content when the read fails, so a caller has
    // to look at the status first.
    if (status == kPIMSuccess) out = text ? text : "";
    return status;
  }

  int readLaunchPath(std::string& out) override {
    const char* text = nullptr;
    const int status =
        pimGetProductMetaByIndex(handle_, code_, version_, family_, kAppLaunch, &text);
    if (status == kPIMSuccess) out = text ? text : "";
    return status;
  }

 private:
  InventoryHandle handle_;
  // Borrowed from the caller: the reader is a local of ResolveThroughHandle and must not outlive
  // the texts passed there.
  const char* code_;
  const char* version_;
  int family_;
};

// The common frame of both path functions. The handle is checked before the texts, so an unknown
// handle with a null code gives kPIMInvalidHandle. With a null `out` the resolver still runs and
// its status is returned, but the path is dropped.
template <typename Resolver>
int ResolveThroughHandle(InventoryHandle handle, const char* code, const char* version, int family,
                         const char** out, Resolver resolve) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  if (code == nullptr || version == nullptr) return kPIMInvalidArgument;
  HandleProductProperties properties(handle, code, version, family);
  std::string path;
  const int status = resolve(properties, path);
  // `path` ends with this call, so its characters go into the entry's arena before a pointer to
  // them is handed out.
  if (status == kPIMSuccess && out != nullptr) *out = entry->keepText(path);
  return status;
}

}  // namespace

PIMStatus pimOpen(InventoryHandle* outHandle, bool writable, const std::string& root) {
  if (outHandle == nullptr) return kPIMInvalidArgument;
  auto entry = std::make_unique<InventoryEntry>();
  std::string uuid;
  feyda::CreateUUIDString(uuid);
  entry->handleText.reset(new char[uuid.size() + 1]);
  std::memcpy(entry->handleText.get(), uuid.c_str(), uuid.size() + 1);
  entry->communicator = std::make_unique<PIMDBCommunicator>(root);
  // The entry is registered only after a successful open. On the early return the unique_ptr frees
  // it together with the handle text, and the registry has no trace of it.
  const PIMStatus status = entry->communicator->openDatabase(writable);
  if (status != kPIMSuccess) return status;
  // Has to be read before the move, which leaves `entry` empty.
  InventoryHandle handle = entry->handleText.get();
  Registry()[handle] = std::move(entry);
  *outHandle = handle;
  return kPIMSuccess;
}

PIMStatus pimClose(InventoryHandle handle) {
  if (handle == nullptr) return kPIMInvalidArgument;
  auto it = Registry().find(handle);
  if (it == Registry().end()) return kPIMInvalidHandle;
  // Holding the entry in a local lets the registry row go first; the communicator, the texts and
  // the handle's own buffer are freed on return, after closeDatabase.
  std::unique_ptr<InventoryEntry> entry = std::move(it->second);
  Registry().erase(it);
  // Without this, Find would go on returning the freed entry, even for a later handle that
  // happened to get the same address.
  if (lastHandle == handle) {
    lastHandle = nullptr;
    lastEntry = nullptr;
  }
  entry->communicator->closeDatabase();
  return kPIMSuccess;
}

PIMStatus pimBeginRead(InventoryHandle handle) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  return entry->communicator->beginReadTransaction();
}

PIMStatus pimEndRead(InventoryHandle handle) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  entry->communicator->endReadTransaction();
  return kPIMSuccess;
}

PIMStatus pimGetInstallStatus(InventoryHandle handle, const char* code, const char* version,
                              int family, int* outStatus, const char** outInstallDir) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  PIMStatus status = entry->communicator->getProductInstallStatus(code, version, family, outStatus);
  if (status == kPIMSuccess) {
    // Runs even when `outInstallDir` is null, because the folder check also decides the status
    // that is reported.
    status = ResolveInstallDir(handle, code, version, family, outInstallDir);
  }
  // Catches a not-found result from either step. If the communicator already wrote a status and
  // the folder then turns out to be unusable, that written value is replaced by 3.
  if (status == kPIMNotFound && outStatus != nullptr) *outStatus = 3;
  return status;
}

PIMStatus pimGetProductMeta(InventoryHandle handle, const char* code, const char* version,
                            int family, const char* key, const char** outText) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  if (outText == nullptr) return kPIMInvalidArgument;
  const char* value = nullptr;
  // Remains the result when code or version is null: the communicator is skipped, yet `outText` is
  // still set below.
  PIMStatus status = kPIMInvalidArgument;
  if (code != nullptr && version != nullptr) {
    status = entry->communicator->getProductMetaInfo(code, version, family, key, &value);
  }
  // The communicator's own text: it belongs to this handle's communicator and stays valid until
  // the handle is closed, like every other result handed out through the handle.
  *outText = status == kPIMSuccess && value ? value : "";
  return status;
}

PIMStatus pimGetProductMetaByIndex(InventoryHandle handle, const char* code, const char* version,
                                   int family, int index, const char** outText) {
  const char* key = ProductMetaKeyName(index);
  if (key == nullptr) {
    // Looked up even though the index is already known to be bad, so that an unknown handle is
    // reported ahead of a wrong index, as in pimGetProductMeta.
    InventoryEntry* entry = Find(handle);
    if (entry == nullptr) return kPIMInvalidHandle;
    if (outText != nullptr) *outText = "";
    return kPIMInvalidArgument;
  }
  return pimGetProductMeta(handle, code, version, family, key, outText);
}

PIMStatus pimGetPackageList(InventoryHandle handle, const char* code, const char* version,
                            int family, PIMPackageSet** outSet) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  // Only the handle is checked here; the product key and `outSet` go on to the communicator as
  // they came.
  return entry->communicator->getPackageList(code, version, family, outSet);
}

PIMStatus pimGetInstalledProductList(InventoryHandle handle, PIMProductRecord*** outRecords,
                                     int* outCount) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  return entry->communicator->getInstalledProductList(outRecords, outCount);
}

PIMStatus pimGetTopLevelProductList(InventoryHandle handle, PIMProductRecord*** outRecords,
                                    int* outCount) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  return entry->communicator->getTopLevelProductList(outRecords, outCount);
}

PIMStatus pimGetProductReferences(InventoryHandle handle, const char* code, const char* version,
                                  int family, PIMProductRecord*** outRecords, int* outCount) {
  InventoryEntry* entry = Find(handle);
  if (entry == nullptr) return kPIMInvalidHandle;
  return entry->communicator->getProductReferences(code, version, family, outRecords, outCount);
}

int ResolveInstallDir(InventoryHandle handle, const char* code, const char* version, int family,
                      const char** out) {
  // The resolver reads its properties back through pimGetProductMeta with the same handle, so the
  // entry must stay registered until it returns.
  return ResolveThroughHandle(handle, code, version, family, out,
                              [](feyda::InstalledProductProperties& p, std::string& path) {
                                return feyda::ResolveInstallDir(p, path);
                              });
}

int ResolveLaunchPath(InventoryHandle handle, const char* code, const char* version, int family,
                      const char** out) {
  return ResolveThroughHandle(handle, code, version, family, out,
                              [](feyda::InstalledProductProperties& p, std::string& path) {
                                return feyda::ResolveLaunchPath(p, path);
                              });
}
