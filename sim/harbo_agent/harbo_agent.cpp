// The simulated Mac's Harbo update agent, installed as the executable "Pellum Updater" of the
// bundle com.corvane.HarboVX. The helper library starts it as
//   Pellum Updater <bundle id> <product root> <version>
// It works for a while (run_ms), sets CFBundleVersion and CFBundleShortVersionString of the
// product bundle's Contents/Info.plist to the version, writes the install marker
// /private/tmp/<bundle id>.upd.install.txt and exits 0.
//
// Faults (faults.json, key "harbo_agent"):
//   "run_ms": ms                 how long it works before finishing (default 1500)
//   "mode": "no_marker"          exit 1 after run_ms without changing anything or writing the
//   marker "mode": "hang"               never exit
//
// Each run appends one line to calls.log: {"entry": "harbo_agent", "bundle_id", "product_root",
// "version", "result", "detail", "session" (its session id),
// "descriptors" (what its descriptors 0, 1, 2 and any others lead to when it starts)}.

// faults.json's "hold": {"harbo_agent": {...}} stops the agent before it updates anything (see
// simcommon::HoldAt).

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <climits>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "substitute_support.h"

namespace {

bool ReadAll(const std::string& path, std::string& out) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, got);
  std::fclose(file);
  return true;
}

// Replaces the two version strings of the bundle's information dictionary, keeping its encoding.
bool UpdateInfoPlist(const std::string& root, const std::string& version, std::string& detail) {
  const std::string path = root + "/Contents/Info.plist";
  std::string bytes;
  if (!ReadAll(path, bytes)) {
    detail = "cannot read " + path;
    return false;
  }
  plist_t info = nullptr;
  const bool binary = plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &info);
  if (info == nullptr || plist_get_node_type(info) != PLIST_DICT) {
    if (info != nullptr) plist_free(info);
    detail = path + " is not a dictionary";
    return false;
  }
  plist_dict_set_item(info, "CFBundleVersion", plist_new_string(version.c_str()));
  plist_dict_set_item(info, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  char* out = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(info, &out, &length);
  } else {
    plist_to_xml(info, &out, &length);
  }
  plist_free(info);
  if (out == nullptr) {
    detail = "cannot encode the new Info.plist";
    return false;
  }
  const std::string temporary = path + ".harbo-new";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  bool ok = fd >= 0 && write(fd, out, length) == static_cast<ssize_t>(length);
  if (fd >= 0) ok = close(fd) == 0 && ok;
  std::free(out);
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temporary.c_str());
    detail = "cannot write " + path;
  }
  return ok;
}

bool WriteMarker(const std::string& bundleId) {
  const std::string path = "/private/tmp/" + bundleId + ".upd.install.txt";
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const char text[] = "installed\n";
  const bool ok = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  return close(fd) == 0 && ok;
}

// Descriptor number -> what it leads to, for every descriptor open at the start.
nlohmann::json OpenDescriptors() {
  nlohmann::json out = nlohmann::json::object();
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    out[entry->d_name] = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
  }
  closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const nlohmann::json descriptors = OpenDescriptors();
  const long session = static_cast<long>(getsid(0));
  if (argc != 4) return 2;
  const std::string bundleId = argv[1], root = argv[2], version = argv[3];
  const nlohmann::json faults = simcommon::ReadFaults("harbo_agent");
  const std::string mode = faults.value("mode", std::string());
  const int runMs = faults.value("run_ms", 1500);
  nlohmann::json line = {{"entry", "harbo_agent"}, {"bundle_id", bundleId},
                         {"product_root", root},   {"version", version},
                         {"session", session},     {"descriptors", descriptors}};
  if (mode == "hang") {
    line["result"] = "hang";
    simcommon::AppendCall(line);
    for (;;) pause();
  }
  simcommon::HoldAt("harbo_agent");
  std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
  if (mode == "no_marker") {
    line["result"] = 1;
    line["detail"] = "ended without the marker";
    simcommon::AppendCall(line);
    return 1;
  }
  std::string detail;
  const bool updated = UpdateInfoPlist(root, version, detail);
  const bool marked = updated && WriteMarker(bundleId);
  if (updated && !marked) detail = "cannot write the marker";
  line["result"] = marked ? 0 : 1;
  line["detail"] = detail;
  simcommon::AppendCall(line);
  return marked ? 0 : 1;
}
