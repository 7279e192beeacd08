#pragma once

#include <string>
#include <vector>

// The maker's key that the self-update's image and installer are checked with (see
// platform/disk_image.h for the checks), and hooks for tests between the steps of the checks.

namespace updater {

// The key compiled into the build from KESTRUN_INSTALLER_PUBLIC_KEY.
std::vector<unsigned char> BuiltInInstallerKey();

// Called after an installer was verified and before it is started, with the installer's path;
// tests use it to swap the file at that path. Null (the default) does nothing. Not thread-safe;
// set it only in tests.
using InstallerVerifiedHook = void (*)(const std::string& installerPath);
void SetInstallerVerifiedHookForTesting(InstallerVerifiedHook hook);
InstallerVerifiedHook InstallerVerifiedHookForTesting();

// Called after the downloaded image was copied and before the copy is checked, with the
// download's path; tests use it to swap the download then, as its owner could. Same rules.
void SetImageCopiedHookForTesting(InstallerVerifiedHook hook);
InstallerVerifiedHook ImageCopiedHookForTesting();

}  // namespace updater
