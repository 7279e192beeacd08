#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "feyda/log/logger.h"

namespace feyda_test {

// A logger that keeps every message passed to Log/LogV, with its level and source, so that a test
// can check what a utility reported. Its target name is never registered, so nothing reaches a
// file.
class CapturingLogger : public feyda::Logger {
 public:
  struct Message {
    int level;
    std::string source;
    std::string text;
  };

  CapturingLogger() : feyda::Logger("unit-test-capture") {}

  void LogV(int level, const char* code, const char* source, const char* format,
            va_list args) override {
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    messages.push_back({level, source != nullptr ? source : "", text});
  }

  // The texts in order, one per line, for readable failure output.
  std::string texts() const {
    std::string all;
    for (const Message& m : messages) all += std::to_string(m.level) + " " + m.text + "\n";
    return all;
  }

  std::vector<Message> messages;
};

}  // namespace feyda_test
