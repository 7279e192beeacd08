#include "feyda/utils/native_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "feyda/log_core/log_level.h"
#include "feyda/utils/utils_log_hook.h"
#include "platform/file_reader.h"

namespace feyda {

namespace {
const char kSource[] = "NativeLibrary";
}  // namespace

NativeLibrary::~NativeLibrary() {
  if (handle != nullptr) dlclose(handle);
}

bool NativeLibrary::Load(const std::string& path) {
  if (handle != nullptr) return true;
  // dlopen reads an empty name as "the program itself"; a library path must name a file.
  if (path.empty()) {
    UtilsLog(WARN, kSource, "Unable to load library at path: %s. Error: %s", path.c_str(),
             "empty path");
    return false;
  }
  // The loader would wait for ever on a FIFO planted at the path: only a regular file is loaded.
  platform::RegularFile file;
  const int error = file.Open(path, UINT64_MAX);
  if (error != 0) {
    UtilsLog(WARN, kSource, "Unable to load library at path: %s. Error: %s", path.c_str(),
             error == EINVAL ? "not a regular file" : strerror(error));
    return false;
  }
  file.Close();
  void* loaded = dlopen(path.c_str(), RTLD_NOW);
  if (loaded == nullptr) {
    const char* error = dlerror();
    UtilsLog(WARN, kSource, "Unable to load library at path: %s. Error: %s", path.c_str(),
             error != nullptr ? error : "unknown error");
    return false;
  }
  handle = loaded;
  return true;
}

void* NativeLibrary::GetSymbol(const std::string& name) const {
  if (handle == nullptr) return nullptr;
  return dlsym(handle, name.c_str());
}

bool NativeLibrary::Unload() {
  if (handle == nullptr) return false;
  if (dlclose(handle) != 0) return false;
  handle = nullptr;
  return true;
}

}  // namespace feyda
