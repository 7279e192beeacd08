#include "feyda/utils/string_utils.h"

#include <uuid/uuid.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <boost/regex.hpp>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace feyda {

namespace {

const char kBase64Source[] = "StringUtils";

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Runs the library decoder over `text`, which holds only Base64 digits and, at the end of its last
// group, the padding of that group. The decoder drops the padding and the bits left over by it.
bool DecodeRun(const std::string& text, std::string& out) {
  try {
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
    return true;
  } catch (...) {
    return false;
  }
}

// The decoding rules shared by both forms: false on any error, `out` complete on success.
bool DecodeLenient(const char* text, std::string& out) {
  // Keep the characters the decoder takes, with every character of the "0".."z" range that is not
  // a Base64 digit (other than the padding sign) standing for the digit of value 0.
  std::string taken;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '+' || c == '/') {
      taken.push_back(c);
    } else if (c >= '0' && c <= 'z') {
      taken.push_back(c == '=' || IsBase64Digit(c) ? c : 'A');
    }
  }
  if (taken.size() % 4 != 0) return false;

  // A padded group ends the bit stream of the library decoder, so the text is decoded in runs that
  // each end at a padded group (or at the end of the text).
  std::string decoded;
  std::string run;
  for (size_t group = 0; group < taken.size(); group += 4) {
    const char* g = taken.data() + group;
    if (g[0] == '=' || g[1] == '=') return false;
    if (g[2] == '=' && g[3] != '=') return false;
    run.append(g, 4);
    if (g[3] == '=') {
      if (!DecodeRun(run, decoded)) return false;
      run.clear();
    }
  }
  if (!run.empty() && !DecodeRun(run, decoded)) return false;
  out.swap(decoded);
  return true;
}

void LogBase64(AbstractLogger* logger, const char* message) {
  if (logger != nullptr) logger->Log(WARN, "", kBase64Source, "%s", message);
}

}  // namespace

bool IntToString(int value, std::string& out) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d", value);
  out = buffer;
  return true;
}

bool Int64ToString(int64_t value, std::string& out) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  out = buffer;
  return true;
}

std::string IntToString(int value) {
  std::string out;
  IntToString(value, out);
  return out;
}

int StringToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that INT_MIN is reachable without overflow.
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 - (text[i] - '0');
    if (value < static_cast<long long>(INT_MIN)) {
      return negative ? INT_MIN : INT_MAX;
    }
  }
  if (negative) return static_cast<int>(value);
  return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
}

std::string ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool CreateUUIDString(std::string& out) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  out = text;
  return true;
}

std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  std::string out;
  size_t start = 0;
  for (size_t found = text.find(what); found != std::string::npos; found = text.find(what, start)) {
    out.append(text, start, found - start);
    out.append(with);
    start = found + what.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

size_t SplitString(std::vector<std::string>& outPieces, const std::string& text,
                   const std::string& delimiter) {
  outPieces.clear();
  if (text.empty()) return 0;
  if (delimiter.empty()) {
    outPieces.push_back(text);
    return 1;
  }
  size_t start = 0;
  for (size_t found = text.find(delimiter); found != std::string::npos;
       found = text.find(delimiter, start)) {
    outPieces.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
  outPieces.push_back(text.substr(start));
  return outPieces.size();
}

bool utilDecodeBase64Data(const char* text, size_t length, unsigned char** outBytes,
                          size_t* outLength, AbstractLogger* logger) {
  if (text == nullptr || length == 0) {
    LogBase64(logger, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  std::string decoded;
  if (!DecodeLenient(text, decoded)) {
    LogBase64(logger, "Failed to decode from base 64.");
    return false;
  }
  unsigned char* buffer = nullptr;
  if (!decoded.empty() && outBytes != nullptr) {
    buffer = new (std::nothrow) unsigned char[decoded.size()];
    if (buffer == nullptr) {
      LogBase64(logger, "Failed to decode from base 64.");
      return false;
    }
    std::memcpy(buffer, decoded.data(), decoded.size());
    *outBytes = buffer;
  }
  if (outLength != nullptr) *outLength = decoded.size();
  return true;
}

bool utilDecodeBase64Data(const std::string& text, std::vector<unsigned char>& outBytes,
                          AbstractLogger* logger) {
  if (text.empty()) {
    LogBase64(logger, "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  // The text is read up to its first zero byte, as the C form does.
  std::string decoded;
  if (!DecodeLenient(text.c_str(), decoded)) {
    LogBase64(logger, "Failed to decode from base 64.");
    return false;
  }
  outBytes.assign(decoded.begin(), decoded.end());
  return true;
}

namespace {

// The compiled form of the last few patterns asked for on this thread, so that a pattern matched
// against many texts (a product's package names, say) is compiled once. A pattern that does not
// compile is not kept; it fails again each time.
const boost::regex& CompiledPattern(const std::string& pattern, boost::regex::flag_type flags) {
  struct Entry {
    std::string pattern;
    boost::regex::flag_type flags;
    boost::regex expression;
  };
  constexpr size_t kKept = 16;
  thread_local std::vector<Entry> kept;
  for (const Entry& entry : kept) {
    if (entry.flags == flags && entry.pattern == pattern) return entry.expression;
  }
  boost::regex expression(pattern, flags);  // throws for a pattern that does not compile
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back(Entry{pattern, flags, std::move(expression)});
  return kept.back().expression;
}

}  // namespace

bool RegexMatch(const std::string& pattern, const std::string& text, bool caseSensitive) {
  try {
    boost::regex::flag_type flags = boost::regex::perl;
    if (!caseSensitive) flags |= boost::regex::icase;
    return boost::regex_search(text, CompiledPattern(pattern, flags));
  } catch (...) {
    return false;
  }
}

}  // namespace feyda
