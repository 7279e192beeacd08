#include "inventory/tarn_pim_db_helper.h"

#include "feyda/utils/string_utils.h"
#include "inventory/c_exception.h"
#include "inventory/pim_db_communicator.h"

using namespace PIMWrapper;

namespace {

// `text` equals `upper` (upper-case ASCII) when upper-cased.
bool EqualsUpperCased(const std::string& text, const char* upper) {
  // Both texts must end together: "osx10" against "OSX" leaves the loop at index 3 with two
  // characters of the text unread, so the result is false.
  size_t i = 0;
  for (; i < text.size() && upper[i] != '\0'; ++i) {
    const char c = text[i];
    const char up = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (up != upper[i]) return false;
  }
  return i == text.size() && upper[i] == '\0';
}

}  // namespace

// Whatever matches none of the listed names counts as 64-bit, including an empty text, "osx10-64"
// and "macarm64"; only "winarm64" gives the ARM family.
int platformToFamily(const std::string& platform) {
  // Compared as ToUpper would give them, without making the upper-cased copy.
  if (EqualsUpperCased(platform, "WIN32") || EqualsUpperCased(platform, "OSX10") ||
      EqualsUpperCased(platform, "OSX")) {
    return k32Bit;
  }
  if (EqualsUpperCased(platform, "WINARM64")) return kArm64Bit;
  return k64Bit;
}

TarnPIMDBHelper::TarnPIMDBHelper(bool allowCreate, const std::string& root) {
  lastStatus_ = pimOpen(&handle_, false, root);
  if (lastStatus_ == kPIMSuccess) return;
  if (allowCreate) lastStatus_ = pimOpen(&handle_, true, root);
  if (lastStatus_ != kPIMSuccess) {
    handle_ = nullptr;
    throw CException(CException::kInventoryUnavailable, PIMStatusText(lastStatus_));
  }
}

TarnPIMDBHelper::~TarnPIMDBHelper() { lastStatus_ = pimClose(handle_); }

int TarnPIMDBHelper::getInstallStatus(const std::string& code, const std::string& version,
                                      const std::string& platform, std::string* outInstallDir) {
  return getInstallStatus(code, version, platformToFamily(platform), outInstallDir);
}

int TarnPIMDBHelper::getInstallStatus(const std::string& code, const std::string& version,
                                      int family, std::string* outInstallDir) {
  // This value is returned when the call fails without writing a status, so a caller that must
  // tell the two apart has to look at lastStatus_.
  int status = 3;
  const char* installDir = nullptr;
  if (outInstallDir != nullptr) outInstallDir->clear();
  // The folder is requested only when the caller wants it. Otherwise installDir stays null, which
  // is also what keeps the copy below from dereferencing a null outInstallDir.
  lastStatus_ = pimGetInstallStatus(handle_, code.c_str(), version.c_str(), family, &status,
                                    outInstallDir != nullptr ? &installDir : nullptr);
  if (lastStatus_ == kPIMSuccess && installDir != nullptr) *outInstallDir = installDir;
  return status;
}

// Returns the pointer as delivered, without a copy, and null on failure. A null can also come with
// a successful status, so callers test the pointer rather than lastStatus_.
const char* TarnPIMDBHelper::productMetaText(const std::string& code, const std::string& version,
                                             int family, const char* key) {
  const char* text = nullptr;
  lastStatus_ = pimGetProductMeta(handle_, code.c_str(), version.c_str(), family, key, &text);
  return lastStatus_ == kPIMSuccess ? text : nullptr;
}

bool TarnPIMDBHelper::getProductMeta(const std::string& code, const std::string& version,
                                     const std::string& platform, const std::string& key,
                                     std::string& outText) {
  // Cleared before the query so that a failure never leaves an old value behind. The output must
  // therefore not be the same string as one of the inputs, which are read afterwards.
  outText.clear();
  const char* text = productMetaText(code, version, platformToFamily(platform), key.c_str());
  if (text == nullptr) return false;
  outText = text;
  return true;
}

bool TarnPIMDBHelper::getProductMetaByIndex(const std::string& code, const std::string& version,
                                            const std::string& platform, int index,
                                            std::string& outText) {
  outText.clear();
  const char* text = nullptr;
  lastStatus_ = pimGetProductMetaByIndex(handle_, code.c_str(), version.c_str(),
                                         platformToFamily(platform), index, &text);
  // A successful call without a text also counts as false, and lastStatus_ then still reads
  // kPIMSuccess.
  if (lastStatus_ != kPIMSuccess || text == nullptr) return false;
  outText = text;
  return true;
}

bool TarnPIMDBHelper::getInstallDirectory(const std::string& code, const std::string& version,
                                          const std::string& platform, std::string& outText) {
  outText.clear();
  const char* path = nullptr;
  lastStatus_ =
      ResolveInstallDir(handle_, code.c_str(), version.c_str(), platformToFamily(platform), &path);
  if (lastStatus_ != kPIMSuccess || path == nullptr) return false;
  outText = path;
  return true;
}

const char* TarnPIMDBHelper::launchPathText(const std::string& code, const std::string& version,
                                            int family) {
  const char* path = nullptr;
  lastStatus_ = ResolveLaunchPath(handle_, code.c_str(), version.c_str(), family, &path);
  return lastStatus_ == kPIMSuccess ? path : nullptr;
}

bool TarnPIMDBHelper::getLaunchPath(const std::string& code, const std::string& version,
                                    const std::string& platform, std::string& outText) {
  outText.clear();
  const char* path = launchPathText(code, version, platformToFamily(platform));
  if (path == nullptr) return false;
  outText = path;
  return true;
}

const PIMPackageSet* TarnPIMDBHelper::packageSet(const std::string& code,
                                                 const std::string& version, int family) {
  PIMPackageSet* set = nullptr;
  lastStatus_ = pimGetPackageList(handle_, code.c_str(), version.c_str(), family, &set);
  return lastStatus_ == kPIMSuccess ? set : nullptr;
}

// The names and versions are copied into the list, so it does not depend on the package set
// afterwards. An empty list means either a failed query or a set with no packages; lastStatus_
// tells which.
void TarnPIMDBHelper::getPackages(const std::string& code, const std::string& version,
                                  const std::string& platform,
                                  std::vector<std::pair<std::string, std::string>>& outList) {
  outList.clear();
  const PIMPackageSet* set = packageSet(code, version, platformToFamily(platform));
  if (set == nullptr) return;
  for (int i = 0; i < set->count; ++i) {
    outList.emplace_back(set->packages[i]->packageName, set->packages[i]->packageVersion);
  }
}

// Every status other than success gives 0, so a failed query looks the same as a product without
// references unless lastStatus_ is checked.
int TarnPIMDBHelper::referencingCount(const std::string& code, const std::string& version,
                                      int family) {
  PIMProductRecord** records = nullptr;
  int count = 0;
  lastStatus_ =
      pimGetProductReferences(handle_, code.c_str(), version.c_str(), family, &records, &count);
  return lastStatus_ == kPIMSuccess ? count : 0;
}

ProductKey TarnPIMDBHelper::toProductKey(const PIMProductRecord& record) {
  // The family supplies a platform name for records that have none stored: k32Bit gives "osx10",
  // any other family "osx10-64". A stored name, such as "macarm64", replaces it below.
  ProductKey key{record.sapCode, record.productVersion,
                 record.processorFamily == k32Bit ? "osx10" : "osx10-64"};
  const char* platform = nullptr;
  // The status of this lookup is not kept in lastStatus_, so after a list has been converted the
  // member still tells how the list query itself ended.
  if (pimGetProductMetaByIndex(handle_, record.sapCode, record.productVersion,
                               record.processorFamily, kPlatform, &platform) == kPIMSuccess &&
      platform != nullptr) {
    key.platform = platform;
  }
  return key;
}

// Appends without clearing, which the callers do beforehand. Each conversion runs another query on
// the same handle, so the records have to stay valid across those queries.
void TarnPIMDBHelper::toProductKeys(PIMProductRecord** records, int count,
                                    std::vector<ProductKey>& outKeys) {
  outKeys.reserve(outKeys.size() + static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) outKeys.push_back(toProductKey(*records[i]));
}

void TarnPIMDBHelper::getReferencingProducts(const std::string& code, const std::string& version,
                                             const std::string& platform,
                                             std::vector<ProductKey>& outKeys) {
  outKeys.clear();
  PIMProductRecord** records = nullptr;
  int count = 0;
  lastStatus_ = pimGetProductReferences(handle_, code.c_str(), version.c_str(),
                                        platformToFamily(platform), &records, &count);
  if (lastStatus_ == kPIMSuccess) toProductKeys(records, count, outKeys);
}

void TarnPIMDBHelper::getProductList(bool topLevelOnly, std::vector<ProductKey>& outKeys) {
  outKeys.clear();
  PIMProductRecord** records = nullptr;
  int count = 0;
  // Both lists have the same record form, so the flag only selects the query; the conversion to
  // keys is shared and keeps the order of the records.
  lastStatus_ = topLevelOnly ? pimGetTopLevelProductList(handle_, &records, &count)
                             : pimGetInstalledProductList(handle_, &records, &count);
  if (lastStatus_ == kPIMSuccess) toProductKeys(records, count, outKeys);
}

void TarnPIMDBHelper::visitProductsMarkingTopLevel(
    const std::function<void(const ProductKey&, bool)>& visit) {
  PIMProductRecord** records = nullptr;
  int count = 0;
  lastStatus_ = pimGetInstalledProductList(handle_, &records, &count);
  if (lastStatus_ == kPIMNotFound) return;
  // An inventory that cannot be read (corrupt, locked past the wait, not a database) is no empty
  // one: the caller must be able to tell "no products" from "not checked".
  if (lastStatus_ != kPIMSuccess) {
    throw CException(CException::kInventoryUnreadable, PIMStatusText(lastStatus_));
  }
  for (int i = 0; i < count; ++i) {
    const PIMProductRecord& record = *records[i];
    const ProductKey key = toProductKey(record);
    PIMProductRecord** referencing = nullptr;
    int referencingCount = 0;
    // Listed exactly when the reference query finds nothing, as the top-level list keeps rows.
    const bool topLevel = pimGetProductReferences(handle_, record.sapCode, record.productVersion,
                                                  record.processorFamily, &referencing,
                                                  &referencingCount) == kPIMNotFound;
    visit(key, topLevel);
  }
}
