#include "frontend/option_parser.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "feyda/log_core/logger.h"

const OptionTableEntry kKestrunOptions[] = {
    {0, "-?", kNoArgument},
    {0, "-h", kNoArgument},
    {0, "-help", kNoArgument},
    {0, "--help", kNoArgument},
    {4, "--action", kJoinedArgument},
    {1, "--proxyUserName", kJoinedArgument},
    {2, "--proxyPassword", kJoinedArgument},
    {3, "--channelIds", kJoinedArgument},
    {5, "--productVersions", kJoinedArgument},
    {6, "--proxyPasswordFile", kJoinedArgument},
    {-1, nullptr, kNoArgument},
};

const char* OptionErrorMessage(int error) {
  switch (error) {
    case kUnrecognizedOption:
      return "Unrecognized option";
    case kAmbiguousOption:
      return "Option matched multiple strings";
    case kArgumentNotAccepted:
      return "Option does not accept argument";
    case kInvalidArgumentFormat:
      return "Invalid argument format";
    case kArgumentMissing:
      return "Required argument is missing";
    case kInvalidArgumentData:
      return "Invalid argument data";
    default:
      return "Unknown error";
  }
}

OptionParser::~OptionParser() { delete[] heapBuffer_; }

bool OptionParser::init(int argc, char** argv, const OptionTableEntry* table, int flags) {
  table_ = table;
  flags_ = flags;
  argc_ = argc;
  argv_ = argv;
  nextWord_ = 1;
  lastArg_ = argc;
  scanStart_ = 1;
  optionId_ = 0;
  optionText_ = nullptr;
  optionArg_ = nullptr;
  lastError_ = 0;
  delete[] heapBuffer_;
  heapBuffer_ = nullptr;
  buffer_ = fixedBuffer_;
  // MoveToEnd parks fewer than argc pointers at a time, so 50 words still use the fixed array and
  // 51 go to the heap.
  if (argc > kFixedBuffer) {
    heapBuffer_ = new (std::nothrow) char*[argc];
    if (heapBuffer_ == nullptr) {
      // Without room to move words the walk cannot run: it produces nothing and every word counts
      // as a non-option word, so a caller that goes on anyway sees an invalid command line.
      argv_ = nullptr;
      lastArg_ = argc > 1 ? 1 : argc;
      return false;
    }
    buffer_ = heapBuffer_;
  }
  return true;
}

void OptionParser::MoveToEnd(int from, int count) {
  if (count <= 0) return;
  // With argv p a b -x c, from 1 and count 2, a b is parked, -x c slides down to index 1 and the
  // result is p -x c a b, with lastArg_ down from 5 to 3.
  std::memcpy(buffer_, argv_ + from, sizeof(char*) * count);
  std::memmove(argv_ + from, argv_ + from + count, sizeof(char*) * (argc_ - from - count));
  std::memcpy(argv_ + argc_ - count, buffer_, sizeof(char*) * count);
  lastArg_ -= count;
}

bool OptionParser::next() {
  if (argv_ == nullptr || table_ == nullptr) return false;
  scanStart_ = nextWord_;
  int index = nextWord_;
  const OptionTableEntry* found = nullptr;
  char* argument = nullptr;
  bool hyphen = false;
  for (; index < lastArg_; ++index) {
    char* word = argv_[index];
    hyphen = word[0] == '-';
    char* equals = nullptr;
    argument = nullptr;
    if (hyphen) {
      equals = std::strchr(word, '=');
      if (equals != nullptr) {
        *equals = '\0';
        argument = equals + 1;
      }
    }
    found = nullptr;
    // With exact matching an option matches its own text only; no other mode is used here.
    for (const OptionTableEntry* row = table_; row->id != -1; ++row) {
      if (std::strcmp(row->text, word) == 0) {
        found = row;
        break;
      }
    }
    // A leading hyphen ends the scan even without a match, so an unknown option is reported as an
    // error and not passed over as a plain word.
    if (found != nullptr || hyphen) break;
    if (equals != nullptr) *equals = '=';
  }

  const int skipped = index - scanStart_;
  if (index >= lastArg_) {
    MoveToEnd(scanStart_, skipped);
    nextWord_ = scanStart_;
    return false;
  }

  nextWord_ = index + 1;
  optionArg_ = argument;
  // Must be read before MoveToEnd, which can put another word at this index.
  optionText_ = argv_[index];
  if (found == nullptr) {
    lastError_ = kUnrecognizedOption;
    optionId_ = 0;
  } else {
    lastError_ = kOptionOk;
    optionId_ = found->id;
    optionText_ = found->text;
    if (found->argumentKind == kJoinedArgument && argument == nullptr) {
      lastError_ = kArgumentMissing;
    } else if (found->argumentKind == kNoArgument && argument != nullptr) {
      lastError_ = kArgumentNotAccepted;
    }
  }
  // The option word takes the place of the first skipped word; the skipped words go behind.
  MoveToEnd(scanStart_, skipped);
  // An option found at index 4 after two skipped words now stands at 2, so the next scan starts at
  // 3.
  nextWord_ -= skipped;
  return true;
}

void OptionParser::stop() {
  if (argv_ == nullptr) return;
  // This brings lastArg_ down to nextWord_, so a later call of next returns false.
  MoveToEnd(nextWord_, lastArg_ - nextWord_);
}

void printUsage() {
  static const char kUsage[] =
      "[--proxyUserName=<username> [--proxyPassword=<password> | --proxyPasswordFile=<file of "
      "root's alone, or - for standard input>]] [--channelIds=<',' separated "
      "channelIds>] [--productVersions=<',' separated productVersions>] [--action=<"
      "case-insensitive action verb from {list, download, install}, default is 'install'>] "
      "[{-h, -help, --help}]";
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Commandline Usage :\n\n");
  std::fprintf(stderr, "      Kestrun %s\n\n", kUsage);
  std::fprintf(stderr, "Kestrun must be launched with elevated privileges.\n\n");
  std::fflush(stderr);

  feyda::Logger log = feyda::KestrunLogger();
  log.Info("Commandline Usage :");
  log.Info("     Kestrun %s", kUsage);
  log.Info("Kestrun must be launched with elevated privileges.");
}
