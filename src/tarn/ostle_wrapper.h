#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "feyda/log_core/logger.h"
#include "feyda/utils/native_library.h"
#include "tarn/ostle_api.h"
#include "tarn/product_update.h"

namespace Tarn {

// OstleWrapper drives the maker's Ostle catalog library for one run: it loads the library from
// one of its two places, opens a session, fetches and parses the Vyre catalog (and, when asked,
// its dependency channel) and reads the library's answer, the latest applicable updates, into
// ProductUpdate records grouped by driver product.
//
// The wrapper owns the library and every record it creates; records accumulate over the fetches
// of a session and stay valid, with every pointer to them, until terminate(). Messages go through
// the wrapper's own logger tags ("Kestrun", "", "Zelvik", "Utilities", "Kestrun"). Single-threaded:
// every operation runs on the caller's thread and calls the library synchronously. Nothing throws.
class OstleWrapper : public feyda::Logger {
 public:
  // The size above which a downloaded catalog is refused unread.
  static constexpr size_t kMaxCatalogBytes = 64u << 20;

  OstleWrapper();
  // Releases the members only; the owner calls terminate() first.
  virtual ~OstleWrapper();
  OstleWrapper(const OstleWrapper&) = delete;
  OstleWrapper& operator=(const OstleWrapper&) = delete;

  // Loads the library ("Ostle.dylib" beside the executable, else in the Desktop Common folder's
  // "TarnBox"; only a file that root alone can change counts), resolves the six entry points and
  // opens a session. True at once when a session is already open. On failure the library may stay
  // loaded without a session; the next call loads again.
  bool initialize();

  // Fetches the catalog at `catalogUrl` into a fresh temporary folder (only root can enter it; it
  // is removed on every way out), with the dependency channel when `fetchDependencyChannel`,
  // parses both and reads the library's answer into `map`: each driver product's record with the
  // list of its dependencies' records, unless the record is a key already. True when the catalog
  // was fetched, parsed and the answer read, also when the answer holds no update. On failure the
  // records and map entries made so far stay.
  bool fetchLatestUpdates(const std::string& catalogUrl, const std::string& clientId,
                          const std::string& proxyUserName, const std::string& proxyPassword,
                          DriverUpdateMap& map, bool fetchDependencyChannel);
  // Why the last fetchLatestUpdates returned false, in a few words for the run report (the
  // library's status where it gave one); empty after a fetch that succeeded.
  const std::string& fetchFailure() const { return failure_; }

  // Ends the session, unloads the library and frees every record.
  void terminate();

  // Reads a latest-updates document into records and `map` (the last part of a fetch). An empty
  // text holds no update. False, with the message, when the text is not XML; map entries made
  // before that stay.
  bool readLatestUpdates(const std::string& xml, DriverUpdateMap& map);

  // The pool's record with these identity values, created (with `toBeInstalled` set when the
  // text is exactly "true") when there is none. Never null.
  ProductUpdate* findOrCreateUpdate(const std::string& sapCode, const std::string& codexVersion,
                                    const std::string& buildVersion, const std::string& baseVersion,
                                    const std::string& platform, const std::string& buildGuid,
                                    const std::string& toBeInstalledText);

  // The number of records owned.
  size_t recordCount() const { return pool.size(); }
  bool hasSession() const { return !sessionId.empty(); }

 protected:
  // Whether the process runs translated on an Apple silicon machine (the platform's answer);
  // tests replace it.
  virtual bool runsTranslated() const;

 private:
  int platformFlags() const;

  feyda::NativeLibrary library;
  std::string sessionId;
  ostleCreateSessionFn ostleCreateSession = nullptr;
  ostleDownloadProductVyreFn ostleDownloadProductVyre = nullptr;
  ostleParseProductVyreFn ostleParseProductVyre = nullptr;
  ostleGetLatestUpdatesFn ostleGetLatestUpdates = nullptr;
  ostleTerminateSessionFn ostleTerminateSession = nullptr;
  ostleGetLatestApplicableUpdatesFn ostleGetLatestApplicableUpdates = nullptr;
  struct IdentityHash {
    size_t operator()(const ProductUpdateIdentity& identity) const;
  };
  std::unordered_map<ProductUpdateIdentity, std::unique_ptr<ProductUpdate>, IdentityHash> pool;
  // The key looked up by findOrCreateUpdate, kept so that its strings' storage is reused.
  ProductUpdateIdentity lookupKey_;
  std::string failure_;
};

}  // namespace Tarn
