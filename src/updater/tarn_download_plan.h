#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "feyda/utils/xml_parser.h"
#include "tarn/product_update.h"

// Which Tarn updates a run downloads: decided here from the catalog's answer and the product
// filter, before anything is fetched, so that the download loop only fetches, reports and records.
//
// The rules:
// - Every record that is to be installed is wanted: the drivers and their dependencies. A driver
//   that is up to date is not, though it still carries its dependencies' deployment at install.
// - With a product rule, a wanted record that the rule does not keep is filtered out, except a
//   dependency that is to be installed of a driver the rule keeps: it comes with its driver. A
//   kept driver's dependency that is up to date is never queued.
//
// A pure function of its inputs: nothing is fetched, logged or changed.

namespace updater {

// The product rule as a test of one Tarn record: its product code and base version against the
// filter. Empty when the rule does not apply (no product filter and the Tarn path on): every
// record is kept then.
using TarnProductRule = std::function<bool(const Tarn::ProductUpdate&)>;
TarnProductRule MakeTarnProductRule(bool tarnProductsEnabled,
                                    const std::map<std::string, std::set<std::string>>& filter);

struct TarnDownloadPlan {
  std::set<Tarn::ProductUpdate*> wanted;  // every record to be installed, before the rule
  // Wanted records the rule leaves out, in display order; each is logged.
  std::vector<Tarn::ProductUpdate*> filtered;
  // Dependencies to be installed of the drivers the rule keeps: queued whatever the rule says.
  std::set<Tarn::ProductUpdate*> broughtBack;
  // What is downloaded: the wanted records less the filtered ones, and those brought back.
  std::set<Tarn::ProductUpdate*> queued;
};

TarnDownloadPlan PlanTarnDownloads(const Tarn::DriverUpdateMap& latest,
                                   const TarnProductRule& rule);

// The Vyre catalog address that an override file's VyreProducts entry gives: "Domain[:Port]URL",
// with "https://" in front when that names no scheme. False, with `out` untouched, when the
// document has no such entry or its Domain or URL is missing or empty.
bool VyreUrlFromOverrides(feyda::XMLParser& overrides, std::string& out);

}  // namespace updater
