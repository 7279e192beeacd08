#include "updater/run_record.h"

#include <gtest/gtest.h>

namespace {

using updater::DecideRunOutcome;
using updater::RunRecord;

struct Item {
  const char* path;
  const char* result;
  const char* detail;
};

struct PathState {
  const char* path;
  const char* state;
  const char* reason;
};

// What the administrator reads first: each row is what a run saw, and the outcome it must give.
TEST(RunOutcome, TellsEveryWayARunCanEndApart) {
  struct Row {
    const char* what;
    std::vector<Item> items;
    std::vector<PathState> paths;
    const char* outcome;
    const char* reason;
    bool complete;
  };
  const Row rows[] = {
      {"nothing found", {}, {}, "up-to-date", "", true},
      {"all installed",
       {{"Quellix", "installed", ""}, {"Tarn", "installed", ""}},
       {},
       "updated",
       "",
       true},
      {"listed only",
       {{"Tarn", "available", ""}, {"Quellix", "installed", ""}},
       {},
       "pending",
       "",
       true},
      {"downloaded", {{"Quellix", "downloaded", ""}}, {}, "pending", "", true},
      {"skipped on a download run", {{"PellumLectra", "skipped", ""}}, {}, "pending", "", true},
      {"an application open",
       {{"PellumLectra", "deferred-app-running", ""}, {"Tarn", "installed", ""}},
       {},
       "deferred",
       "P0: waits for the application to close",
       true},
      {"a failed install beside a deferred one",
       {{"PellumLectra", "deferred-app-running", ""}, {"Tarn", "install-failed", "error 8"}},
       {},
       "failed",
       "P1: install-failed (error 8)",
       true},
      {"a failed download",
       {{"Quellix", "download-failed", ""}},
       {},
       "failed",
       "P0: download-failed",
       true},
      {"a path that is not here",
       {},
       {{"Tarn", "unavailable", "TarnPIM is not on this Mac"}, {"Quellix", "filtered-out", ""}},
       "up-to-date",
       "",
       true},
      {"a path whose check failed, with nothing pending",
       {},
       {{"Quellix", "check-failed", "the proxy refused"}},
       "incomplete",
       "Quellix: the proxy refused",
       false},
      {"a check failure outweighs a failed update",
       {{"Tarn", "install-failed", ""}},
       {{"PellumLectra", "check-failed", "no version file"}, {"Tarn", "check-failed", "db"}},
       "incomplete",
       "Tarn: db",
       false},
  };
  for (const Row& row : rows) {
    RunRecord record;
    int n = 0;
    for (const Item& item : row.items) {
      record.setResult(item.path, "P" + std::to_string(n++), item.result, item.detail);
    }
    for (const PathState& path : row.paths) record.setPath(path.path, path.state, path.reason);
    const updater::RunOutcome decided = DecideRunOutcome(record);
    EXPECT_EQ(row.outcome, decided.outcome) << row.what;
    EXPECT_EQ(row.reason, decided.reason) << row.what;
    EXPECT_EQ(row.complete, decided.checkComplete) << row.what;
  }
}

// A failed check, and a path the command line left off, stay what they were: a later step of the
// same run cannot make them read as checked.
TEST(RunOutcome, AFailedCheckAndAFilteredPathStand) {
  RunRecord record;
  EXPECT_EQ("checked", record.path("Quellix").state);  // nothing noted: nothing stopped it
  record.setPath("Quellix", "check-failed", "first");
  record.setPath("Quellix", "checked");
  record.setPath("Quellix", "check-failed", "second");
  EXPECT_EQ("check-failed", record.path("Quellix").state);
  EXPECT_EQ("first", record.path("Quellix").reason);
  record.setPath("Tarn", "filtered-out");
  record.setPath("Tarn", "unavailable", "not here");
  EXPECT_EQ("filtered-out", record.path("Tarn").state);
}

}  // namespace
