#pragma once

// Small file helpers for tests that build file trees (the folder and the
// file writer are the shared ones of support/temp_dir.h).

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace inventory_test {

using kestrun_test::TempDir;
using kestrun_test::WriteFile;

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

}  // namespace inventory_test
