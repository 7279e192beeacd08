#pragma once

#include <string>
#include <vector>

#include "feyda/utils/text_map.h"

namespace feyda {
class XMLNode;
class XMLParser;
}  // namespace feyda

// How a product was installed, as its description says.
enum InstallerKind : int {
  kInstallerUnknown = 0,
  kInstallerTarn = 1,
  kInstallerPKG = 2,
  kInstallerMSI = 3,
  kInstallerSuite = 4,  // the Skyloom desktop app
};

// One installed product as its ProductInfo element describes it.
struct InstalledAppRecord {
  // Child element name -> text, the first child of a name wins; in ascending order of the
  // names, read like a const std::map of strings.
  feyda::TextMap properties;
  InstallerKind installerKind = kInstallerUnknown;
  bool isVisible = false;
  std::vector<std::string> modules;  // Tarn products only
};

// What exactly is installed: the properties and modules of the installed copy of a product,
// identified by code, base version and platform. The answer is built once per process from the
// ProductsInfo document the product descriptions write, and never refreshed. Nothing fails
// towards the caller: what cannot be read is left out, and queries then change nothing.
// Main thread only; the first getInstance builds without a lock.
class AIDWrapper {
 public:
  // The process-wide instance, built on the first call and never destroyed.
  static AIDWrapper& getInstance();

  // Builds both lists from this machine (what getInstance does once).
  AIDWrapper();

  // The first installed record with exactly this SAPCode, BaseVersion and Platform: `outValue`
  // = its property `key` when it has one. True when set; otherwise `outValue` is unchanged.
  bool getInstalledProperty(const std::string& sapCode, const std::string& baseVersion,
                            const std::string& platform, const std::string& key,
                            std::string& outValue) const;
  // The same search: `outModules` = the record's modules. True when found; else unchanged.
  bool getInstalledModules(const std::string& sapCode, const std::string& baseVersion,
                           const std::string& platform, std::vector<std::string>& outModules) const;

  // The top-level products: the installed records that a top-level collection lists, in order,
  // shared with the installed list rather than copied.
  const std::vector<const InstalledAppRecord*>& topLevelProducts() const {
    return topLevelProducts_;
  }
  const std::vector<InstalledAppRecord>& installedProducts() const { return installedProducts_; }
  // Why the installed products could not be collected (SQLite's words for an inventory that is
  // corrupt, locked or not a database); empty when they were. The lists are then empty, which
  // does not mean that nothing is installed.
  const std::string& inventoryProblem() const { return inventoryProblem_; }

  // The ProductsInfo document of this machine as text: 0, or the CException code of a
  // collection that could not run (105: no inventory), or 101 for any other failure.
  static int collectProductsInfo(bool topLevelOnly, std::string& outXml);
  // The same document, built into `document` (a parser with nothing loaded yet).
  static int collectProductsInfo(bool topLevelOnly, feyda::XMLParser& document);
  // Appends one record per ProductInfo element of a ProductsInfo text; nothing for bad text.
  static void parseProductsInfo(const std::string& xml, std::vector<InstalledAppRecord>& out);

 private:
  const InstalledAppRecord* find(const std::string& sapCode, const std::string& baseVersion,
                                 const std::string& platform) const;

  std::vector<InstalledAppRecord> installedProducts_;
  std::string inventoryProblem_;
  std::vector<const InstalledAppRecord*> topLevelProducts_;  // into installedProducts_
};
