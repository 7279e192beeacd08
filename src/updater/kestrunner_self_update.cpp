// Running the installer of a Quellix self-update from its disk image.
//
// The image lies in the console user's folder and the installer runs as root, so nothing is run
// or mounted from where the user can reach: the image is copied into a fresh folder only root can
// reach, checked whole against the maker's key, and verified, attached and run from that copy; the
// mount point is a fresh folder of mode 0700; a mount that the disk-image tool reports for an image
// attached earlier is used only when it is read-only and root's; and the installer runs only when
// its detached signature verifies with the maker's key, as the very file that was checked. Every
// wait for the disk-image tool and the installer is bounded.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/process_utils.h"
#include "feyda/utils/trusted_path.h"
#include "platform/bounded_program.h"
#include "platform/disk_image.h"
#include "platform/property_list.h"
#include "platform/standard_folders.h"
#include "updater/kestrunner.h"
#include "updater/kestrunner_support.h"
#include "updater/leftovers.h"
#include "updater/signed_installer.h"

namespace {

const char* const kInstallerArguments[] = {"--mode=silent", "--action=install",
                                           "DISABLE_SKM_DESKTOPSHORTCUT"};
constexpr int kInstallerTimeoutMs = 60 * 60 * 1000;

// A mount point that someone else attached may serve only when nobody but root can change what
// is below it: a folder (not a link) that root may trust, with the folders above it, and that is
// the root of a read-only mount.
bool IsTrustedExistingMount(const std::string& mountPoint) {
  struct stat info;
  struct statvfs volume;
  return !mountPoint.empty() && mountPoint[0] == '/' && lstat(mountPoint.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode) && feyda::IsRootControlledPath(mountPoint) &&
         feyda::IsVolumeRoot(mountPoint) && statvfs(mountPoint.c_str(), &volume) == 0 &&
         (volume.f_flag & ST_RDONLY) != 0;
}

// The "mount-point" of the first entry of "system-entities" that has one.
std::string MountPointFromPlist(const std::string& output) {
  platform::PropertyValue plist;
  if (!platform::ParsePropertyList(output.data(), output.size(), plist)) return "";
  const platform::PropertyValue* entities = plist.Find("system-entities");
  if (entities == nullptr || !entities->IsArray()) return "";
  for (const platform::PropertyValue& entity : entities->items) {
    const std::string* mountPoint =
        entity.IsDictionary() ? entity.FindString("mount-point") : nullptr;
    if (mountPoint != nullptr) return *mountPoint;
  }
  return "";
}

// Removes the working folders on every way out.
struct Cleanup {
  std::string copyFolder;
  std::string mountFolder;
  ~Cleanup() {
    if (!mountFolder.empty()) rmdir(mountFolder.c_str());
    if (!copyFolder.empty()) feyda::DeletePathNoFollow(copyFolder);
  }
};

}  // namespace

bool Kestrunner::launchSelfUpdateInstaller(const std::string& imagePath,
                                           const std::string& executableName) {
  feyda::Logger log = feyda::KestrunLogger();
  Cleanup cleanup;
  // Every way the launch fails says which step failed and why, in one line.
  const auto refuse = [&log](const char* step, const std::string& reason) {
    log.Error("", "The self-update is not installed: %s failed: %s", step, reason.c_str());
    return false;
  };

  // The copy that everything below works on, in a folder only root can reach: the download lies
  // in the console user's folder, where she could swap it after any check.
  std::string privateFolder;
  std::string imageName;
  std::string reason;
  if (!platform::TemporaryFolder(privateFolder) ||
      !feyda::CreateFreshFolder(privateFolder, cleanup.copyFolder) ||
      !feyda::GetFileName(imagePath, imageName)) {
    return refuse("the copy", "no folder of root's alone could be made for the image");
  }
  const std::string image = cleanup.copyFolder + "/" + imageName;
  if (!updater::CopyRegularFileNoFollow(imagePath, image, updater::kMaxSelfUpdateImageBytes,
                                        reason) ||
      !updater::CopyRegularFileNoFollow(imagePath + ".sig", image + ".sig",
                                        updater::kMaxSignatureBytes, reason)) {
    return refuse("the copy", reason);
  }
  if (!platform::VerifyDiskImage(image, updater::BuiltInInstallerKey(), reason)) {
    return refuse("the image signature check", reason);
  }
  std::string failure = updater::RunDiskImageTool({"verify", image, "-quiet"});
  if (!failure.empty()) return refuse("hdiutil verify", failure);

  std::string temporaryItems;
  if (!platform::TemporaryItemsFolder(temporaryItems) ||
      !feyda::CreateFreshFolder(temporaryItems, cleanup.mountFolder, updater::kMountFolderPrefix)) {
    return refuse("the attach", "no fresh mount point could be made");
  }
  if (access(updater::kDiskImageTool, F_OK) != 0) return refuse("the attach", "hdiutil is missing");

  std::string mountPoint = cleanup.mountFolder;
  failure =
      updater::RunDiskImageTool({"attach", image, "-noverify", "-noautoopen", "-nobrowse",
                                 "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountPoint});
  const bool attachedHere = failure.empty();
  if (!attachedHere) {
    // Already attached elsewhere: the tool says where.
    std::string output;
    mountPoint.clear();
    if (updater::RunDiskImageTool({"attach", "-plist", image}, &output).empty()) {
      mountPoint = MountPointFromPlist(output);
    }
    if (!mountPoint.empty() && !IsTrustedExistingMount(mountPoint)) {
      log.Error("", "The self-update image is mounted where others can change it (%s).",
                mountPoint.c_str());
      return false;
    }
  }
  if (mountPoint.empty()) return refuse("hdiutil attach", failure);

  bool ran = false;
  const int installer = updater::OpenSignedInstaller(mountPoint, executableName,
                                                     updater::BuiltInInstallerKey(), reason);
  if (installer < 0) {
    log.Error("", "The self-update installer is not run: %s", reason.c_str());
  } else {
    const std::string installerPath = mountPoint + "/" + executableName;
    if (updater::InstallerVerifiedHook hook = updater::InstallerVerifiedHookForTesting()) {
      hook(installerPath);
    }
    platform::BoundedProgram program;
    program.path = installerPath;
    program.programFd = installer;
    program.arguments.assign(std::begin(kInstallerArguments), std::end(kInstallerArguments));
    program.timeoutMs = kInstallerTimeoutMs;
    platform::BoundedProgramResult result;
    const bool ended = platform::RunBoundedProgram(program, result);
    failure = updater::BoundedRunFailure(ended, result, kInstallerTimeoutMs);
    ran = failure.empty();
    if (!ran) refuse("the installer", failure);
    close(installer);
  }

  if (attachedHere) updater::RunDiskImageTool({"detach", mountPoint, "-quiet"});
  return ran;
}
