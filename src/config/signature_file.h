#pragma once

#include <cstdint>
#include <string>

namespace feyda {
class XMLParser;
}

// The detached signature file of the Marlo configuration: an XML document
//   <Signature><FileSize>size</FileSize><CheckSum>Base64 signature</CheckSum></Signature>
// beside the configuration, named like it with "sig" in place of its last three characters.

struct SignatureFile {
  uint64_t fileSize = 0;  // 0 when the element is missing or does not start with a number
  std::string checkSum;   // empty when the element is missing
};

// The signature file's path for a configuration file: `configPath` with its last three characters
// replaced by "sig" (a path shorter than three characters gives "sig" alone).
std::string SignatureFilePath(const std::string& configPath);

// The text of a signature file for a file of `fileSize` bytes with the given Base64 signature.
std::string FormatSignatureFile(uint64_t fileSize, const std::string& checkSum);

// Reads the two values from a signature document. Returns false, leaving `out` untouched, when the
// text is not XML; missing elements give the empty values above. FileSize is read like strtoull
// with base 0: decimal, hexadecimal after "0x", octal after a leading "0".
bool ParseSignatureFile(const std::string& xml, SignatureFile& out);

// Reads the two values, as above, from a signature document already loaded into `parser`.
void ReadSignatureDocument(feyda::XMLParser& parser, SignatureFile& out);
