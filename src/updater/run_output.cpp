/*
 * Writes output lines through C stdio by length, so a text holding null bytes prints whole.
 */
#include "updater/run_output.h"

#include <cstdio>

namespace updater {

const char kStarLine[] = "**************************************************";

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace updater
