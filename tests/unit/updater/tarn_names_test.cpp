/*
 * Checks the names built from a record's properties and the order that display names give to
 * updates. The three version properties start out different, so a name built from the wrong one
 * would not match.
 */
#include "updater/tarn_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
  // Listed in reverse of the expected order; build version and platform are the same for all
  // three, so the code alone decides.
  const char* codes[] = {"ORBT", "CSHR", "AAA"};
  for (int i = 0; i < 3; ++i) {
    records[i].properties = {{"SAPCode", codes[i]}, {"BuildVersion", "1"}, {"Platform", "p"}};
  }
  // The vector of records is not resized after this point, which keeps these pointers valid.
  std::vector<Tarn::ProductUpdate*> pointers = {&records[0], &records[1], &records[2]};
  std::vector<std::string> names;
  for (const Tarn::ProductUpdate* u : updater::InDisplayOrder(pointers)) {
    names.push_back(updater::TarnDisplayName(*u));
  }
  EXPECT_EQ((std::vector<std::string>{"AAA/1/p", "CSHR/1/p", "ORBT/1/p"}), names);
}

}  // namespace
