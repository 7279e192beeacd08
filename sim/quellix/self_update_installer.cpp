// The installer inside the simulated self-update disk image of the updater.
//
//   <mount point>/<installer> --mode=silent --action=install DISABLE_SKM_DESKTOPSHORTCUT
//
// Puts the newer Quellix library that the image carries (payload/Quellix beside the installer)
// in place of the installed one: written beside it under a new name, then renamed over it, so the
// library at its path is always a whole one. Exits 0 on success; 2 for other arguments, 1 when
// the library cannot be replaced. Faults ("quellix_installer" in faults.json): "exit": N exits
// with N at once, changing nothing; faults.json's "hold": {"self_update_installer": {...}} stops
// it before it reads its payload (see simcommon::HoldAt). Each run appends {"entry":
// "self-update-installer", "args", "executable", "result"} to the calls log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "substitute_support.h"

namespace {

// The library itself, through the framework's Versions/Current link: renaming over the
// framework's top-level Quellix would replace its link with a file.
constexpr char kLibrary[] =
    "/Library/Application Support/Corvane/Corvane Desktop Common/DIRAdu/Quellix.framework/"
    "Versions/Current/Quellix";
const char* const kExpected[] = {"--mode=silent", "--action=install",
                                 "DISABLE_SKM_DESKTOPSHORTCUT"};

int Finish(const std::vector<std::string>& args, const std::string& self, int result) {
  simcommon::AppendCall({{"entry", "self-update-installer"},
                         {"args", args},
                         {"executable", self},
                         {"result", result}});
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  char self[PATH_MAX] = {0};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string selfPath = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  const nlohmann::json faults = simcommon::ReadFaults("quellix_installer");
  if (faults.contains("exit")) return Finish(args, selfPath, faults["exit"].get<int>());
  if (args.size() != 3 || args[0] != kExpected[0] || args[1] != kExpected[1] ||
      args[2] != kExpected[2]) {
    return Finish(args, selfPath, 2);
  }
  simcommon::HoldAt("self_update_installer");
  const std::string payload = selfPath.substr(0, selfPath.find_last_of('/')) + "/payload/Quellix";
  std::ifstream in(payload, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string data = bytes.str();
  if (!in || data.empty()) return Finish(args, selfPath, 1);
  const std::string beside = std::string(kLibrary) + ".new-" + std::to_string(getpid());
  const int fd = open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Finish(args, selfPath, 1);
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = fchmod(fd, 0755) == 0 && fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(beside.c_str(), kLibrary) == 0;
  if (!ok) unlink(beside.c_str());
  return Finish(args, selfPath, ok ? 0 : 1);
}
