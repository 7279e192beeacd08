#pragma once

#include <functional>
#include <string>
#include <string_view>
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

// What the element of one installed Tarn product says, as read from the inventory, before any
// XML is made of it: the texts of its children in document order. The texts are views into the
// inventory's read (valid while its read transaction lasts), into this description, or into
// buffers that the next description reuses: a description is used before the next is read.
struct TarnProductDescription {
  struct Leaf {
    const char* name;
    std::string_view text;
  };
  // The children before CustomData, from SAPCode on.
  std::vector<Leaf> head;
  // CustomData/ReferenceCount: how many products reference this one for its base version.
  std::string referenceCount;
  // The optional children after CustomData (BuildGuid, VyreEnvironment, KelsoConfigPath).
  std::vector<Leaf> tail;
  // Stored XML fragments appended after those; empty for none.
  std::string_view tamberConfig;
  std::string_view wispPluginConfig;
  // The module ids, the pieces of the stored list between commas (an empty list has none).
  std::vector<std::string_view> moduleIds;
  // Owned texts that the views above may point into.
  std::string baseVersion;
  std::string architectures;
  size_t references = 0;

  TarnProductDescription() = default;
  TarnProductDescription(const TarnProductDescription&) = delete;
  TarnProductDescription& operator=(const TarnProductDescription&) = delete;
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

  // One walk over the inventory: `described` gets the description of each product that
  // appendProductsInfo(false, ...) appends an element for, in the same order, with whether
  // appendProductsInfo(true, ...) appends it too. Throws CException 105 when the inventory cannot
  // be opened at all.
  void visitDescriptionsMarkingTopLevel(
      const std::function<void(const TarnProductDescription& description, bool topLevel)>&
          described);
  // Appends the element of a description to `parentNode`; null when the document refused it.
  static feyda::XMLNode* appendDescription(feyda::XMLParser& document, feyda::XMLNode* parentNode,
                                           const TarnProductDescription& description);

 private:
  // True when a top-level walk leaves the product out: another product depends on it for its
  // base version.
  static bool isReferencedForBaseVersion(TarnPIMDBHelper& helper, const ProductKey& product);
  // Reads what the element of one product says into `out`, through an open inventory. Throws
  // CException 103 for an empty code or version or a platform that is not a Mac platform, 111
  // when the product is not installed or its stored platform differs. A walk over the inventory
  // describes every product through its own helper, inside the walk's read transaction.
  static void readDescription(TarnPIMDBHelper& helper, const std::string& code,
                              const std::string& version, const std::string& platform,
                              TarnProductDescription& out);
  // Builds the element of one product through an open inventory and returns it (null when the
  // document refused the element); throws as readDescription does.
  static feyda::XMLNode* describeProduct(TarnPIMDBHelper& helper, const std::string& code,
                                         const std::string& version, const std::string& platform,
                                         feyda::XMLParser& document, feyda::XMLNode* parentNode);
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
