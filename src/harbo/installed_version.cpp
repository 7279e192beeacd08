// The major version of the installed Pellum or Lectra, from the copies the system offers for
// editing PDF files.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "feyda/utils/string_utils.h"
#include "harbo/harbo_update.h"
#include "platform/applications.h"
#include "platform/bundle_info.h"
#include "platform/standard_folders.h"

namespace Harbo {

bool detectInstalledMajorVersion(bool isPellum) {
  // The system is asked about a file: an empty PDF in the program's own temporary folder, which
  // only the administrator can write to.
  std::string file;
  if (!platform::TemporaryFolder(file)) {
    installedVersionProblem = "no temporary folder could be made to ask which version is installed";
    return false;
  }
  file += "/TempFileForLangPack.pdf";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
  } else if (errno != EEXIST) {
    installedVersionProblem =
        "no temporary file could be made to ask which version is installed (" +
        std::string(std::strerror(errno)) + ")";
    return false;
  }
  const std::vector<std::string> editors = platform::ApplicationsThatEdit(file);
  // The file has served its purpose, also when nothing can edit it.
  unlink(file.c_str());
  if (editors.empty()) return false;

  const char* wanted = isPellum ? "com.corvane.Pellum.Pro" : "com.corvane.Lectra";
  for (const std::string& bundle : editors) {
    platform::BundleInfo info;
    if (!platform::ReadBundleInfo(bundle, info) || info.identifier != wanted) continue;
    std::vector<std::string> parts;
    feyda::SplitString(parts, info.version, ".");
    if (parts.size() <= 2) continue;
    const int major = feyda::StringToInt(parts[0]);
    if (major <= 14) continue;
    char version[16];
    std::snprintf(version, sizeof version, "%d.0", major);
    (isPellum ? pellumVersion : lectraVersion) = version;
    return true;
  }
  return false;
}

}  // namespace Harbo
