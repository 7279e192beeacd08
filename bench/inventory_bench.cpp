// How the installed-apps document grows with the inventory: AIDWrapper's build (both product
// walks, the ProductsInfo documents and their records) for inventories of 100, 1,000 and 10,000
// products, beside a plain SQLite read of the same rows (every product row with its metadata and
// packages). Prints the time per product of each and their ratio.
//
// Runs as root: the code under test reads the machine's fixed paths, so the benchmark runs on a
// simulated Mac (a private mount namespace whose root holds a temporary tree).
//   build/default/bench/inventory_bench [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "inventory/aid_wrapper.h"
#include "unit/inventory/inventory_fixture.h"
#include "unit/inventory/mac_sandbox.h"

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

void BM_InstalledAppsDocument(benchmark::State& state) {
  const int products = static_cast<int>(state.range(0));
  UseInventory(products);
  size_t records = 0;
  for (auto _ : state) {
    AIDWrapper wrapper;
    records = wrapper.installedProducts().size();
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

int CountRow(void* context, int columns, char** values, char**) {
  size_t& bytes = *static_cast<size_t*>(context);
  for (int i = 0; i < columns; ++i) bytes += values[i] ? std::strlen(values[i]) : 0;
  return 0;
}

void BM_PlainSqliteRead(benchmark::State& state) {
  const int products = static_cast<int>(state.range(0));
  UseInventory(products);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(kLiveInventory, &db, SQLITE_OPEN_READONLY, nullptr);
    size_t bytes = 0;
    for (const char* sql :
         {"SELECT * FROM product_installation_info", "SELECT * FROM product_installation_meta_info",
          "SELECT * FROM package_installation_info", "SELECT * FROM product_reference_info"}) {
      sqlite3_exec(db, sql, CountRow, &bytes, nullptr);
    }
    sqlite3_close(db);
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
      if (n == kSizes[std::size(kSizes) - 1]) {
        std::printf(
            "at %d products: document beside the plain read, ratio %.2f (target: at most "
            "3); time per product beside that at %d, growth %.2f (target: at most 1.3)\n",
            n, doc->second / plain->second, kSizes[0], perProduct / first);
      }
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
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
  if (!ok) std::fprintf(stderr, "inventory_bench: %s\n", error.c_str());
  return ok ? 0 : 1;
}
