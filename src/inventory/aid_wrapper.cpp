#include "inventory/aid_wrapper.h"

#include "feyda/utils/xml_parser.h"
#include "inventory/c_exception.h"
#include "inventory/product_info.h"

namespace {

constexpr int kCollectionFailed = 101;

InstallerKind KindOf(const std::map<std::string, std::string>& properties) {
  auto value = [&](const char* key) {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
  };
  if (value("SAPCode") == "SKYD") return kInstallerSuite;
  const std::string type = value("InstallerType");
  if (type == "Tarn") return kInstallerTarn;
  if (type == "PKG") return kInstallerPKG;
  if (type == "MSI") return kInstallerMSI;
  return kInstallerUnknown;
}

// The module ids of one ProductInfo element, read from the element on its own.
std::vector<std::string> ModulesOf(feyda::XMLParser& document, feyda::XMLNode* element) {
  std::vector<std::string> modules;
  std::string text;
  if (!document.getNodeXMLStringOfNode(element, text)) return modules;
  feyda::XMLParser single;
  if (!single.initWithXMLString(text)) return modules;
  int count = 0;
  feyda::XMLNodeList* ids = single.getNodeListForXQuery("/ProductInfo/Modules/Module/Id", &count);
  for (int i = 0; i < count; ++i) {
    std::string id;
    if (single.getNodeXMLString(single.getNodeAtIndexFromNodeList(ids, i), id)) {
      modules.push_back(id);
    }
  }
  return modules;
}

}  // namespace

AIDWrapper& AIDWrapper::getInstance() {
  static AIDWrapper* instance = new AIDWrapper();
  return *instance;
}

AIDWrapper::AIDWrapper() {
  std::string xml;
  if (collectProductsInfo(true, xml) != 0) return;
  parseProductsInfo(xml, topLevelProducts_);
  if (collectProductsInfo(false, xml) == 0) parseProductsInfo(xml, installedProducts_);
}

int AIDWrapper::collectProductsInfo(bool topLevelOnly, std::string& outXml) {
  try {
    Tarn::TarnProductInfo tarnProducts;
    Tarn::SKDProductInfo suiteComponents;
    Tarn::NativeAppProductInfo nativeApps;
    feyda::XMLParser document;
    feyda::XMLNode* root = nullptr;
    if (!document.initWithXMLString("<ProductsInfo></ProductsInfo>") ||
        !document.getRootNode(root)) {
      return kCollectionFailed;
    }
    tarnProducts.appendProductsInfo(topLevelOnly, document, root);
    // The suite components and native apps are listed whether top-level or not.
    suiteComponents.appendProductsInfo(topLevelOnly, document, root);
    nativeApps.appendProductsInfo(topLevelOnly, document, root);
    if (!document.getXMLString(outXml)) return kCollectionFailed;
    return 0;
  } catch (const CException& e) {
    return e.code();
  } catch (...) {
    return kCollectionFailed;
  }
}

void AIDWrapper::parseProductsInfo(const std::string& xml, std::vector<InstalledAppRecord>& out) {
  feyda::XMLParser document;
  if (!document.initWithXMLString(xml)) return;
  int count = 0;
  feyda::XMLNodeList* elements = document.getNodeListForXQuery("/ProductsInfo/ProductInfo", &count);
  for (int i = 0; i < count; ++i) {
    feyda::XMLNode* element = document.getNodeAtIndexFromNodeList(elements, i);
    InstalledAppRecord record;
    record.properties = document.getMapFromNode(element);
    record.installerKind = KindOf(record.properties);
    auto visible = record.properties.find("IsVisibleProduct");
    record.isVisible = visible != record.properties.end() && visible->second == "true";
    // An element whose Modules hold no text has no module id with text of its own to give
    // (ids without text give nothing), so reading it on its own is only needed otherwise.
    auto modules = record.properties.find("Modules");
    if (record.installerKind == kInstallerTarn && modules != record.properties.end() &&
        !modules->second.empty()) {
      record.modules = ModulesOf(document, element);
    }
    out.push_back(std::move(record));
  }
}

const InstalledAppRecord* AIDWrapper::find(const std::string& sapCode,
                                           const std::string& baseVersion,
                                           const std::string& platform) const {
  for (const InstalledAppRecord& record : installedProducts_) {
    auto is = [&](const char* key, const std::string& wanted) {
      auto it = record.properties.find(key);
      return it != record.properties.end() && it->second == wanted;
    };
    if (is("SAPCode", sapCode) && is("BaseVersion", baseVersion) && is("Platform", platform)) {
      return &record;
    }
  }
  return nullptr;
}

bool AIDWrapper::getInstalledProperty(const std::string& sapCode, const std::string& baseVersion,
                                      const std::string& platform, const std::string& key,
                                      std::string& outValue) const {
  const InstalledAppRecord* record = find(sapCode, baseVersion, platform);
  if (record == nullptr) return false;
  auto it = record->properties.find(key);
  if (it == record->properties.end()) return false;
  outValue = it->second;
  return true;
}

bool AIDWrapper::getInstalledModules(const std::string& sapCode, const std::string& baseVersion,
                                     const std::string& platform,
                                     std::vector<std::string>& outModules) const {
  const InstalledAppRecord* record = find(sapCode, baseVersion, platform);
  if (record == nullptr) return false;
  outModules = record->modules;
  return true;
}
