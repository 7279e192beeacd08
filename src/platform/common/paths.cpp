/*
 * Turns file URLs into paths, simplifies paths and finds the application bundle around an
 * executable. All of it works on the text alone: nothing is looked up on disk, so links are not
 * resolved and the named files need not exist.
 */
#include "platform/paths.h"

#include <vector>

namespace platform {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool FilePathFromURL(const std::string& url, std::string& out) {
  if (!StartsWithNoCase(url, "file://")) return false;
  std::string rest = url.substr(7);
  // The authority part ends at the first "/"; only a local one names a file of this machine.
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  const std::string host = rest.substr(0, slash);
  if (!host.empty() && (host.size() != 9 || !StartsWithNoCase(host, "localhost"))) return false;
  rest = rest.substr(slash);
  // A query or a fragment is not part of the path.
  const size_t end = rest.find_first_of("?#");
  // Cutting before decoding keeps an escaped "%3F" as a question mark within the path.
  if (end != std::string::npos) rest.resize(end);
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\0') return false;
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return false;
    const int high = HexValue(rest[i + 1]);
    const int low = HexValue(rest[i + 2]);
    if (high < 0 || low < 0) return false;
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') return false;
    path += decoded;
    i += 2;
  }
  out = path;
  return true;
}

// "/a/./b/../c/" becomes "/a/c", "a/.." becomes "." and an empty path stays empty.
std::string StandardizePath(const std::string& path) {
  if (path.empty()) return path;
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." removes the part before it. With none left to remove it is dropped from an absolute
      // path, so "/.." gives "/", and kept in a relative one, as in "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string BundleOfExecutable(const std::string& executable) {
  const std::string marker = ".app/Contents/MacOS/";
  // The last marker wins, so a program in a bundle nested inside another yields the inner bundle.
  const size_t at = executable.rfind(marker);
  if (at == std::string::npos) return "";
  if (at > 0 && executable[at - 1] == '/') return "";  // ".app" alone names no bundle
  const std::string rest = executable.substr(at + marker.size());
  if (rest.empty() || rest.find('/') != std::string::npos) return "";
  // The 4 characters of ".app" are kept: "/A/X.app/Contents/MacOS/x" gives "/A/X.app".
  return executable.substr(0, at + 4);
}

}  // namespace platform
