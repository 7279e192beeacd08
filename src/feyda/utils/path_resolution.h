#pragma once

#include <cstddef>
#include <string>

#include "feyda/utils/folder_utils.h"  // IsInTrash

// Resolution of the install locations that the installers store for a product: plain paths,
// bookmark data and alias records, with the rule that a decoded location in a Trash folder
// counts as not installed. The decoders work on bytes and texts only, so that tests and fuzzers can
// feed them directly. Every operation is reentrant and never throws.
namespace feyda {

// The stored properties of one installed product, as an inventory reads them. Implemented by
// the inventory layer; the resolvers below only read through it.
class InstalledProductProperties {
 public:
  // Reads the property `name` into `out`: 0 on success, 10 when it is not stored, another
  // inventory status when the read fails. `out` is untouched unless the result is 0.
  virtual int readProperty(const char* name, std::string& out) = 0;
  // Reads the product's plain launch-path property, with the same results.
  virtual int readLaunchPath(std::string& out) = 0;

 protected:
  ~InstalledProductProperties() = default;
};

// The product's install folder: from its alias record when that property reads (even as an empty
// text), else from its bookmark data when that reads, else its plain "InstallDir" path. A decoded
// folder counts when it exists and lies in no Trash folder (and the stored launch location, when
// there is one, resolves likewise); the plain path counts when it exists. 0 with `out` set; 10
// when a stored location does not decode or does not count; the read's status when
// "InstallDir" cannot be read. `out` is untouched unless the result is 0.
int ResolveInstallDir(InstalledProductProperties& product, std::string& out);

// The product's launch path: decoded from its alias record or bookmark data when one is stored
// and decodes (10 when that path lies in a Trash folder), else the plain launch-path property
// with its read's status. `out` is untouched unless the result is 0.
int ResolveLaunchPath(InstalledProductProperties& product, std::string& out);

// The path an alias record (Base64 text) refers to, as the system's alias matching resolves it.
// False, with `outPath` untouched, when it does not resolve.
bool DecodeAliasData(const std::string& text, std::string& outPath);

// The absolute path that bookmark data (Base64 text; characters outside the alphabet are
// skipped) refers to. False, with `outPath` untouched, when the text does not decode or the
// bytes are not bookmark data that DecodeBookmarkBytes resolves.
bool DecodeBookmarkData(const std::string& text, std::string& outPath);

// The absolute path stored in bookmark bytes, as the platform layer resolves it
// (platform/location_data.h). False, with `outPath` untouched, when the bytes are not usable
// bookmark data.
bool DecodeBookmarkBytes(const unsigned char* bytes, size_t size, std::string& outPath);

}  // namespace feyda
