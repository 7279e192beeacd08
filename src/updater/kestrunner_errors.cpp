// The explanation of Quellix error codes in the log, and the notification of the maker's update
// notifier.

#include <string>

#include "platform/notification.h"
#include "updater/kestrunner.h"
#include "updater/run_output.h"

namespace {

// What each Quellix error code means to an administrator reading the log. Codes not listed get
// the last message.
struct ErrorExplanation {
  int codes[8];
  int count;
  const char* message;
};

const ErrorExplanation kErrorExplanations[] = {
    {{3, 11, 12, 13, 14, 15, 28, 41},
     8,
     "Installer/Updater subsystem is already in use . Please retry later."},
    {{5, 6, 8}, 3, "Installer/Updater authorization/elevation cancelled by the user."},
    {{23},
     1,
     "Updater is suppressed on the target machine. Please enable Updater for Kestrun to work."},
    {{25, 27}, 2, "The Updater preference data is corrupted.."},
    {{36}, 1, "There are no applicable updates, the system is already up-to-date."},
    {{37},
     1,
     "Some update/install conflicting state is detected. Please try closing the conflicting "
     "process or restart the system."},
};
constexpr char kUnknownErrorExplanation[] = "Some internal error has occurred. Please retry.";

constexpr char kNotificationName[] =
    "com.corvane.corvane_application_manager.CVAMUpdatesNotifier.UpdateUI_Notification";
constexpr char kNotificationObject[] =
    "com.corvane.corvane_application_manager.CVAMUpdatesNotifier";

}  // namespace

void Kestrunner::handleQLXErrorCodeLogging(int errorCode) {
  feyda::Logger log = feyda::KestrunLogger();
  const updater::OperationTrace trace(log, "handleQLXErrorCodeLogging");
  const char* message = kUnknownErrorExplanation;
  for (const ErrorExplanation& row : kErrorExplanations) {
    for (int i = 0; i < row.count; ++i) {
      if (row.codes[i] == errorCode) message = row.message;
    }
  }
  log.Error("", "%s", message);
  log.Error("", "Quellix returned error code (%d).", errorCode);
}

void Kestrunner::postUpdateNotification() {
  platform::PostDistributedNotification(kNotificationName, kNotificationObject);
}
