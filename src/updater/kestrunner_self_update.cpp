// Running the installer of a Quellix self-update from its disk image.
//
// The image lies in the console user's folder and the installer runs as root, so nothing is run
// or mounted from where the user can reach: the image is copied into a fresh folder only root can
// reach, checked whole by the platform (before anything of the run is unloaded for it), and
// verified, attached and run from that copy; an image that fails its check is removed so that the
// next run downloads it afresh; the mount point is a fresh folder of mode 0700; a mount that the
// disk-image tool reports for an image attached earlier is used only when it is read-only and
// root's; and the installer runs only when the platform finds it is the maker's, as the very file
// that was checked. Every wait for the disk-image tool and the installer is bounded.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "feyda/utils/file_utils.h"
#include "feyda/utils/process_utils.h"
#include "feyda/utils/trusted_path.h"
#include "feyda/utils/version_numbers.h"
#include "platform/bounded_program.h"
#include "platform/disk_image.h"
#include "platform/property_list.h"
#include "platform/standard_folders.h"
#include "updater/kestrunner.h"
#include "updater/leftovers.h"
#include "updater/program_runs.h"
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

// True when the version an image carries is the one the feed offered: the same text, or the same
// dotted numbers ("5.2" and "5.2.0.0").
bool SameVersion(const std::string& carried, const std::string& offered) {
  if (carried == offered) return true;
  const auto dotted = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
  };
  if (!dotted(carried) || !dotted(offered)) return false;
  feyda::VersionNumbers a;
  feyda::VersionNumbers b;
  feyda::ParseVersion(carried, a);
  feyda::ParseVersion(offered, b);
  return feyda::CompareVersions(a, b) == 0;
}

}  // namespace

SelfUpdateImage::~SelfUpdateImage() {
  if (!mountFolder.empty()) rmdir(mountFolder.c_str());
  if (!copyFolder.empty()) feyda::DeletePathNoFollow(copyFolder);
}

bool Kestrunner::checkSelfUpdateImage(const std::string& imagePath, SelfUpdateImage& outImage) {
  feyda::Logger log = feyda::KestrunLogger();
  // Every way the check fails says which step failed and why, in one line.
  const auto refuse = [&log](const char* step, const std::string& reason) {
    log.Error("", "The self-update is not installed: %s failed: %s", step, reason.c_str());
    return false;
  };
  // An image that fails its check goes, so that the next run downloads it afresh instead of
  // failing on the same bytes for ever. Only its own folder is opened, never through a link.
  const auto discard = [&log, &imagePath]() {
    std::string folder = imagePath;
    std::string name;
    if (!feyda::GetFileName(imagePath, name) || !feyda::GetParentFolder(folder)) return;
    const int fd = feyda::OpenFolderWithoutUserLinks(folder);
    if (fd < 0) return;
    platform::RemoveDiskImage(fd, name);
    close(fd);
    log.Info("Removed the self-update image that failed its check (%s).", imagePath.c_str());
  };

  // The copy that everything below works on, in a folder only root can reach: the download lies
  // in the console user's folder, where she could swap it after any check.
  std::string privateFolder;
  std::string imageName;
  std::string reason;
  if (!platform::TemporaryFolder(privateFolder) ||
      !feyda::CreateFreshFolder(privateFolder, outImage.copyFolder) ||
      !feyda::GetFileName(imagePath, imageName)) {
    return refuse("the copy", "no folder of root's alone could be made for the image");
  }
  outImage.path = outImage.copyFolder + "/" + imageName;
  if (!platform::CopyDiskImage(imagePath, outImage.path, reason)) return refuse("the copy", reason);
  if (updater::InstallerVerifiedHook hook = updater::ImageCopiedHookForTesting()) hook(imagePath);
  if (!platform::VerifyDiskImage(outImage.path, updater::BuiltInInstallerKey(), reason)) {
    discard();
    return refuse("the image check", reason);
  }
  const std::string failure = updater::RunDiskImageTool({"verify", outImage.path, "-quiet"});
  if (!failure.empty()) {
    discard();
    return refuse("hdiutil verify", failure);
  }
  return true;
}

bool Kestrunner::launchSelfUpdateInstaller(SelfUpdateImage& checked,
                                           const std::string& executableName,
                                           const std::string& offeredVersion) {
  feyda::Logger log = feyda::KestrunLogger();
  const auto refuse = [&log](const char* step, const std::string& reason) {
    log.Error("", "The self-update is not installed: %s failed: %s", step, reason.c_str());
    return false;
  };
  const std::string& image = checked.path;
  std::string reason;
  std::string failure;
  std::string runFolder;
  // In the run's own temporary folder, root's alone: no user can plant or hold its name.
  if (!platform::TemporaryFolder(runFolder) ||
      !feyda::CreateFreshFolder(runFolder, checked.mountFolder, updater::kMountFolderPrefix)) {
    return refuse("the attach", "no fresh mount point could be made");
  }
  if (access(updater::kDiskImageTool, F_OK) != 0) return refuse("the attach", "hdiutil is missing");

  std::string mountPoint = checked.mountFolder;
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
  const int installer = platform::OpenVerifiedInstaller(mountPoint, executableName,
                                                        updater::BuiltInInstallerKey(), reason);
  std::string carried;
  if (installer < 0) {
    log.Error("", "The self-update installer is not run: %s", reason.c_str());
  } else if (!platform::ReadInstallerVersion(mountPoint, executableName, carried, reason)) {
    log.Error("", "The self-update installer is not run: %s", reason.c_str());
    close(installer);
  } else if (!SameVersion(carried, offeredVersion)) {
    // The whole-image check binds the bytes to the maker, not to a version: a genuine older
    // image put in place of the download would install a downgrade.
    log.Error("",
              "The self-update installer is not run: the image carries version (%s), the update "
              "offered (%s).",
              carried.c_str(), offeredVersion.c_str());
    close(installer);
  } else {
    const std::string installerPath = mountPoint + "/" + executableName;
    if (updater::InstallerVerifiedHook hook = updater::InstallerVerifiedHookForTesting()) {
      hook(installerPath);
    }
    platform::BoundedProgram program;
    program.path = installerPath;
    program.programFd = installer;
    program.inheritedFd = instanceLockFd;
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
