#pragma once

// A simulated Mac with several kinds of installed products, for the product descriptions and
// the installed-apps inventory. Paths in the inventory are the machine's own (as the code under
// test sees them inside RunOnSimulatedMac).

#include "support/bookmark_builder.h"
#include "support/inventory_fixture.h"
#include "support/mac_tree.h"

namespace inventory_test {

inline void BuildSimulatedMac(const std::string& tree) {
  InventoryWriter w(InventoryPath(tree));
  w.begin();
  // A universal product with modules, a configuration fragment and a stripped package.
  MakeDirs(tree + "/Applications/Ph 2025/Ph.app");
  w.product("PHSP", "25.0.1", "64Bit", "1");
  auto ph = [&](const char* key, const std::string& value) {
    w.meta("PHSP", "25.0.1", "64Bit", key, value);
  };
  ph("InstallDir", "/Applications/Ph 2025");
  ph("AppLaunch", "[installdir]/Ph.app");
  ph("Platform", "macuniversal");
  ph("BaseVersion", "25.0");
  ph("InstallLang", "fr_FR");
  ph("Name", "Ph & Co");
  ph("BuildVersion", "25.0.1.12");
  ph("BuildGuid", "b-guid");
  ph("VyreEnvironment", "prod");
  ph("KelsoConfig.path", "[InstallDir]/kelso/[Temp]");
  ph("TamberConfig", "<TamberConfig><HostID>PHSP</HostID></TamberConfig>");
  ph("WispPluginConfig", "not <xml");
  ph("modules", "A,B");
  w.package("PHSP", "25.0.1", "64Bit", "Core", "25.0.1");
  w.package("PHSP", "25.0.1", "64Bit", "Core_stripped", "25.0.1");
  // A referenced product (a dependency of PHSP for its base version 13.0).
  MakeDirs(tree + "/Applications/Kb");
  w.product("KBRG", "13.0.2", "64Bit", "1");
  w.meta("KBRG", "13.0.2", "64Bit", "InstallDir", "/Applications/Kb");
  w.meta("KBRG", "13.0.2", "64Bit", "BaseVersion", "13.0");
  w.meta("KBRG", "13.0.2", "64Bit", "Platform", "osx10-64");
  w.meta("KBRG", "13.0.2", "64Bit", "isVisibleProduct", "false");
  w.reference("KBRG", "13.0", "64Bit", "PHSP", "25.0.1", "64Bit");
  // A universal product without stripped packages, its folder found through bookmark data.
  MakeDirs(tree + "/Applications/Il");
  w.product("ILST", "28.0", "64Bit", "1");
  w.meta("ILST", "28.0", "64Bit", "installDirBookmarkData",
         BookmarkBuilder::ForPath("/Applications/Il"));
  w.meta("ILST", "28.0", "64Bit", "AppLaunch", "/Applications/Il/Il.app");
  w.meta("ILST", "28.0", "64Bit", "Platform", "macuniversal");
  w.package("ILST", "28.0", "64Bit", "Core", "28.0");
  // The same product on two platforms.
  MakeDirs(tree + "/Applications/Dual");
  for (const char* family : {"32Bit", "64Bit"}) {
    const bool old = std::string(family) == "32Bit";
    w.product("DUAL", "1.0", family, "1");
    w.meta("DUAL", "1.0", family, "InstallDir", "/Applications/Dual");
    w.meta("DUAL", "1.0", family, "Platform", old ? "osx10" : "osx10-64");
    w.meta("DUAL", "1.0", family, "BuildVersion", old ? "1.0.32" : "1.0.64");
  }
  // Never listed: a Windows app package, a folder in the Trash, a platform that is not a Mac's,
  // a platform that differs from the row the platform text selects, a product not installed.
  MakeDirs(tree + "/Applications/Any");
  MakeDirs(tree + "/Users/a/.Trash/Gone");
  const char* hidden[][3] = {{"UWPX", "64Bit", "osx10-64"},
                             {"TRSH", "64Bit", "osx10-64"},
                             {"WINP", "64Bit", "win64"},
                             {"MISM", "32Bit", "macuniversal"},
                             {"OFFX", "64Bit", "osx10-64"}};
  for (const auto& h : hidden) {
    w.product(h[0], "1.0", h[1], std::string(h[0]) == "OFFX" ? "0" : "1");
    if (std::string(h[0]) == "TRSH") {
      // Its folder went to the Trash, and the bookmark data followed it there.
      w.meta(h[0], "1.0", h[1], "installDirBookmarkData",
             BookmarkBuilder::ForPath("/Users/a/.Trash/Gone"));
    } else {
      w.meta(h[0], "1.0", h[1], "InstallDir", "/Applications/Any");
    }
    w.meta(h[0], "1.0", h[1], "Platform", h[2]);
  }
  w.meta("UWPX", "1.0", "64Bit", "isUWPProduct", "true");
  w.product("MISM", "1.0", "64Bit", "1");  // the row that "macuniversal" reads
  w.meta("MISM", "1.0", "64Bit", "InstallDir", "/Applications/Any");
  w.meta("MISM", "1.0", "64Bit", "Platform", "osx10-64");
  w.commit();

  // The suite components.
  WriteBundle(
      tree + "/Applications/Utilities/Corvane Skyloom/SKL/Skyloom.app",
      {{{"CFBundleShortVersionString", "5.3"}, {"CFBundleExecutable", "Skyloom"}}, {kX86_64}});
  WriteBundle(tree +
                  "/Library/Application Support/Corvane/Corvane Desktop Common/CVDS/Corvane "
                  "Desktop Service.app",
              {{{"CFBundleExecutable", "Corvane Desktop Service"}}, {kX86_64}});
  // Pellum Pro copies, another PDF editor and an application that edits nothing.
  auto pellum = [](const char* version, std::vector<uint32_t> arches) {
    return BundleSpec{{{"CFBundleIdentifier", "com.corvane.Pellum.Pro"},
                       {"CFBundleVersion", version},
                       {"CFBundleName", "Pellum Pro"},
                       {"CFBundleExecutable", "Pellum"}},
                      arches,
                      true};
  };
  WriteBundle(tree + "/Applications/Pellum 2020/Pellum Pro.app",
              pellum("20.001.3", {kX86_64, kArm64}));
  WriteBundle(tree + "/Applications/Pellum Pro.app", pellum("23.008.20458", {kArm64}));
  WriteBundle(tree + "/Applications/Tools/Pellum Pro.app", pellum("23.001.1", {kArm64}));
  WriteBundle(tree + "/Applications/Other.app", {{{"CFBundleIdentifier", "com.example.other"},
                                                  {"CFBundleVersion", "1.0"},
                                                  {"CFBundleExecutable", "Other"}},
                                                 {kX86_64},
                                                 true});
  WriteBundle(tree + "/Applications/Viewer.app", {{{"CFBundleIdentifier", "com.corvane.Pellum.Pro"},
                                                   {"CFBundleVersion", "9.0"},
                                                   {"CFBundleExecutable", "Viewer"}},
                                                  {kX86_64},
                                                  false});
}

}  // namespace inventory_test
