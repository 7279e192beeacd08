// Feeds arbitrary bytes to the catalog wrapper's reader of the Ostle answer and checks that the
// records and the map it makes are exactly those of the answer's format read the slow way: each
// product's own XML text parsed again as a document, its dependencies queried there.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "feyda/utils/xml_parser.h"
#include "tarn/ostle_wrapper.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Record {
  std::map<std::string, std::string> properties;
  bool isDriverProduct = false;
  bool toBeInstalled = false;
};

// The reference reading, kept apart from the wrapper's code.
class Reference {
 public:
  // Identity -> record; driver identity -> list of dependency identities.
  std::map<Tarn::ProductUpdateIdentity, Record> pool;
  std::map<Tarn::ProductUpdateIdentity, std::vector<Tarn::ProductUpdateIdentity>> map;

  bool read(const std::string& xml) {
    if (xml.empty()) return true;
    feyda::XMLParser parser;
    if (!parser.initWithXMLString(xml)) return false;
    int count = 0;
    feyda::XMLNodeList* products = parser.getNodeListForXQuery("/products/product", &count);
    for (int i = 0; i < count; ++i) {
      feyda::XMLNode* product = parser.getNodeAtIndexFromNodeList(products, i);
      const Tarn::ProductUpdateIdentity key = find(parser.getMapFromNode(product));
      pool[key].isDriverProduct = true;
      std::vector<Tarn::ProductUpdateIdentity> dependencies;
      std::string text;
      feyda::XMLParser own;
      if (parser.getNodeXMLStringOfNode(product, text) && own.initWithXMLString(text)) {
        int n = 0;
        feyda::XMLNodeList* nodes =
            own.getNodeListForXQuery("/product/dependencies/dependency", &n);
        for (int j = 0; j < n; ++j) {
          dependencies.push_back(
              find(own.getMapFromNode(own.getNodeAtIndexFromNodeList(nodes, j))));
        }
      }
      map.emplace(key, std::move(dependencies));
    }
    return true;
  }

 private:
  static std::string get(const std::map<std::string, std::string>& values, const char* name) {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  }
  Tarn::ProductUpdateIdentity find(const std::map<std::string, std::string>& v) {
    Tarn::ProductUpdateIdentity key(get(v, "sapCode"), get(v, "codexVersion"),
                                    get(v, "buildVersion"), get(v, "platform"),
                                    get(v, "baseVersion"));
    if (pool.count(key) == 0) {
      Record& r = pool[key];
      r.properties = {
          {"SAPCode", get(v, "sapCode")},           {"BaseVersion", get(v, "baseVersion")},
          {"BuildVersion", get(v, "buildVersion")}, {"CodexVersion", get(v, "codexVersion")},
          {"Platform", get(v, "platform")},         {"BuildGuid", get(v, "buildGuid")}};
      r.toBeInstalled = get(v, "toBeInstalled") == "true";
    }
    return key;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  Tarn::OstleWrapper wrapper;
  Tarn::DriverUpdateMap map;
  const bool ok = wrapper.readLatestUpdates(xml, map);
  Reference reference;
  Require(ok == reference.read(xml));
  Require(map.size() == reference.map.size());
  Require(wrapper.recordCount() == reference.pool.size());
  for (const auto& [product, dependencies] : map) {
    const auto expected = reference.map.find(Tarn::IdentityOf(*product));
    Require(expected != reference.map.end());
    Require(dependencies.size() == expected->second.size());
    for (size_t i = 0; i < dependencies.size(); ++i) {
      Require(Tarn::IdentityOf(*dependencies[i]) == expected->second[i]);
    }
  }
  // Every record the wrapper made, reached through the map, is the reference's.
  auto same = [&](const Tarn::ProductUpdate* update) {
    const Record& r = reference.pool.at(Tarn::IdentityOf(*update));
    Require(update->properties == r.properties);
    Require(update->isDriverProduct == r.isDriverProduct);
    Require(update->toBeInstalled == r.toBeInstalled);
    Require(!update->downloaded && !update->excluded);
  };
  for (const auto& [product, dependencies] : map) {
    same(product);
    for (const Tarn::ProductUpdate* d : dependencies) same(d);
  }
  // A second reading of the same answer finds every record again and adds no entry.
  const size_t records = wrapper.recordCount();
  Require(wrapper.readLatestUpdates(xml, map) == ok);
  Require(wrapper.recordCount() == records && map.size() == reference.map.size());
  return 0;
}
