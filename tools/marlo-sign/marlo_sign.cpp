// marlo-sign: the administrator's tool for the signed Marlo configuration.
//
//   marlo-sign keygen PRIVATE PUBLIC          make a signing key pair (RSA 3072, exponent 17)
//   marlo-sign sign --key PRIVATE CONFIG.xml  write CONFIG.sig beside the configuration
//   marlo-sign verify --key PUBLIC CONFIG.xml check CONFIG.sig as Kestrun does
//
// Keys are DER files: the private key as PKCS #8, the public key as X.509 SubjectPublicKeyInfo
// (the form Kestrun's build takes as its verification key). The digest, its sampling plan and the
// check itself are Kestrun's own code, so the tool and Kestrun cannot disagree about a file.

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/marlo_key.h"
#include "config/marlo_sampling.h"
#include "config/sampled_file_digest.h"
#include "config/signature_check.h"
#include "config/signature_file.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the work could not be done, or the signature is not valid
constexpr int kExitUsage = 2;

constexpr unsigned kKeyBits = 3072;
constexpr unsigned kPublicExponent = 17;

const char kUsage[] =
    "Usage:\n"
    "  marlo-sign keygen PRIVATE PUBLIC\n"
    "  marlo-sign sign --key PRIVATE CONFIG.xml\n"
    "  marlo-sign verify --key PUBLIC CONFIG.xml\n"
    "  marlo-sign --help\n";

const char kHelp[] =
    "\n"
    "Signs the Marlo configuration (MarloConfig.xml) that redirects the maker's web hosts to\n"
    "internal mirrors, so that Kestrun accepts it.\n"
    "\n"
    "  keygen   Makes a new RSA key pair (3072 bits, public exponent 17) and writes the private\n"
    "           key to PRIVATE (PKCS #8 DER, readable by its owner only) and the public key to\n"
    "           PUBLIC (X.509 DER). Existing files are never overwritten. Kestrun verifies with\n"
    "           the public key its build was configured with (KESTRUN_MARLO_PUBLIC_KEY).\n"
    "  sign     Signs CONFIG.xml with the private key and writes the signature file beside it,\n"
    "           named like it with \"sig\" in place of its last three characters (CONFIG.sig).\n"
    "           Sign again after every change to the configuration. The file must be\n"
    "           well-formed XML, and its name must not end in \"sig\". A file of 1 MiB or more\n"
    "           is covered only in sampled pieces; the tool warns about it.\n"
    "  verify   Checks CONFIG.xml against its signature file with the public key, as Kestrun\n"
    "           does, and prints the status code and its meaning.\n"
    "\n"
    "Exit status: 0 on success (verify: the signature is valid), 1 when the work failed or the\n"
    "signature is not valid, 2 for a command-line error. Errors go to standard error.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "marlo-sign: %s\n", message.c_str());
  return kExitFailed;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "marlo-sign: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Reads a whole file. False with `error` set when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  out = data.str();
  return true;
}

// A regular file must be at `path`. False with `error` set otherwise.
bool CheckRegularFile(const std::string& path, const char* what, std::string& error) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = std::string(what) + " " + path + " is not a regular file";
    return false;
  }
  return true;
}

// Creates `path` (which must not exist yet) with `mode` and writes `data` to it.
bool WriteNewFile(const std::string& path, const std::string& data, mode_t mode,
                  std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(path.c_str());
  }
  return ok;
}

// Replaces `path` with a file holding `data`: written to a temporary file in the same folder,
// then renamed over it, so that a reader sees the old or the new file and never a part.
bool ReplaceFile(const std::string& path, const std::string& data, std::string& error) {
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  temporary = name.data();
  bool ok = fchmod(fd, 0644) == 0;
  ok = ok && write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
  }
  return ok;
}

std::string PrivateDer(const CryptoPP::RSA::PrivateKey& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  static_cast<const CryptoPP::PKCS8PrivateKey&>(key).DEREncode(sink);
  return der;
}

std::string PublicDer(const CryptoPP::RSA::PublicKey& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  static_cast<const CryptoPP::X509PublicKey&>(key).DEREncode(sink);
  return der;
}

bool LoadPrivateKey(const std::string& path, CryptoPP::RSA::PrivateKey& key, std::string& error) {
  std::string der;
  if (!CheckRegularFile(path, "private key", error) || !ReadFile(path, der, error)) return false;
  try {
    CryptoPP::StringSource source(der, true);
    key.BERDecode(source);
    CryptoPP::AutoSeededRandomPool rng;
    if (source.MaxRetrievable() != 0 || !key.Validate(rng, 1)) {
      error = path + " is not a valid RSA private key";
      return false;
    }
  } catch (const CryptoPP::Exception&) {
    error = path + " is not an RSA private key (PKCS #8 DER expected)";
    return false;
  }
  return true;
}

bool LoadPublicKey(const std::string& path, MarloPublicKey& key, std::string& error) {
  std::string der;
  if (!CheckRegularFile(path, "public key", error) || !ReadFile(path, der, error)) return false;
  if (!DecodeMarloPublicKey(der, key)) {
    error = path + " is not an RSA public key (X.509 DER expected)";
    return false;
  }
  return true;
}

// How the digest reads a file of `size` bytes, in words.
std::string DescribeSampling(uint64_t size) {
  const marlo::SamplingPlan plan = marlo::PlanSampling(size);
  if (!plan.sampled) return "digest of the whole file";
  return "digest of " + std::to_string(plan.count) + " pieces of " +
         std::to_string(plan.pieceSize) + " bytes every " + std::to_string(plan.stride) + " bytes";
}

// The configuration to sign or verify must be a non-empty regular file.
bool CheckConfiguration(const std::string& path, uint64_t& size, std::string& error) {
  if (!CheckRegularFile(path, "configuration", error)) return false;
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || status.st_size == 0) {
    error = "configuration " + path + " is empty; there is nothing to sign";
    return false;
  }
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

// The configuration must be well-formed XML, or Kestrun would verify its signature and then fail
// to load it. Checked by libxml2's parser reading the file in pieces with a SAX handler that keeps
// nothing: no tree is built, a large file is never held whole, the work grows with the file's size
// alone (the streaming reader rescans a long comment or text for every piece it receives), and
// nothing outside the file is loaded.
// Keeps the first error of a parse (the one that says where the file goes wrong) in the string
// the context's _private points to.
void KeepFirstError(void* userData, xmlErrorPtr error) {
  auto* context = static_cast<xmlParserCtxtPtr>(userData);
  auto* first = static_cast<std::string*>(context->_private);
  if (first == nullptr || !first->empty() || error == nullptr || error->message == nullptr) return;
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  *first = " (line " + std::to_string(error->line) + ": " + text + ")";
}

bool CheckWellFormed(const std::string& path, std::string& error) {
  xmlParserCtxtPtr context = xmlCreateFileParserCtxt(path.c_str());
  if (context == nullptr) {
    error = "cannot read " + path;
    return false;
  }
  // Every callback left empty: the parser only checks.
  std::memset(context->sax, 0, sizeof *context->sax);
  context->sax->initialized = XML_SAX2_MAGIC;
  xmlCtxtUseOptions(context,
                    XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::string detail;
  context->userData = context;
  context->_private = &detail;
  context->sax->serror = KeepFirstError;
  const bool parsed = xmlParseDocument(context) == 0 && context->wellFormed != 0;
  if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
  xmlFreeParserCtxt(context);
  if (!parsed) {
    error = path + " is not well-formed XML" + detail + "; Kestrun could not load it";
    return false;
  }
  return true;
}

// A configuration whose name ends in "sig" would be its own signature file: signing it would
// overwrite it. The same holds when the signature file's path leads to the configuration itself.
bool CheckNotItsOwnSignature(const std::string& path, std::string& error) {
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "sig") == 0) {
    error = "refusing to sign " + path +
            ": its name ends in \"sig\", so its signature file would be the file itself";
    return false;
  }
  struct stat config, signature;
  if (stat(path.c_str(), &config) == 0 && stat(SignatureFilePath(path).c_str(), &signature) == 0 &&
      config.st_dev == signature.st_dev && config.st_ino == signature.st_ino) {
    error = "refusing to sign " + path + ": its signature file " + SignatureFilePath(path) +
            " is the same file";
    return false;
  }
  return true;
}

int Keygen(const std::string& privatePath, const std::string& publicPath) {
  struct stat status;
  for (const std::string& path : {privatePath, publicPath}) {
    if (lstat(path.c_str(), &status) == 0) {
      return Fail(path + " already exists; remove it first or choose another name");
    }
  }
  std::string privateDer, publicDer;
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSA::PrivateKey key;
    key.Initialize(rng, kKeyBits, CryptoPP::Integer(kPublicExponent));
    privateDer = PrivateDer(key);
    publicDer = PublicDer(CryptoPP::RSA::PublicKey(key));
  } catch (const CryptoPP::Exception& e) {
    return Fail(std::string("cannot make a key pair: ") + e.what());
  }
  std::string error;
  if (!WriteNewFile(privatePath, privateDer, 0600, error)) return Fail(error);
  if (!WriteNewFile(publicPath, publicDer, 0644, error)) {
    unlink(privatePath.c_str());
    return Fail(error);
  }
  std::printf("Wrote the private key to %s and the public key to %s (RSA %u bits, exponent %u).\n",
              privatePath.c_str(), publicPath.c_str(), kKeyBits, kPublicExponent);
  return kExitOk;
}

int Sign(const std::string& keyPath, const std::string& configPath) {
  std::string error;
  CryptoPP::RSA::PrivateKey key;
  if (!LoadPrivateKey(keyPath, key, error)) return Fail(error);
  uint64_t size = 0;
  if (!CheckNotItsOwnSignature(configPath, error) || !CheckConfiguration(configPath, size, error) ||
      !CheckWellFormed(configPath, error)) {
    return Fail(error);
  }
  if (size >= marlo::kSamplingThreshold) {
    const marlo::SamplingPlan plan = marlo::PlanSampling(size);
    std::fprintf(stderr,
                 "marlo-sign: warning: %s is %llu bytes (1 MiB or more), so the signature covers "
                 "only sampled pieces of it (%llu pieces of %llu bytes, one every %llu bytes), not "
                 "every byte: a change between the pieces would go unnoticed. Keep the "
                 "configuration below 1 MiB to have all of it covered.\n",
                 configPath.c_str(), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(plan.count),
                 static_cast<unsigned long long>(plan.pieceSize),
                 static_cast<unsigned long long>(plan.stride));
  }
  FileDigest digest;
  if (sampledFileDigest(configPath, digest) != 0) return Fail("cannot read " + configPath);

  std::string checkSum;
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer signer(key);
    std::string signature(signer.SignatureLength(), '\0');
    const size_t length =
        signer.SignMessageWithRecovery(rng, digest.md5.data(), digest.md5.size(), nullptr, 0,
                                       reinterpret_cast<CryptoPP::byte*>(&signature[0]));
    signature.resize(length);
    CryptoPP::StringSource encode(signature, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(checkSum),
                                                              /*insertLineBreaks=*/false));
  } catch (const CryptoPP::Exception& e) {
    return Fail(std::string("cannot sign: ") + e.what());
  }

  // Check the result as Kestrun will before replacing a signature that may still be good.
  MarloPublicKey publicKey;
  DecodeMarloPublicKey(PublicDer(CryptoPP::RSA::PublicKey(key)), publicKey);
  SignatureCheckRequest request{configPath, digest.fileSize, publicKey.modulus, publicKey.exponent,
                                checkSum};
  const int status = verifySignedFileDigest(request);
  if (status != kSignatureValid) {
    return Fail("the new signature does not verify (status " + std::to_string(status) + ": " +
                SignatureStatusMeaning(status) + "); the configuration may have changed meanwhile");
  }

  const std::string sigPath = SignatureFilePath(configPath);
  if (!ReplaceFile(sigPath, FormatSignatureFile(digest.fileSize, checkSum), error)) {
    return Fail(error);
  }
  std::printf("Signed %s (%llu bytes, %s).\nWrote %s.\n", configPath.c_str(),
              static_cast<unsigned long long>(digest.fileSize),
              DescribeSampling(digest.fileSize).c_str(), sigPath.c_str());
  return kExitOk;
}

int Verify(const std::string& keyPath, const std::string& configPath) {
  std::string error;
  MarloPublicKey key;
  if (!LoadPublicKey(keyPath, key, error)) return Fail(error);
  uint64_t size = 0;
  if (!CheckConfiguration(configPath, size, error)) return Fail(error);
  const std::string sigPath = SignatureFilePath(configPath);
  std::string sigText;
  SignatureFile sig;
  if (!CheckRegularFile(sigPath, "signature file", error) || !ReadFile(sigPath, sigText, error)) {
    return Fail(error);
  }
  if (!ParseSignatureFile(sigText, sig)) return Fail(sigPath + " is not XML");

  SignatureCheckRequest request{configPath, sig.fileSize, key.modulus, key.exponent, sig.checkSum};
  const int status = verifySignedFileDigest(request);
  std::printf("%s: %llu bytes, %s.\nstatus %d: %s\n", configPath.c_str(),
              static_cast<unsigned long long>(size), DescribeSampling(size).c_str(), status,
              SignatureStatusMeaning(status));
  return status == kSignatureValid ? kExitOk : kExitFailed;
}

// Takes "--key PATH CONFIG" (in either order) from the arguments after the command.
bool ParseKeyAndConfig(const std::vector<std::string>& args, std::string& key, std::string& config,
                       std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key") {
      if (i + 1 >= args.size()) {
        error = "--key needs a file";
        return false;
      }
      key = args[++i];
    } else if (args[i].rfind("--key=", 0) == 0) {
      key = args[i].substr(6);
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      error = "unknown option " + args[i];
      return false;
    } else if (config.empty()) {
      config = args[i];
    } else {
      error = "more than one configuration file given";
      return false;
    }
  }
  if (key.empty()) error = "--key is required";
  if (config.empty() && error.empty()) error = "no configuration file given";
  return error.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::printf("%s%s", kUsage, kHelp);
    return kExitOk;
  }
  if (command == "keygen") {
    if (args.size() != 2) return UsageError("keygen needs PRIVATE and PUBLIC");
    return Keygen(args[0], args[1]);
  }
  if (command == "sign" || command == "verify") {
    std::string key, config, error;
    if (!ParseKeyAndConfig(args, key, config, error)) return UsageError(error);
    return command == "sign" ? Sign(key, config) : Verify(key, config);
  }
  return UsageError("unknown command " + command);
}
