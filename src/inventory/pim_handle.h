#pragma once

#include <string>

#include "inventory/pim_db_communicator.h"

// The inventory as a C-style handle interface. pimOpen hands out an opaque handle; every text,
// record and list handed out through a handle belongs to it and stays valid until pimClose of
// that handle. Unknown handles are recognised (20) and never dereferenced. Results are
// PIMStatus codes; families are indexes 0 to 2. Handles are opened, used and closed on one
// thread (the registry has no lock).

using InventoryHandle = const char*;

// Opens the inventory below `root` ("" on a real machine). 1 when `outHandle` is null; otherwise
// the open's status, with the new handle in `outHandle` on success (untouched on failure).
PIMWrapper::PIMStatus pimOpen(InventoryHandle* outHandle, bool writable,
                              const std::string& root = "");

// 1 for a null handle, 20 for an unknown one, else closes the inventory and frees everything the
// handle handed out; 0.
PIMWrapper::PIMStatus pimClose(InventoryHandle handle);

// Opens a read transaction on the handle's inventory: until pimEndRead, every answer through the
// handle comes from one state of the file (see PIMDBCommunicator::beginReadTransaction). Pairs
// nest. 20 for an unknown handle; another status when the transaction could not be opened (the
// answers then stay live).
PIMWrapper::PIMStatus pimBeginRead(InventoryHandle handle);
PIMWrapper::PIMStatus pimEndRead(InventoryHandle handle);

// The product's install status, checked against its install folder: a product whose folder is
// not usable (see ResolveInstallDir) reads as 3 (with the result 10). When the folder resolved,
// `outInstallDir` (when given) receives it, handed out like ResolveInstallDir's path.
PIMWrapper::PIMStatus pimGetInstallStatus(InventoryHandle handle, const char* code,
                                          const char* version, int family, int* outStatus,
                                          const char** outInstallDir = nullptr);

// One metadata value of a product. On a registered handle `outText` (when given) is always set,
// to "" when nothing was read. Code, version and `outText` are required (else 1).
PIMWrapper::PIMStatus pimGetProductMeta(InventoryHandle handle, const char* code,
                                        const char* version, int family, const char* key,
                                        const char** outText);
PIMWrapper::PIMStatus pimGetProductMetaByIndex(InventoryHandle handle, const char* code,
                                               const char* version, int family, int index,
                                               const char** outText);

PIMWrapper::PIMStatus pimGetPackageList(InventoryHandle handle, const char* code,
                                        const char* version, int family,
                                        PIMWrapper::PIMPackageSet** outSet);
PIMWrapper::PIMStatus pimGetInstalledProductList(InventoryHandle handle,
                                                 PIMWrapper::PIMProductRecord*** outRecords,
                                                 int* outCount);
PIMWrapper::PIMStatus pimGetTopLevelProductList(InventoryHandle handle,
                                                PIMWrapper::PIMProductRecord*** outRecords,
                                                int* outCount);
PIMWrapper::PIMStatus pimGetProductReferences(InventoryHandle handle, const char* code,
                                              const char* version, int family,
                                              PIMWrapper::PIMProductRecord*** outRecords,
                                              int* outCount);

// The install folder and the launch path of a product in the inventory of `handle` (see
// feyda::ResolveInstallDir / ResolveLaunchPath): 0 with the path handed out through `out`, 10
// when not usable, 20 for an unknown handle, or the status of the failing read. `out` is set
// only on success.
int ResolveInstallDir(InventoryHandle handle, const char* code, const char* version, int family,
                      const char** out);
int ResolveLaunchPath(InventoryHandle handle, const char* code, const char* version, int family,
                      const char** out);
