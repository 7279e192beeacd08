#pragma once

// The deployment of Tarn media on the simulated Mac, shared by the substitute TarnPIM library and
// the substitute TarnSetup, so that both routes of an install change the machine the same way.
//
// A deployment is described by a DriverInfo document. Every product element (the ProductInfo
// itself and each Dependency) that names an EsdDirectory is deployed from that folder; the others
// are left as they are. A media folder holds "media.json", the media of one product as the
// simulated update service offers it:
//
//   {"sapCode": "ORBT", "codexVersion": "25.2.0", "buildVersion": "25.2.0.33",
//    "platform": "macuniversal", "baseVersion": "25.0", "name": "Corvane Orbit 2025",
//    "payload": "..."}
//
// Deploying one product changes its row in tarnpim.db (the installed copy with the same SAPCode,
// meta Platform and meta BaseVersion; a new row when there is none) to the media's version: the
// ProductVersion of every row keyed by it, the meta BuildVersion, and a user action row; and it
// sets CFBundleVersion and CFBundleShortVersionString in the Info.plist of the product's
// application bundle (found through its meta AppLaunch or InstallDir). All products of one
// document are changed in one database transaction; on any failure the transaction is rolled
// back and every Info.plist already changed is put back.
//
// Unless the document asks to skip the check ("skipConflictingProcessChecks" "true"), a product
// whose application is running is not deployed. A product already at the media's version is not
// deployed again.

#include <string>
#include <vector>

namespace tarndeploy {

// Status codes of a deployment (the TarnPIM status space: 0 is success).
enum Status : int {
  kOk = 0,
  kBadDocument = 2,         // the DriverInfo document is not one
  kMediaMissing = 3,        // a media folder has no readable media.json
  kMediaMismatch = 4,       // the media are those of another product or version
  kInventoryFailed = 5,     // tarnpim.db could not be changed
  kBundleFailed = 6,        // an Info.plist could not be changed
  kConflictingProcess = 7,  // the product's application is running
  kAlreadyInstalled = 8,    // the product is at the media's version already
};

inline constexpr char kInventoryPath[] = "/Library/Application Support/Corvane/tovs/tarnpim.db";
inline constexpr char kMediaFile[] = "media.json";

// One product element of a DriverInfo document.
struct Product {
  std::string sapCode;
  std::string codexVersion;
  std::string buildVersion;
  std::string platform;
  std::string esdDirectory;  // empty: nothing to deploy for it
};

struct Job {
  Product product;                    // the ProductInfo element
  std::vector<Product> dependencies;  // its Dependency elements, in document order
  bool skipConflictingProcessChecks = false;
  std::string installLanguage;
  std::string proxyUserName;
  std::string proxyPassword;
};

// What a deployment did. On failure the three error values say which product failed and why,
// as an errorData document carries them.
struct Outcome {
  int status = kOk;
  std::string subcodeDetails;
  std::string productId;
  std::string productVersion;
  std::vector<std::string> deployed;  // "SAPCode codexVersion" of each product deployed
};

// Reads a DriverInfo document. False, with the reason, when it is not XML or has no ProductInfo.
bool ParseDriverInfo(const std::string& xml, Job& out, std::string& error);

// Deploys every product of the job that has media (dependencies first, in document order).
Outcome Deploy(const Job& job, const std::string& inventoryPath = kInventoryPath);

// The errorData document of a failed outcome, with its values escaped.
std::string ErrorDataXml(const Outcome& outcome);

// The file name of a product's media in the update service and in its media folder.
std::string MediaName(const std::string& sapCode, const std::string& version,
                      const std::string& platform);

}  // namespace tarndeploy
