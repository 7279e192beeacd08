#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/marlo_sampling.h"
#include "support/temp_dir.h"

extern char** environ;

// Small helpers shared by the Marlo configuration tests: a private temporary folder, whole-file
// reads and writes (support/temp_dir.h), and running a program with its output captured.
namespace marlo_test {

inline const std::string kSourceDir = KESTRUN_SOURCE_DIR;
inline const std::string kTestPrivateKey =
    kSourceDir + "/sim/keys/marlo-test-private.FIXTURE-ONLY.der";
inline const std::string kTestPublicKey = kSourceDir + "/sim/keys/marlo-test-public.der";
inline const std::string kMarloSign = std::string(KESTRUN_BUILD_DIR) + "/tools/marlo-sign";
inline const std::string kPySign = kSourceDir + "/tests/unit/config/fixtures/marlo_pysign.py";

using kestrun_test::ReadFile;
using kestrun_test::TempDir;
using kestrun_test::WriteFile;

// Creates every missing folder of `path`.
inline void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

struct RunResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) with standard output and standard error captured.
inline RunResult RunProgram(const std::vector<std::string>& argv) {
  TempDir capture;
  const std::string outPath = capture / "out", errPath = capture / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  RunResult result;
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// Signs `config` with the test key through the independent Python signer, which signs any
// bytes: for configurations that marlo-sign refuses to sign.
inline RunResult PySignWithTestKey(const std::string& config) {
  using namespace marlo;
  const std::string sampling = std::to_string(kSamplingThreshold) + "," +
                               std::to_string(kPieceSize) + "," + std::to_string(kMediumFrom) +
                               "," + std::to_string(kLargeFrom) + "," +
                               std::to_string(kSmallStride) + "," + std::to_string(kMediumStride) +
                               "," + std::to_string(kLargeStride);
  return RunProgram({"/usr/bin/python3", kPySign, "sign", "--key", kTestPrivateKey, "--sampling",
                     sampling, config});
}

}  // namespace marlo_test
