/*
 * Rewrites web addresses according to the links of an XML file whose signature must verify first.
 * The first getRedirectedUrl runs initLocalConfig, which takes the path from configPath, lets
 * validateConfigSignature check the file, and only then fills the redirections map that the
 * lookups read. A failed load leaves that map empty, so the address comes back as given, and the
 * cause stays in outcome, rejectionReason and the log.
 */
#include "config/marlo_config.h"

#include "config/signature_check.h"
#include "config/signature_file.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/xml_parser.h"

namespace {

// Starts with a slash because configPath appends it directly to the folder: /tmp/m becomes
// /tmp/m/Feyda/Tevra/Marlo/MarloConfig.xml.
const char kConfigSubpath[] = "/Feyda/Tevra/Marlo/MarloConfig.xml";
const char kLinkQuery[] = "//R7Config/redirections/hostRedirections/link";

// `text` with every occurrence of `key` (not empty) replaced by `value`; the search goes on after
// the inserted value, so a value that contains the key is not replaced again.
std::string ReplaceAll(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

}  // namespace

MarloConfig::MarloConfig(feyda::Logger logger)
    : logger_(std::move(logger)), key_(BuiltInMarloKey()) {}

MarloConfig::MarloConfig(feyda::Logger logger, std::string corvaneFolder, MarloPublicKey key)
    : logger_(std::move(logger)), corvaneFolder_(std::move(corvaneFolder)), key_(std::move(key)) {}

std::optional<std::string> MarloConfig::configPath() const {
  std::string folder;
  if (corvaneFolder_) {
    folder = *corvaneFolder_;
  } else if (!feyda::GetFolderPath(feyda::CorvaneFolder, folder)) {
    return std::nullopt;
  }
  return folder + kConfigSubpath;
}

std::string MarloConfig::getRedirectedUrl(const std::string& url) {
  if (!loaded) {
    initLocalConfig();
    loaded = true;
  }
  if (url.empty()) return "";

  const size_t queryAt = url.find('?');
  const std::string base = url.substr(0, queryAt);
  const std::string query = queryAt == std::string::npos ? "" : url.substr(queryAt);
  const auto exact = redirections.find(base);
  if (exact != redirections.end()) return exact->second + query;

  // The scheme and the host are those of the address without its query.
  const size_t schemeEnd = base.find("://");
  const std::string scheme =
      schemeEnd == std::string::npos ? "http://" : base.substr(0, schemeEnd + 3);
  const size_t hostAt = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const std::string host = base.substr(hostAt, base.find('/', hostAt) - hostAt);
  const auto schemeAndHost = redirections.find(scheme + host);
  if (schemeAndHost != redirections.end()) {
    return ReplaceAll(url, schemeAndHost->first, schemeAndHost->second);
  }
  const auto bareHost = redirections.find(host);
  if (bareHost != redirections.end()) return ReplaceAll(url, bareHost->first, bareHost->second);
  return url;
}

bool MarloConfig::initLocalConfig() {
  // Cleared first, so that a reload that fails never leaves the previous redirections in use.
  redirections.clear();
  // Stays kAbsent when the folder is unknown, nothing exists at the path, or a folder stands
  // there.
  outcome = Outcome::kAbsent;
  rejectionReason.clear();
  const std::optional<std::string> path = configPath();
  bool isFolder = false;
  if (!path || !feyda::PathExistsIsFolder(*path, isFolder) || isFolder) {
    logger_.Error("", "initLocalConfig : Marlo config file not found");
    return false;
  }
  // Set ahead of the checks, so that each early return below leaves the file marked as present but
  // not applied.
  outcome = Outcome::kRejected;
  if (!validateConfigSignature(*path)) {
    logger_.Error("", "Unable to validate the signature of MarloConfig xml");
    return false;
  }
  feyda::XMLParser parser;
  if (!parser.initWithXMLPath(*path)) {
    rejectionReason = "not well-formed";
    logger_.Error("", "Unable to initalise with config Xml");
    return false;
  }
  // Means that the signature and the XML were accepted; the file may still hold no usable link.
  outcome = Outcome::kApplied;
  int count = 0;
  parser.getNodeListForXQuery(kLinkQuery, &count);
  // XPath positions count from 1, hence the inclusive upper bound.
  for (int i = 1; i <= count; ++i) {
    const std::string link = std::string(kLinkQuery) + "[" + std::to_string(i) + "]";
    std::string from, to;
    // An empty "from" must not enter the map: as a key it would match at each position in
    // ReplaceAll, whose loop would then not end.
    if (!parser.stringValueForXQuery(link + "/from", from) || from.empty()) continue;
    if (!parser.stringValueForXQuery(link + "/to", to) || to.empty()) continue;
    redirections.emplace(from, to);  // keeps an earlier entry for the same "from"
  }
  return true;
}

bool MarloConfig::validateConfigSignature(const std::string& path) {
  if (path.empty()) return false;
  const std::string sigPath = SignatureFilePath(path);
  feyda::XMLParser parser;
  if (!feyda::PathExists(sigPath) || !parser.initWithXMLPath(sigPath)) {
    rejectionReason =
        feyda::PathExists(sigPath) ? "signature file is not well-formed" : "no signature file";
    logger_.Error("", "Could not initialize R7Config sig file as XML data");
    return false;
  }
  SignatureFile sig;
  ReadSignatureDocument(parser, sig);
  // An expected size of 0 or an empty signature text needs no check here, since
  // verifySignedFileDigest answers it with kSignatureIncomplete.
  const SignatureCheckRequest request{path, sig.fileSize, key_.modulus, key_.exponent,
                                      sig.checkSum};
  const int status = verifySignedFileDigest(request);
  if (status != kSignatureValid) {
    // Incomplete requests, library errors and digest mismatches share the last reason; the logged
    // status number tells them apart.
    rejectionReason = status == kSignatureSizeMismatch     ? "size differs"
                      : status == kSignatureFileUnreadable ? "configuration cannot be read"
                                                           : "signature does not verify";
    logger_.Error("", "Signature validation failed for R7Config file! VSK Return status : %lu",
                  static_cast<unsigned long>(status));
    return false;
  }
  return true;
}
