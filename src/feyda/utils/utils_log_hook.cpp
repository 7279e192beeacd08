/*
 * Two printf-style entry points each read their own process-wide atomic hook, format through one
 * shared helper, and call the hook synchronously on the caller's thread.
 */
#include "feyda/utils/utils_log_hook.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace feyda {

namespace {

std::atomic<UtilsLogHook> gHook{nullptr};
std::atomic<ModuleLogHook> gModuleHook{nullptr};

// The whole formatted text of `format` and its arguments; false when the arguments cannot be
// formatted.
bool FormatAll(const char* format, va_list args, std::vector<char>& text) {
  // The sizing pass leaves its list indeterminate, so it consumes a copy and `args` stays usable
  // for the writing pass.
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length < 0) return false;
  // The length excludes the terminating NUL: "abc" gives 3 and needs 4 bytes.
  text.resize(static_cast<size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return true;
}

}  // namespace

UtilsLogHook SetUtilsLogHook(UtilsLogHook hook) { return gHook.exchange(hook); }

ModuleLogHook SetModuleLogHook(ModuleLogHook hook) { return gModuleHook.exchange(hook); }

void UtilsLog(int level, const char* source, const char* format, ...) {
  // Loaded once, so the null test and the call use the same pointer even if another thread swaps
  // the hook meanwhile.
  UtilsLogHook hook = gHook.load();
  if (hook == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vector<char> text;
  if (FormatAll(format, args, text))
    hook(level, "FeydaUtils", source != nullptr ? source : "", text.data());
  va_end(args);
}

void ModuleLog(int level, const char* module, const char* format, ...) {
  ModuleLogHook hook = gModuleHook.load();
  if (hook == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vector<char> text;
  // A null `module` reaches the hook unchanged, whereas UtilsLog replaces a null source with "".
  if (FormatAll(format, args, text)) hook(level, module, text.data());
  va_end(args);
}

}  // namespace feyda
