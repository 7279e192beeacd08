// Feeds arbitrary bytes to the Marlo signature file reader and hands what it reads to the
// signature check, as Kestrun does, against one small configuration file and the built-in key:
// neither may crash, and the check must answer one of its status codes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/marlo_key.h"
#include "config/signature_check.h"
#include "config/signature_file.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// A configuration file that lives as long as the fuzzer: the check reads a real file.
const std::string& ConfigPath() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz-marlo-XXXXXX";
    const int fd = mkstemp(name);
    Require(fd >= 0);
    const char text[] = "<R7Config><redirections/></R7Config>\n";
    Require(write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    static std::string kept = name;
    std::atexit([] { unlink(kept.c_str()); });
    return kept;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SignatureFile sig;
  if (!ParseSignatureFile(std::string(reinterpret_cast<const char*>(data), size), sig)) return 0;
  const MarloPublicKey& key = BuiltInMarloKey();
  const int status =
      verifySignedFileDigest({ConfigPath(), sig.fileSize, key.modulus, key.exponent, sig.checkSum});
  Require(status >= kSignatureValid && status <= kSignatureDigestMismatch);
  return 0;
}
