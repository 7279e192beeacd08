#include "substitute_support.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/marlo_config.h"
#include "feyda/utils/file_utils.h"
#include "platform/property_list.h"

namespace simcommon {

namespace {

// A missing, linked, non-regular or oversized file gives the same empty text as an empty one.
// O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the check on the open
// descriptor then turns away.
std::string ReadSmallFile(const std::string& path, size_t cap) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat info;
  std::string text;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= cap) {
    char block[16384];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Threads that race to the first download wait here until the single global initialisation is
// complete.
void CurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than libcurl handed over makes it abort the transfer, so a failed write
// surfaces in Download as a curl error.
size_t WriteToFd(char* data, size_t size, size_t count, void* fd) {
  return feyda::WriteAll(*static_cast<int*>(fd), data, size * count) ? size * count : 0;
}

std::string UserAgent() {
  char name[256] = "";
  // The last byte stays zero from the initialiser, so a truncated host name is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  return std::string("macsim-substitute (") + name + ")";
}

}  // namespace

SystemProxy ReadSystemProxy(const std::string& path) {
  SystemProxy proxy;
  platform::PropertyValue settings;
  if (!platform::ReadPropertyListFile(path, settings)) return proxy;
  const platform::PropertyValue* proxies = settings.Find("Proxies");
  if (proxies == nullptr) return proxy;
  const platform::PropertyValue* enabled = proxies->Find("HTTPEnable");
  const std::string* host = proxies->FindString("HTTPProxy");
  const platform::PropertyValue* port = proxies->Find("HTTPPort");
  using Type = platform::PropertyValue::Type;
  // All or nothing: one missing, mistyped or out-of-range value, such as port 65536, leaves the
  // host empty, which Download takes as no proxy.
  if (enabled == nullptr || enabled->type != Type::Integer || enabled->integer != 1 ||
      host == nullptr || host->empty() || port == nullptr || port->type != Type::Integer ||
      port->integer <= 0 || port->integer > 65535) {
    return proxy;
  }
  proxy.host = *host;
  proxy.port = static_cast<long>(port->integer);
  return proxy;
}

std::string RedirectedUrl(const std::string& url) {
  MarloConfig config(MarloConfigLogger());
  return config.getRedirectedUrl(url);
}

bool AppendCall(const nlohmann::json& line, const std::string& path) {
  std::string text;
  try {
    // Invalid UTF-8 is replaced instead of throwing. Without indentation, and with newlines inside
    // strings escaped, each record stays on one line.
    text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (...) {
    return false;
  }
  // O_APPEND places each write at the current end, so several processes can share the log. The
  // mode given here applies only on creation; a file that already exists needs the fchmod.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The log carries what the callers passed, secrets included: only its owner may read it.
  fchmod(fd, 0600);
  const bool ok = feyda::WriteAll(fd, text.data(), text.size());
  close(fd);
  return ok;
}

nlohmann::json ReadFaults(const std::string& key, const std::string& path) {
  const std::string text = ReadSmallFile(path, 1 << 20);
  nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
  // Text that does not parse becomes a discarded value, which is no object. The key is checked
  // before indexing because operator[] on a mutable object would insert it.
  if (!all.is_object() || !all.contains(key) || !all[key].is_object()) {
    return nlohmann::json::object();
  }
  return all[key];
}

DownloadResult Download(const std::string& url, const std::string& destination,
                        const std::string& proxyUserName, const std::string& proxyPassword) {
  DownloadResult result;
  result.finalUrl = RedirectedUrl(url);
  CurlOnce();
  unlink(destination.c_str());
  int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    result.error = std::string("cannot create ") + destination + ": " + std::strerror(errno);
    return result;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    close(fd);
    unlink(destination.c_str());
    result.error = "cannot start libcurl";
    return result;
  }
  char errorText[CURL_ERROR_SIZE] = "";
  curl_slist* headers = nullptr;
  const bool hasCredentials = !proxyUserName.empty() || !proxyPassword.empty();
  const SystemProxy proxy = ReadSystemProxy();
  const std::string proxyUrl = "http://" + proxy.host + ":" + std::to_string(proxy.port);
  if (!proxy.host.empty()) {
    // As the system's network settings say: every host through the proxy, which alone sees the
    // credentials.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (hasCredentials) {
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUserName.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    }
  } else if (hasCredentials) {
    std::string encoded;
    CryptoPP::StringSource(proxyUserName + ":" + proxyPassword, true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(encoded), false));
    headers = curl_slist_append(headers, ("Proxy-Authorization: Basic " + encoded).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  curl_easy_setopt(curl, CURLOPT_URL, result.finalUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (proxy.host.empty()) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  const std::string userAgent = UserAgent();
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFd);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fd);
  // The test authority of a site rehearsal, when the machine has one, is the only one trusted.
  struct stat authority;
  if (stat(kTrustedAuthority, &authority) == 0 && S_ISREG(authority.st_mode)) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, kTrustedAuthority);
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpStatus);
  if (result.httpStatus == 0) {
    // An https address through the proxy: a tunnel the proxy refused answers only its CONNECT.
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &result.httpStatus);
  }
  const bool isFile = result.finalUrl.rfind("file:", 0) == 0;
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  const bool closed = close(fd) == 0;
  if (code != CURLE_OK) {
    result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  } else if (!isFile && (result.httpStatus < 200 || result.httpStatus > 299)) {
    result.error = "HTTP status " + std::to_string(result.httpStatus);
  } else if (!closed) {
    result.error = "cannot write " + destination;
  } else {
    result.ok = true;
  }
  if (!result.ok) unlink(destination.c_str());
  return result;
}

bool HoldAt(const std::string& phase) {
  const nlohmann::json holds = ReadFaults("hold");
  if (!holds.is_object() || !holds.contains(phase) || !holds[phase].is_object()) return false;
  const nlohmann::json& hold = holds[phase];
  const std::string mark = hold.value("mark", "");
  const std::string until = hold.value("until", "");
  const int timeoutMs = hold.value("timeout_ms", 60000);
  if (!mark.empty()) {
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  int waited = 0;
  // Counts nominal sleep, not clock time: with a limit of 25 it sleeps three times, reaches 30 and
  // records released as false. An empty "until" does not wait at all.
  while (!until.empty() && access(until.c_str(), F_OK) != 0 && waited < timeoutMs) {
    usleep(10 * 1000);
    waited += 10;
  }
  AppendCall({{"entry", "hold"}, {"phase", phase}, {"released", waited < timeoutMs}});
  return true;
}

bool HoldsDigest(const std::string& path, const std::string& sha256) {
  if (sha256.empty()) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  CryptoPP::SHA256 hash;
  char buffer[1 << 16];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    hash.Update(reinterpret_cast<const CryptoPP::byte*>(buffer), static_cast<size_t>(got));
  }
  close(fd);
  if (!ok) return false;
  CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
  hash.Final(digest);
  std::string hex;
  CryptoPP::StringSource(digest, sizeof digest, true,
                         new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false));
  if (hex.size() != sha256.size()) return false;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] != std::tolower(static_cast<unsigned char>(sha256[i]))) return false;
  }
  return true;
}

}  // namespace simcommon
