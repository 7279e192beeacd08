/*
 * Describes the installed copies of Pellum Pro as ProductInfo elements of an XML document. The
 * copies come from asking the system which applications can edit a PDF file and keeping those with
 * the wanted bundle identifier; each is then written out in a full or a short form. No result is
 * kept between calls, so each search creates and deletes its probe file again. The three append
 * methods share this path but differ when no copy is found: the general listing and the version
 * listing add nothing, while the request for one product throws.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "feyda/utils/file_utils.h"
#include "inventory/c_exception.h"
#include "inventory/product_info.h"
#include "platform/applications.h"
#include "platform/bundle_info.h"
#include "platform/standard_folders.h"

namespace Tarn {

namespace {

using feyda::XMLNode;
using feyda::XMLParser;

const char* const kPellumProBundleId = "com.corvane.Pellum.Pro";
const char* const kPellumProCode = "PLMP";
// An empty PDF file whose kind the application registry is asked about.
const char* const kProbeFileName = "TempFileForLangPack.pdf";

// Does nothing for a null parent, and sets `outNode` only when the node was added. If a
// ProductInfo element cannot be created, its pointer therefore stays null and its children are
// skipped too.
void AddChild(XMLParser& document, XMLNode* parent, const std::string& name,
              const std::string& value, XMLNode** outNode = nullptr) {
  XMLNode* node = nullptr;
  if (parent != nullptr && document.addChildToNode(name, value, parent, node) && outNode) {
    *outNode = node;
  }
}

// One known architecture alone gives its own name. Both together give "macuniversal", and so does
// a list with neither of them.
std::string PlatformOfArchitectures(const std::vector<int>& architectures) {
  auto has = [&](int type) {
    return std::find(architectures.begin(), architectures.end(), type) != architectures.end();
  };
  const bool intel = has(platform::kArchitectureX86_64);
  const bool arm = has(platform::kArchitectureARM64);
  if (intel && !arm) return "osx10-64";
  if (arm && !intel) return "macarm64";
  return "macuniversal";
}

// Empty values are left out rather than written as empty elements. The short form ends after
// SAPCode, CodexVersion and Platform.
void AppendCopy(const NativeAppProductInfo::NativeApp& app, bool shortForm, XMLParser& document,
                XMLNode* parentNode) {
  XMLNode* info = nullptr;
  AddChild(document, parentNode, "ProductInfo", "", &info);
  AddChild(document, info, "SAPCode", kPellumProCode);
  auto optional = [&](const char* name, const std::string& value) {
    if (!value.empty()) AddChild(document, info, name, value);
  };
  optional("CodexVersion", app.shortVersion);
  if (shortForm) {
    optional("Platform", app.platform);
    return;
  }
  optional("BaseVersion", app.shortVersion);
  optional("BuildVersion", app.buildVersion);
  optional("DisplayName", app.displayName);
  // AIDWrapper derives the installer kind from InstallerType, so a copy written without it is
  // recorded as kInstallerUnknown.
  if (!app.bundleId.empty()) {
    AddChild(document, info, "BundleId", app.bundleId);
    AddChild(document, info, "InstallerType", "PKG");
  }
  optional("Platform", app.platform);
  optional("LaunchString", app.launchPath);
  AddChild(document, info, "IsVisibleProduct", "true");
  AddChild(document, info, "IsUWPProduct", "false");
}

// Turns an empty search into kNotInstalled. A probe file that could not be created ends the same
// way, since the search returns an empty list for that as well.
std::vector<NativeAppProductInfo::NativeApp> PellumProCopies() {
  std::vector<NativeAppProductInfo::NativeApp> copies =
      NativeAppProductInfo::findNativeApps(kPellumProBundleId);
  if (copies.empty()) throw CException(CException::kNotInstalled, "");
  return copies;
}

}  // namespace

std::vector<NativeAppProductInfo::NativeApp> NativeAppProductInfo::findNativeApps(
    const std::string& bundleId) {
  std::vector<NativeApp> copies;
  std::string probe;
  if (!platform::TemporaryFolder(probe) || !feyda::AppendPathComponent(probe, kProbeFileName)) {
    return copies;
  }
  // A probe left from before is used as it stands, because O_EXCL would make the open fail on an
  // existing file.
  if (!feyda::PathExists(probe)) {
    // Created in the program's own temporary folder, never through a link.
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return copies;
    close(fd);
  }
  const std::vector<std::string> editors = platform::ApplicationsThatEdit(probe);
  // The probe has served its purpose, also when nothing can edit it: the run's temporary folder
  // goes at the end of the run only once it is empty.
  feyda::DeleteFile(probe);
  if (editors.empty()) return copies;
  for (const std::string& bundlePath : editors) {
    platform::BundleInfo bundle;
    if (!platform::ReadBundleInfo(bundlePath, bundle) || bundle.identifier != bundleId) continue;
    NativeApp app;
    // The build version keeps the full text, while the short version is cut at the first dot.
    // Without a dot the whole text is taken, so "23" gives "23.0".
    app.buildVersion = bundle.version;
    // The major version names the product generation: "23.008.20458" is 23.0.
    app.shortVersion = bundle.version.substr(0, bundle.version.find('.')) + ".0";
    app.platform = PlatformOfArchitectures(bundle.executableArchitectures);
    app.launchPath = bundle.executablePath;
    app.displayName = bundle.name;
    app.bundleId = bundleId;
    copies.push_back(std::move(app));
  }
  return copies;
}

void NativeAppProductInfo::appendProductsInfo(bool topLevelOnly, XMLParser& document,
                                              XMLNode* parentNode) {
  // An exception leaving this method would make CollectInto return a failure code, and a machine
  // without Pellum Pro would then lose its entire product list.
  try {
    for (const NativeApp& app : PellumProCopies()) AppendCopy(app, false, document, parentNode);
  } catch (...) {
    // No copy installed: nothing to list.
  }
}

void NativeAppProductInfo::appendProductInfo(const std::string& productCode,
                                             const std::string& version,
                                             const std::string& platform, XMLParser& document,
                                             XMLNode* parentNode) {
  // Here exceptions reach the caller: kInvalidRequest for another product code, kNotInstalled when
  // no copy is found.
  if (productCode != kPellumProCode) throw CException(CException::kInvalidRequest, "");
  for (const NativeApp& app : PellumProCopies()) AppendCopy(app, false, document, parentNode);
}

void NativeAppProductInfo::appendProductVersions(const std::string& productCode,
                                                 XMLParser& document, XMLNode* parentNode) {
  if (productCode != kPellumProCode) return;
  // Calls the search directly, not PellumProCopies, so having no copy adds nothing and does not
  // throw.
  for (const NativeApp& app : findNativeApps(kPellumProBundleId)) {
    AppendCopy(app, true, document, parentNode);
  }
}

}  // namespace Tarn
