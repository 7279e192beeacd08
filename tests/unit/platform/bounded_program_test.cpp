/*
 * Checks that a program started through RunBoundedProgram sees the environment of the calling
 * process, using a small shell script that prints two variables.
 */
#include "platform/bounded_program.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace platform {
namespace {

// Installers rely on the variables they were started with (HOME, LANG, TMPDIR).
TEST(RunBoundedProgram, ChildGetsThisProcesssEnvironment) {
  kestrun_test::TempDir dir;
  const std::string script = dir / "env";
  kestrun_test::WriteFile(script, "#!/bin/sh\nprintf '%s|%s' \"$LANG\" \"$KESTRUN_PROBE\"\n");
  // A freshly written file has no execute permission, and the script is started directly by its
  // path.
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("KESTRUN_PROBE", "inherited", 1);
  BoundedProgram program;
  program.path = script;
  program.captureOutput = true;
  program.timeoutMs = 60 * 1000;
  BoundedProgramResult result;
  EXPECT_TRUE(RunBoundedProgram(program, result));
  // Removed before the expectations, so the probe does not reach later tests in this process.
  unsetenv("KESTRUN_PROBE");
  EXPECT_EQ(0, result.exitStatus);
  EXPECT_EQ("de_DE.UTF-8|inherited", result.output);
}

}  // namespace
}  // namespace platform
