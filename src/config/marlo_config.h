#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/marlo_key.h"
#include "feyda/log_core/logger.h"

// The logger of the Marlo configuration, with the tags its messages carry.
inline feyda::Logger MarloConfigLogger() {
  return feyda::Logger("MarloConfigPreferences", "", "Zelvik", "EDTUtilities",
                       "MarloConfigPreferences");
}

// The host redirections of the signed Marlo enterprise configuration. An administrator may leave
// MarloConfig.xml in the maker's folder (Feyda/Tevra/Marlo/ below it) to point the maker's web
// hosts at internal mirrors; it is used only when its detached signature file (MarloConfig.sig)
// verifies with the verification key. Anything wrong with the configuration leaves every address
// unchanged and is logged through the logger; nothing is reported to the caller.
//
// A MarloConfig is a short-lived local of one thread. It loads the configuration on the first
// getRedirectedUrl and keeps it for its life.
class MarloConfig {
 public:
  // Reads the configuration of the maker's folder of this machine and verifies it with the
  // key built into the program.
  explicit MarloConfig(feyda::Logger logger);
  // Reads the configuration below `corvaneFolder` (in place of the maker's folder) and verifies it
  // with `key`; for tools and tests that work on a copy of a machine's files.
  MarloConfig(feyda::Logger logger, std::string corvaneFolder, MarloPublicKey key);

  // The address to use in place of `url`: with the redirection for the whole address (without its
  // query, which is kept), else for its scheme and host, else for its bare host; `url` itself when
  // none applies. The first call loads the configuration; a failed load is not retried.
  std::string getRedirectedUrl(const std::string& url);

  // (Re)loads `redirections` from the configuration file. True when the file was found, its
  // signature verified and its XML loaded; `redirections` is empty after any failure.
  bool initLocalConfig();

  // True when the signature file beside the configuration at `path` holds the configuration's
  // size and a valid signature of its digest.
  bool validateConfigSignature(const std::string& path);

  // The configuration file's path, or nothing when the maker's folder is unknown.
  std::optional<std::string> configPath() const;

  // From a "from" text to its "to" text; the first entry of the file for a "from" text wins.
  std::map<std::string, std::string> redirections;
  // Set once the first load was attempted, whatever its outcome.
  bool loaded = false;

  // What the last load found: no configuration, one that is applied, or one that is present but
  // not applied, with the reason ("no signature file", "size differs", "signature does not
  // verify", "not well-formed").
  enum class Outcome { kAbsent, kApplied, kRejected };
  Outcome outcome = Outcome::kAbsent;
  std::string rejectionReason;

 private:
  feyda::Logger logger_;
  std::optional<std::string> corvaneFolder_;  // the maker's folder of the machine when not set
  MarloPublicKey key_;
};
