#include "feyda/utils/native_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "feyda/log_core/log_level.h"
#include "unit/feyda/utils/utils_log_hook_capture.h"

namespace feyda {
namespace {

// Defined ahead of the two paths built from it, because constants in one file are initialised in
// order of definition.
const std::string kFixtureDir = KESTRUN_BUILD_DIR "/tests/unit/feyda/utils/fixtures/native_fixture";
const std::string kFixture = kFixtureDir + "/libnative_fixture.so";
const std::string kUnresolvedFixture = kFixtureDir + "/libnative_fixture_unresolved.so";

// Whether the dynamic loader still holds the library at `path` (without loading it).
bool LoaderHolds(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this call the check itself
  // would keep the library loaded.
  dlclose(handle);
  return true;
}

using AnswerFunction = int (*)();

TEST(NativeLibrary, LoadsLooksUpAndUnloads) {
  // If the fixture were already loaded, the checks after Load and Unload would prove nothing.
  ASSERT_FALSE(LoaderHolds(kFixture));
  NativeLibrary library;
  ASSERT_TRUE(library.Load(kFixture));
  EXPECT_TRUE(library.IsLoaded());
  EXPECT_TRUE(LoaderHolds(kFixture));

  auto answer = reinterpret_cast<AnswerFunction>(library.GetSymbol("native_fixture_answer"));
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(42, answer());
  EXPECT_EQ(nullptr, library.GetSymbol("native_fixture_missing"));

  // A second Load keeps the first library and ignores its path.
  EXPECT_TRUE(library.Load("/nonexistent/libother.so"));
  // The same address as before shows that the first library is still the one in use.
  EXPECT_EQ(reinterpret_cast<void*>(answer), library.GetSymbol("native_fixture_answer"));

  EXPECT_TRUE(library.Unload());
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_FALSE(LoaderHolds(kFixture));
  EXPECT_EQ(nullptr, library.GetSymbol("native_fixture_answer"));
  EXPECT_FALSE(library.Unload());

  // The object can load again once it is empty.
  ASSERT_TRUE(library.Load(kFixture));
  EXPECT_NE(nullptr, library.GetSymbol("native_fixture_answer"));
}

TEST(NativeLibrary, EmptyObjectHasNothingToGiveOrClose) {
  NativeLibrary library;
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(nullptr, library.GetSymbol("native_fixture_answer"));
  EXPECT_FALSE(library.Unload());
}

TEST(NativeLibrary, DestructorUnloads) {
  {
    NativeLibrary library;
    ASSERT_TRUE(library.Load(kFixture));
    ASSERT_TRUE(LoaderHolds(kFixture));
  }
  EXPECT_FALSE(LoaderHolds(kFixture));
}

TEST(NativeLibrary, FailedLoadsAreReportedAndLeaveTheObjectEmpty) {
  struct Case {
    std::string path;
    const char* errorPart;  // expected in the loader's error text
  };
  const Case cases[] = {
      {kFixtureDir + "/libnot_there.so", "No such file"},
      {kUnresolvedFixture, "native_fixture_defined_nowhere"},  // every symbol resolved at load
      {"", "empty path"},  // not the program itself, which dlopen would give
      {KESTRUN_SOURCE_DIR "/CMakeLists.txt", "invalid ELF header"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, made before the load, lets the count below be exactly one.
    feyda_test::UtilsLogCapture capture;
    NativeLibrary library;
    EXPECT_FALSE(library.Load(c.path)) << c.path;
    EXPECT_FALSE(library.IsLoaded()) << c.path;
    auto messages = capture.messages();
    ASSERT_EQ(1u, messages.size()) << c.path;
    EXPECT_EQ(WARN, messages[0].level);
    EXPECT_EQ("NativeLibrary", messages[0].source);
    EXPECT_EQ("FeydaUtils", messages[0].tag);
    const std::string prefix = "Unable to load library at path: " + c.path + ". Error: ";
    // Only the start of the message is fixed; the rest is the loader's own text, so it is searched
    // for a telling part.
    EXPECT_EQ(prefix, messages[0].text.substr(0, prefix.size())) << messages[0].text;
    EXPECT_NE(std::string::npos, messages[0].text.find(c.errorPart)) << messages[0].text;
  }
  // A load that fails on a missing symbol must not leave the library behind in the process.
  EXPECT_FALSE(LoaderHolds(kUnresolvedFixture));
}

}  // namespace
}  // namespace feyda
