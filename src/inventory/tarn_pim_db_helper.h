#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "inventory/pim_handle.h"

// A product as the description layer names it: code, version and platform text.
struct ProductKey {
  std::string code;
  std::string version;
  std::string platform;

  bool operator==(const ProductKey& other) const {
    return code == other.code && version == other.version && platform == other.platform;
  }
};

// The processor family index a platform text selects: "win32", "osx10" and "osx" (any case) give
// 0, "winarm64" gives 2, everything else ("osx10-64", "macuniversal", "macarm64", ...) gives 1.
int platformToFamily(const std::string& platform);

// The inventory as the product descriptions use it: one handle for the helper's lifetime,
// platform texts instead of family indexes, standard strings and lists as results. Only the
// constructor throws. Every operation stores the status of its handle call in lastStatus().
// Main thread only.
class TarnPIMDBHelper {
 public:
  // Opens the inventory below `root` ("" on a real machine) read-only; when that fails and
  // `allowCreate` is set, opens it writable, which creates a missing inventory (deleted again
  // when the helper is destroyed, as long as it stays empty). Throws CException 105 with the
  // failing status as message when no open succeeds.
  explicit TarnPIMDBHelper(bool allowCreate, const std::string& root = "");
  ~TarnPIMDBHelper();
  TarnPIMDBHelper(const TarnPIMDBHelper&) = delete;
  TarnPIMDBHelper& operator=(const TarnPIMDBHelper&) = delete;

  int lastStatus() const { return lastStatus_; }

  // 0 to 2 as stored (1 installed), 3 when unknown, missing, or its install folder is unusable.
  // `outInstallDir` (when given) is cleared and receives the install folder when it resolved,
  // which is what getInstallDirectory then gives: the folder is resolved once.
  int getInstallStatus(const std::string& code, const std::string& version,
                       const std::string& platform, std::string* outInstallDir = nullptr);

  // Keeps one read transaction open on the helper's inventory for its lifetime, so that a walk
  // over the inventory sees one state of the file. When it cannot be opened the walk reads live.
  class ReadScope {
   public:
    explicit ReadScope(TarnPIMDBHelper& helper)
        : helper_(helper), open_(pimBeginRead(helper.handle_) == PIMWrapper::kPIMSuccess) {}
    ~ReadScope() {
      if (open_) pimEndRead(helper_.handle_);
    }
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    TarnPIMDBHelper& helper_;
    bool open_;
  };

  // The same reads for a walk that asks many questions about one product: the family index
  // instead of the platform text, and the inventory's own texts, valid while the helper is open,
  // instead of copies. Each stores its status in lastStatus() like the operations above.
  int getInstallStatus(const std::string& code, const std::string& version, int family,
                       std::string* outInstallDir);
  // The value, or null when it was not read.
  const char* productMetaText(const std::string& code, const std::string& version, int family,
                              const char* key);
  // The packages, or null on any failure.
  const PIMWrapper::PIMPackageSet* packageSet(const std::string& code, const std::string& version,
                                              int family);
  // How many products reference the given one; 0 on any failure.
  int referencingCount(const std::string& code, const std::string& version, int family);
  // The launch path as getLaunchPath gives it, or null when it did not resolve.
  const char* launchPathText(const std::string& code, const std::string& version, int family);

  // True when the value was read; `outText` is cleared first and receives it.
  bool getProductMeta(const std::string& code, const std::string& version,
                      const std::string& platform, const std::string& key, std::string& outText);
  bool getProductMetaByIndex(const std::string& code, const std::string& version,
                             const std::string& platform, int index, std::string& outText);

  // True when the path resolved; `outText` is cleared first and receives it.
  bool getInstallDirectory(const std::string& code, const std::string& version,
                           const std::string& platform, std::string& outText);
  bool getLaunchPath(const std::string& code, const std::string& version,
                     const std::string& platform, std::string& outText);

  // (package name, package version) in inventory order; empty on any failure.
  void getPackages(const std::string& code, const std::string& version, const std::string& platform,
                   std::vector<std::pair<std::string, std::string>>& outList);

  // The products that reference the given one; empty on any failure.
  void getReferencingProducts(const std::string& code, const std::string& version,
                              const std::string& platform, std::vector<ProductKey>& outKeys);
  // The top-level products, or every installed product; empty on any failure.
  void getProductList(bool topLevelOnly, std::vector<ProductKey>& outKeys);
  // Every installed product, as getProductList(false) gives them, handed to `visit` in order
  // with whether getProductList(true) lists it (the same rule: no product references its row),
  // in one read of the product list. `visit` may ask about the product before the next one is
  // visited, which is when a walk's questions about one product come one after the other.
  void visitProductsMarkingTopLevel(const std::function<void(const ProductKey&, bool)>& visit);

 private:
  void toProductKeys(PIMWrapper::PIMProductRecord** records, int count,
                     std::vector<ProductKey>& outKeys);
  // The key of one product record: its default platform, or its stored "Platform".
  ProductKey toProductKey(const PIMWrapper::PIMProductRecord& record);

  InventoryHandle handle_ = nullptr;
  int lastStatus_ = 0;
};
