/*
 * Runs tables of cases over the choice of records to download, the product rule that thins them,
 * and the address read from an overrides document. A download case fills a fresh Catalog and a map
 * from drivers to their dependencies, turns its filter text into a rule, and compares the four
 * sets of the resulting plan as one line of text. The Catalog owns the records while the map and
 * the plan point into it, so it must outlive both.
 */
#include "updater/tarn_download_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/updater/tarn_catalog.h"
#include "updater/tarn_names.h"
#include "updater/update_filters.h"

namespace {

using Tarn::ProductUpdate;
using tarn_test::Catalog;

// A set of records by product code in display order: "CSHR,ORBT".
std::string Codes(const std::set<ProductUpdate*>& updates) {
  // A set of pointers iterates in address order, which says nothing about the codes, so the
  // records are sorted first to give a stable text.
  std::string out;
  for (ProductUpdate* u : updater::InDisplayOrder(updates)) {
    out += (out.empty() ? "" : ",") + u->property("SAPCode");
  }
  return out;
}

// What the plan says: "wanted | filtered | brought back | queued".
std::string Describe(const updater::TarnDownloadPlan& plan) {
  // An empty set prints as nothing between its bars. The filtered records pass through a set, so
  // one listed twice would print once.
  return Codes(plan.wanted) + " | " +
         Codes(std::set<ProductUpdate*>(plan.filtered.begin(), plan.filtered.end())) + " | " +
         Codes(plan.broughtBack) + " | " + Codes(plan.queued);
}

TEST(PlanTarnDownloads, QueuesWhatIsToBeInstalledAndWhatAKeptDriverNeeds) {
  struct Case {
    const char* what;
    void (*make)(Catalog& c, Tarn::DriverUpdateMap& latest);
    const char* filter;  // the product filter ("ORBT#25.0"); null: no product rule
    const char* plan;
  };
  const Case cases[] = {
      {"without a rule every record to be installed is queued, drivers and dependencies",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("ORBT")] = {c.record("CSHR", false)};
         latest[c.record("VEGA")] = {};
       },
       nullptr, "CSHR,ORBT,VEGA |  |  | CSHR,ORBT,VEGA"},
      {"an up-to-date driver is not queued, its dependency to be installed is",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* orbit = c.record("ORBT");
         // Clearing this flag takes ORBT out of the wanted records, so it shows in no column, but
         // CSHR is still found through ORBT's entry in the map.
         orbit->toBeInstalled = false;
         latest[orbit] = {c.record("CSHR", false)};
       },
       nullptr, "CSHR |  |  | CSHR"},
      {"the rule leaves out what it does not keep",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("ORBT")] = {};
         latest[c.record("VEGA")] = {};
       },
       "ORBT", "ORBT,VEGA | VEGA |  | ORBT"},
      {"a kept driver brings its dependency to be installed, though the rule names it not",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         // The filter names only ORBT, so CSHR first counts as filtered; ORBT is kept and brings
         // it back. Queued is wanted less filtered plus brought back: {ORBT} plus {CSHR}.
         latest[c.record("ORBT")] = {c.record("CSHR", false)};
       },
       "ORBT", "CSHR,ORBT | CSHR | CSHR | CSHR,ORBT"},
      {"with a rule, a kept driver's up-to-date dependency is never queued",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         ProductUpdate* current = c.record("CSHR", false);
         // A dependency that is up to date is not even wanted, so it is neither filtered nor
         // brought back; LIBX, needed by the same driver, shows in all four columns.
         current->toBeInstalled = false;
         latest[c.record("ORBT")] = {current, c.record("LIBX", false)};
       },
       "ORBT", "LIBX,ORBT | LIBX | LIBX | LIBX,ORBT"},
      {"a dependency of a driver left out stays out",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("VEGA")] = {c.record("CSHR", false)};
         latest[c.record("ORBT")] = {};
       },
       "ORBT", "CSHR,ORBT,VEGA | CSHR,VEGA |  | ORBT"},
      {"the version in the filter is the base version",
       [](Catalog& c, Tarn::DriverUpdateMap& latest) {
         latest[c.record("ORBT")] = {};  // base version 1.0, codex version 1.0, build 1.0.1
       },
       "ORBT#1.0.1", "ORBT | ORBT |  | "},
  };
  for (const Case& c : cases) {
    Catalog catalog;
    Tarn::DriverUpdateMap latest;
    c.make(catalog, latest);
    std::map<std::string, std::set<std::string>> filter;
    // Without filter text the map stays empty and the rule made from it is empty too, which the
    // planner takes as keeping everything.
    if (c.filter != nullptr) {
      updater::PopulateProductVersionFilter(c.filter, ",", "#", filter);
    }
    const updater::TarnDownloadPlan plan =
        updater::PlanTarnDownloads(latest, updater::MakeTarnProductRule(true, filter));
    EXPECT_EQ(c.plan, Describe(plan)) << c.what;
  }
}

TEST(MakeTarnProductRule, AppliesWithAFilterOrWhenTheTarnPathIsOff) {
  Catalog catalog;
  ProductUpdate* orbit = catalog.record("ORBT");
  std::map<std::string, std::set<std::string>> none;
  std::map<std::string, std::set<std::string>> filter;
  updater::PopulateProductVersionFilter("ORBT#1.0", ",", "#", filter);
  EXPECT_FALSE(updater::MakeTarnProductRule(true, none));  // every record kept
  const updater::TarnProductRule off = updater::MakeTarnProductRule(false, none);
  // Asserted first so that an empty rule is never called. With the Tarn path off a rule exists
  // even without a filter, and since the empty filter names no product, ORBT is dropped.
  ASSERT_TRUE(off);
  EXPECT_FALSE(off(*orbit));
  const updater::TarnProductRule kept = updater::MakeTarnProductRule(true, filter);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept(*orbit));
}

}  // namespace

namespace {

TEST(VyreUrlFromOverrides, JoinsDomainPortAndPathAndAddsTheScheme) {
  // A complete entry for another application stands first, so a lookup that took the first
  // Application would return its address and fail the case.
  const auto entry = [](const std::string& fields) {
    return "<Overrides><Application appID=\"Other\"><Domain>other.example</Domain>"
           "<URL>/x</URL></Application><Application appID=\"VyreProducts\">" +
           fields + "</Application></Overrides>";
  };
  struct Case {
    std::string xml;
    bool ok;
    const char* url;
  };
  const Case cases[] = {
      {entry("<Domain>vyre.site.example</Domain><URL>/core/v4</URL>"), true,
       "https://vyre.site.example/core/v4"},
      {entry("<Domain>vyre.site.example</Domain><Port>8443</Port><URL>/core</URL>"), true,
       "https://vyre.site.example:8443/core"},
      {entry("<Domain>http://mirror.local</Domain><Port>8080</Port><URL>/c</URL>"), true,
       "http://mirror.local:8080/c"},  // a scheme given is kept
      {entry("<Domain>vyre.site.example</Domain><Port></Port><URL>/c</URL>"), true,
       "https://vyre.site.example/c"},
      {entry("<Domain></Domain><URL>/c</URL>"), false, "untouched"},
      {entry("<Domain>vyre.site.example</Domain>"), false, "untouched"},
      {"<Overrides><Application appID=\"Other\"><Domain>d</Domain><URL>/u</URL></Application>"
       "</Overrides>",
       false, "untouched"},  // no entry of the Vyre products
  };
  for (const Case& c : cases) {
    feyda::XMLParser overrides;
    ASSERT_TRUE(overrides.initWithXMLString(c.xml)) << c.xml;
    // Filled beforehand to show that a failed lookup leaves the caller's string alone. An empty
    // Domain or a missing URL is such a failure, while an empty Port only means that no port is
    // added.
    std::string url = "untouched";
    EXPECT_EQ(c.ok, updater::VyreUrlFromOverrides(overrides, url)) << c.xml;
    EXPECT_EQ(c.url, url) << c.xml;
  }
}

}  // namespace
