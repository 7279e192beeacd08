/*
 * Checks how often a start is retried and how names are built from product properties. The fake
 * entry point is a plain function with no context argument, so a case fills a Script and points
 * g_script at it before calling StartQuellixOperation; the fake takes its answers there and leaves
 * the call count and last id for the checks.
 */
#include "updater/kestrunner_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A start entry point that answers from a script of (result, error) pairs, one per call.
struct Script {
  std::vector<std::pair<int, int>> answers;
  size_t calls = 0;
  std::string lastId;
};
Script* g_script = nullptr;

int ScriptedStart(int* outError, const char* const* ids, int reserved) {
  Script& s = *g_script;
  // The list must be exactly one id followed by a null pointer; another shape stores a text that
  // fails the id check.
  g_script->lastId = ids[0] != nullptr && ids[1] == nullptr ? ids[0] : "bad id list";
  // Past its end the script repeats the last answer: with the single pair {0, 12}, calls 0 to 9
  // all read index 0. A script needs at least one pair, or size() - 1 would wrap.
  const auto answer = s.answers[std::min(s.calls, s.answers.size() - 1)];
  ++s.calls;
  *outError = answer.second;
  return reserved == 0 ? answer.first : 0;
}

TEST(StartQuellixOperation, RetriesBusyStartsAtMostTenTimes) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> answers;
    bool started;
    size_t calls;
    int error;
  };
  // A start needs a nonzero result with error 0. With a nonzero result, errors 12 and 14 are
  // retried while 23 and 5 end the loop; a zero result is retried even with error 5.
  const Case cases[] = {
      {"starts at once", {{1, 0}}, true, 1, 0},
      {"busy twice, then starts", {{0, 12}, {1, 14}, {1, 0}}, true, 3, 0},
      {"busy for good", {{0, 12}}, false, 10, 12},
      {"fails without naming an error", {{0, 0}}, false, 10, 0},
      {"a real error ends at once", {{1, 23}}, false, 1, 23},
      {"busy, then a real error", {{1, 12}, {1, 5}}, false, 2, 5},
      {"a failing call is tried again", {{0, 5}, {1, 0}}, true, 2, 0},
  };
  for (const Case& c : cases) {
    Script script;
    script.answers = c.answers;
    g_script = &script;
    // No script answers 99, so a match shows that the call wrote the error, also on success.
    int error = 99;
    EXPECT_EQ(c.started, updater::StartQuellixOperation(ScriptedStart, "CH-A/1.0", error, 0))
        << c.what;
    EXPECT_EQ(c.calls, script.calls) << c.what;
    EXPECT_EQ(c.error, error) << c.what;
    EXPECT_EQ("CH-A/1.0", script.lastId) << c.what;
  }
  int error = 0;
  EXPECT_FALSE(updater::StartQuellixOperation(nullptr, "CH-A/1.0", error, 0));
  EXPECT_EQ(-1, error);
}

TEST(TarnNames, DisplayResultAndMediaNames) {
  Tarn::ProductUpdate update;
  update.properties = {
      {"SAPCode", "ORBT"},     {"CodexVersion", "25.2.0"},   {"BuildVersion", "25.2.0.140"},
      {"BaseVersion", "25.0"}, {"Platform", "macuniversal"}, {"BuildGuid", "g"}};
  EXPECT_EQ("ORBT/25.2.0.140/macuniversal", updater::TarnDisplayName(update));
  EXPECT_EQ("ORBT/25.0/25.2.0/macuniversal", updater::TarnResultName(update));
  EXPECT_EQ("ORBT_25.2.0.140_macuniversal", updater::TarnMediaFolderName(update));
  update.properties["BuildVersion"] = "";  // the codex version stands in
  EXPECT_EQ("ORBT/25.2.0/macuniversal", updater::TarnDisplayName(update));
  EXPECT_EQ("ORBT_25.2.0_macuniversal", updater::TarnMediaFolderName(update));
}

TEST(TarnNames, UpdatesAreOrderedByTheirDisplayNames) {
  std::vector<Tarn::ProductUpdate> records(3);
  const char* codes[] = {"ORBT", "CSHR", "AAA"};
  for (int i = 0; i < 3; ++i) {
    records[i].properties = {{"SAPCode", codes[i]}, {"BuildVersion", "1"}, {"Platform", "p"}};
  }
  std::vector<Tarn::ProductUpdate*> pointers = {&records[0], &records[1], &records[2]};
  std::vector<std::string> names;
  for (const Tarn::ProductUpdate* u : updater::InDisplayOrder(pointers)) {
    names.push_back(updater::TarnDisplayName(*u));
  }
  EXPECT_EQ((std::vector<std::string>{"AAA/1/p", "CSHR/1/p", "ORBT/1/p"}), names);
}

}  // namespace
