/*
 * Derives the path, text and parsed values of a detached signature file; ParseSignatureFile loads
 * the XML, then shares ReadSignatureDocument with callers that already hold a parser.
 */
#include "config/signature_file.h"

#include <cstdlib>

#include "feyda/utils/xml_parser.h"

std::string SignatureFilePath(const std::string& configPath) {
  // Counts characters and ignores the extension: "a.xml" gives "a.sig", but "a.json" gives
  // "a.jsig".
  const size_t keep = configPath.size() >= 3 ? configPath.size() - 3 : 0;
  return configPath.substr(0, keep) + "sig";
}

std::string FormatSignatureFile(uint64_t fileSize, const std::string& checkSum) {
  // checkSum goes in unescaped, which Base64 text allows because its alphabet has no XML markup
  // characters.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature>\n  <FileSize>" +
         std::to_string(fileSize) + "</FileSize>\n  <CheckSum>" + checkSum +
         "</CheckSum>\n</Signature>\n";
}

namespace {

std::string Text(feyda::XMLParser& parser, const char* query) {
  std::string value;
  parser.stringValueForXQuery(query, value);
  return value;
}

}  // namespace

void ReadSignatureDocument(feyda::XMLParser& parser, SignatureFile& out) {
  SignatureFile values;
  // strtoull gives 0 for empty text and ULLONG_MAX on overflow; "010" reads as 8.
  values.fileSize = std::strtoull(Text(parser, "/Signature/FileSize").c_str(), nullptr, 0);
  values.checkSum = Text(parser, "/Signature/CheckSum");
  out = values;
}

bool ParseSignatureFile(const std::string& xml, SignatureFile& out) {
  feyda::XMLParser parser;
  if (!parser.initWithXMLString(xml)) return false;
  ReadSignatureDocument(parser, out);
  return true;
}
