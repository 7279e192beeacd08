/*
 * Hands out the built-in key as a byte vector and holds two process-wide test hooks, which stay
 * null until a setter replaces them. Nothing here calls the hooks; other code fetches them through
 * the getters.
 */
#include "updater/signed_installer.h"

#include <iterator>

#include "updater/generated/updater_settings.h"

namespace updater {

namespace {

InstallerVerifiedHook gVerifiedHook = nullptr;
InstallerVerifiedHook gCopiedHook = nullptr;

}  // namespace

std::vector<unsigned char> BuiltInInstallerKey() {
  return std::vector<unsigned char>(std::begin(kInstallerPublicKeyDer),
                                    std::end(kInstallerPublicKeyDer));
}

void SetInstallerVerifiedHookForTesting(InstallerVerifiedHook hook) { gVerifiedHook = hook; }
InstallerVerifiedHook InstallerVerifiedHookForTesting() { return gVerifiedHook; }
void SetImageCopiedHookForTesting(InstallerVerifiedHook hook) { gCopiedHook = hook; }
InstallerVerifiedHook ImageCopiedHookForTesting() { return gCopiedHook; }

}  // namespace updater
