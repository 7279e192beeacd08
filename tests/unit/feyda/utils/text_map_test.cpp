#include "feyda/utils/text_map.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using feyda::TextMap;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a std::map filled with try_emplace in the same order holds: the reference.
std::map<std::string, std::string> Reference(const Pairs& pairs) {
  std::map<std::string, std::string> map;
  // try_emplace leaves an existing entry alone, so a later pair with the same name is dropped:
  // SAPCode given A and then B stays A.
  for (const auto& p : pairs) map.try_emplace(p.first, p.second);
  return map;
}

TextMap Build(const Pairs& pairs) {
  std::vector<TextMap::Pair> views(pairs.begin(), pairs.end());
  std::vector<uint32_t> order;
  // SortedOrder fills order with the sequence in which FromPairs is to take the pairs. The count
  // passed on is that of order, not of views, so the two may differ when names repeat.
  TextMap::SortedOrder(views.data(), views.size(), order);
  return TextMap::FromPairs(views.data(), order.data(), order.size());
}

std::map<std::string, std::string> AsStdMap(const TextMap& map) {
  std::map<std::string, std::string> out;
  // The std::map sorts by itself, so this result says nothing about the order in which the TextMap
  // was walked; the test compares the names separately for that.
  for (const auto& entry : map) out.emplace(entry.first.str(), entry.second.str());
  return out;
}

// Entries in ascending byte order of their names (bytes compared unsigned, as std::string
// does), the first pair of a name kept, whatever the number of pairs.
TEST(TextMap, HoldsWhatAStdMapOfTheSamePairsHolds) {
  Pairs many;
  for (int i = 0; i < 150; ++i) {
    many.emplace_back("k" + std::to_string((i * 37) % 101), "v" + std::to_string(i));
  }
  const std::vector<Pairs> cases = {
      {},
      {{"SAPCode", "A"}, {"BaseVersion", "1"}, {"SAPCode", "B"}, {"Empty", ""}},
      {{"b", "1"},
       {"B", "2"},
       {"ab", "3"},
       {"a", "4"},
       {"", "none"},
       {"\xc3\xa9", "5"},
       {"z", "6"},
       {"a", "7"}},
      {{std::string("n\0ul", 4), std::string("v\0", 2)}, {"n", "short"}},
      many,
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TextMap map = Build(cases[i]);
    const auto reference = Reference(cases[i]);
    EXPECT_EQ(reference, AsStdMap(map)) << i;
    EXPECT_EQ(reference.size(), map.size()) << i;
    std::vector<std::string> names;
    for (const auto& entry : map) names.push_back(entry.first.str());
    std::vector<std::string> referenceNames;
    for (const auto& entry : reference) referenceNames.push_back(entry.first);
    EXPECT_EQ(referenceNames, names) << "iteration order, case " << i;
    for (const auto& p : cases[i]) {
      auto found = map.find(p.first);
      ASSERT_NE(map.end(), found) << i << " " << p.first;
      EXPECT_EQ(reference.at(p.first), found->second) << i;
      EXPECT_EQ(reference.at(p.first), map.at(p.first)) << i;
      EXPECT_EQ(reference.at(p.first), map[p.first]) << i;
      EXPECT_EQ(reference.at(p.first), map[TextMap::Name(p.first)]) << i;
      EXPECT_EQ(1u, map.count(p.first));
    }
    // A layout worked out once gives the same map.
    std::vector<TextMap::Pair> views(cases[i].begin(), cases[i].end());
    TextMap::Layout layout;
    TextMap::LayoutOf(views.data(), views.size(), layout);
    EXPECT_EQ(map, TextMap::FromPairs(views.data(), layout)) << i;
    EXPECT_EQ(reference, AsStdMap(TextMap::FromPairs(views.data(), layout))) << i;
  }
}

TEST(TextMap, AbsentNamesAndLookups) {
  const TextMap map{{"SAPCode", "A"}, {"SAPCode", "B"}, {"Platform", "osx10-64"}};
  EXPECT_EQ("A", map["SAPCode"]) << "the first pair of a name wins";
  for (const char* absent : {"", "SAP", "SAPCodes", "sapcode", "Q", "a"}) {
    EXPECT_EQ(map.end(), map.find(absent)) << absent;
    EXPECT_EQ(0u, map.count(absent)) << absent;
    EXPECT_TRUE(map[absent].empty()) << absent;
    EXPECT_TRUE(map[TextMap::Name(absent)].empty()) << absent;
    EXPECT_THROW(map.at(absent), std::out_of_range) << absent;
  }
  EXPECT_EQ(2u, map.size()) << "reading an absent name inserts nothing";
  const TextMap empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.end(), empty.find("x"));
}

// Copies own their texts: they outlive and differ from nothing of the original; moves leave
// an empty map behind.
TEST(TextMap, CopiesAndMovesKeepTheirTexts) {
  auto original = std::make_unique<TextMap>(TextMap{{"b", "two"}, {"a", "one"}});
  TextMap copy(*original);
  TextMap assigned;
  assigned = *original;
  EXPECT_TRUE(copy == *original);
  // Different data pointers show that the copy has storage of its own; equal texts alone would
  // also hold if both maps shared one buffer.
  EXPECT_NE(copy.begin()->second.data(), original->begin()->second.data());
  // From here on the original is destroyed, so the reads below can succeed only from storage that
  // the copies hold themselves.
  original.reset();
  for (const TextMap* map : {&copy, &assigned}) {
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}}), AsStdMap(*map));
  }
  TextMap moved(std::move(copy));
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ("two", moved["b"]);
  copy = std::move(moved);
  EXPECT_EQ("one", copy.at("a"));
  const TextMap& same = copy;
  // Assigning through a reference makes this a self-assignment, which must not release the texts
  // before they are read.
  copy = same;
  EXPECT_EQ("one", copy.at("a"));
  EXPECT_TRUE((TextMap{{"a", "1"}} != TextMap{{"a", "2"}}));
  EXPECT_TRUE((TextMap{{"a", "1"}} != TextMap{{"a", "1"}, {"b", ""}}));
  EXPECT_TRUE((TextMap{{"a", "1"}, {"a", "2"}} == TextMap{{"a", "1"}}));
}

// The texts join strings as std::strings do.
TEST(TextMap, TextsJoinStrings) {
  const TextMap map{{"SAPCode", "PHSP"}, {"Platform", "osx10-64"}};
  std::string joined = "[" + map.at("SAPCode") + "|" + std::string("x") + map["Platform"] + "]";
  joined += map["Platform"];
  std::string assigned;
  assigned = map["SAPCode"];
  EXPECT_EQ("[PHSP|xosx10-64]osx10-64", joined);
  EXPECT_EQ("PHSP", assigned);
  auto found = map.find("Missing");
  // One branch is a literal and the other a text of the map, so this also checks that the two mix
  // in a conditional expression whose result can be joined with a literal.
  EXPECT_EQ("-!", (found == map.end() ? "-" : found->second) + "!");
}

// The names are kept once for every map of the process: maps built at once on several threads,
// with names they share and names of their own, read back each its own texts; and names that look
// alike to the per-thread cache (same length, same first and last byte) stay apart.
TEST(TextMap, MapsOfSeveralThreadsShareTheirNamesAndKeepTheirTexts) {
  constexpr int kThreads = 4, kMaps = 200;
  std::vector<std::vector<TextMap>> built(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &built] {
      for (int m = 0; m < kMaps; ++m) {
        const std::string shared = "shared" + std::to_string(m % 50);
        const std::string own = "t" + std::to_string(t) + "-" + std::to_string(m);
        built[t].push_back(TextMap{{shared, own}, {own, shared}, {"axb", "1"}, {"ayb", "2"}});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int m = 0; m < kMaps; ++m) {
      const std::string shared = "shared" + std::to_string(m % 50);
      const std::string own = "t" + std::to_string(t) + "-" + std::to_string(m);
      const TextMap& map = built[t][m];
      ASSERT_EQ(4u, map.size());
      EXPECT_EQ(own, map.at(shared));
      EXPECT_EQ(shared, map.at(own));
      EXPECT_EQ("1", map["axb"]);
      EXPECT_EQ("2", map["ayb"]);
      EXPECT_EQ(0u, map.count("azb"));
    }
  }
  EXPECT_TRUE(built[0][0] == built[0][0]);
  EXPECT_FALSE(built[0][0] == built[1][0]);
}

}  // namespace
