#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The checks that stand between a downloaded self-update image of the updater and running its
// installer as root. The portable code hands over the image, then the installer, and gets yes or
// no with a reason; what the check reads besides them is the platform's. Here: detached
// signatures beside each file; on a Mac, the image's code signature and the installer's, with the
// maker's team identity.

namespace platform {

// True when `signatureBase64` is the Base64 text of the maker's detached signature of the `size`
// bytes at `data`: RSA-PSS with SHA-256 over every byte, MGF1 with SHA-256 and a 32-byte salt,
// under the RSA public key `publicKeyDer` (DER, X.509 SubjectPublicKeyInfo). Never throws.
bool VerifyDetachedSignature(const void* data, size_t size, const std::string& signatureBase64,
                             const std::vector<unsigned char>& publicKeyDer);

// Copies the downloaded image at `downloadPath` (a link there is refused, not followed) to the new
// file `copyPath` in a folder of root's alone, with whatever its check needs beside it, so that
// the file checked is the file used afterwards. False, with nothing left at `copyPath` and the
// reason, when something cannot be read or copied.
bool CopyDiskImage(const std::string& downloadPath, const std::string& copyPath,
                   std::string& outReason);

// Removes the image `name` in the open folder `folderFd` and what its check needed beside it
// (links are removed, never followed), so that the next run downloads it afresh.
void RemoveDiskImage(int folderFd, const std::string& name);

// Checks that the copied disk image at `imagePath` comes whole from the maker before anything
// mounts or reads it. The image must be a regular file (a link is refused, not followed). False,
// with the reason, when the image or what its check needs cannot be read or does not verify.
bool VerifyDiskImage(const std::string& imagePath, const std::vector<unsigned char>& publicKeyDer,
                     std::string& outReason);

// Opens the installer `relativePath` inside the mounted image at `mountRoot` (no link followed)
// and checks that it comes from the maker. Returns its open descriptor (the caller closes it and
// runs the program through it), or -1 with the reason.
int OpenVerifiedInstaller(const std::string& mountRoot, const std::string& relativePath,
                          const std::vector<unsigned char>& publicKeyDer, std::string& outReason);

// Reads the version that the checked image mounted at `mountRoot` carries: the
// CFBundleShortVersionString of the bundle that holds the installer `relativePath`
// (BundleOfExecutable), from that bundle's Contents/Info.plist, opened without following any
// link. Here the image's whole-file check covers it; on a Mac the bundle's code signature covers
// it too. False, with the reason, for an installer outside a bundle and for a missing, unreadable
// or empty version.
bool ReadInstallerVersion(const std::string& mountRoot, const std::string& relativePath,
                          std::string& outVersion, std::string& outReason);

}  // namespace platform
