#include "tarn/ostle_wrapper.h"

#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/process_utils.h"
#include "feyda/utils/string_utils.h"
#include "feyda/utils/trusted_path.h"
#include "feyda/utils/xml_parser.h"

namespace Tarn {

namespace {

constexpr char kLibraryName[] = "/Ostle.dylib";
constexpr char kTarnBoxLibrary[] = "/TarnBox/Ostle.dylib";
// Written without a leading slash, unlike the library names, because it serves both as a file name
// and as the text to be replaced in the catalog URL.
constexpr char kCatalogFile[] = "vyre.xml";
constexpr char kDependencyCatalogFile[] = "vyre_dependencyChannel.xml";

// The element names of one product or dependency of the answer.
constexpr char kSapCodeElement[] = "sapCode";
constexpr char kCodexVersionElement[] = "codexVersion";
constexpr char kBuildVersionElement[] = "buildVersion";
constexpr char kBaseVersionElement[] = "baseVersion";
constexpr char kPlatformElement[] = "platform";
constexpr char kBuildGuidElement[] = "buildGuid";
constexpr char kToBeInstalledElement[] = "toBeInstalled";

// The fetch's temporary folder, removed when the fetch ends, on every way out. A failed removal
// is reported and the fetch's result stands.
class TempFolderGuard {
 public:
  TempFolderGuard(feyda::Logger& logger, std::string path)
      : logger_(logger), path_(std::move(path)) {}
  ~TempFolderGuard() { remove(); }
  TempFolderGuard(const TempFolderGuard&) = delete;
  TempFolderGuard& operator=(const TempFolderGuard&) = delete;

  // The flag is set before the attempt, so a failed deletion is reported once and the destructor
  // doesn't try again after an explicit call.
  void remove() {
    if (removed_) return;
    removed_ = true;
    if (!feyda::DeleteFolder(path_)) {
      logger_.Warn("", "Failed to delete downloaded Vyre XML folder (%s) ...", path_.c_str());
    }
  }

 private:
  feyda::Logger& logger_;
  std::string path_;
  bool removed_ = false;
};

}  // namespace

OstleWrapper::OstleWrapper() : feyda::Logger("Kestrun", "", "Zelvik", "Utilities", "Kestrun") {}

OstleWrapper::~OstleWrapper() = default;

// Both a successful query and the value 2 are needed, so a failed query counts as native.
bool OstleWrapper::runsTranslated() const {
  int translated = 1;
  return feyda::IsRunningTranslated(translated) && translated == 2;
}

// A translated process gives 0x4C | 0x20 = 0x6C, a native one 0x4C.
int OstleWrapper::platformFlags() const {
  return runsTranslated() ? (OSTLE_PLATFORM_FLAGS_NATIVE | OSTLE_PLATFORM_FLAG_TRANSLATED)
                          : OSTLE_PLATFORM_FLAGS_NATIVE;
}

namespace {

// A candidate is used when a file (not a folder) is there that only root can change; one that
// others could have replaced counts as missing, and says why.
bool UsableCandidate(feyda::Logger& logger, const std::string& path) {
  bool isFolder = false;
  if (!feyda::PathExistsIsFolder(path, isFolder) || isFolder) return false;
  feyda::TrustRefusal refusal;
  if (!feyda::IsRootControlledPath(path, &refusal)) {
    logger.Warn("", "Ignoring the Ostle library at %s, which others than root can change (%s)",
                path.c_str(), refusal.Describe().c_str());
    return false;
  }
  return true;
}

}  // namespace

// Returns true when a session is already open, leaving it untouched. A failure after the load
// leaves sessionId empty, so fetches stay refused, and terminate can still be called to unload the
// library.
bool OstleWrapper::initialize() {
  if (library.IsLoaded() && !sessionId.empty()) {
    Error("", "Ostle wrapper is already initialized ...");
    return true;
  }
  std::string path;
  std::string folder;
  // The executable's own folder takes precedence. A candidate refused there doesn't end the
  // search: the condition falls through to the common folder, and `folder` is overwritten by the
  // second lookup.
  if (feyda::GetFolderPath(feyda::ExecutableFolder, folder) &&
      UsableCandidate(*this, folder + kLibraryName)) {
    path = folder + kLibraryName;
    Info("Ostle library found in parallel path(%s) ...", path.c_str());
  } else if (feyda::GetFolderPath(feyda::DesktopCommonFolder, folder) &&
             UsableCandidate(*this, folder + kTarnBoxLibrary)) {
    path = folder + kTarnBoxLibrary;
    Info("Using Ostle library from CVDC path(%s) ...", path.c_str());
  } else {
    Error("", "Ostle library is missing.");
    return false;
  }

  if (!library.Load(path)) {
    Error("", "Failed to initialize Ostle wrapper, failed to load Ostle library");
    return false;
  }
  // Resolved in a fixed order, stopping at the first one missing.
  bool resolved =
      (ostleCreateSession = reinterpret_cast<ostleCreateSessionFn>(
           library.GetSymbol("ostleCreateSession"))) != nullptr &&
      (ostleDownloadProductVyre = reinterpret_cast<ostleDownloadProductVyreFn>(
           library.GetSymbol("ostleDownloadProductVyre"))) != nullptr &&
      (ostleParseProductVyre = reinterpret_cast<ostleParseProductVyreFn>(
           library.GetSymbol("ostleParseProductVyre"))) != nullptr &&
      (ostleGetLatestUpdates = reinterpret_cast<ostleGetLatestUpdatesFn>(
           library.GetSymbol("ostleGetLatestUpdates"))) != nullptr &&
      (ostleTerminateSession = reinterpret_cast<ostleTerminateSessionFn>(
           library.GetSymbol("ostleTerminateSession"))) != nullptr &&
      (ostleGetLatestApplicableUpdates = reinterpret_cast<ostleGetLatestApplicableUpdatesFn>(
           library.GetSymbol("ostleGetLatestApplicableUpdates"))) != nullptr;
  // One missing symbol refuses the whole library, even ostleGetLatestUpdates, which is not called
  // here. Once initialize has succeeded, all six pointers are therefore set.
  if (!resolved) {
    Error("", "Failed to initialize Ostle wrapper, could not find required function handles ...");
    return false;
  }

  char* out = nullptr;
  const int status = ostleCreateSession(&out, 0);
  // A success without an identifier leaves nothing to talk to the session with.
  if (status != OSTLE_STATUS_OK || out == nullptr || *out == '\0') {
    Error("", "Failed to initialize Ostle wrapper, create session failed (%d) ...", status);
    return false;
  }
  // Copied, because the library owns the text and keeps it valid only until the next
  // ostleCreateSession call or the end of the session.
  sessionId = out;
  return true;
}

bool OstleWrapper::fetchLatestUpdates(const std::string& catalogUrl, const std::string& clientId,
                                      const std::string& proxyUserName,
                                      const std::string& proxyPassword, DriverUpdateMap& map,
                                      bool fetchDependencyChannel) {
  failure_.clear();
  const auto fail = [this](std::string why) {
    failure_ = std::move(why);
    return false;
  };
  // Without a session there is nothing to call (the entry points may not even be resolved).
  if (sessionId.empty() || ostleDownloadProductVyre == nullptr) {
    Error("", "Failed to fetch the Vyre XML content (%d)...", 0);
    return fail("the Ostle library has no session");
  }
  std::string temp;
  if (!feyda::CreateTempFolder(temp)) {
    Error("", "Failed to get the temp Vyre file path ...");
    return fail("no temporary folder for the catalog");
  }
  TempFolderGuard tempGuard(*this, temp);
  const int flags = platformFlags();

  int status = ostleDownloadProductVyre(sessionId.c_str(), catalogUrl.c_str(), temp.c_str(),
                                        clientId.c_str(), proxyUserName.c_str(),
                                        proxyPassword.c_str(), flags, OSTLE_OPTIONS_MAIN_CATALOG);
  if (status != OSTLE_STATUS_OK) {
    Error("", "Failed to fetch the Vyre XML content (%d)...", status);
    return fail("the catalog download ended with status " + std::to_string(status));
  }

  const std::string dependencyFile = temp + "/" + kDependencyCatalogFile;
  if (fetchDependencyChannel) {
    const std::string dependencyFolder = temp + "/TEMP";
    if (!feyda::CreateFolder(dependencyFolder)) {
      Error("", "Failed to create the TEMP Vyre Depend directory...");
      return fail("no folder for the dependency catalog");
    }
    if (feyda::PathExists(dependencyFile)) feyda::DeleteFile(dependencyFile);
    const std::string dependencyUrl =
        feyda::ReplaceAll(catalogUrl, kCatalogFile, kDependencyCatalogFile);
    status = ostleDownloadProductVyre(
        sessionId.c_str(), dependencyUrl.c_str(), dependencyFolder.c_str(), clientId.c_str(),
        proxyUserName.c_str(), proxyPassword.c_str(), flags, OSTLE_OPTIONS_DEPENDENCY_CHANNEL);
    if (status != OSTLE_STATUS_OK) {
      Error("", "Failed to fetch the Vyre Dependency Channel XML content (%d)...", status);
      return fail("the dependency catalog download ended with status " + std::to_string(status));
    }
    // Without the copy the fetch goes on with the main catalog alone.
    feyda::CopyFile(dependencyFolder + "/" + kCatalogFile, dependencyFile, true);
    if (!feyda::DeleteFolder(dependencyFolder)) {
      Warn("", "Failed to delete downloaded Vyre XML folder (%s) ...", temp.c_str());
    }
  }

  // A catalog is read whole into memory: one beyond any real catalog's size is refused unread.
  auto readCatalog = [](const std::string& path, std::string& out) {
    uint64_t size = 0;
    return feyda::GetFileSize(path, size) && size <= kMaxCatalogBytes &&
           feyda::GetDataFromFile(path, out);
  };
  std::string catalog;
  if (!readCatalog(temp + "/" + kCatalogFile, catalog)) {
    Error("", "Failed to read the Vyre XML content from disk at path %s...", temp.c_str());
    return fail("the downloaded catalog cannot be read");
  }
  status = ostleParseProductVyre(sessionId.c_str(), catalog.c_str(), flags);
  if (status != OSTLE_STATUS_OK) {
    Error("", "Failed to parse the Vyre XML content (%d)...", status);
    return fail("the catalog was refused with status " + std::to_string(status));
  }
  catalog.clear();
  catalog.shrink_to_fit();
  if (feyda::PathExists(dependencyFile)) {
    if (!readCatalog(dependencyFile, catalog)) {
      Error("", "Failed to read the dependency Vyre XML content from disk at path %s...",
            dependencyFile.c_str());
      return fail("the downloaded dependency catalog cannot be read");
    }
    status = ostleParseProductVyre(sessionId.c_str(), catalog.c_str(), flags);
    if (status != OSTLE_STATUS_OK) {
      Error("", "Failed to parse the dependency Vyre XML content (%d)...", status);
      return fail("the dependency catalog was refused with status " + std::to_string(status));
    }
  }
  tempGuard.remove();

  char* answer = nullptr;
  status = ostleGetLatestApplicableUpdates(sessionId.c_str(), 0, &answer);
  if (status != OSTLE_STATUS_OK || answer == nullptr) {
    Error("", "Failed to find the latest update info from the Vyre XML content (%d)...", status);
    return fail("the applicable updates were not answered (status " + std::to_string(status) + ")");
  }
  const std::string xml = answer;
  Debug("Parsed latest updates from Vyre XML (%s)...", xml.c_str());
  if (!readLatestUpdates(xml, map)) return fail("the library's answer cannot be read");
  if (map.empty()) {
    Info("No updates found in Ostle reponse");
  } else {
    Info("Total %d driver product updates found in Ostle response", static_cast<int>(map.size()));
  }
  return true;
}

// Adds one map entry per distinct product, with its dependencies as the value. An empty text
// succeeds without adding anything and is not given to the parser.
bool OstleWrapper::readLatestUpdates(const std::string& xml, DriverUpdateMap& map) {
  feyda::XMLParser parser;
  if (!xml.empty() && !parser.initWithXMLString(xml)) {
    Error("", "Failed to initialize updates parser from the latest update XML content (%s)...",
          xml.c_str());
    return false;
  }
  if (xml.empty()) return true;
  static const char* const kNames[] = {
      kSapCodeElement,  kCodexVersionElement, kBuildVersionElement, kBaseVersionElement,
      kPlatformElement, kBuildGuidElement,    kToBeInstalledElement};
  constexpr size_t kCount = sizeof kNames / sizeof kNames[0];
  // One set of value buffers for every node read, so that reading allocates next to nothing.
  std::string values[kCount];
  // The order of kNames must match the parameters of findOrCreateUpdate: values[3] is the base
  // version and values[4] the platform. The node's own parser is passed in because nodes come from
  // either `parser` or `own`. The shared buffers may be reused at once, since findOrCreateUpdate
  // copies what it keeps.
  auto recordOf = [&](feyda::XMLParser& owner, feyda::XMLNode* node) {
    owner.getChildValues(node, kNames, kCount, values);
    return findOrCreateUpdate(values[0], values[1], values[2], values[3], values[4], values[5],
                              values[6]);
  };
  int count = 0;
  feyda::XMLNodeList* products = parser.getNodeListForXQuery("/products/product", &count);
  for (int i = 0; i < count; ++i) {
    feyda::XMLNode* product = parser.getNodeAtIndexFromNodeList(products, i);
    ProductUpdate* update = recordOf(parser, product);
    // Set on products, not on dependencies. A record first created as a dependency gains the flag
    // here if it also appears as a product, because both share one pooled record.
    update->isDriverProduct = true;
    std::vector<ProductUpdate*> dependencies;
    // The dependencies are read in place, which gives the same elements and texts as parsing the
    // product's own text again as a document, unless the product uses entities or namespaces:
    // such a product is read from its own text.
    if (parser.isSelfContained(product)) {
      for (feyda::XMLNode* list : parser.getChildElements(product, "dependencies")) {
        for (feyda::XMLNode* dependency : parser.getChildElements(list, "dependency")) {
          dependencies.push_back(recordOf(parser, dependency));
        }
      }
    } else {
      std::string text;
      feyda::XMLParser own;
      // The product is the root of its own document, hence the shorter path below. If its text
      // can't be taken or parsed, it is still entered, with an empty dependency list.
      if (parser.getNodeXMLStringOfNode(product, text) && own.initWithXMLString(text)) {
        int n = 0;
        feyda::XMLNodeList* nodes =
            own.getNodeListForXQuery("/product/dependencies/dependency", &n);
        for (int j = 0; j < n; ++j) {
          dependencies.push_back(recordOf(own, own.getNodeAtIndexFromNodeList(nodes, j)));
        }
      }
    }
    // Two products with the same identity yield the same pointer, and try_emplace keeps the first
    // entry: the later product's dependency list is dropped, though its records stay in the pool.
    map.try_emplace(update, std::move(dependencies));
  }
  return true;
}

// Identity is five values; buildGuid and toBeInstalled are not among them. If two nodes agree on
// the five but carry the GUIDs "A" and then "B", the second call returns the first record, still
// with "A". lookupKey_ is a member so that its string buffers are reused, which means calls on one
// object must not overlap.
ProductUpdate* OstleWrapper::findOrCreateUpdate(
    const std::string& sapCode, const std::string& codexVersion, const std::string& buildVersion,
    const std::string& baseVersion, const std::string& platform, const std::string& buildGuid,
    const std::string& toBeInstalledText) {
  std::get<0>(lookupKey_) = sapCode;
  std::get<1>(lookupKey_) = codexVersion;
  std::get<2>(lookupKey_) = buildVersion;
  // The key puts the platform before the base version, the reverse of the parameter order;
  // IdentityHash reads the same positions.
  std::get<3>(lookupKey_) = platform;
  std::get<4>(lookupKey_) = baseVersion;
  auto found = pool.find(lookupKey_);
  if (found != pool.end()) return found->second.get();
  ProductUpdateIdentity identity = lookupKey_;
  auto update = std::make_unique<ProductUpdate>();
  update->properties = {
      {kSAPCode, sapCode},           {kBaseVersion, baseVersion}, {kBuildVersion, buildVersion},
      {kCodexVersion, codexVersion}, {kPlatform, platform},       {kBuildGuid, buildGuid},
  };
  // The comparison is exact: "True", "1" and an empty text all give false.
  update->toBeInstalled = toBeInstalledText == "true";
  // Taken before the unique_ptr is moved away. The record itself stays where it is on the heap, so
  // the pointer remains valid as the pool grows.
  ProductUpdate* record = update.get();
  pool.emplace(std::move(identity), std::move(update));
  return record;
}

size_t OstleWrapper::IdentityHash::operator()(const ProductUpdateIdentity& identity) const {
  // Each value hashed on its own and mixed in, so that ("ab", "c") and ("a", "bc") differ.
  std::hash<std::string_view> hash;
  size_t seed = 0;
  // Mixing the shifted seed back in makes the position of a value count, so swapping two values
  // normally changes the hash. For the first value the seed is 0 and only the hash and the
  // constant contribute; unsigned overflow simply wraps.
  auto mix = [&](const std::string& value) {
    seed ^= hash(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  };
  mix(std::get<0>(identity));
  mix(std::get<1>(identity));
  mix(std::get<2>(identity));
  mix(std::get<3>(identity));
  mix(std::get<4>(identity));
  return seed;
}

// The session must end while the library is still loaded, because the entry point lies inside it.
// A failed end is only logged and the cleanup goes on. A repeated call finds no session and, if
// the unload succeeded, no library, so it does nothing more.
void OstleWrapper::terminate() {
  if (!sessionId.empty() && ostleTerminateSession != nullptr) {
    const int status = ostleTerminateSession(sessionId.c_str());
    if (status != OSTLE_STATUS_OK) {
      Warn("", "Failed to terminate the Ostle session (%d) ...", status);
    }
  }
  sessionId.clear();
  if (library.IsLoaded() && !library.Unload()) {
    Error("", "Failed to unload the Ostle library ...");
  }
  // These addresses point into the library and mean nothing once it is unloaded; null also makes
  // the checks in fetchLatestUpdates and above hold.
  ostleCreateSession = nullptr;
  ostleDownloadProductVyre = nullptr;
  ostleParseProductVyre = nullptr;
  ostleGetLatestUpdates = nullptr;
  ostleTerminateSession = nullptr;
  ostleGetLatestApplicableUpdates = nullptr;
  pool.clear();
}

}  // namespace Tarn
