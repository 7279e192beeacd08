#pragma once

#include <functional>
#include <string>
#include <vector>

#include "feyda/utils/xml_parser.h"

class TarnPIMDBHelper;
struct ProductKey;

namespace Tarn {

// A kind of installed product that describes itself as "ProductInfo" XML elements appended to
// a node of a document. Descriptions throw CException for a product they cannot describe;
// appendProductsInfo catches that per product, so one bad product never hides the others.
// The classes are stateless; main thread only.
class ProductInfo {
 public:
  virtual ~ProductInfo() = default;
  // Appends one element for every product of this kind.
  virtual void appendProductsInfo(bool topLevelOnly, feyda::XMLParser& document,
                                  feyda::XMLNode* parentNode) = 0;
  // Appends the element of one product; throws CException when it cannot be described.
  virtual void appendProductInfo(const std::string& productCode, const std::string& version,
                                 const std::string& platform, feyda::XMLParser& document,
                                 feyda::XMLNode* parentNode) = 0;
  // Appends a short element (SAPCode, CodexVersion, Platform) per installed version of a code.
  virtual void appendProductVersions(const std::string& productCode, feyda::XMLParser& document,
                                     feyda::XMLNode* parentNode) = 0;
};

// "macuniversal", "osx10-64", "macarm64" or "osx10", in any letter case.
bool isMacPlatform(const std::string& platform);

// The products recorded in the installed-product inventory.
class TarnProductInfo : public ProductInfo {
 public:
  // Throws CException 105 when the inventory cannot be opened at all.
  void appendProductsInfo(bool topLevelOnly, feyda::XMLParser& document,
                          feyda::XMLNode* parentNode) override;
  // Throws 103 for an empty code or version or a platform that is not a Mac platform, 111 when
  // the product is not installed or its stored platform differs, 105 when the inventory cannot
  // be opened.
  void appendProductInfo(const std::string& productCode, const std::string& version,
                         const std::string& platform, feyda::XMLParser& document,
                         feyda::XMLNode* parentNode) override;
  void appendProductVersions(const std::string& productCode, feyda::XMLParser& document,
                             feyda::XMLNode* parentNode) override;

  // Appends what appendProductsInfo(false, ...) appends, in one walk over the inventory, and
  // calls `appended` after each element with whether appendProductsInfo(true, ...) appends it
  // too (the elements it appends are those, in the same order). `appended` may take the element
  // out of the document, and elements appended before it. Throws CException 105 when the
  // inventory cannot be opened at all.
  void appendProductsInfoMarkingTopLevel(
      feyda::XMLParser& document, feyda::XMLNode* parentNode,
      const std::function<void(feyda::XMLNode* element, bool topLevel)>& appended);

 private:
  // True when a top-level walk leaves the product out: another product depends on it for its
  // base version.
  static bool isReferencedForBaseVersion(TarnPIMDBHelper& helper, const ProductKey& product);
  // Builds the element of one product through an open inventory and returns it (null when the
  // document refused the element), with the number of products that reference it for its base
  // version in `outReferences` (when given). A walk over the inventory describes every product
  // through its own helper, inside the walk's read transaction.
  static feyda::XMLNode* describeProduct(TarnPIMDBHelper& helper, const std::string& code,
                                         const std::string& version, const std::string& platform,
                                         feyda::XMLParser& document, feyda::XMLNode* parentNode,
                                         size_t* outReferences = nullptr);
  // True when the product reads as installed; its install folder, when it resolved, goes to
  // `outInstallDir` (when given).
  static bool isProductInstalled(TarnPIMDBHelper& helper, const std::string& code,
                                 const std::string& version, const std::string& platform,
                                 std::string* outInstallDir = nullptr);
};

// The two fixed components of the desktop suite: the Skyloom desktop app and the Corvane
// Desktop Service, found at their install locations and versioned from their bundles.
class SKDProductInfo : public ProductInfo {
 public:
  void appendProductsInfo(bool topLevelOnly, feyda::XMLParser& document,
                          feyda::XMLNode* parentNode) override;
  // Codes "SKYD" and "SKYDCVDS"; 103 for another code, 111 when the component is missing.
  void appendProductInfo(const std::string& productCode, const std::string& version,
                         const std::string& platform, feyda::XMLParser& document,
                         feyda::XMLNode* parentNode) override;
  void appendProductVersions(const std::string& productCode, feyda::XMLParser& document,
                             feyda::XMLNode* parentNode) override;
};

// The installed copies of the Pellum Pro application, found through the applications that can
// edit a PDF file.
class NativeAppProductInfo : public ProductInfo {
 public:
  // One installed copy of a native application.
  struct NativeApp {
    std::string shortVersion;
    std::string buildVersion;
    std::string platform;
    std::string displayName;
    std::string launchPath;
    std::string bundleId;
  };

  void appendProductsInfo(bool topLevelOnly, feyda::XMLParser& document,
                          feyda::XMLNode* parentNode) override;
  // Code "PLMP": every installed copy; 103 for another code, 111 when none is installed.
  void appendProductInfo(const std::string& productCode, const std::string& version,
                         const std::string& platform, feyda::XMLParser& document,
                         feyda::XMLNode* parentNode) override;
  void appendProductVersions(const std::string& productCode, feyda::XMLParser& document,
                             feyda::XMLNode* parentNode) override;

  // The copies of the application `bundleId`, in the order the system lists them.
  static std::vector<NativeApp> findNativeApps(const std::string& bundleId);
};

}  // namespace Tarn
