#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace feyda {

// A dotted version ("10.2.0.17") as five numbers, major first. A default-constructed value is
// 0.0.0.0.0; positions that a parsed text does not reach keep what was there before.
struct VersionNumbers {
  static constexpr size_t kCount = 5;

  VersionNumbers() = default;
  VersionNumbers(int64_t major, int64_t minor = 0, int64_t patch = 0, int64_t fourth = 0,
                 int64_t fifth = 0)
      : values{major, minor, patch, fourth, fifth} {}

  int64_t& operator[](size_t index) { return values[index]; }
  const int64_t& operator[](size_t index) const { return values[index]; }

  int64_t values[kCount] = {0, 0, 0, 0, 0};
};

// Splits `text` at "." and stores the leading number of each of the first five pieces
// (`StringToInt`) into positions 0 to 4 of `outNumbers`; positions beyond the pieces keep their
// values, and pieces beyond the fifth are ignored. Always true.
bool ParseVersion(const std::string& text, VersionNumbers& outNumbers);

// -1 when `a` is the smaller version, 1 when it is the larger, 0 when all five positions are equal.
// The first position that differs decides, numerically.
int CompareVersions(const VersionNumbers& a, const VersionNumbers& b);

}  // namespace feyda
