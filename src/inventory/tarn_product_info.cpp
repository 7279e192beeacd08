#include <memory>

#include "feyda/utils/folder_utils.h"
#include "feyda/utils/string_utils.h"
#include "inventory/c_exception.h"
#include "inventory/pim_db_communicator.h"
#include "inventory/product_info.h"
#include "inventory/tarn_pim_db_helper.h"
#include "inventory/tarn_property.h"

namespace Tarn {

namespace {

using feyda::XMLNode;
using feyda::XMLParser;

XMLNode* AddChild(XMLParser& document, XMLNode* parent, const std::string& name,
                  const std::string& value) {
  XMLNode* node = nullptr;
  if (parent == nullptr || !document.addChildToNode(name, value, parent, node)) return nullptr;
  return node;
}

// A launch or configuration path with its install-folder token and folder tokens filled in.
std::string ExpandPath(const std::string& text, const std::string& installDir) {
  if (text.empty()) return text;
  TarnProperty property;
  property.setIgnoreCase(true);
  property.set("InstallDir", installDir);
  std::string withInstallDir = text;
  property.expandTokens(withInstallDir);
  std::string out;
  feyda::ExpandFolderTokens(withInstallDir, out);
  return out;
}

// Which architectures a universal product has installed: its stripped packages say which half
// was left out.
std::string InstalledArchitectures(TarnPIMDBHelper& helper, const std::string& code,
                                   const std::string& version, const std::string& platform) {
  std::vector<std::pair<std::string, std::string>> packages;
  helper.getPackages(code, version, platform, packages);
  for (const auto& package : packages) {
    if (feyda::RegexMatch("_stripped$", package.first, true)) return "osx10-64";
    if (feyda::RegexMatch("_stripped_arm$", package.first, true)) return "macarm64";
  }
  return "osx10-64,macarm64";
}

// Appends the root element of an XML fragment stored as metadata; text that is not XML is left
// out.
void AppendFragment(XMLParser& document, XMLNode* parent, const std::string& xml) {
  if (xml.empty()) return;
  XMLParser fragment;
  XMLNode* root = nullptr;
  if (!fragment.initWithXMLString(xml) || !fragment.getRootNode(root) || root == nullptr) return;
  document.addChildToNode(root, parent);
}

}  // namespace

bool isMacPlatform(const std::string& platform) {
  const std::string lower = feyda::ToLower(platform);
  return lower == "macuniversal" || lower == "osx10-64" || lower == "macarm64" || lower == "osx10";
}

bool TarnProductInfo::isProductInstalled(TarnPIMDBHelper& helper, const std::string& code,
                                         const std::string& version, const std::string& platform,
                                         std::string* outInstallDir) {
  const int status = helper.getInstallStatus(code, version, platform, outInstallDir);
  std::string uwp;
  // Windows app packages are never present on this platform.
  if (helper.getProductMeta(code, version, platform, "isUWPProduct", uwp) && uwp == "true") {
    return false;
  }
  return status == 1;
}

bool TarnProductInfo::isReferencedForBaseVersion(TarnPIMDBHelper& helper,
                                                 const ProductKey& product) {
  std::string baseVersion;
  if (!helper.getProductMetaByIndex(product.code, product.version, product.platform,
                                    PIMWrapper::kBaseVersion, baseVersion)) {
    baseVersion = product.version;
  }
  std::vector<ProductKey> referencing;
  helper.getReferencingProducts(product.code, baseVersion, product.platform, referencing);
  return !referencing.empty();
}

void TarnProductInfo::appendProductsInfo(bool topLevelOnly, XMLParser& document,
                                         XMLNode* parentNode) {
  TarnPIMDBHelper helper(true);
  // The whole walk reads one state of the inventory.
  TarnPIMDBHelper::ReadScope consistent(helper);
  std::vector<ProductKey> products;
  helper.getProductList(topLevelOnly, products);
  for (const ProductKey& product : products) {
    try {
      // A product that another product depends on (for its base version) is not top-level.
      if (topLevelOnly && isReferencedForBaseVersion(helper, product)) continue;
      describeProduct(helper, product.code, product.version, product.platform, document,
                      parentNode);
    } catch (...) {
      // This product cannot be described; the others still are.
    }
  }
}

void TarnProductInfo::appendProductsInfoMarkingTopLevel(XMLParser& document, XMLNode* parentNode,
                                                        std::vector<XMLNode*>& outNotTopLevel) {
  TarnPIMDBHelper helper(true);
  // The whole walk, both lists and every description, reads one state of the inventory.
  TarnPIMDBHelper::ReadScope consistent(helper);
  std::vector<ProductKey> products;
  std::vector<bool> topLevel;
  helper.getProductListMarkingTopLevel(products, topLevel);
  for (size_t i = 0; i < products.size(); ++i) {
    const ProductKey& product = products[i];
    const bool listed = topLevel[i];
    try {
      size_t references = 0;
      XMLNode* element = describeProduct(helper, product.code, product.version, product.platform,
                                         document, parentNode, &references);
      // The element's reference count is that of the products referencing it for its base
      // version, which is what makes a listed product not top-level.
      if (element != nullptr && (!listed || references > 0)) outNotTopLevel.push_back(element);
    } catch (...) {
      // This product cannot be described; the others still are.
    }
  }
}

void TarnProductInfo::appendProductInfo(const std::string& code, const std::string& version,
                                        const std::string& platform, XMLParser& document,
                                        XMLNode* parentNode) {
  if (code.empty() || version.empty() || !isMacPlatform(platform)) {
    throw CException(CException::kInvalidRequest, "");
  }
  TarnPIMDBHelper helper(true);
  describeProduct(helper, code, version, platform, document, parentNode);
}

XMLNode* TarnProductInfo::describeProduct(TarnPIMDBHelper& helper, const std::string& code,
                                          const std::string& version, const std::string& platform,
                                          XMLParser& document, XMLNode* parentNode,
                                          size_t* outReferences) {
  if (code.empty() || version.empty() || !isMacPlatform(platform)) {
    throw CException(CException::kInvalidRequest, "");
  }
  // The install folder as the status check resolved it: getInstallDirectory would resolve the
  // same stored locations again.
  std::string installDir;
  if (!isProductInstalled(helper, code, version, platform, &installDir)) {
    throw CException(CException::kNotInstalled, "");
  }
  auto meta = [&](const std::string& key) {
    std::string value;
    helper.getProductMeta(code, version, platform, key, value);
    return value;
  };
  auto metaByIndex = [&](int index) {
    std::string value;
    helper.getProductMetaByIndex(code, version, platform, index, value);
    return value;
  };
  std::string productPlatform = metaByIndex(PIMWrapper::kPlatform);
  if (productPlatform.empty()) productPlatform = platform;
  if (productPlatform != platform) throw CException(CException::kNotInstalled, "");

  std::string launchPath;
  helper.getLaunchPath(code, version, platform, launchPath);
  const std::string launchString = ExpandPath(launchPath, installDir);

  std::string baseVersion;
  if (!helper.getProductMetaByIndex(code, version, platform, PIMWrapper::kBaseVersion,
                                    baseVersion)) {
    baseVersion = version;
  }
  std::string visible = meta("isVisibleProduct");
  std::string uwp = meta("isUWPProduct");

  XMLNode* info = AddChild(document, parentNode, "ProductInfo", "");
  if (info == nullptr) return nullptr;
  AddChild(document, info, "SAPCode", code);
  AddChild(document, info, "CodexVersion", version);
  AddChild(document, info, "Platform", productPlatform);
  AddChild(document, info, "InstallerType", "Tarn");
  AddChild(document, info, "IsVisibleProduct", visible.empty() ? "true" : visible);
  AddChild(document, info, "IsUWPProduct", uwp.empty() ? "false" : uwp);
  AddChild(document, info, "LaunchString", launchString);
  AddChild(document, info, "InstallLanguage", metaByIndex(PIMWrapper::kInstallLang));
  AddChild(document, info, "DisplayName", metaByIndex(PIMWrapper::kName));
  AddChild(document, info, "BuildVersion", metaByIndex(PIMWrapper::kBuildVersion));
  AddChild(document, info, "BaseVersion", baseVersion);
  if (!launchString.empty() && productPlatform == "macuniversal") {
    AddChild(document, info, "InstalledProductArchitectures",
             InstalledArchitectures(helper, code, version, platform));
  }
  std::vector<ProductKey> referencing;
  helper.getReferencingProducts(code, baseVersion, platform, referencing);
  XMLNode* customData = AddChild(document, info, "CustomData", "");
  AddChild(document, customData, "ReferenceCount", std::to_string(referencing.size()));
  if (outReferences != nullptr) *outReferences = referencing.size();
  const std::string buildGuid = meta("BuildGuid");
  if (!buildGuid.empty()) AddChild(document, info, "BuildGuid", buildGuid);
  const std::string environment = meta("VyreEnvironment");
  if (!environment.empty()) AddChild(document, info, "VyreEnvironment", environment);
  std::string kelsoConfig;
  if (helper.getProductMeta(code, version, platform, "KelsoConfig.path", kelsoConfig)) {
    AddChild(document, info, "KelsoConfigPath", ExpandPath(kelsoConfig, installDir));
  }
  AppendFragment(document, info, meta("TamberConfig"));
  AppendFragment(document, info, meta("WispPluginConfig"));
  XMLNode* modules = AddChild(document, info, "Modules", "");
  const std::string moduleList = meta("modules");
  std::vector<std::string> ids;
  if (!moduleList.empty()) feyda::SplitString(ids, moduleList, ",");
  for (const std::string& id : ids) {
    AddChild(document, AddChild(document, modules, "Module", ""), "Id", id);
  }
  return info;
}

void TarnProductInfo::appendProductVersions(const std::string& productCode, XMLParser& document,
                                            XMLNode* parentNode) {
  TarnPIMDBHelper helper(true);
  std::vector<ProductKey> products;
  helper.getProductList(false, products);
  for (const ProductKey& product : products) {
    if (product.code != productCode || !isMacPlatform(product.platform) ||
        !isProductInstalled(helper, product.code, product.version, product.platform)) {
      continue;
    }
    XMLNode* info = AddChild(document, parentNode, "ProductInfo", "");
    AddChild(document, info, "SAPCode", product.code);
    AddChild(document, info, "CodexVersion", product.version);
    AddChild(document, info, "Platform", product.platform);
  }
}

}  // namespace Tarn
