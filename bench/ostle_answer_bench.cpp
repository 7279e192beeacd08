// The catalog wrapper reading an Ostle answer of 5,000 products with 10 dependencies each into
// ProductUpdate records and the driver map (target: at most 2x its floor), beside the floor
// measured in the same run: a bare libxml2 parse of the same text and a walk over every node that
// touches each text. Prints the ratio at the end.
//
// The dependencies are drawn from 3,000 shared components, so that most are found again in the
// record pool rather than created, as in a real answer.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "tarn/ostle_wrapper.h"

namespace {

constexpr int kProducts = 5000;
constexpr int kDependencies = 10;
constexpr int kComponents = 3000;

void AppendEntry(std::string& out, const char* element, const std::string& sapCode,
                 const std::string& version, const char* inner) {
  out += std::string("<") + element + "><sapCode>" + sapCode + "</sapCode><codexVersion>" +
         version + "</codexVersion><buildVersion>" + version + ".120</buildVersion><baseVersion>" +
         version.substr(0, version.find('.')) +
         ".0</baseVersion><platform>macuniversal</platform><buildGuid>" + sapCode +
         "-8c1f9a2e-5b7d-4e21-9a3c-0d6e4f1b2a97</buildGuid><toBeInstalled>true</toBeInstalled>" +
         inner + "</" + element + ">";
}

const std::string& Answer() {
  static const std::string text = [] {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><products>";
    for (int i = 0; i < kProducts; ++i) {
      std::string dependencies = "<dependencies>";
      for (int j = 0; j < kDependencies; ++j) {
        const int component = (i * 7 + j * 13) % kComponents;
        AppendEntry(dependencies, "dependency", "C" + std::to_string(component),
                    std::to_string(component % 40 + 1) + ".2.0", "");
      }
      dependencies += "</dependencies>";
      AppendEntry(out, "product", "P" + std::to_string(i), std::to_string(i % 30 + 1) + ".1.0",
                  dependencies.c_str());
    }
    return out + "</products>";
  }();
  return text;
}

// The work measured: the wrapper's reader, from the text to the records and the map.
bool ReadIntoRecords(const std::string& text) {
  Tarn::OstleWrapper wrapper;
  Tarn::DriverUpdateMap map;
  const bool ok = wrapper.readLatestUpdates(text, map) && map.size() == kProducts;
  benchmark::DoNotOptimize(map);
  return ok;
}

// The floor: libxml2 parses the text (network off) and every node is visited, each text read.
void BareParseAndWalk(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  size_t bytes = 0;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr node = root; node != nullptr;) {
    if (node->type == XML_TEXT_NODE && node->content != nullptr) {
      bytes += static_cast<size_t>(xmlStrlen(node->content));
    }
    if (node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    node = node == root ? nullptr : node->next;
  }
  benchmark::DoNotOptimize(bytes);
  xmlFreeDoc(doc);
}

void BM_AnswerIntoRecords(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) {
    if (!ReadIntoRecords(text)) {
      state.SkipWithError("the answer was not read");
      break;
    }
  }
}

void BM_BareLibxml2ParseAndWalk(benchmark::State& state) {
  const std::string& text = Answer();
  for (auto _ : state) BareParseAndWalk(text);
}

// Each in a loop of its own (the allocator's clean-up of one iteration's garbage falls into the
// next iteration of the same work), repeated; the fastest repetition counts, since other work on
// the machine only ever slows a run down.
BENCHMARK(BM_AnswerIntoRecords)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BareLibxml2ParseAndWalk)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

// Keeps the fastest repetition of each benchmark (milliseconds per iteration) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const double ms = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [it, added] = fastest_.emplace(run.run_name.function_name, ms);
      if (!added) it->second = std::min(it->second, ms);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ms(const std::string& name) const {
    auto it = fastest_.find(name);
    return it == fastest_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double records = reporter.ms("BM_AnswerIntoRecords");
  const double floor = reporter.ms("BM_BareLibxml2ParseAndWalk");
  if (records > 0 && floor > 0) {
    std::printf(
        "Ostle answer (%d products x %d dependencies, %zu bytes), fastest of 5 repetitions: "
        "records %.2f ms, bare libxml2 parse and walk %.2f ms, ratio %.2f (target: at "
        "most 2)\n",
        kProducts, kDependencies, Answer().size(), records, floor, records / floor);
  }
  return 0;
}
