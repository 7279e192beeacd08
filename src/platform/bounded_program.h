#pragma once

#include <string>
#include <vector>

namespace platform {

// One run of a program that must end within a time limit: the disk-image tool and the updater's
// self-update installer, which run as root with what the caller has checked.
struct BoundedProgram {
  // The program's path; also its argv[0].
  std::string path;
  // When not negative, an open descriptor of the file to run: the child executes exactly the file
  // that this descriptor refers to (the one the caller has read and checked), whatever is found at
  // `path` by then. The caller keeps ownership.
  int programFd = -1;
  // When not negative, a descriptor the program keeps open (the instance lock): a lock held
  // through it stays held while the program runs, also after this process has gone.
  int inheritedFd = -1;
  std::vector<std::string> arguments;  // without the program path
  // The folder the program starts in; empty: the folder that holds `path`.
  std::string workingFolder;
  // Collect the program's standard output (up to `maxOutputBytes`); otherwise it is discarded.
  bool captureOutput = false;
  size_t maxOutputBytes = 1 << 20;
  // The program and everything it started in its process group are killed when it has not ended
  // after this long.
  int timeoutMs = 10 * 60 * 1000;
};

// How a bounded run ended.
struct BoundedProgramResult {
  bool started = false;   // the process was created and the program was executed
  int startError = 0;     // when it was not executed: the system's error number
  bool timedOut = false;  // it was killed at the time limit
  int exitStatus = -1;    // its exit code, or 128 + the signal that ended it
  std::string output;     // standard output when captured
};

// Runs the program with standard input and error on /dev/null, no inherited descriptors besides
// those three, and this process's environment, and waits for its end or the time limit. True
// when it ran to its end (any exit status); false when it could not be started or timed out.
bool RunBoundedProgram(const BoundedProgram& program, BoundedProgramResult& result);

}  // namespace platform
