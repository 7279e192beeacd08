#pragma once

#include <cstddef>

// A table-driven walker over argv. It reports options one at a time and never prints: the caller
// decides what an error means. Option words keep their order at the front of argv; words that are
// not options are moved behind them and counted by fileCount().
//
// The parser writes into the argument strings (an option is cut at its first '=') and permutes the
// argv pointer array in place, so argv must outlive it.

// One accepted form of an option. A row with id -1 ends the table.
struct OptionTableEntry {
  int id;
  const char* text;
  int argumentKind;  // kNoArgument or kJoinedArgument
};

enum OptionArgumentKind : int {
  kNoArgument = 0,
  kJoinedArgument = 2,  // the argument follows the option after '='
};

enum OptionFlags : int {
  kExactMatch = 1,  // an option matches only its own text; abbreviations are never accepted
};

enum OptionError : int {
  kOptionOk = 0,
  kUnrecognizedOption = -1,
  kAmbiguousOption = -2,
  kArgumentNotAccepted = -3,
  kInvalidArgumentFormat = -4,
  kArgumentMissing = -5,
  kInvalidArgumentData = -6,
};

// The message the run driver prints for a parser error code.
const char* OptionErrorMessage(int error);

// Kestrun's option table: help, action, proxy user name and password, channel and product lists.
extern const OptionTableEntry kKestrunOptions[];

class OptionParser {
 public:
  OptionParser() = default;
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // Resets the state for a new walk over argv[1..argc-1]. False only when the permutation buffer
  // for a long command line cannot be allocated; next() then produces nothing and fileCount()
  // counts every word.
  bool init(int argc, char** argv, const OptionTableEntry* table, int flags);

  // Produces the next option word: true with lastError() 0 and the option's id, text and
  // argument, or true with a negative lastError() and the offending text. False when no option
  // words remain; every non-option word then stands behind the option words.
  bool next();

  // Ends parsing early: every word not yet examined counts as a non-option word.
  void stop();

  int fileCount() const { return argc_ - lastArg_; }
  int lastError() const { return lastError_; }
  int optionId() const { return optionId_; }
  const char* optionText() const { return optionText_; }
  const char* optionArg() const { return optionArg_; }

 private:
  // Moves argv[from, from+count) behind every word up to argc, keeping their order, and lowers
  // the last-argument index by count.
  void MoveToEnd(int from, int count);

  static constexpr int kFixedBuffer = 50;

  const OptionTableEntry* table_ = nullptr;
  int flags_ = 0;
  int argc_ = 0;
  char** argv_ = nullptr;
  int nextWord_ = 1;
  int lastArg_ = 0;
  int scanStart_ = 1;
  int optionId_ = 0;
  const char* optionText_ = nullptr;
  const char* optionArg_ = nullptr;
  int lastError_ = 0;
  char* fixedBuffer_[kFixedBuffer] = {};
  char** heapBuffer_ = nullptr;
  char** buffer_ = fixedBuffer_;
};

// Writes the usage text to standard error and logs it.
void printUsage();
