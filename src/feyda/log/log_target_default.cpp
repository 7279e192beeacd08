#include "feyda/log/log_target_default.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "feyda/log/log_folders.h"
#include "feyda/utils/file_descriptor.h"
#include "feyda/utils/file_utils.h"
#include "feyda/utils/folder_utils.h"
#include "feyda/utils/locale_utils.h"
#include "platform/console_user.h"
#include "platform/thread_id.h"

namespace feyda {

namespace {

constexpr char kTokenNotice[] = "Found access/device token. Log skipped.";
constexpr char kKeepMarkerName[] = "ruvo.trace";
constexpr char kKeepWord[] = "keeplogs";
// The longest message text: a 4096-byte buffer of which at most 4095 bytes are used.
constexpr size_t kTextLimit = 4095;
constexpr time_t kRolloverCheckInterval = 899;
constexpr int kArchiveDays = 2;

// Header keys in the order they are computed; WriteHeader writes them in another order.
constexpr char kSklVersionKey[] = "SKL Version: ";
constexpr char kOsNameKey[] = "OS Name: ";
constexpr char kOsVersionKey[] = "OS Version: ";
constexpr char kOsLocaleKey[] = "OS Locale: ";
constexpr char kBitKey[] = "Bit: ";

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

uint64_t RolloverLimit(int level) {
  if (level == TRACE) return 52428800ULL;
  if (level == DEBUG) return 20971520ULL;
  return 10485760ULL;
}

// Reads up to 9 bytes of the keep marker; true when they are exactly the keep word, alone or
// followed by a zero byte. A FIFO planted there does not block the read.
bool HasKeepMarker(const std::string& path) {
  char buffer[10] = {0};
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) {
    ssize_t got;
    do {
      got = read(fd.get(), buffer, 9);
    } while (got < 0 && errno == EINTR);
  }
  return std::strcmp(buffer, kKeepWord) == 0;
}

// Opens the folder `name` inside the open folder `parentFd`, making it first when it is missing
// (`outMade`). -1 when something else is there: a symbolic link is not followed.
FileDescriptor OpenOrMakeFolderAt(int parentFd, const char* name, bool& outMade) {
  outMade = mkdirat(parentFd, name, 0777) == 0;
  if (!outMade && errno != EEXIST) return FileDescriptor();
  return FileDescriptor(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void ComputeHeaderEntries(std::vector<std::pair<std::string, std::string>>& entries,
                          bool& threadIdEnabled) {
  std::string skyloom;
  std::string version;
  if (GetFolderPath(SkyloomAppFolder, skyloom) && AppendPathComponent(skyloom, "SKL/Skyloom.app") &&
      GetBundleVersion(skyloom, version)) {
    entries.emplace_back(kSklVersionKey, version);
  }
  OSVersion os;
  if (GetOSVersion(os)) {
    std::string text;
    GetOSDescription(os, text);
    entries.emplace_back(kOsNameKey, text);
    GetOSVersionString(os, text);
    entries.emplace_back(kOsVersionKey, text);
    // Systems of 10.5 and older give no usable thread numbers.
    threadIdEnabled = os.major > 10 || (os.major == 10 && os.minor > 5);
  }
  std::string locale;
  GetLocaleCode(locale);
  entries.emplace_back(kOsLocaleKey, locale);
  int bits = 0;
  if (GetBitness(bits)) entries.emplace_back(kBitKey, bits == 32 ? "32" : "64");
}

}  // namespace

std::string SanitizeLogText(const std::string& text, const std::vector<std::string>& maskedKeys,
                            bool& outRedacted) {
  outRedacted = false;
  const size_t token = text.find("eyJ");
  if (token != std::string::npos && text.find(".eyJ", token) != std::string::npos) {
    outRedacted = true;
    return kTokenNotice;
  }
  // Every tag starts with "<": a text without one has nothing to mask.
  if (text.find('<') == std::string::npos) return text;
  std::string result = text;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const std::string& key : maskedKeys) {
    const std::string open = "<" + key + ">";
    const std::string close = "</" + key + ">";
    const size_t opening = lower.find(open);
    if (opening == std::string::npos) continue;
    const size_t start = opening + open.size();
    // The closing tag is looked for after the opening one: one that comes first closes nothing.
    const size_t closing = lower.find(close, start);
    if (closing == std::string::npos || closing == start) continue;
    result.replace(start, closing - start, "****");
    lower.replace(start, closing - start, "****");
  }
  return result;
}

LogTargetDefault::LogTargetDefault(const char* name) : LogTargetBase(OrEmpty(name)) {
  SetLevel(INFO);
  maskedKeys_ = {"proxyusername",  "proxy-user",    "proxyuser", "user",     "username",
                 "proxy-password", "proxypassword", "password",  "proxypass"};
  headerTop_.assign(78, '*');
  headerBottom_.assign(78, '*');
  ComputeHeaderEntries(headerEntries_, threadIdEnabled_);
}

LogTargetDefault::~LogTargetDefault() {
  semaphore_.reset();
  stream_.Close();
}

void LogTargetDefault::SetLevel(int level) {
  level_ = level;
  std::string logs;
  if (!GetConsoleUserLogsFolder(logs)) return;
  auto switchFile = [&](const std::string& name) { return FileExists(logs + "/" + name); };
  std::string trace = fileName_;
  std::string debug = fileName_;
  ReplacePathExtension(trace, "trace");
  ReplacePathExtension(debug, "debug");
  if (switchFile(trace)) {
    level_ = TRACE;
  } else if (switchFile(debug)) {
    if (level > DEBUG) level_ = DEBUG;
  } else if (switchFile("ruvo.trace")) {
    level_ = TRACE;
  } else if (switchFile("ruvo.debug")) {
    if (level > DEBUG) level_ = DEBUG;
  }
}

bool LogTargetDefault::DefaultFolder(std::string& out) {
  std::string logs;
  if (!GetConsoleUserLogsFolder(logs)) return false;
  // Root makes these folders inside a folder the console user can write to, so each one is made
  // and opened by descriptor: a link planted for "Skyloom" or "SKL" is refused, never followed.
  bool madeSkyloom = false;
  bool madeSkl = false;
  FileDescriptor skyloom;
  {
    const FileDescriptor logsFd(
        open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!logsFd.valid()) return false;
    skyloom = OpenOrMakeFolderAt(logsFd.get(), "Skyloom", madeSkyloom);
  }
  if (!skyloom.valid()) return false;
  const FileDescriptor skl = OpenOrMakeFolderAt(skyloom.get(), "SKL", madeSkl);
  if (!skl.valid()) return false;
  platform::ConsoleUserInfo user;
  if (madeSkl && platform::ConsoleUser(user)) {
    // Shared with the console user's own processes, which write beside this one.
    for (const int fd : {skyloom.get(), skl.get()}) {
      fchown(fd, user.uid, user.gid);
      fchmod(fd, 0777);
    }
  }
  out = logs + "/Skyloom/SKL";
  return true;
}

bool LogTargetDefault::SetLogFile(const char* fileName, const char* folder) {
  const bool nameGiven = fileName != nullptr && fileName[0] != '\0';
  std::string name = nameGiven ? std::string(fileName) : fileName_;
  std::string path;
  if (folder != nullptr && folder[0] != '\0') {
    path = folder;
  } else if (!DefaultFolder(path)) {
    enabled_ = false;
    return false;
  }
  if ((nameGiven && !IsBareFileName(name)) || !AppendPathComponent(path, name)) {
    enabled_ = false;
    return false;
  }
  filePath_ = path;
  GetFileName(filePath_, fileName_);
  if (started_) {
    enabled_ = OpenStream(stream_);
  } else {
    LogStream probe;
    enabled_ = OpenStream(probe);
  }
  return enabled_;
}

bool LogTargetDefault::OpenStream(LogStream& stream) {
  switch (CheckPathLinks(filePath_, true, true)) {
    case kPathHasNoLinks:
      break;
    case kPathIsSymbolicLink:
      if (!DeleteFile(filePath_)) return false;
      break;
    default:
      return false;
  }
  bool created = false;
  if (!stream.OpenForAppend(filePath_, created)) return false;
  if (created && !stream.SetCreatedMode()) {
    std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
  }
  return true;
}

bool LogTargetDefault::Start() {
  if (!enabled_) return false;
  if (filePath_.empty()) {
    std::string logs;
    if (!GetConsoleUserLogsFolder(logs)) return false;
    filePath_ = logs + "/" + fileName_;
  }
  if (!OpenStream(stream_)) return false;
  if (!semaphore_) {
    semaphore_ = std::make_unique<LogSemaphore>(LogSemaphore::Variant::kLogFile, filePath_,
                                                kLogFileProjectId, lockSharing_);
  }
  lastRolloverCheck_ = lastLineTime_ = time(nullptr);
  if (semaphore_->Lock()) {
    CheckRollover();
    semaphore_->Unlock();
  }
  started_ = true;
  return true;
}

bool LogTargetDefault::Stop() {
  stream_.Close();
  semaphore_.reset();
  started_ = false;
  return true;
}

bool LogTargetDefault::Write(int level, const char* product, const char* family,
                             const char* component, const char* module, const char* code,
                             const char* source, const char* format, va_list* args, bool lock) {
  if (level < level_ || format == nullptr) return true;
  std::unique_lock<std::mutex> local(writeMutex_, std::defer_lock);
  bool locked = false;
  if (lock) {
    local.lock();
    locked = semaphore_ && semaphore_->Lock();
    // A file that only this user's one process writes (Kestrun.log, under the instance lock) is
    // written without its semaphore when none can be had (the system's table may have been filled
    // by someone else): the run's record matters more than a lock nobody else takes. A shared
    // file's lines are dropped instead, as another writer may be in the middle of a line.
    if (!locked && (!semaphore_ || lockSharing_ != LogSemaphore::Sharing::kOwnerOnly)) return true;
    if (locked && lastLineTime_ - lastRolloverCheck_ > kRolloverCheckInterval && CheckRollover()) {
      lastRolloverCheck_ = lastLineTime_;
    }
  }
  if (headerPending_) WriteHeader(INFO, product, family, component, module, false);
  if (lock && !locked && !warnedUnlocked_) {
    warnedUnlocked_ = true;
    WriteLine(BuildLine(WARN, product, family, component, module, "", "",
                        "No semaphore set could be had for this log file; it is written without "
                        "its lock."));
  }
  std::string text;
  if (args != nullptr) {
    char buffer[kTextLimit + 1];
    va_list copy;
    va_copy(copy, *args);
    const int length = vsnprintf(buffer, kTextLimit, format, copy);
    va_end(copy);
    if (length >= 0) text = buffer;
  } else {
    text = format;
  }
  WriteLine(BuildLine(level, product, family, component, module, code, source, std::move(text)));
  if (locked) semaphore_->Unlock();
  return true;
}

void LogTargetDefault::WriteHeader(int level, const char* product, const char* family,
                                   const char* component, const char* module, bool lock) {
  headerPending_ = false;
  auto line = [&](const std::string& text) {
    Write(level, product, family, component, module, "", "", text.c_str(), nullptr, lock);
  };
  if (!headerTop_.empty()) line(headerTop_);
  for (const char* key : {kSklVersionKey, kBitKey, kOsLocaleKey, kOsNameKey, kOsVersionKey}) {
    for (const auto& entry : headerEntries_) {
      if (entry.first == key) line(entry.first + entry.second);
    }
  }
  if (!headerBottom_.empty()) line(headerBottom_);
}

void LogTargetDefault::WriteLine(const std::string& line) {
  if (!stream_.AppendLine(line)) writeFailed_ = true;
}

std::string LogTargetDefault::BuildLine(int level, const char* product, const char* family,
                                        const char* component, const char* module, const char* code,
                                        const char* source, std::string text) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  lastLineTime_ = now.tv_sec;
  // The date and time change once a second; the milliseconds are added to each line.
  if (stampSecond_ != now.tv_sec || stampText_.empty()) {
    struct tm local;
    char stamp[128] = {0};
    if (localtime_r(&now.tv_sec, &local) != nullptr) {
      strftime(stamp, sizeof stamp, "%x %X", &local);
    }
    stampText_ = stamp;
    stampSecond_ = now.tv_sec;
  }
  char millis[16];
  std::snprintf(millis, sizeof millis, ":%.3d", static_cast<int>(now.tv_nsec / 1000000));

  bool redacted = false;
  text = SanitizeLogText(text, maskedKeys_, redacted);
  const char* levelName = redacted ? "WARN" : LogLevelName(level);

  std::string line;
  line.reserve(stampText_.size() + text.size() + 128);
  line += stampText_;
  line += millis;
  auto field = [&](const char* value) {
    line += separator_;
    line += value;
  };
  line += separator_;
  line += '[';
  line += levelName;
  line += ']';
  for (const char* tag : {product, family, component, module, code, source}) field(OrEmpty(tag));
  field(threadIdEnabled_ ? std::to_string(platform::CurrentThreadId()).c_str() : "");
  field(std::to_string(geteuid()).c_str());
  line += separator_;
  line += text;
  return line;
}

bool LogTargetDefault::CheckRollover() {
  const size_t slash = filePath_.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : filePath_.substr(0, slash);
  const bool keepLogs = HasKeepMarker(dir + "//" + kKeepMarkerName);
  // The size and the copy are read from the log file itself, never through something a user put
  // at its path in the log's folder: a link or a hard link there counts as no readable size.
  uint64_t size = 0;
  if (!GetLogFileSize(filePath_, size)) return false;
  if (size < RolloverLimit(level_)) return true;

  headerPending_ = true;
  stream_.Close();
  std::string archive = filePath_;
  std::string extension;
  std::string stamp;
  GetPathExtension(filePath_, extension);
  RemovePathExtension(archive);
  GetTimestampString(stamp);
  archive += " " + stamp + "." + extension;
  if (CopyLogFile(filePath_, archive)) {
    const int links = CheckPathLinks(filePath_, true, true);
    if (links == kPathIsSymbolicLink) {
      DeleteFile(filePath_);
    } else if (links == kPathHasNoLinks) {
      TruncateLogFile(filePath_);
    }
  }
  const bool reopened = OpenStream(stream_);
  if (!keepLogs) PruneArchives(kArchiveDays);
  return reopened;
}

void LogTargetDefault::PruneArchives(int days) {
  const size_t slash = filePath_.rfind('/');
  if (slash == std::string::npos) return;
  const std::string dir = filePath_.substr(0, slash);
  const std::string live = fileName_;
  std::string stem = fileName_;
  RemovePathExtension(stem);
  if (stem.empty()) return;
  std::vector<std::string> keepPrefixes;
  for (int d = 0; d < days; ++d) {
    std::string date;
    if (GetDateString(-d, date)) keepPrefixes.push_back(stem + " " + date);
  }

  const FileDescriptor dirFd(
      open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) return;
  FileDescriptor listFd(fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0));
  DIR* entries = listFd.valid() ? fdopendir(listFd.get()) : nullptr;
  if (entries == nullptr) return;
  listFd.Release();  // the directory stream owns it now
  // Entries of the folder that belong to the log; a folder among them counts as one entry.
  std::vector<std::string> candidates;
  std::vector<std::string> strays;
  while (struct dirent* entry = readdir(entries)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !StartsWith(name, stem)) continue;
    bool keep = name == live;
    for (const std::string& prefix : keepPrefixes) keep = keep || StartsWith(name, prefix);
    (keep ? candidates : strays).push_back(name);
  }
  closedir(entries);
  for (const std::string& name : strays) RemoveEntryAt(dirFd.get(), name.c_str());
  // Full paths in one folder sort as their names do.
  std::sort(candidates.begin(), candidates.end());
  const size_t keepCount = static_cast<size_t>(days) + 1;
  for (size_t i = 0; i + keepCount < candidates.size(); ++i) {
    RemoveEntryAt(dirFd.get(), candidates[i].c_str());
  }
}

}  // namespace feyda
