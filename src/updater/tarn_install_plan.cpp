/*
 * Turns the downloaded records into install steps in display order, each naming its document by
 * index in the plan. It first gathers the usable driver documents, whose needed media is all
 * there, then picks one for each ready update. A document enters the plan when a step first uses
 * it, so several steps can share one.
 */
#include "updater/tarn_install_plan.h"

#include <algorithm>
#include <map>

#include "updater/tarn_names.h"

namespace updater {

TarnInstallPlan PlanTarnInstalls(const Tarn::DriverUpdateMap& latest,
                                 const std::set<Tarn::ProductUpdate*>& downloaded,
                                 const std::function<bool(const Tarn::ProductUpdate&)>& isKept) {
  // Being in `downloaded` is not enough: the record's own flags must agree, so one excluded after
  // its download gets no step.
  const auto ready = [&downloaded](Tarn::ProductUpdate* u) {
    return u != nullptr && u->toBeInstalled && u->downloaded && !u->excluded &&
           downloaded.count(u) != 0;
  };

  // The usable driver documents, in display order of their drivers.
  std::vector<Tarn::ProductUpdate*> drivers;
  for (const auto& entry : latest) drivers.push_back(entry.first);
  std::vector<TarnDocument> usable;
  for (Tarn::ProductUpdate* driver : InDisplayOrder(drivers)) {
    // A driver to be installed went through the filters already (a dependency of a kept driver
    // comes with it); an up-to-date one is asked here.
    if (driver->toBeInstalled ? !ready(driver) : !isKept(*driver)) continue;
    // The lookup cannot miss, since `drivers` was filled from the keys of `latest`.
    const std::vector<Tarn::ProductUpdate*>& dependencies = latest.find(driver)->second;
    // One missing dependency rules out the whole document: with D1 ready and D2 still to be
    // installed but not downloaded, the driver's document is not used at all. Excluded and
    // up-to-date dependencies do not count as missing.
    const bool mediaMissing =
        std::any_of(dependencies.begin(), dependencies.end(), [&](Tarn::ProductUpdate* d) {
          return d != nullptr && d->toBeInstalled && !d->excluded && !ready(d);
        });
    if (mediaMissing) continue;
    TarnDocument document{driver, true, {}};
    // An up-to-date driver is still the document's `sent` record but is not among its installs.
    if (ready(driver)) document.installs.push_back(driver);
    for (Tarn::ProductUpdate* d : InDisplayOrder(dependencies)) {
      if (ready(d) && std::find(document.installs.begin(), document.installs.end(), d) ==
                          document.installs.end()) {
        document.installs.push_back(d);
      }
    }
    document.installs = InDisplayOrder(document.installs);
    if (!document.installs.empty()) usable.push_back(document);
  }
  const auto installs = [](const TarnDocument& document, Tarn::ProductUpdate* u) {
    return std::find(document.installs.begin(), document.installs.end(), u) !=
           document.installs.end();
  };

  TarnInstallPlan plan;
  // Keyed by the address of an element of `usable`, as is `coveredBy` below, so that vector must
  // not grow or be reordered from here on.
  std::map<const TarnDocument*, int> used;  // usable document -> index in the plan
  const auto use = [&](const TarnDocument& document) {
    const auto found = used.find(&document);
    if (found != used.end()) return found->second;
    plan.documents.push_back(document);
    const int index = static_cast<int>(plan.documents.size()) - 1;
    used.emplace(&document, index);
    return index;
  };

  std::vector<Tarn::ProductUpdate*> updates;
  for (Tarn::ProductUpdate* u : downloaded) {
    if (ready(u)) updates.push_back(u);
  }
  // The usable document that installs each update already given one, so that no document that
  // would deploy an update a second time is chosen as another's carrier.
  std::map<Tarn::ProductUpdate*, const TarnDocument*> coveredBy;
  // Say a document that installs A and C was chosen for A. Another that installs B, C and D is
  // then refused as the carrier of D, because C would be deployed twice.
  const auto wouldRedeploy = [&](const TarnDocument& document) {
    return std::any_of(document.installs.begin(), document.installs.end(),
                       [&](Tarn::ProductUpdate* v) {
                         const auto found = coveredBy.find(v);
                         return found != coveredBy.end() && found->second != &document;
                       });
  };
  for (Tarn::ProductUpdate* u : InDisplayOrder(updates)) {
    TarnInstallStep step;
    step.update = u;
    const TarnDocument* carriedByReady = nullptr;
    const TarnDocument* own = nullptr;
    const TarnDocument* carriedByUpToDate = nullptr;
    // Sorts the documents that install this update into its own, one sent for another ready
    // driver, and one sent for an up-to-date driver. For the two carriers the first match in
    // display order wins.
    for (const TarnDocument& document : usable) {
      if (!installs(document, u)) continue;
      if (document.sent == u) {
        own = &document;
      } else if (ready(document.sent)) {
        if (carriedByReady == nullptr && !wouldRedeploy(document)) carriedByReady = &document;
      } else if (carriedByUpToDate == nullptr) {
        carriedByUpToDate = &document;
      }
    }
    // A record that is no driver product has a document of its own: itself, alone.
    const bool alone = own == nullptr && latest.find(u) == latest.end();
    // Calling this can add a document to the plan, so it is called only where the index is needed.
    const auto ownIndex = [&]() {
      if (own != nullptr) return use(*own);
      plan.documents.push_back({u, false, {u}});
      return static_cast<int>(plan.documents.size()) - 1;
    };
    const TarnDocument* chosen = nullptr;
    if (carriedByReady != nullptr) {
      // A ready carrier is preferred even when the update has its own document, which then becomes
      // the fallback.
      chosen = carriedByReady;
      step.document = use(*carriedByReady);
      if (own != nullptr || alone) step.fallback = ownIndex();
    } else if (own != nullptr || alone) {
      // Null for a record that stands alone, so nothing is entered in `coveredBy` for it.
      chosen = own;
      step.document = ownIndex();
    } else if (carriedByUpToDate != nullptr) {
      chosen = carriedByUpToDate;
      step.document = use(*carriedByUpToDate);
    }
    if (chosen != nullptr) {
      // emplace leaves an existing entry as it is, so an update stays with the first document
      // chosen to install it.
      for (Tarn::ProductUpdate* v : chosen->installs) coveredBy.emplace(v, chosen);
    }
    // Added even when no document was found; the step then keeps the default values of its
    // document fields.
    plan.steps.push_back(step);
  }
  return plan;
}

}  // namespace updater
