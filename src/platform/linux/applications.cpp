#include "platform/applications.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/bundle_info.h"
#include "platform/paths.h"

namespace platform {

namespace {

constexpr char kApplicationsFolder[] = "/Applications";

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char above 0x7f can be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in `folder` that do not start with a dot and end in `suffix` (any name for an empty
// one), sorted. Only those are kept and sorted: a folder of a large Mac can hold tens of thousands
// of entries, of which few are bundles.
std::vector<std::string> SortedEntries(const std::string& folder, const std::string& suffix = "") {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const size_t size = std::strlen(entry->d_name);
    if (size < suffix.size() ||
        suffix.compare(0, suffix.size(), entry->d_name + size - suffix.size()) != 0) {
      continue;
    }
    names.emplace_back(entry->d_name, size);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The bundle names in one folder below the applications folder, as they were when the folder was
// last read, with the folder's identity and change times then. While those are unchanged, so are
// the folder's names (adding, removing or renaming an entry changes its modification time), and a
// large Mac's folder of products is read once per run rather than once per question.
struct FolderNames {
  dev_t device;
  ino_t inode;
  timespec modified;
  timespec changed;
  std::vector<std::string> bundles;
};

// The names ending in ".app" in `folder`, whose state `info` is, sorted.
std::vector<std::string> BundleNames(const std::string& folder, const struct stat& info) {
  static std::mutex guard;
  static std::map<std::string, FolderNames> known;
  std::lock_guard<std::mutex> lock(guard);
  auto found = known.find(folder);
  if (found != known.end() && found->second.device == info.st_dev &&
      found->second.inode == info.st_ino && SameTime(found->second.modified, info.st_mtim) &&
      SameTime(found->second.changed, info.st_ctim)) {
    return found->second.bundles;
  }
  std::vector<std::string> names = SortedEntries(folder, ".app");
  // A folder changed within the last two seconds is not remembered: the file system's clock may
  // give its next change the very same time.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (info.st_mtim.tv_sec < now.tv_sec - 1) {
    known[folder] = FolderNames{info.st_dev, info.st_ino, info.st_mtim, info.st_ctim, names};
  } else {
    known.erase(folder);
  }
  return names;
}

// The application bundles in the applications folder and in its direct subfolders.
std::vector<std::string> InstalledApplications() {
  std::vector<std::string> bundles;
  for (const std::string& name : SortedEntries(kApplicationsFolder)) {
    const std::string path = std::string(kApplicationsFolder) + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (EndsWith(name, ".app")) {
      bundles.push_back(path);
      continue;
    }
    for (const std::string& inner : BundleNames(path, info)) {
      if (IsFolder(path + "/" + inner)) {
        bundles.push_back(path + "/" + inner);
      }
    }
  }
  return bundles;
}

// The bundle declares a document type with this extension in the editor role.
bool EditsExtension(const PropertyValue& info, const std::string& extension) {
  const PropertyValue* types = info.Find("CFBundleDocumentTypes");
  if (types == nullptr || !types->IsArray()) return false;
  for (const PropertyValue& type : types->items) {
    const std::string* role = type.FindString("CFBundleTypeRole");
    const PropertyValue* extensions = type.Find("CFBundleTypeExtensions");
    if (role == nullptr || *role != "Editor" || extensions == nullptr || !extensions->IsArray()) {
      continue;
    }
    for (const PropertyValue& candidate : extensions->items) {
      // `extension` must already be in lower case, as only the bundle's side is lowered here.
      if (candidate.IsString() && Lower(candidate.text) == extension) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> ApplicationsThatEdit(const std::string& filePath) {
  const size_t slash = filePath.rfind('/');
  const std::string name = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // "README", ".profile" and "notes." have no extension and give an empty list; "Report.TXT" goes
  // on as "txt".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  const std::string extension = Lower(name.substr(dot + 1));
  std::vector<std::string> out;
  for (const std::string& bundle : InstalledApplications()) {
    BundleInfo info;
    if (ReadBundleInfo(bundle, info) && EditsExtension(info.infoDictionary, extension)) {
      out.push_back(bundle);
    }
  }
  return out;
}

std::vector<ProcessEntry> ProcessList() {
  std::vector<ProcessEntry> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are whole positive numbers are processes; "self" fails because no digit is
    // converted.
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    // readlink adds no NUL and cuts a long target silently, so a result that fills the buffer is
    // dropped as possibly truncated. A failed read, as when the process has just ended, skips the
    // process too.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) continue;
    // The process folder belongs to the user the process runs as.
    struct stat owner;
    if (stat((std::string("/proc/") + entry->d_name).c_str(), &owner) != 0) continue;
    out.push_back({static_cast<int>(pid), std::string(target, static_cast<size_t>(length)),
                   static_cast<unsigned int>(owner.st_uid)});
  }
  closedir(proc);
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

std::vector<RunningApplication> RunningApplications() {
  std::vector<RunningApplication> out;
  for (const ProcessEntry& process : ProcessList()) {
    const std::string bundle = BundleOfExecutable(process.executablePath);
    if (bundle.empty()) continue;
    RunningApplication application;
    application.pid = process.pid;
    application.bundlePath = bundle;
    application.executablePath = process.executablePath;
    BundleInfo info;
    // A process whose bundle details cannot be read is still listed, named after its bundle folder
    // below.
    if (ReadBundleInfo(bundle, info)) {
      application.bundleIdentifier = info.identifier;
      application.localizedName = !info.displayName.empty() ? info.displayName : info.name;
    }
    if (application.localizedName.empty()) {
      const size_t slash = bundle.rfind('/');
      // For /Applications/A.app, 19 characters with the last slash at 13, the length is 19 - 13 -
      // 1 - 4 = 1, which leaves "A".
      application.localizedName = bundle.substr(slash + 1, bundle.size() - slash - 1 - 4);
    }
    out.push_back(std::move(application));
  }
  return out;
}

// No window system to activate an application in.
bool ActivateApplication(int) { return false; }

// Programs here always run natively.
bool IsProcessTranslated() { return false; }

}  // namespace platform
