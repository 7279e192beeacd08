/*
 * Checks which document deploys each downloaded update and which one stands by as its fallback. A
 * case builds records and a driver-to-dependencies map in a Catalog, the loop gathers the records
 * flagged as downloaded, and the planner gets both together with a filter predicate. The plan is
 * compared as text: "CSHR: ORBT{CSHR,ORBT} / CSHR{CSHR}" means that ORBT's document deploys CSHR
 * along with ORBT, and that CSHR's own document is the fallback.
 */
#include "updater/tarn_install_plan.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include "unit/updater/tarn_catalog.h"

namespace {

using Tarn::ProductUpdate;

using tarn_test::Catalog;

TEST(PlanTarnInstalls, EachUpdateIsDeployedOnceByTheDocumentThatCoversIt) {
  struct Case {
    const char* what;
    void (*make)(Catalog& c, Tarn::DriverUpdateMap& latest);
    const char* keptOnly;  // the filter keeps only this product code; null: everything
    const char* plan;
  };
  const Case cases[] = {
      {"a shared dependency that is a driver itself is covered by the driver that needs it",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("ORBT")] = {c.record("CSHR")};
         latest[c["CSHR"]] = {};
       },
       nullptr, "CSHR: ORBT{CSHR,ORBT} / CSHR{CSHR}\nORBT: ORBT{CSHR,ORBT}\n"},
      {"a driver that is another driver's dependency is deployed once, its own dependency alone",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("ORBT")] = {c.record("CSHR")};
         // A driver's document names its direct dependencies only. ORBT's covers CSHR but not
         // LIBX, so LIBX is sent alone, although CSHR's fallback document lists it as well.
         latest[c["CSHR"]] = {c.record("LIBX", false)};
       },
       nullptr,
       "CSHR: ORBT{CSHR,ORBT} / CSHR{CSHR,LIBX}\nLIBX: LIBX alone{LIBX}\nORBT: ORBT{CSHR,ORBT}\n"},
      {"a dependency that is no driver is covered, and may deploy alone",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("ORBT")] = {c.record("LIBX", false)};
       },
       nullptr, "LIBX: ORBT{LIBX,ORBT} / LIBX alone{LIBX}\nORBT: ORBT{LIBX,ORBT}\n"},
      {"an up-to-date driver does not carry a dependency that has a document of its own",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* orbit = c.record("ORBT");
         // With both flags cleared ORBT gets no step, and its document is passed over because CSHR
         // can be deployed by its own.
         orbit->toBeInstalled = orbit->downloaded = false;
         latest[orbit] = {c.record("CSHR")};
         latest[c["CSHR"]] = {};
       },
       nullptr, "CSHR: CSHR{CSHR}\n"},
      {"an up-to-date driver carries a dependency nothing else can deploy",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* orbit = c.record("ORBT");
         orbit->toBeInstalled = orbit->downloaded = false;
         ProductUpdate* shared = c.record("CSHR");
         latest[orbit] = {shared};
         // Its own document would name media that are missing.
         ProductUpdate* missing = c.record("MISS");
         // MISS is to be installed but has no media, which rules out CSHR's own document. ORBT's
         // is then used although ORBT is up to date, and it installs just CSHR.
         missing->downloaded = false;
         latest[shared] = {missing};
       },
       nullptr, "CSHR: ORBT{CSHR}\n"},
      {"a ready driver's document stays usable when the filters drop one of its dependencies",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* barx = c.record("BARX", false);
         // This flag sets the case apart from a failed download: BARX is still to be installed and
         // has no media, yet ORBT's document just omits it.
         barx->excluded = true;
         barx->downloaded = false;
         latest[c.record("ORBT")] = {barx};
       },
       nullptr, "ORBT: ORBT{ORBT}\n"},
      {"a dependency that is up to date is no missing media: its driver still deploys",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* current = c.record("LIBX", false);
         current->toBeInstalled = current->downloaded = false;
         latest[c.record("ORBT")] = {current};
       },
       nullptr, "ORBT: ORBT{ORBT}\n"},
      {"a driver the filters leave out carries nothing; a filtered dependency is never named",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* foox = c.record("FOOX");
         foox->toBeInstalled = foox->downloaded = false;
         ProductUpdate* barx = c.record("BARX");
         barx->excluded = true;
         barx->downloaded = false;
         latest[foox] = {c.record("CSHR"), barx};
         // CSHR is looked up here, not recorded again: a second record would be a different
         // object, and the two drivers would no longer share one dependency.
         latest[c.record("ORBT")] = {c["CSHR"]};
         latest[c["CSHR"]] = {};
       },
       "ORBT", "CSHR: ORBT{CSHR,ORBT} / CSHR{CSHR}\nORBT: ORBT{CSHR,ORBT}\n"},
      {"an up-to-date driver the filters leave out carries nothing, even what nothing else can",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* foox = c.record("FOOX");
         foox->toBeInstalled = foox->downloaded = false;
         ProductUpdate* shared = c.record("CSHR");
         latest[foox] = {shared};
         ProductUpdate* missing = c.record("MISS");
         // CSHR's own document is ruled out for want of MISS, and FOOX's by the filter. CSHR was
         // downloaded, so it keeps its step, with no document to deploy it.
         missing->downloaded = false;
         latest[shared] = {missing};
       },
       "CSHR", "CSHR: none\n"},
      {"a driver whose dependency failed to download cannot deploy; the rest still can",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* shared = c.record("CSHR");
         // Not being excluded, the missing download blocks ORBT, whose step then reads "none".
         // CSHR itself was not downloaded and gets no step.
         shared->downloaded = false;
         latest[c.record("ORBT")] = {shared};
         latest[c.record("VEGA")] = {};
       },
       nullptr, "ORBT: none\nVEGA: VEGA{VEGA}\n"},
      {"nothing is planned for updates not downloaded in this run",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("ORBT")] = {};
         c["ORBT"]->downloaded = false;
       },
       nullptr, ""},
  };
  for (const Case& c : cases) {
    Catalog catalog;
    Tarn::DriverUpdateMap latest;
    c.make(catalog, latest);
    // Gathered after make has run, since the cases change the flags there. A record that is both a
    // driver and a dependency enters once.
    std::set<ProductUpdate*> downloaded;
    for (const auto& [driver, dependencies] : latest) {
      if (driver->downloaded) downloaded.insert(driver);
      for (ProductUpdate* d : dependencies) {
        if (d->downloaded) downloaded.insert(d);
      }
    }
    const std::string kept = c.keptOnly ? c.keptOnly : "";
    const updater::TarnInstallPlan plan = updater::PlanTarnInstalls(
        latest, downloaded,
        [&kept](const ProductUpdate& u) { return kept.empty() || u.property("SAPCode") == kept; });
    EXPECT_EQ(c.plan, Catalog::Describe(plan)) << c.what;
  }
}

}  // namespace
