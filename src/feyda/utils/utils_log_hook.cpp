/*
 * Formats printf-style messages for one process-wide hook, held in an atomic pointer so that it
 * can be swapped while other threads log.
 */
#include "feyda/utils/utils_log_hook.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace feyda {

namespace {
std::atomic<UtilsLogHook> gHook{nullptr};
}  // namespace

UtilsLogHook SetUtilsLogHook(UtilsLogHook hook) { return gHook.exchange(hook); }

void UtilsLog(int level, const char* source, const char* format, ...) {
  // Loaded once, so the pointer tested is the one called.
  UtilsLogHook hook = gHook.load();
  if (hook == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  // Measuring consumes a va_list, so it works on a copy.
  va_list sizing;
  va_copy(sizing, args);
  int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length >= 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    hook(level, "FeydaUtils", source != nullptr ? source : "", text.data());
  }
  va_end(args);
}

}  // namespace feyda
