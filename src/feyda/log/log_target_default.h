#pragma once

#include <atomic>
#include <cstdarg>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "feyda/log/log_semaphore.h"
#include "feyda/log/log_stream.h"
#include "feyda/log_core/log_level.h"
#include "feyda/log_core/log_target_base.h"

namespace feyda {

// The log file target: filters messages by level and appends them to its file as lines of eleven
// fields (local time with milliseconds, level, the four logger tags, code, source, thread id,
// effective user id, text). Texts that look like access tokens are replaced as a whole, and the
// text of proxy-credential elements is masked. Writers in several processes are serialised by a
// semaphore keyed on the file's path (this user's alone unless SetLockSharing says otherwise); the
// file is rolled over by size (keeping at most the two newest archives of today and yesterday) and
// is never opened through a symbolic link.
//
// Calling order: construct; SetLogFile; RegisterTarget (which calls Start); any number of Write
// calls from any thread; destroy after the last message. Set-up calls are not thread-safe.
class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* name);
  // Gives back the semaphore (the last user of a file removes it) and closes the file.
  ~LogTargetDefault() override;

  // Opens `stream` on filePath for appending: a symbolic link at the path is deleted first and a
  // new regular file created in its place; a path below a linked folder, or a file with several
  // hard links, is refused. A file this call creates gets mode 0666.
  bool OpenStream(LogStream& stream);
  // Opens the file (in the console user's logs folder when no path was set), attaches to the
  // file's semaphore and rolls the file over when it is too big. False when not enabled or the
  // file cannot be opened.
  bool Start() override;
  bool Stop() override;
  // Always true. A message below the target's level is dropped, as is one that cannot get the
  // write lock when `lock` asks for it.
  bool Write(int level, const char* product, const char* family, const char* component,
             const char* module, const char* code, const char* source, const char* format,
             va_list* args, bool lock) override;
  void WriteHeader(int level, const char* product, const char* family, const char* component,
                   const char* module, bool lock) override;
  void WriteLine(const std::string& line) override;

  // Sets the level, then lowers it when a level switch file ("Feyda.trace", "Feyda.debug",
  // "ruvo.trace", "ruvo.debug") lies in the console user's logs folder.
  void SetLevel(int level);
  int GetLevel() const { return level_; }

  // Chooses the file: `fileName` (a bare name; null or empty keeps the current one) in `folder`
  // (null or empty: the console user's logs folder + "/Skyloom/SKL", created when missing). The
  // file exists after a successful call. False, with the target disabled, when the name is not bare
  // or the file cannot be opened.
  bool SetLogFile(const char* fileName, const char* folder);

  // Rolls the file over when it has reached the size limit of the level (10 MiB, 20 MiB at DEBUG,
  // 50 MiB at TRACE): its content moves to an archive beside it, the file starts again with a
  // header, and old archives are pruned unless the keep marker says otherwise. False when the size
  // cannot be read or the file cannot be reopened. Called with the write lock held.
  bool CheckRollover();
  // Removes every entry of the file's folder whose name starts with the file's stem except the
  // live file and the `days` + 1 newest of those made in the last `days` days (the live file
  // among them). Never follows a symbolic link: a link is removed as a link.
  void PruneArchives(int days);

  // Whether other users' programs write the same file and share its lock (see LogSemaphore). A
  // file only this program writes keeps the default, a lock of this user's alone. Takes effect at
  // the next Start.
  void SetLockSharing(LogSemaphore::Sharing sharing) { lockSharing_ = sharing; }

  const std::string& fileName() const { return fileName_; }
  const std::string& filePath() const { return filePath_; }
  int level() const { return level_; }
  bool enabled() const { return enabled_; }
  bool started() const { return started_; }
  bool headerPending() const { return headerPending_; }
  // Whether the file was opened and every line written so far reached it.
  bool logWritten() const { return started() && !writeFailed_.load(); }
  // The header entries (key, value) in the order they were computed.
  const std::vector<std::pair<std::string, std::string>>& headerEntries() const {
    return headerEntries_;
  }

 private:
  std::string BuildLine(int level, const char* product, const char* family, const char* component,
                        const char* module, const char* code, const char* source, std::string text);
  bool DefaultFolder(std::string& out);

  std::string separator_ = " | ";
  std::string fileName_ = "Feyda.log";
  std::string filePath_;
  int level_ = INFO;
  LogStream stream_;
  bool enabled_ = true;
  bool started_ = false;
  std::unique_ptr<LogSemaphore> semaphore_;
  LogSemaphore::Sharing lockSharing_ = LogSemaphore::Sharing::kOwnerOnly;
  bool warnedUnlocked_ = false;  // the one WARN about lines written without the semaphore
  std::atomic<bool> writeFailed_{false};
  std::string headerTop_;
  std::vector<std::pair<std::string, std::string>> headerEntries_;
  std::string headerBottom_;
  std::vector<std::string> maskedKeys_;
  bool headerPending_ = false;
  bool threadIdEnabled_ = true;
  time_t lastRolloverCheck_ = 0;
  time_t lastLineTime_ = 0;
  // The formatted date and time of the second stampSecond_.
  time_t stampSecond_ = 0;
  std::string stampText_;
  // Threads of this process also wait for each other here, so that the file and the fields above
  // are only touched by the thread that holds the semaphore.
  std::mutex writeMutex_;
};

// Replaces a text that looks like an access token ("eyJ" followed later by ".eyJ") by a fixed
// notice, setting `outRedacted`; otherwise masks the text of the first element of each
// proxy-credential tag name (any letter case) with "****". This is what Write does to each text.
std::string SanitizeLogText(const std::string& text, const std::vector<std::string>& maskedKeys,
                            bool& outRedacted);

}  // namespace feyda
