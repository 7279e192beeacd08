#pragma once

#include <string>

namespace feyda {

// One dynamically loaded library, owned by this object and closed by its destructor. The owner
// keeps it alive for as long as it uses any address looked up in it. Not copyable; no locking,
// each object is used by its owner's thread. Failures are reported through the utility log hook
// (source "NativeLibrary").
class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // Loads the library at `path`, resolving all its symbols at once; true on success. True at once,
  // with `path` ignored, when a library is already held. An empty path or a library that cannot
  // be loaded gives false and leaves the object empty.
  bool Load(const std::string& path);

  bool IsLoaded() const { return handle != nullptr; }

  // The address of the exported symbol `name`; null when nothing is loaded or it is missing.
  void* GetSymbol(const std::string& name) const;

  // Closes the library. False when nothing is loaded, or when closing fails (the library is then
  // still held).
  bool Unload();

 private:
  void* handle = nullptr;
};

}  // namespace feyda
