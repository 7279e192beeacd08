/*
 * Locates the agent's helper library and product registrations below the machine-wide folders, and
 * reads single path entries out of property lists there. The path functions build on the first
 * local folder of a kind, and the readers build on those paths. Nothing is cached, so each call
 * looks at the folders and files again. Readers assign their output as the last step, which is
 * what keeps it unchanged on failure.
 */
#include "harbo/registered_products.h"

#include <vector>

#include "feyda/utils/file_utils.h"
#include "platform/paths.h"
#include "platform/property_list.h"
#include "platform/standard_folders.h"

namespace Harbo {

namespace {

// An empty result means there is no such folder. Callers test for it before appending, as the
// joined path would otherwise start at the root of the disk, as in "/Corvane/HarboVX".
std::string FirstLocalFolder(platform::StandardFolderKind kind) {
  const std::vector<std::string> folders = platform::StandardFolders(kind, platform::Domain::Local);
  return folders.empty() ? std::string() : folders.front();
}

}  // namespace

std::string HelperLibraryPath() {
  const std::string support = FirstLocalFolder(platform::StandardFolderKind::ApplicationSupport);
  if (support.empty()) return "";
  return support + "/Corvane/HarboVX/Application/" + "PellumUpdateHelperLib.dylib";
}

std::string RegisteredProductsFolder() {
  const std::string support = FirstLocalFolder(platform::StandardFolderKind::ApplicationSupport);
  if (support.empty()) return "";
  return support + "/" + "Corvane/HarboVX/Registered Products";
}

bool ParseRegisteredProductRoot(const void* bytes, size_t length, std::string& outRoot) {
  platform::PropertyValue list;
  if (!platform::ParsePropertyList(bytes, length, list)) return false;
  const std::string* root = list.FindString("ProductRoot");
  if (root == nullptr) return false;
  outRoot = *root;
  return true;
}

bool ReadRegisteredProductRoot(const std::string& bundleId, std::string& outRoot) {
  const std::string folder = RegisteredProductsFolder();
  if (folder.empty() || !feyda::FolderExists(folder)) return false;
  platform::PropertyValue list;
  // The identifier is used unchanged as the file name: "com.corvane.Lectra" reads
  // "com.corvane.Lectra.plist".
  if (!platform::ReadPropertyListFile(folder + "/" + bundleId + "." + "plist", list)) return false;
  const std::string* root = list.FindString("ProductRoot");
  if (root == nullptr) return false;
  outRoot = *root;
  return true;
}

bool ReadPluginBrowserPath(std::string& outPath) {
  std::string path = FirstLocalFolder(platform::StandardFolderKind::Library);
  if (path.empty()) return false;
  path += "/Preferences/com.corvane.pellum.pdfviewer";
  path += ".plist";
  platform::PropertyValue preferences;
  if (!platform::ReadPropertyListFile(path, preferences)) return false;
  const std::string* url = preferences.FindString("WebBrowserUsePath");
  std::string local;
  // The null test has to come first because the conversion dereferences the entry.
  if (url == nullptr || !platform::FilePathFromURL(*url, local)) return false;
  outPath = platform::StandardizePath(local);
  return true;
}

}  // namespace Harbo
