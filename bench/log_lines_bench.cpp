// 100,000 log lines through feyda::Logger into Kestrun.log, beside the floor of the same number of
// plain lines of the same length, each one write(2) on an O_APPEND descriptor inside a System V
// semaphore pair.
//
//   log_lines_bench [lines]
//
// A log target looks up (and creates) the console user's logs folder and the system's standard
// folders, so the program runs itself again inside a bubblewrap sandbox with a private root and
// never touches the host's folders. Run as root. Prints both times and their ratio (target: at
// most 2).
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feyda/log/run_log.h"
#include "feyda/log_core/logger.h"
#include "support/bwrap.h"

namespace {

constexpr char kInside[] = "--inside-sandbox";
constexpr char kFloorFile[] = "/tmp/floor.log";
constexpr int kRounds = 3;
// A typical message of the update run.
constexpr char kMessage[] = "Download of channel %s progressed to %d percent (%lld bytes)";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool Change(int set, int delta) {
  struct sembuf op = {1, static_cast<short>(delta), SEM_UNDO};
  return semop(set, &op, 1) == 0;
}

// The floor: the same lines, already formatted, one write each under the semaphore pair.
double PlainLines(int lines, const std::string& line) {
  unlink(kFloorFile);
  const int fd = open(kFloorFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  const int set = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
  if (fd < 0 || set < 0) return -1;
  Change(set, 1);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) {
    Change(set, -1);
    if (write(fd, line.data(), line.size()) < 0) return -1;
    Change(set, 1);
  }
  const double elapsed = Seconds(start);
  semctl(set, 0, IPC_RMID);
  close(fd);
  return elapsed;
}

double LoggerLines(int lines) {
  feyda::Logger log = feyda::KestrunLogger();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lines; ++i) log.Info(kMessage, "AdobeUpdaterChannel", i % 100, 1024LL * i);
  return Seconds(start);
}

int Inside(int lines) {
  std::unique_ptr<feyda::LogTargetDefault> target = feyda::SetUpRunLog();
  if (target == nullptr || !target->started()) {
    std::fprintf(stderr, "the run log could not be set up\n");
    return 1;
  }
  // One line as the target writes it, for a floor of the same length.
  LoggerLines(1);
  std::string line;
  if (FILE* file = std::fopen(target->filePath().c_str(), "r")) {
    char buffer[8192];
    if (std::fgets(buffer, sizeof buffer, file) != nullptr) line = buffer;
    std::fclose(file);
  }
  double logger = 1e9, plain = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    logger = std::min(logger, LoggerLines(lines));
    plain = std::min(plain, PlainLines(lines, line));
  }
  std::printf(
      "%d lines: feyda::Logger to Kestrun.log %.3f s, plain write + semaphore pair %.3f s, "
      "ratio %.2f (target: at most 2)\n",
      lines, logger, plain, logger / plain);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 100000;
  if (argc >= 2 && std::strcmp(argv[1], kInside) != 0) lines = std::atoi(argv[1]);
  if (argc >= 3 && std::strcmp(argv[2], kInside) == 0) return Inside(lines);

  const std::string self = kestrun_test::SelfPath();
  if (self.empty()) return 1;
  const std::string dir = self.substr(0, self.rfind('/'));
  std::vector<std::string> args = kestrun_test::BwrapBaseArguments();
  args.insert(args.end(), {"--ro-bind", dir, dir, self, std::to_string(lines), kInside});
  const int status = kestrun_test::RunBwrap(args);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
