#include "frontend/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One item produced by next(): error code, option id, option text and argument ("(none)" when
// there is no argument).
struct Item {
  int error;
  int id;
  std::string text;
  std::string arg;
  bool operator==(const Item& o) const {
    return error == o.error && (error != 0 || id == o.id) && text == o.text && arg == o.arg;
  }
};

std::ostream& operator<<(std::ostream& out, const Item& i) {
  return out << "{" << i.error << ", " << i.id << ", " << i.text << ", " << i.arg << "}";
}

// Walks the words like the run driver does: stops at the first error.
struct Walk {
  std::vector<Item> items;
  int fileCount;
  std::vector<std::string> argvAfter;  // argv[1..] after the walk
};

Walk Parse(const std::vector<std::string>& words) {
  std::vector<std::string> storage = {"kestrun"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<std::vector<char>> buffers;
  for (const std::string& w : storage)
    buffers.emplace_back(w.begin(), w.end()), buffers.back().push_back('\0');
  std::vector<char*> argv;
  for (auto& b : buffers) argv.push_back(b.data());
  argv.push_back(nullptr);

  Walk walk;
  OptionParser parser;
  EXPECT_TRUE(
      parser.init(static_cast<int>(storage.size()), argv.data(), kKestrunOptions, kExactMatch));
  while (parser.next()) {
    walk.items.push_back({parser.lastError(), parser.optionId(), parser.optionText(),
                          parser.optionArg() ? parser.optionArg() : "(none)"});
    if (parser.lastError() < 0) {
      parser.stop();
      break;
    }
  }
  walk.fileCount = parser.fileCount();
  for (size_t i = 1; i < storage.size(); ++i) walk.argvAfter.push_back(argv[i]);
  return walk;
}

TEST(OptionParser, WalksTheKestrunTable) {
  struct Case {
    std::vector<std::string> words;
    std::vector<Item> items;
    int fileCount;
    std::vector<std::string> argvAfter;  // empty: not checked
  };
  const std::string none = "(none)";
  const Case cases[] = {
      {{}, {}, 0, {}},
      {{"--action=list"}, {{0, 4, "--action", "list"}}, 0, {}},
      // the argument must be joined with '='; the separate word stays a non-option word
      {{"--action", "list"}, {{-5, 4, "--action", none}}, 1, {"--action", "list"}},
      {{"--help=yes"}, {{-3, 0, "--help", "yes"}}, 0, {}},
      // no abbreviations, names are case-sensitive, and the text is cut at '='
      {{"--act=list"}, {{-1, 0, "--act", "list"}}, 0, {}},
      {{"--ACTION=list"}, {{-1, 0, "--ACTION", "list"}}, 0, {}},
      {{"--h"}, {{-1, 0, "--h", none}}, 0, {}},
      {{"-"}, {{-1, 0, "-", none}}, 0, {}},
      // only the first '=' separates
      {{"--proxyPassword=a=b"}, {{0, 2, "--proxyPassword", "a=b"}}, 0, {}},
      {{"--channelIds="}, {{0, 3, "--channelIds", ""}}, 0, {}},
      {{"-?"}, {{0, 0, "-?", none}}, 0, {}},
      {{"-h", "--bogus"}, {{0, 0, "-h", none}, {-1, 0, "--bogus", none}}, 0, {}},
      // non-option words are moved behind the options in their order; '=' in them is kept
      {{"install", "--proxyUserName=u", "a=b", "--productVersions=X#1", "z"},
       {{0, 1, "--proxyUserName", "u"}, {0, 5, "--productVersions", "X#1"}},
       3,
       {"--proxyUserName", "--productVersions", "install", "a=b", "z"}},
      // an error stops the walk: what was not examined counts as non-option words
      {{"--bogus=1", "--action=list", "w"}, {{-1, 0, "--bogus", "1"}}, 2, {}},
      {{"a", "b"}, {}, 2, {"a", "b"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    Walk walk = Parse(c.words);
    EXPECT_EQ(c.items, walk.items) << shown;
    EXPECT_EQ(c.fileCount, walk.fileCount) << shown;
    if (!c.argvAfter.empty()) {
      EXPECT_EQ(c.argvAfter, walk.argvAfter) << shown;
    }
  }
}

TEST(OptionParser, LongCommandLinesBehaveTheSame) {
  // More than 50 words: the permutation works through a heap buffer.
  std::vector<std::string> words;
  std::vector<Item> expected;
  std::vector<std::string> nonOptions;
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0) {
      words.push_back("--channelIds=c" + std::to_string(i));
      expected.push_back({0, 3, "--channelIds", "c" + std::to_string(i)});
    } else {
      words.push_back("word" + std::to_string(i));
      nonOptions.push_back("word" + std::to_string(i));
    }
  }
  Walk walk = Parse(words);
  EXPECT_EQ(expected, walk.items);
  EXPECT_EQ(40, walk.fileCount);
  std::vector<std::string> tail(walk.argvAfter.end() - 40, walk.argvAfter.end());
  EXPECT_EQ(nonOptions, tail);
}

TEST(OptionErrorMessage, TableAndUnknown) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {-1, "Unrecognized option"},
      {-2, "Option matched multiple strings"},
      {-3, "Option does not accept argument"},
      {-4, "Invalid argument format"},
      {-5, "Required argument is missing"},
      {-6, "Invalid argument data"},
      {-7, "Unknown error"},
      {3, "Unknown error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, OptionErrorMessage(c.code)) << c.code;
}

}  // namespace
