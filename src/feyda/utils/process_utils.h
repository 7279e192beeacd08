#pragma once

#include <string>
#include <vector>

namespace feyda {

class AbstractLogger;

// Starting programs, measuring folders and a few small helpers of the installer launcher, the
// download pipeline and the catalog wrapper.
//
// Programs are started directly from an argument vector (never through a shell); `arguments`
// does not repeat the program path. An exit status is the program's exit code, or the number of
// the signal that ended it. None of these operations throws; output arguments are left untouched
// on failure except where an operation says otherwise. Each call is independent and may be made
// from any thread, except LaunchProcess with bringToFront, which belongs on the main thread.

// Readies a process for starting and waiting for children and for printing, whatever the program
// that started it left behind: SIGCHLD goes back to its default disposition, and standard input,
// output and error that are closed are opened on "/dev/null". Call first thing in main.
void PrepareProcessStart();

// Error codes that LaunchProcess writes to `outError`.
enum LaunchProcessError : unsigned long {
  kLaunchEmptyPath = 1,    // the program path is empty
  kLaunchNoProgram = 2,    // nothing exists at the program path
  kLaunchStartFailed = 3,  // the process could not be started
};

// Starts the program with the caller's standard input, output, error and working folder.
// With `bringToFront`, looks for up to 5 seconds for the child among the running applications and
// activates it. `outExitStatus` is 0 unless `wait`, in which case it is the child's exit status
// once it has ended. On failure `outError` is set (see above) and false returned; when starting
// fails `outExitStatus` is set to 0 as well. Messages go to `logger` (source "ProcessUtils").
bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   unsigned long& outError, bool wait, int& outExitStatus, bool bringToFront,
                   AbstractLogger* logger = nullptr);

// The whole file as text. False when the file does not exist, cannot be read (it must be a
// regular file of at most 256 MiB; a FIFO is refused without waiting) or is not UTF-8.
bool GetDataFromFile(const std::string& path, std::string& outText);

// Creates the folder `parent` + "/" + `prefix` + a new UUID string, mode 0700, and returns its
// path. Fails when `parent` is empty or when anything already exists under that name.
bool CreateFreshFolder(const std::string& parent, std::string& outPath,
                       const std::string& prefix = "");
// CreateFreshFolder below "/tmp".
bool CreateTempFolder(std::string& outPath);

}  // namespace feyda
