#pragma once

#include "feyda/log_core/logger.h"

namespace feyda {

// The small building blocks of the utility framework that take no logger (the native library
// loader, the events, the pipe transport) report their diagnostics through one process-wide hook.
// Kestrun installs none, so by default these messages are dropped; a program or a test that wants
// them installs a hook. The hook receives the level number, the framework tag "FeydaUtils", the
// reporting source ("NativeLibrary", "FeydaEvents", ...) and the formatted text, and may be called
// from any thread.
using UtilsLogHook = void (*)(int level, const char* tag, const char* source, const char* message);

// Installs `hook` (null removes it) and returns the one it replaces. Safe from any thread.
UtilsLogHook SetUtilsLogHook(UtilsLogHook hook);

// Formats the message and hands it to the installed hook; does nothing when none is installed.
void UtilsLog(int level, const char* source, const char* format, ...) FEYDA_PRINTF(3, 4);

// The file and process helpers report their failures through the module operations of the
// stand-alone logger, which is built on the utilities and so lies above them: the program hands
// those operations over with SetModuleLogHook at start-up (RouteModuleMessagesToStandaloneLogger).
// The hook receives the level number, the helper's module name and the formatted text. Without a
// hook the messages are dropped.
using ModuleLogHook = void (*)(int level, const char* module, const char* message);

// Installs `hook` (null removes it) and returns the one it replaces. Safe from any thread.
ModuleLogHook SetModuleLogHook(ModuleLogHook hook);

// Formats the message and hands it to the installed module hook; does nothing without one.
void ModuleLog(int level, const char* module, const char* format, ...) FEYDA_PRINTF(3, 4);

}  // namespace feyda
