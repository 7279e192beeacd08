#include <gtest/gtest.h>

#include <array>

#include "harbo/harbo_update.h"
#include "platform/standard_folders.h"
#include "support/mac_tree.h"
#include "unit/harbo/harbo_test_support.h"

namespace {

inventory_test::BundleSpec Editor(const char* identifier, const char* version) {
  return {{{"CFBundleIdentifier", identifier},
           {"CFBundleVersion", version},
           {"CFBundleExecutable", "Main"}},
          {inventory_test::kX86_64},
          true};
}

// The versions the detection finds on a machine with the given PDF editors (path, identifier,
// CFBundleVersion).
std::string Detect(const std::vector<std::array<const char*, 3>>& editors) {
  return harbo_test::OnSimulatedMac(
      [] {
        harbo_test::SavedHarboState saved;
        Harbo::pellumVersion = "15.0";
        Harbo::lectraVersion = "15.0";
        const bool pellum = Harbo::detectInstalledMajorVersion(true);
        const bool lectra = Harbo::detectInstalledMajorVersion(false);
        // The file the system was asked about does not stay behind.
        std::string folder;
        const bool left = platform::TemporaryFolder(folder) &&
                          access((folder + "/TempFileForLangPack.pdf").c_str(), F_OK) == 0;
        return std::string(pellum ? "P" : "-") + Harbo::pellumVersion + " " + (lectra ? "L" : "-") +
               Harbo::lectraVersion + (left ? " left" : "");
      },
      [&](const std::string& tree) {
        for (const auto& e : editors) {
          inventory_test::WriteBundle(tree + e[0], Editor(e[1], e[2]));
        }
      });
}

TEST(DetectInstalledMajorVersion, TakesTheFirstCopyWithAFullVersion) {
  struct Case {
    std::vector<std::array<const char*, 3>> editors;
    const char* found;
  };
  const Case cases[] = {
      {{{"/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app", "com.corvane.Pellum.Pro",
         "23.008.20458"},
        {"/Applications/Corvane Lectra.app", "com.corvane.Lectra", "20.001.3"}},
       "P23.0 L20.0"},
      // Two parts are not enough: the version stays as it was.
      {{{"/Applications/Corvane Pellum Pro/Corvane Pellum Pro.app", "com.corvane.Pellum.Pro",
         "23.008"}},
       "-15.0 -15.0"},
      // Copies are looked at in the order the system gives; the first that qualifies wins.
      {{{"/Applications/A Pellum.app", "com.corvane.Pellum.Pro", "21.0"},
        {"/Applications/B Pellum.app", "com.corvane.Pellum.Pro", "14.9.9"},
        {"/Applications/C Pellum.app", "com.corvane.Pellum.Pro", "22.1.1"},
        {"/Applications/D Pellum.app", "com.corvane.Pellum.Pro", "24.1.1"}},
       "P22.0 -15.0"},
      {{{"/Applications/Other.app", "com.example.pdf", "30.1.1"}}, "-15.0 -15.0"},
      {{}, "-15.0 -15.0"},  // nothing edits a PDF
  };
  for (const Case& c : cases) EXPECT_EQ(c.found, Detect(c.editors)) << c.found;
}

}  // namespace
