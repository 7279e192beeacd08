/*
 * Chooses the catalog records to fetch and derives a catalog address from an override document.
 * The plan holds pointers to the caller's records, so those must outlive it.
 */
#include "updater/tarn_download_plan.h"

#include "updater/tarn_names.h"
#include "updater/update_filters.h"

namespace updater {

TarnProductRule MakeTarnProductRule(bool tarnProductsEnabled,
                                    const std::map<std::string, std::set<std::string>>& filter) {
  if (!ProductRuleApplies(tarnProductsEnabled, filter)) return {};
  // The filter is captured by copy, so the rule stays usable after the caller's map is gone.
  return [filter](const Tarn::ProductUpdate& update) {
    return IsProductKept(filter, update.property(Tarn::kSAPCode),
                         update.property(Tarn::kBaseVersion));
  };
}

TarnDownloadPlan PlanTarnDownloads(const Tarn::DriverUpdateMap& latest,
                                   const TarnProductRule& rule) {
  TarnDownloadPlan plan;
  for (const auto& [driver, dependencies] : latest) {
    if (driver->toBeInstalled) plan.wanted.insert(driver);
    for (Tarn::ProductUpdate* dependency : dependencies) {
      if (dependency->toBeInstalled) plan.wanted.insert(dependency);
    }
  }
  plan.queued = plan.wanted;
  // An empty rule keeps everything, so `queued` stays equal to `wanted`.
  if (!rule) return plan;
  for (Tarn::ProductUpdate* update : InDisplayOrder(plan.wanted)) {
    if (rule(*update)) continue;
    plan.filtered.push_back(update);
    plan.queued.erase(update);
  }
  // Runs after the filtering so that it can undo it. If the rule keeps driver A but not its
  // dependency B, B ends up in `filtered`, `broughtBack` and `queued`. This holds even when A
  // itself is up to date.
  for (const auto& [driver, dependencies] : latest) {
    if (!rule(*driver)) continue;
    for (Tarn::ProductUpdate* dependency : dependencies) {
      if (!dependency->toBeInstalled) continue;
      plan.broughtBack.insert(dependency);
      plan.queued.insert(dependency);
    }
  }
  return plan;
}

bool VyreUrlFromOverrides(feyda::XMLParser& overrides, std::string& out) {
  const std::string query = "/Overrides/Application[@appID='VyreProducts']/";
  std::string domain;
  std::string url;
  if (!overrides.stringValueForXQuery(query + "Domain", domain) ||
      !overrides.stringValueForXQuery(query + "URL", url) || domain.empty() || url.empty()) {
    return false;
  }
  std::string port;
  // The port is optional; a failed query counts as none.
  if (!overrides.stringValueForXQuery(query + "Port", port)) port.clear();
  std::string derived = domain;
  if (!port.empty()) derived += ":" + port;
  derived += url;
  if (derived.find("://") == std::string::npos) derived = "https://" + derived;
  out = derived;
  return true;
}

}  // namespace updater
