#pragma once

#include <functional>
#include <set>
#include <vector>

#include "tarn/product_update.h"

// Which documents the Tarn installs send, which updates each installs, and in which order the
// updates are reported: decided here, before anything is sent, so that the loop that carries the
// plan out only deploys, reports and records.
//
// The rules:
// - An update is ready when it is to be installed, passed the filters (not excluded) and its
//   media were downloaded in this run. Only ready updates are installed or carried.
// - A driver product's document names the driver and its dependencies. It may be sent when the
//   driver is ready, or is up to date and kept by the filters (then it only carries its
//   dependencies), and every dependency that is to be installed is ready (the document names
//   its media). It installs the driver when ready and its ready dependencies.
// - A record that is not a driver product is deployed alone.
// - Each ready update is installed by one document: the first usable document of another ready
//   driver that installs it (it would be deployed anyway, so the update is deployed once) and
//   that installs nothing an earlier step's document already covers (a driver that is another
//   driver's dependency is deployed once, by that driver; its own dependency then goes alone); else
//   its own (its driver document, or alone); else the first usable document of an up-to-date
//   driver that carries it. When that is another's document, its own is the fallback: a driver
//   whose deployment fails does not take a dependency down with it that can deploy alone.
// - Updates are reported in display order; a ready update that no usable document installs is
//   reported failed without anything being sent.
//
// A pure function of its inputs: nothing is deployed, logged or changed.

namespace updater {

struct TarnDocument {
  Tarn::ProductUpdate* sent = nullptr;  // the record the document is made for
  bool asDriver = false;  // with the driver's dependencies (else the record is deployed alone)
  std::vector<Tarn::ProductUpdate*> installs;  // the ready updates it installs, in display order
};

struct TarnInstallStep {
  Tarn::ProductUpdate* update = nullptr;
  int document = -1;  // index into TarnInstallPlan::documents; -1 when none can install it
  int fallback = -1;  // the document that installs it alone when `document` fails; -1: none
};

struct TarnInstallPlan {
  std::vector<TarnDocument> documents;  // only those some step uses
  std::vector<TarnInstallStep> steps;   // one per ready update, in display order
};

// `downloaded` is the run's set of downloaded updates; `isKept` tells whether the command-line
// filters keep a record (its own product code and base version).
TarnInstallPlan PlanTarnInstalls(const Tarn::DriverUpdateMap& latest,
                                 const std::set<Tarn::ProductUpdate*>& downloaded,
                                 const std::function<bool(const Tarn::ProductUpdate&)>& isKept);

}  // namespace updater
