// The Ostle catalog library of the simulated Mac.
//
// It does what Kestrun relies on: ostleDownloadProductVyre downloads the catalog with libcurl
// from the address it is given (after the machine's signed Marlo redirection, so that inside a
// simulated Mac the maker's hosts lead to the simulated service) and stores it as "vyre.xml" in the
// destination folder; ostleParseProductVyre takes a catalog's text into the session (several
// catalogs add up, in order); ostleGetLatestApplicableUpdates compares each catalog with the
// machine's inventory (tarnpim.db, opened read-only) and answers the latest applicable updates.
//
// Catalog format (this library's own):
//
//   <vyre>
//     <product>
//       <sapCode>ORBT</sapCode> <codexVersion>25.2.0</codexVersion>
//       <buildVersion>25.2.0.140</buildVersion> <baseVersion>25.0</baseVersion>
//       <platform>macuniversal</platform> <buildGuid>any text</buildGuid>
//       <toBeInstalled>text</toBeInstalled>            optional, see below
//       <dependencies>
//         <dependency sapCode="CSHR" codexVersion="4.3.0"/>   a product of the same catalog
//       </dependencies>
//     </product> ...
//   </vyre>
//
// A product applies when the inventory holds its SAPCode (Status 1) with the same BaseVersion and
// Platform meta values at a lower ProductVersion (dotted numbers compared one by one, missing
// ones counting as 0). Of the applicable products of one catalog with the same SAPCode,
// BaseVersion and Platform, the one with the highest codexVersion (then buildVersion) is the
// latest. The answer lists, catalog by catalog in the order parsed, each latest product with its
// dependencies in catalog order; a product that two catalogs offer is therefore listed twice.
// A dependency is the catalog's product of that sapCode and codexVersion (the first one); one the
// catalog does not have is left out. "toBeInstalled" is the catalog's text when it gives one, as
// it stands; otherwise "true" for a driver product, and for a dependency "true" unless the
// inventory already holds it at that version or higher. With no applicable product the answer is
// the empty text.
//
// Faults ("ostle" object of /private/var/macsim/faults.json, read at each call):
//   "createSession": N          ostleCreateSession returns N (no session)
//   "download": N               every ostleDownloadProductVyre returns N without downloading
//   "dependencyDownload": N     only the downloads with options 0 return N
//   "downloadNoFile": true      downloads report success but store nothing
//   "dependencyNoFile": true    only the downloads with options 0 do so
//   "parse": N                  ostleParseProductVyre returns N
//   "answer": N                 ostleGetLatestApplicableUpdates returns N
//   "answerNull": true          ... returns 1 and leaves the out parameter null
//   "terminate": N              ostleTerminateSession returns N
// Every call is appended to /private/var/macsim/calls.log as {"library": "ostle", "entry": name,
// "args": {...}, "result": status}. A failed download is 2 (not reachable, or an HTTP status
// other than 2xx; 4 for a 407 proxy answer); a catalog that is not XML is 3; an unknown session
// is 5. Strings handed out stay valid until the next call of the same entry point.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sqlite3.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "feyda/utils/xml_parser.h"
#include "substitute_support.h"
#include "tarn/ostle_api.h"

namespace {

using nlohmann::json;

constexpr char kInventory[] = "/Library/Application Support/Corvane/tovs/tarnpim.db";
constexpr int kDownloadFailed = 2;
constexpr int kNotXml = 3;
constexpr int kProxyRefused = 4;
constexpr int kNoSession = 5;

struct CatalogProduct {
  std::string sapCode, codexVersion, buildVersion, baseVersion, platform, buildGuid;
  bool hasToBeInstalled = false;
  std::string toBeInstalled;
  std::vector<std::pair<std::string, std::string>> dependencies;  // sapCode, codexVersion
};

using Catalog = std::vector<CatalogProduct>;

struct Session {
  std::vector<Catalog> catalogs;
};

std::mutex gLock;
std::map<std::string, Session> gSessions;
std::string gSessionText;  // handed out by ostleCreateSession
std::string gAnswerText;   // handed out by ostleGetLatestApplicableUpdates

int FaultStatus(const json& faults, const char* key) {
  return faults.contains(key) && faults[key].is_number_integer() ? faults[key].get<int>() : 0;
}

int Record(const char* entry, json args, int result) {
  simcommon::AppendCall(
      {{"library", "ostle"}, {"entry", entry}, {"args", std::move(args)}, {"result", result}});
  return result;
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Dotted versions compared number by number; a missing number counts as 0.
int CompareVersions(const std::string& a, const std::string& b) {
  const char* x = a.c_str();
  const char* y = b.c_str();
  while (*x != '\0' || *y != '\0') {
    const unsigned long long m = std::strtoull(x, const_cast<char**>(&x), 10);
    const unsigned long long n = std::strtoull(y, const_cast<char**>(&y), 10);
    if (m != n) return m < n ? -1 : 1;
    while (*x != '\0' && *x != '.') ++x;
    while (*y != '\0' && *y != '.') ++y;
    if (*x == '.') ++x;
    if (*y == '.') ++y;
  }
  return 0;
}

std::string ChildText(xmlNodePtr node, const char* name) {
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST name)) {
      xmlChar* content = xmlNodeGetContent(child);
      std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
      return text;
    }
  }
  return "";
}

bool HasChild(xmlNodePtr node, const char* name) {
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, BAD_CAST name)) return true;
  }
  return false;
}

std::string Attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, BAD_CAST name);
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

bool ParseCatalog(const std::string& text, Catalog& out) {
  xmlDocPtr doc =
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "vyre.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr || !xmlStrEqual(root->name, BAD_CAST "vyre")) {
    xmlFreeDoc(doc);
    return false;
  }
  for (xmlNodePtr node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE || !xmlStrEqual(node->name, BAD_CAST "product")) continue;
    CatalogProduct product;
    product.sapCode = ChildText(node, "sapCode");
    product.codexVersion = ChildText(node, "codexVersion");
    product.buildVersion = ChildText(node, "buildVersion");
    product.baseVersion = ChildText(node, "baseVersion");
    product.platform = ChildText(node, "platform");
    product.buildGuid = ChildText(node, "buildGuid");
    product.hasToBeInstalled = HasChild(node, "toBeInstalled");
    product.toBeInstalled = ChildText(node, "toBeInstalled");
    for (xmlNodePtr list = node->children; list != nullptr; list = list->next) {
      if (list->type != XML_ELEMENT_NODE || !xmlStrEqual(list->name, BAD_CAST "dependencies")) {
        continue;
      }
      for (xmlNodePtr dep = list->children; dep != nullptr; dep = dep->next) {
        if (dep->type == XML_ELEMENT_NODE && xmlStrEqual(dep->name, BAD_CAST "dependency")) {
          product.dependencies.emplace_back(Attribute(dep, "sapCode"),
                                            Attribute(dep, "codexVersion"));
        }
      }
    }
    out.push_back(std::move(product));
  }
  xmlFreeDoc(doc);
  return true;
}

struct Installed {
  std::string sapCode, version, baseVersion, platform;
};

// The installed products with their BaseVersion and Platform; empty when there is no inventory.
std::vector<Installed> ReadInventory() {
  std::vector<Installed> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(kInventory, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 1000);
  const char* sql =
      "SELECT p.SAPCode, p.ProductVersion,"
      " (SELECT Value FROM product_installation_meta_info m WHERE m.SAPCode = p.SAPCode AND"
      "  m.ProductVersion = p.ProductVersion AND m.ProcessorFamily = p.ProcessorFamily AND"
      "  m.Key = 'BaseVersion'),"
      " (SELECT Value FROM product_installation_meta_info m WHERE m.SAPCode = p.SAPCode AND"
      "  m.ProductVersion = p.ProductVersion AND m.ProcessorFamily = p.ProcessorFamily AND"
      "  m.Key = 'Platform')"
      " FROM product_installation_info p WHERE p.Status = 1";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Installed row;
      std::string* fields[] = {&row.sapCode, &row.version, &row.baseVersion, &row.platform};
      for (int i = 0; i < 4; ++i) {
        const unsigned char* value = sqlite3_column_text(statement, i);
        if (value != nullptr) *fields[i] = reinterpret_cast<const char*>(value);
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

void AppendEntry(std::string& out, const char* element, const CatalogProduct& product,
                 const std::string& toBeInstalled, const std::string& inner) {
  out += std::string("<") + element + ">";
  const std::pair<const char*, const std::string*> fields[] = {
      {"sapCode", &product.sapCode},           {"codexVersion", &product.codexVersion},
      {"buildVersion", &product.buildVersion}, {"baseVersion", &product.baseVersion},
      {"platform", &product.platform},         {"buildGuid", &product.buildGuid},
      {"toBeInstalled", &toBeInstalled}};
  for (const auto& field : fields) {
    out += std::string("<") + field.first + ">" + feyda::EscapeXML(*field.second) + "</" +
           field.first + ">";
  }
  out += inner + "</" + element + ">";
}

std::string LatestApplicable(const Session& session) {
  const std::vector<Installed> inventory = ReadInventory();
  auto installedBelow = [&](const CatalogProduct& p) {
    for (const Installed& row : inventory) {
      if (row.sapCode == p.sapCode && row.baseVersion == p.baseVersion &&
          row.platform == p.platform && CompareVersions(row.version, p.codexVersion) < 0) {
        return true;
      }
    }
    return false;
  };
  auto installedAtLeast = [&](const CatalogProduct& p) {
    for (const Installed& row : inventory) {
      if (row.sapCode == p.sapCode && CompareVersions(row.version, p.codexVersion) >= 0) {
        return true;
      }
    }
    return false;
  };
  std::string products;
  for (const Catalog& catalog : session.catalogs) {
    std::vector<const CatalogProduct*> latest;
    for (const CatalogProduct& p : catalog) {
      if (!installedBelow(p)) continue;
      bool replaced = false;
      for (const CatalogProduct*& known : latest) {
        if (known->sapCode == p.sapCode && known->baseVersion == p.baseVersion &&
            known->platform == p.platform) {
          const int order = CompareVersions(known->codexVersion, p.codexVersion);
          if (order < 0 ||
              (order == 0 && CompareVersions(known->buildVersion, p.buildVersion) < 0)) {
            known = &p;
          }
          replaced = true;
          break;
        }
      }
      if (!replaced) latest.push_back(&p);
    }
    for (const CatalogProduct* p : latest) {
      std::string dependencies;
      for (const auto& [sapCode, version] : p->dependencies) {
        for (const CatalogProduct& d : catalog) {
          if (d.sapCode == sapCode && d.codexVersion == version) {
            const std::string flag =
                d.hasToBeInstalled ? d.toBeInstalled : (installedAtLeast(d) ? "false" : "true");
            AppendEntry(dependencies, "dependency", d, flag, "");
            break;
          }
        }
      }
      AppendEntry(products, "product", *p, p->hasToBeInstalled ? p->toBeInstalled : "true",
                  dependencies.empty() ? "" : "<dependencies>" + dependencies + "</dependencies>");
    }
  }
  if (products.empty()) return "";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><products>" + products + "</products>";
}

}  // namespace

extern "C" {

int ostleCreateSession(char** outSessionId, int reserved) {
  std::lock_guard<std::mutex> lock(gLock);
  const json faults = simcommon::ReadFaults("ostle");
  json args = {{"reserved", reserved}};
  if (const int fault = FaultStatus(faults, "createSession")) {
    return Record("ostleCreateSession", args, fault);
  }
  if (outSessionId == nullptr) return Record("ostleCreateSession", args, kNoSession);
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  gSessionText = text;
  gSessions[gSessionText] = Session();
  *outSessionId = const_cast<char*>(gSessionText.c_str());
  args["session"] = gSessionText;
  return Record("ostleCreateSession", args, OSTLE_STATUS_OK);
}

int ostleDownloadProductVyre(const char* sessionId, const char* catalogUrl,
                             const char* destinationFolder, const char* clientId,
                             const char* proxyUserName, const char* proxyPassword,
                             int platformFlags, int options) {
  std::lock_guard<std::mutex> lock(gLock);
  const json faults = simcommon::ReadFaults("ostle");
  json args = {{"session", Text(sessionId)},
               {"url", Text(catalogUrl)},
               {"destination", Text(destinationFolder)},
               {"clientId", Text(clientId)},
               {"proxyUserName", Text(proxyUserName)},
               {"proxyPassword", Text(proxyPassword)},
               {"platformFlags", platformFlags},
               {"options", options}};
  if (gSessions.count(Text(sessionId)) == 0) {
    return Record("ostleDownloadProductVyre", args, kNoSession);
  }
  int fault = FaultStatus(faults, "download");
  if (fault == 0 && options == OSTLE_OPTIONS_DEPENDENCY_CHANNEL) {
    fault = FaultStatus(faults, "dependencyDownload");
  }
  if (fault != 0) return Record("ostleDownloadProductVyre", args, fault);
  if (faults.value("downloadNoFile", false) ||
      (options == OSTLE_OPTIONS_DEPENDENCY_CHANNEL && faults.value("dependencyNoFile", false))) {
    return Record("ostleDownloadProductVyre", args, OSTLE_STATUS_OK);
  }
  const std::string destination = Text(destinationFolder) + "/vyre.xml";
  const simcommon::DownloadResult result =
      simcommon::Download(Text(catalogUrl), destination, Text(proxyUserName), Text(proxyPassword));
  args["fetched"] = result.finalUrl;
  args["httpStatus"] = result.httpStatus;
  if (!result.ok) {
    args["error"] = result.error;
    return Record("ostleDownloadProductVyre", args,
                  result.httpStatus == 407 ? kProxyRefused : kDownloadFailed);
  }
  return Record("ostleDownloadProductVyre", args, OSTLE_STATUS_OK);
}

int ostleParseProductVyre(const char* sessionId, const char* catalogXml, int platformFlags) {
  std::lock_guard<std::mutex> lock(gLock);
  const json faults = simcommon::ReadFaults("ostle");
  const std::string text = Text(catalogXml);
  json args = {
      {"session", Text(sessionId)}, {"bytes", text.size()}, {"platformFlags", platformFlags}};
  auto session = gSessions.find(Text(sessionId));
  if (session == gSessions.end()) return Record("ostleParseProductVyre", args, kNoSession);
  if (const int fault = FaultStatus(faults, "parse")) {
    return Record("ostleParseProductVyre", args, fault);
  }
  Catalog catalog;
  if (!ParseCatalog(text, catalog)) return Record("ostleParseProductVyre", args, kNotXml);
  args["products"] = catalog.size();
  session->second.catalogs.push_back(std::move(catalog));
  return Record("ostleParseProductVyre", args, OSTLE_STATUS_OK);
}

int ostleGetLatestUpdates(void) {
  std::lock_guard<std::mutex> lock(gLock);
  return Record("ostleGetLatestUpdates", json::object(), OSTLE_STATUS_OK);
}

int ostleTerminateSession(const char* sessionId) {
  std::lock_guard<std::mutex> lock(gLock);
  const json faults = simcommon::ReadFaults("ostle");
  json args = {{"session", Text(sessionId)}};
  if (gSessions.erase(Text(sessionId)) == 0) {
    return Record("ostleTerminateSession", args, kNoSession);
  }
  if (const int fault = FaultStatus(faults, "terminate")) {
    return Record("ostleTerminateSession", args, fault);
  }
  return Record("ostleTerminateSession", args, OSTLE_STATUS_OK);
}

int ostleGetLatestApplicableUpdates(const char* sessionId, int reserved, char** outXml) {
  std::lock_guard<std::mutex> lock(gLock);
  const json faults = simcommon::ReadFaults("ostle");
  json args = {{"session", Text(sessionId)}, {"reserved", reserved}};
  auto session = gSessions.find(Text(sessionId));
  if (session == gSessions.end() || outXml == nullptr) {
    return Record("ostleGetLatestApplicableUpdates", args, kNoSession);
  }
  if (const int fault = FaultStatus(faults, "answer")) {
    return Record("ostleGetLatestApplicableUpdates", args, fault);
  }
  if (faults.value("answerNull", false)) {
    *outXml = nullptr;
    return Record("ostleGetLatestApplicableUpdates", args, OSTLE_STATUS_OK);
  }
  gAnswerText = LatestApplicable(session->second);
  *outXml = const_cast<char*>(gAnswerText.c_str());
  args["answer"] = gAnswerText;
  return Record("ostleGetLatestApplicableUpdates", args, OSTLE_STATUS_OK);
}

}  // extern "C"
