// How the installed-apps document grows with the inventory: AIDWrapper's build (both product
// walks, the ProductsInfo documents and their records, and their teardown) for inventories of
// 100, 1,000 and 10,000 products, beside a plain SQLite read of the same rows (every product row
// with its metadata, packages and references). Prints the time per product of each and their
// ratio, then the instructions per product of each, counted by running this program again under
// callgrind (when valgrind is installed) on the same inventories.
//
// Runs as root: the code under test reads the machine's fixed paths, so the benchmark runs on a
// simulated Mac (a private mount namespace whose root holds a temporary tree).
//   build/default/bench/inventory_bench [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KESTRUN_HAVE_CALLGRIND 1
#endif

#include "inventory/aid_wrapper.h"
#include "support/inventory_fixture.h"
#include "support/mac_sandbox.h"

using namespace inventory_test;

namespace {

const int kSizes[] = {100, 1000, 10000};

std::string StoredInventory(int products) {
  return "/private/inventories/" + std::to_string(products) + ".db";
}
const char* const kLiveInventory = "/Library/Application Support/Corvane/tovs/tarnpim.db";

// An inventory like a busy Mac's: each product with the metadata the descriptions read, two
// packages, and every tenth product a dependency of the one before it.
void WriteInventory(const std::string& path, int products) {
  InventoryWriter w(path);
  w.begin();
  for (int i = 0; i < products; ++i) {
    const std::string code = "P" + std::to_string(i);
    const std::string version = std::to_string(10 + i % 7) + ".0." + std::to_string(i % 3);
    w.product(code, version, "64Bit", "1");
    w.meta(code, version, "64Bit", "InstallDir", "/Applications/Products");
    w.meta(code, version, "64Bit", "AppLaunch", "[InstallDir]/" + code + ".app");
    w.meta(code, version, "64Bit", "Platform", i % 2 ? "macuniversal" : "osx10-64");
    w.meta(code, version, "64Bit", "BaseVersion", version);
    w.meta(code, version, "64Bit", "InstallLang", "en_US");
    w.meta(code, version, "64Bit", "Name", "Product " + code);
    w.meta(code, version, "64Bit", "BuildVersion", version + ".100");
    w.meta(code, version, "64Bit", "modules", "A,B,C");
    w.package(code, version, "64Bit", code + "_core", version);
    w.package(code, version, "64Bit", code + "_stripped", version);
    if (i % 10 == 9) {
      const std::string prev = "P" + std::to_string(i - 1);
      const std::string prevVersion =
          std::to_string(10 + (i - 1) % 7) + ".0." + std::to_string((i - 1) % 3);
      w.reference(prev, prevVersion, "64Bit", code, version, "64Bit");
    }
  }
  w.commit();
}

void UseInventory(int products) {
  std::filesystem::copy_file(StoredInventory(products), kLiveInventory,
                             std::filesystem::copy_options::overwrite_existing);
}

int CountRow(void* context, int columns, char** values, char**) {
  size_t& bytes = *static_cast<size_t*>(context);
  for (int i = 0; i < columns; ++i) bytes += values[i] ? std::strlen(values[i]) : 0;
  return 0;
}

// The floor: every row of the tables the document is built from, read once.
size_t PlainSqliteRead() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(kLiveInventory, &db, SQLITE_OPEN_READONLY, nullptr);
  size_t bytes = 0;
  for (const char* sql :
       {"SELECT * FROM product_installation_info", "SELECT * FROM product_installation_meta_info",
        "SELECT * FROM package_installation_info", "SELECT * FROM product_reference_info"}) {
    sqlite3_exec(db, sql, CountRow, &bytes, nullptr);
  }
  sqlite3_close(db);
  return bytes;
}

size_t InstalledAppsDocument() {
  AIDWrapper wrapper;
  return wrapper.installedProducts().size();
}

void BM_InstalledAppsDocument(benchmark::State& state) {
  const int products = static_cast<int>(state.range(0));
  UseInventory(products);
  size_t records = 0;
  for (auto _ : state) {
    records = InstalledAppsDocument();
    benchmark::DoNotOptimize(records);
  }
  if (records != static_cast<size_t>(products)) state.SkipWithError("products went missing");
  state.counters["per_product"] = benchmark::Counter(
      products, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One walk on its own: the ProductsInfo text of every installed product, without the records.
void BM_CollectProductsInfo(benchmark::State& state) {
  const int products = static_cast<int>(state.range(0));
  UseInventory(products);
  for (auto _ : state) {
    std::string xml;
    AIDWrapper::collectProductsInfo(false, xml);
    benchmark::DoNotOptimize(xml);
  }
  state.counters["per_product"] = benchmark::Counter(
      products, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PlainSqliteRead(benchmark::State& state) {
  const int products = static_cast<int>(state.range(0));
  UseInventory(products);
  for (auto _ : state) {
    size_t bytes = PlainSqliteRead();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["per_product"] = benchmark::Counter(
      products, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Registered size by size, the document build right beside the plain read of the same rows, so
// that a change in the machine's load between runs skews their ratio as little as possible.
void RegisterBenchmarks() {
  for (int n : kSizes) {
    benchmark::RegisterBenchmark("BM_InstalledAppsDocument", BM_InstalledAppsDocument)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlainSqliteRead", BM_PlainSqliteRead)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CollectProductsInfo", BM_CollectProductsInfo)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
  }
}

// Keeps the time per iteration of every run, to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }

  // One line per size: the time per product of the document build and of the plain read, their
  // ratio (the target is at most 3x at 10,000), and the document's time per product against
  // that at 100 products (1.0 everywhere is linear growth).
  void PrintRatios() const {
    std::printf("\n%10s %18s %16s %8s %8s\n", "products", "document/product", "sqlite/product",
                "ratio", "growth");
    double first = 0;
    for (int n : kSizes) {
      const std::string arg = "/" + std::to_string(n);
      auto doc = seconds_.find("BM_InstalledAppsDocument" + arg);
      auto plain = seconds_.find("BM_PlainSqliteRead" + arg);
      if (doc == seconds_.end() || plain == seconds_.end()) continue;
      // Times are in the benchmarks' unit (ms per iteration); per product in microseconds.
      const double perProduct = doc->second * 1000.0 / n;
      if (first == 0) first = perProduct;
      std::printf("%10d %15.2f us %13.3f us %7.1fx %7.2fx\n", n, perProduct,
                  plain->second * 1000.0 / n, doc->second / plain->second, perProduct / first);
      // The bound on the ratio is one of instructions, stated with the counts below.
      if (n == kSizes[std::size(kSizes) - 1]) {
        std::printf(
            "at %d products: time per product beside that at %d, growth %.2f (target: at most "
            "1.3)\n",
            n, kSizes[0], perProduct / first);
      }
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

const char* const kInstructionsFlag = "--instructions=";
// Where callgrind writes its counts: a fresh folder of this run's own (mode 0700, so that no
// other user can plant a link where a count file will be written) in a place that the simulated
// Mac and this machine both see (the simulated Mac keeps the machine's /dev).
const char* const kCountFolderTemplate = "/dev/shm/kestrun-inventory-bench-XXXXXX";

// Under callgrind: counts the instructions of one document build and one plain read per size,
// each after a first run that is not counted (one-time set-up such as compiled expressions),
// and dumps each count as its own part named after it.
void CountInstructions() {
#ifdef KESTRUN_HAVE_CALLGRIND
  for (int n : kSizes) {
    UseInventory(n);
    const std::string size = std::to_string(n);
    InstalledAppsDocument();
    CALLGRIND_TOGGLE_COLLECT;
    benchmark::DoNotOptimize(InstalledAppsDocument());
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(("document " + size).c_str());
    PlainSqliteRead();
    CALLGRIND_TOGGLE_COLLECT;
    benchmark::DoNotOptimize(PlainSqliteRead());
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(("sqlite " + size).c_str());
  }
#endif
}

// Reads the counts that CountInstructions dumped into `folder`: part name ("document 100") ->
// instructions.
std::map<std::string, double> ReadCounts(const std::string& folder) {
  std::map<std::string, double> counts;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::string line, name;
    double total = -1;
    const std::string trigger = "desc: Trigger: Client Request: ";
    while (std::getline(in, line)) {
      if (line.rfind(trigger, 0) == 0) name = line.substr(trigger.size());
      if (line.rfind("summary: ", 0) == 0) total = std::stod(line.substr(9));
    }
    if (!name.empty() && total >= 0) counts[name] = total;
  }
  return counts;
}

// The run under callgrind: counts on the inventories the first run wrote below `tree`.
int RunCounting(const std::string& tree, const std::string& folder) {
  std::string out, error;
  const bool ok = RunOnSimulatedMac(
      tree,
      [] {
        CountInstructions();
        return std::string();
      },
      out, error);
  if (!ok) {
    std::fprintf(stderr, "inventory_bench: %s\n", error.c_str());
    return 1;
  }
  const std::map<std::string, double> counts = ReadCounts(folder);
  std::printf("\n%10s %22s %20s %8s\n", "products", "document instr/product",
              "sqlite instr/product", "ratio");
  for (int n : kSizes) {
    auto doc = counts.find("document " + std::to_string(n));
    auto plain = counts.find("sqlite " + std::to_string(n));
    if (doc == counts.end() || plain == counts.end() || plain->second <= 0) {
      std::printf("%10d %22s\n", n, "(no count)");
      continue;
    }
    std::printf("%10d %22.0f %20.0f %7.2fx\n", n, doc->second / n, plain->second / n,
                doc->second / plain->second);
    if (n == kSizes[std::size(kSizes) - 1]) {
      std::printf(
          "at %d products: document beside the plain read by instructions, ratio %.2f (target: "
          "at most 3)\n",
          n, doc->second / plain->second);
    }
  }
  return 0;
}

// Runs this program again under callgrind to count instructions on the inventories of `tree`;
// says so and does nothing when valgrind is not installed.
void CountUnderCallgrind(const std::string& tree) {
  const char* valgrind = "/usr/bin/valgrind";
  if (access(valgrind, X_OK) != 0) {
    std::printf("\ninstructions: valgrind is not installed (scripts/setup installs it)\n");
    return;
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  char folder[64];
  std::snprintf(folder, sizeof folder, "%s", kCountFolderTemplate);
  if (mkdtemp(folder) == nullptr) {
    std::printf("\ninstructions: no folder for the counts in /dev/shm\n");
    return;
  }
  const std::string flag = std::string(kInstructionsFlag) + tree;
  const std::string output = std::string("--callgrind-out-file=") + folder + "/callgrind.%p";
  const char* argv[] = {valgrind,
                        "--tool=callgrind",
                        "--collect-atstart=no",
                        output.c_str(),
                        self,
                        flag.c_str(),
                        folder,
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Valgrind's own messages are not figures.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  std::fflush(stdout);
  if (posix_spawn(&child, valgrind, &actions, nullptr, const_cast<char* const*>(argv), environ) ==
      0) {
    int status = 0;
    waitpid(child, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Every count file of the run, also the one callgrind writes when the counting run ends.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], kInstructionsFlag, std::strlen(kInstructionsFlag)) == 0) {
    return RunCounting(argv[1] + std::strlen(kInstructionsFlag), argv[2]);
  }
  RegisterBenchmarks();
  benchmark::Initialize(&argc, argv);
  TempDir tmp;
  const std::string tree = tmp.path() + "/mac";
  for (int n : kSizes) {
    const std::string path = tree + StoredInventory(n);
    MakeDirs(std::filesystem::path(path).parent_path().string());
    WriteInventory(path, n);
  }
  MakeDirs(tree + "/Applications/Products");
  MakeDirs(InventoryFolder(tree));
  std::string out, error;
  const bool ok = RunOnSimulatedMac(
      tree,
      [] {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::fflush(stdout);
        reporter.PrintRatios();
        std::fflush(stdout);
        return std::string();
      },
      out, error);
  if (!ok) {
    std::fprintf(stderr, "inventory_bench: %s\n", error.c_str());
    return 1;
  }
  CountUnderCallgrind(tree);
  return 0;
}
