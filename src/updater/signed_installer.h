#pragma once

#include <string>
#include <vector>

// The checks that stand between a downloaded self-update of the updater and running it as root.
// The disk image comes from a folder of the console user, so it is copied into a folder only root
// can reach before anything reads it, and the installer inside it runs only when it carries a
// valid detached signature of the maker: `<installer>.sig` beside it, the Base64 text of an
// RSA-PSS signature (SHA-256, MGF1 with SHA-256, 32-byte salt) over every byte of the installer.
// The program started is the very file that was read and checked, through its open descriptor.
//
// All functions are reentrant and never throw; they report failure by their result and a reason.

namespace updater {

// Images larger than this are not copied (a self-update image is far smaller).
constexpr long long kMaxSelfUpdateImageBytes = 4LL << 30;
// Installers and signature files larger than these are refused before they are read.
constexpr long long kMaxInstallerBytes = 512LL << 20;
constexpr long long kMaxSignatureBytes = 64 << 10;

// Copies the regular file at `source` (a link there is refused, not followed) to the new file
// `destination` (created exclusively, mode 0600, never through a link). False, with nothing left
// at `destination`, when the source is not a regular file, is larger than `maxBytes`, or a read or
// write fails.
bool CopyRegularFileNoFollow(const std::string& source, const std::string& destination,
                             long long maxBytes, std::string& outReason);

// Opens `relativePath` below the folder `root` one component at a time without following any
// link ("." and ".." components, an absolute path and an empty one are refused) and returns the
// descriptor of the regular file found, or -1 with the reason.
int OpenBelowNoFollow(const std::string& root, const std::string& relativePath,
                      std::string& outReason);

// True when `signatureBase64` is a valid signature of `bytes` under the RSA public key
// `publicKeyDer` (DER, X.509 SubjectPublicKeyInfo).
bool VerifyInstallerSignature(const std::string& bytes, const std::string& signatureBase64,
                              const std::vector<unsigned char>& publicKeyDer);

// Opens the installer `relativePath` below `root` with its signature file, reads both through
// their descriptors and verifies the signature. Returns the installer's open descriptor (the
// caller closes it and runs the program through it), or -1 with the reason.
int OpenSignedInstaller(const std::string& root, const std::string& relativePath,
                        const std::vector<unsigned char>& publicKeyDer, std::string& outReason);

// The key compiled into the build from KESTRUN_INSTALLER_PUBLIC_KEY.
std::vector<unsigned char> BuiltInInstallerKey();

// Called after an installer was verified and before it is started, with the installer's path;
// tests use it to swap the file at that path. Null (the default) does nothing. Not thread-safe;
// set it only in tests.
using InstallerVerifiedHook = void (*)(const std::string& installerPath);
void SetInstallerVerifiedHookForTesting(InstallerVerifiedHook hook);
InstallerVerifiedHook InstallerVerifiedHookForTesting();

}  // namespace updater
