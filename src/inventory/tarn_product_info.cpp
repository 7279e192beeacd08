#include <cstring>
#include <map>
#include <memory>
#include <string_view>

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

XMLNode* AddChild(XMLParser& document, XMLNode* parent, std::string_view name,
                  std::string_view value) {
  XMLNode* node = nullptr;
  if (parent == nullptr || !document.addChildToNode(name, value, parent, node)) return nullptr;
  return node;
}

// A launch or configuration path with its install-folder token and folder tokens filled in,
// into `out`. A text without brackets has no token of either kind and stays as it is.
void ExpandPath(const char* text, const std::string& installDir, std::string& out) {
  out.assign(text);
  if (out.empty()) return;
  if (out.find('[') != std::string::npos) {
    // One property bag serves every expansion (main thread only): it holds the one entry,
    // overwritten for each product.
    static TarnProperty property = [] {
      TarnProperty made;
      made.setIgnoreCase(true);
      return made;
    }();
    property.set("InstallDir", installDir);
    property.expandTokens(out);
  }
  if (out.find(']') == std::string::npos) return;
  const std::string withInstallDir = out;
  feyda::ExpandFolderTokens(withInstallDir, out);
}

// Which architectures a universal product has installed: its stripped packages say which half
// was left out.
std::string InstalledArchitectures(const PIMWrapper::PIMPackageSet* packages) {
  std::string name;
  for (int i = 0; packages != nullptr && i < packages->count; ++i) {
    const char* packageName = packages->packages[i]->packageName;
    // Both patterns end in a text that holds "_stripped": a name without it matches neither.
    if (std::strstr(packageName, "_stripped") == nullptr) continue;
    name = packageName;
    if (feyda::RegexMatch("_stripped$", name, true)) return "osx10-64";
    if (feyda::RegexMatch("_stripped_arm$", name, true)) return "macarm64";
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

void TarnProductInfo::visitDescriptionsMarkingTopLevel(
    const std::function<void(const TarnProductDescription& description, bool topLevel)>&
        described) {
  TarnPIMDBHelper helper(true);
  // The whole walk, both lists and every description, reads one state of the inventory.
  TarnPIMDBHelper::ReadScope consistent(helper);
  TarnProductDescription description;
  helper.visitProductsMarkingTopLevel([&](const ProductKey& product, bool listed) {
    try {
      readDescription(helper, product.code, product.version, product.platform, description);
    } catch (...) {
      // This product cannot be described; the others still are.
      return;
    }
    // A listed product is top-level unless products reference it for its base version.
    described(description, listed && description.references == 0);
  });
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

void TarnProductInfo::readDescription(TarnPIMDBHelper& helper, const std::string& code,
                                      const std::string& version, const std::string& platform,
                                      TarnProductDescription& out) {
  if (code.empty() || version.empty() || !isMacPlatform(platform)) {
    throw CException(CException::kInvalidRequest, "");
  }
  // Every value is read as the inventory keeps it, through the family the platform selects.
  const int family = platformToFamily(platform);
  auto meta = [&](const char* key) { return helper.productMetaText(code, version, family, key); };
  auto metaByIndex = [&](int index) {
    return helper.productMetaText(code, version, family, PIMWrapper::ProductMetaKeyName(index));
  };
  auto orEmpty = [](const char* text) { return text != nullptr ? text : ""; };
  // The install folder as the status check resolved it: getInstallDirectory would resolve the
  // same stored locations again.
  // The paths of one description, their room reused from one product to the next (main thread
  // only).
  static std::string installDir;
  static std::string launchString;
  static std::string kelsoConfigPath;
  const int status = helper.getInstallStatus(code, version, family, &installDir);
  const char* uwp = orEmpty(meta("isUWPProduct"));
  // Windows app packages are never present on this platform.
  if (std::strcmp(uwp, "true") == 0 || status != 1) {
    throw CException(CException::kNotInstalled, "");
  }
  const char* storedPlatform = orEmpty(metaByIndex(PIMWrapper::kPlatform));
  const char* productPlatform = *storedPlatform != '\0' ? storedPlatform : platform.c_str();
  if (platform != productPlatform) throw CException(CException::kNotInstalled, "");

  ExpandPath(orEmpty(helper.launchPathText(code, version, family)), installDir, launchString);
  const char* storedBaseVersion = metaByIndex(PIMWrapper::kBaseVersion);
  out.baseVersion = storedBaseVersion != nullptr ? storedBaseVersion : version;
  const char* visible = orEmpty(meta("isVisibleProduct"));

  out.head.clear();
  out.head.push_back({"SAPCode", code});
  out.head.push_back({"CodexVersion", version});
  out.head.push_back({"Platform", productPlatform});
  out.head.push_back({"InstallerType", "Tarn"});
  out.head.push_back({"IsVisibleProduct", *visible != '\0' ? visible : "true"});
  out.head.push_back({"IsUWPProduct", *uwp != '\0' ? uwp : "false"});
  out.head.push_back({"LaunchString", launchString});
  out.head.push_back({"InstallLanguage", orEmpty(metaByIndex(PIMWrapper::kInstallLang))});
  out.head.push_back({"DisplayName", orEmpty(metaByIndex(PIMWrapper::kName))});
  out.head.push_back({"BuildVersion", orEmpty(metaByIndex(PIMWrapper::kBuildVersion))});
  out.head.push_back({"BaseVersion", out.baseVersion});
  if (!launchString.empty() && std::strcmp(productPlatform, "macuniversal") == 0) {
    out.architectures = InstalledArchitectures(helper.packageSet(code, version, family));
    out.head.push_back({"InstalledProductArchitectures", out.architectures});
  }
  // Every value of the product is read before the references to its base version, which name
  // another version: its questions then come one after the other.
  const char* buildGuid = orEmpty(meta("BuildGuid"));
  const char* environment = orEmpty(meta("VyreEnvironment"));
  const char* kelsoConfig = meta("KelsoConfig.path");
  out.tamberConfig = orEmpty(meta("TamberConfig"));
  out.wispPluginConfig = orEmpty(meta("WispPluginConfig"));
  const std::string_view moduleList = orEmpty(meta("modules"));
  const int references = helper.referencingCount(code, out.baseVersion, family);
  out.referenceCount = std::to_string(references);
  out.references = static_cast<size_t>(references);
  out.tail.clear();
  if (*buildGuid != '\0') out.tail.push_back({"BuildGuid", buildGuid});
  if (*environment != '\0') out.tail.push_back({"VyreEnvironment", environment});
  if (kelsoConfig != nullptr) {
    ExpandPath(kelsoConfig, installDir, kelsoConfigPath);
    out.tail.push_back({"KelsoConfigPath", kelsoConfigPath});
  }
  // The ids are the pieces of the list between commas, empty ones included (an empty list has
  // none).
  out.moduleIds.clear();
  for (size_t start = 0; !moduleList.empty() && start <= moduleList.size();) {
    size_t end = moduleList.find(',', start);
    if (end == std::string_view::npos) end = moduleList.size();
    out.moduleIds.push_back(moduleList.substr(start, end - start));
    start = end + 1;
  }
}

XMLNode* TarnProductInfo::appendDescription(XMLParser& document, XMLNode* parentNode,
                                            const TarnProductDescription& description) {
  XMLNode* info = AddChild(document, parentNode, "ProductInfo", "");
  if (info == nullptr) return nullptr;
  for (const TarnProductDescription::Leaf& leaf : description.head) {
    AddChild(document, info, leaf.name, leaf.text);
  }
  XMLNode* customData = AddChild(document, info, "CustomData", "");
  AddChild(document, customData, "ReferenceCount", description.referenceCount);
  for (const TarnProductDescription::Leaf& leaf : description.tail) {
    AddChild(document, info, leaf.name, leaf.text);
  }
  AppendFragment(document, info, std::string(description.tamberConfig));
  AppendFragment(document, info, std::string(description.wispPluginConfig));
  XMLNode* modules = AddChild(document, info, "Modules", "");
  for (const std::string_view id : description.moduleIds) {
    AddChild(document, AddChild(document, modules, "Module", ""), "Id", id);
  }
  return info;
}

XMLNode* TarnProductInfo::describeProduct(TarnPIMDBHelper& helper, const std::string& code,
                                          const std::string& version, const std::string& platform,
                                          XMLParser& document, XMLNode* parentNode) {
  // One description's room serves every product (main thread only).
  static TarnProductDescription description;
  readDescription(helper, code, version, platform, description);
  return appendDescription(document, parentNode, description);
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
