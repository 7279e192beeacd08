#include "inventory/aid_wrapper.h"

#include <algorithm>
#include <iterator>

#include "feyda/utils/xml_parser.h"
#include "inventory/c_exception.h"
#include "inventory/product_info.h"

namespace {

constexpr int kCollectionFailed = 101;

InstallerKind KindOf(const feyda::TextMap& properties) {
  static const feyda::TextMap::Name kSapCode("SAPCode");
  static const feyda::TextMap::Name kInstallerType("InstallerType");
  if (properties[kSapCode] == "SKYD") return kInstallerSuite;
  const std::string_view type = properties[kInstallerType];
  if (type == "Tarn") return kInstallerTarn;
  if (type == "PKG") return kInstallerPKG;
  if (type == "MSI") return kInstallerMSI;
  return kInstallerUnknown;
}

// A record of these properties: its kind and visibility are read from them. The caller gives a
// Tarn product's record its modules.
InstalledAppRecord RecordOfProperties(feyda::TextMap properties) {
  InstalledAppRecord record;
  record.properties = std::move(properties);
  record.installerKind = KindOf(record.properties);
  static const feyda::TextMap::Name kIsVisible("IsVisibleProduct");
  record.isVisible = record.properties[kIsVisible] == "true";
  return record;
}

// The module ids of one Tarn ProductInfo element, into `modules`: the XML text of the first child
// of every Modules/Module/Id element below it, in document order. The element is read where it
// stands in the ProductsInfo document rather than serialised and parsed again on its own, which
// gives the same ids: the steps select the nodes that the query /ProductInfo/Modules/Module/Id
// selects in the parsed copy, and the one difference the parse would make, that an Id holding an
// empty text has no child at all afterwards, is why empty ids are skipped.
void ModulesOf(feyda::XMLParser& document, feyda::XMLNode* element,
               std::vector<std::string>& modules) {
  modules.clear();
  std::string id;
  for (feyda::XMLNode* list = document.getFirstChildElement(element, "Modules"); list != nullptr;
       list = document.getNextSiblingElement(list, "Modules")) {
    for (feyda::XMLNode* module = document.getFirstChildElement(list, "Module"); module != nullptr;
         module = document.getNextSiblingElement(module, "Module")) {
      for (feyda::XMLNode* idNode = document.getFirstChildElement(module, "Id"); idNode != nullptr;
           idNode = document.getNextSiblingElement(idNode, "Id")) {
        if (document.getNodeXMLString(idNode, id) && !id.empty()) modules.push_back(id);
      }
    }
  }
}

// One record per ProductInfo child of `root`, the ProductsInfo element of a loaded document,
// appended to `out`: all of them or, when they cannot be read, none.
void AppendRecords(feyda::XMLParser& document, feyda::XMLNode* root,
                   std::vector<InstalledAppRecord>& out) {
  // The elements that /ProductsInfo/ProductInfo selects, without evaluating the path over the
  // whole list.
  int count = 0;
  feyda::XMLNodeList* elements = document.getChildElementList(root, "ProductInfo", &count);
  std::vector<feyda::TextMap> properties;
  if (count == 0 || !document.appendTextMapsOfNodeList(elements, properties) ||
      properties.size() != static_cast<size_t>(count)) {
    return;
  }
  // Room grows by half at least, as push_back's would: a list read a batch at a time is not
  // moved once per batch.
  const size_t needed = out.size() + static_cast<size_t>(count);
  if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() + out.capacity() / 2));
  std::vector<std::string> modules;  // reused: each record gets a list of just its size
  for (int i = 0; i < count; ++i) {
    feyda::XMLNode* element = document.getNodeAtIndexFromNodeList(elements, i);
    InstalledAppRecord record = RecordOfProperties(std::move(properties[static_cast<size_t>(i)]));
    if (record.installerKind == kInstallerTarn) {
      ModulesOf(document, element, modules);
      record.modules.assign(std::make_move_iterator(modules.begin()),
                            std::make_move_iterator(modules.end()));
    }
    out.push_back(std::move(record));
  }
}

// Makes the record of a Tarn product from its description, without building its element: the
// record that reading the element would give. A description with stored XML fragments, or with
// a module id that only the XML library writes (outside plain ASCII), is left to the element.
class RecordsOfDescriptions {
 public:
  // True with the record in `out`; false when the element must be built and read instead.
  bool make(const Tarn::TarnProductDescription& d, InstalledAppRecord& out) {
    if (!d.tamberConfig.empty() || !d.wispPluginConfig.empty()) return false;
    pairs_.clear();
    names_.clear();
    auto add = [&](const char* name, std::string_view text) {
      names_.push_back(name);
      pairs_.emplace_back(name, text);
    };
    for (const auto& leaf : d.head) add(leaf.name, feyda::BuiltLeafText(leaf.text));
    add("CustomData", d.referenceCount);
    for (const auto& leaf : d.tail) add(leaf.name, feyda::BuiltLeafText(leaf.text));
    // The module list's value is the text of all its ids; an id of whitespace only has none.
    moduleText_.clear();
    ids_.clear();
    for (const std::string_view id : d.moduleIds) {
      const std::string_view text = feyda::BuiltLeafText(id);
      if (text.empty()) continue;
      moduleText_.append(text);
      ids_.emplace_back();
      if (!feyda::PlainTextXML(text, ids_.back())) return false;
    }
    add("Modules", moduleText_);
    out = RecordOfProperties(feyda::TextMap::FromPairs(pairs_.data(), layoutOfNames()));
    if (out.installerKind == kInstallerTarn) out.modules.assign(ids_.begin(), ids_.end());
    return true;
  }

 private:
  // The map's layout of the pairs: worked out once per sequence of names (the names are the
  // description's own constants, so a sequence met before has the very same pointers).
  const feyda::TextMap::Layout& layoutOfNames() {
    for (const Shape& shape : shapes_) {
      if (shape.names == names_) return shape.layout;
    }
    if (shapes_.size() == kShapes) shapes_.erase(shapes_.begin());
    shapes_.push_back(Shape{names_, {}});
    feyda::TextMap::LayoutOf(pairs_.data(), pairs_.size(), shapes_.back().layout);
    return shapes_.back().layout;
  }

  struct Shape {
    std::vector<const char*> names;
    feyda::TextMap::Layout layout;
  };
  static constexpr size_t kShapes = 8;
  std::vector<Shape> shapes_;
  std::vector<feyda::TextMap::Pair> pairs_;
  std::vector<const char*> names_;
  std::string moduleText_;
  std::vector<std::string> ids_;
};

// Builds a ProductsInfo document in `document`: the Tarn products through `appendTarn`, then the
// suite components and native apps. Returns 0, or the failing description's code.
template <typename AppendTarn>
int CollectInto(feyda::XMLParser& document, bool topLevelOnly, AppendTarn appendTarn,
                std::string* outDetail = nullptr) {
  try {
    Tarn::SKDProductInfo suiteComponents;
    Tarn::NativeAppProductInfo nativeApps;
    feyda::XMLNode* root = nullptr;
    if (!document.initWithXMLString("<ProductsInfo></ProductsInfo>") ||
        !document.getRootNode(root)) {
      return kCollectionFailed;
    }
    appendTarn(root);
    // The suite components and native apps are listed whether top-level or not.
    suiteComponents.appendProductsInfo(topLevelOnly, document, root);
    nativeApps.appendProductsInfo(topLevelOnly, document, root);
    return 0;
  } catch (const CException& e) {
    if (outDetail != nullptr) *outDetail = e.message();
    return e.code();
  } catch (...) {
    return kCollectionFailed;
  }
}

}  // namespace

AIDWrapper& AIDWrapper::getInstance() {
  static AIDWrapper* instance = new AIDWrapper();
  return *instance;
}

// Both lists come from one collection: every installed product, with the products that a
// top-level collection would leave out marked. The top-level list is the installed list without
// those, which is what the top-level document would give (the same Tarn elements in the same
// order, then the same suite and native ones), and the inventory is walked once instead of twice.
//
// A Tarn product's record is made from its description, without building its element, when that
// gives the record that reading the element would (RecordsOfDescriptions); otherwise, and for the
// suite components and native apps, the element is built into a document, read where it stands,
// and freed, so that the document never holds every product at once (its nodes were most of a
// large Mac's memory). Reading an element where it stands gives the same record as its text,
// serialised and parsed again, without writing and parsing that text (and a text that would not
// parse again, say a product name holding a control character, no longer costs every record of
// its list).
AIDWrapper::AIDWrapper() {
  // One capture of the XML library's messages for all the elements of the build.
  feyda::XMLBuildScope building;
  feyda::XMLParser document;
  // Whitespace-only text is what parsing the document's text again would leave out: the
  // elements are built without it, and what other ways brought in is taken out.
  document.setBuildWithoutWhitespaceText(true);
  // Whether each record is top-level.
  std::vector<bool> topLevel;
  feyda::XMLNode* root = nullptr;
  // Reads the elements built into the document as records, all of the same mark, and frees them.
  auto readBuilt = [&](bool isTopLevel) {
    document.dropWhitespaceText();
    AppendRecords(document, root, installedProducts_);
    topLevel.resize(installedProducts_.size(), isTopLevel);
    document.freeChildren(root);
  };
  RecordsOfDescriptions direct;
  std::string detail;
  const int status = CollectInto(
      document, false,
      [&](feyda::XMLNode* productsInfo) {
        root = productsInfo;
        Tarn::TarnProductInfo().visitDescriptionsMarkingTopLevel(
            [&](const Tarn::TarnProductDescription& description, bool isTopLevel) {
              InstalledAppRecord record;
              if (direct.make(description, record)) {
                installedProducts_.push_back(std::move(record));
                topLevel.push_back(isTopLevel);
              } else if (Tarn::TarnProductInfo::appendDescription(document, root, description) !=
                         nullptr) {
                readBuilt(isTopLevel);
              }
            });
      },
      &detail);
  if (status != 0) {
    installedProducts_.clear();
    inventoryProblem_ = detail.empty() ? "the installed products could not be collected (" +
                                             std::to_string(status) + ")"
                                       : detail;
    return;
  }
  // The suite components and native apps, described after the Tarn products, are top-level.
  readBuilt(true);
  topLevelProducts_.reserve(installedProducts_.size());
  for (size_t i = 0; i < installedProducts_.size(); ++i) {
    if (topLevel[i]) topLevelProducts_.push_back(&installedProducts_[i]);
  }
}

int AIDWrapper::collectProductsInfo(bool topLevelOnly, std::string& outXml) {
  feyda::XMLParser document;
  const int status = collectProductsInfo(topLevelOnly, document);
  if (status != 0) return status;
  return document.getXMLString(outXml) ? 0 : kCollectionFailed;
}

int AIDWrapper::collectProductsInfo(bool topLevelOnly, feyda::XMLParser& document) {
  return CollectInto(document, topLevelOnly, [&](feyda::XMLNode* root) {
    Tarn::TarnProductInfo().appendProductsInfo(topLevelOnly, document, root);
  });
}

void AIDWrapper::parseProductsInfo(const std::string& xml, std::vector<InstalledAppRecord>& out) {
  feyda::XMLParser document;
  if (!document.initWithXMLString(xml)) return;
  AppendRecords(document, document.getNodeForXQuery("/ProductsInfo"), out);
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
