// The Marlo signature check of a 1 GiB configuration (the digest samples it, so the check must
// stay far below the size of the file: target under 50 ms), beside its floor measured in the same
// run: reading the same sampled pieces with pread and nothing else.
//
// The configuration is a real, well-formed 1 GiB file in a temporary folder, signed by the
// build's marlo-sign with the test key.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/marlo_config.h"
#include "config/marlo_key.h"
#include "config/marlo_sampling.h"

extern char** environ;

namespace {

constexpr uint64_t kConfigSize = 1024 * marlo::kMiB;

std::string gFolder;      // the maker's folder of the benchmark machine
std::string gConfigPath;  // its MarloConfig.xml

int Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  // The tool's own report and its large-file warning are not part of the benchmark's output.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeSignedConfiguration() {
  char name[] = "/tmp/marlo-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) return false;
  gFolder = name;
  const std::string marlo = gFolder + "/Feyda/Tevra/Marlo";
  for (const std::string& dir : {gFolder + "/Feyda", gFolder + "/Feyda/Tevra", marlo}) {
    mkdir(dir.c_str(), 0755);
  }
  gConfigPath = marlo + "/MarloConfig.xml";
  const int fd = open(gConfigPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  // Well-formed, as marlo-sign requires: the document, then blanks up to the size.
  const std::string head = "<?xml version=\"1.0\"?><MarloConfig><Redirections/></MarloConfig>\n";
  bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  const std::string blanks(1 << 20, ' ');
  for (uint64_t at = head.size(); ok && at < kConfigSize;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(blanks.size(), kConfigSize - at));
    ok = write(fd, blanks.data(), length) == static_cast<ssize_t>(length);
    at += length;
  }
  close(fd);
  return ok &&
         Run({std::string(KESTRUN_BUILD_DIR) + "/tools/marlo-sign", "sign", "--key",
              std::string(KESTRUN_SOURCE_DIR) + "/sim/keys/marlo-test-private.FIXTURE-ONLY.der",
              gConfigPath}) == 0;
}

void BM_MarloSignatureCheck(benchmark::State& state) {
  MarloPublicKey key;
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/sim/keys/marlo-test-public.der",
                   std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!DecodeMarloPublicKey(der, key)) {
    state.SkipWithError("cannot read the test key");
    return;
  }
  MarloConfig config(MarloConfigLogger(), gFolder, key);
  for (auto _ : state) {
    const bool valid = config.validateConfigSignature(gConfigPath);
    if (!valid) {
      state.SkipWithError("the signature did not verify");
      return;
    }
    benchmark::DoNotOptimize(valid);
  }
}

// The floor: the reads that any sampled check must make.
void BM_ReadSampledPieces(benchmark::State& state) {
  const marlo::SamplingPlan plan = marlo::PlanSampling(kConfigSize);
  std::vector<char> piece(plan.pieceSize);
  for (auto _ : state) {
    const int fd = open(gConfigPath.c_str(), O_RDONLY);
    uint64_t sum = 0;
    for (uint64_t k = 0; k < plan.count; ++k) {
      const ssize_t got =
          pread(fd, piece.data(), piece.size(), static_cast<off_t>(k * plan.stride));
      sum += static_cast<uint64_t>(got > 0 ? got : 0);
    }
    close(fd);
    benchmark::DoNotOptimize(sum);
  }
}

// Keeps each benchmark's time per iteration in milliseconds for the summary line.
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      ms_[run.run_name.function_name] = run.GetAdjustedRealTime() *
                                        benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                                        benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ms(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

BENCHMARK(BM_MarloSignatureCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSampledPieces)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!MakeSignedConfiguration()) {
    std::fprintf(stderr, "marlo_bench: cannot make the signed 1 GiB configuration\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Run({"/bin/rm", "-rf", gFolder});
  const double check = reporter.ms("BM_MarloSignatureCheck");
  const double floor = reporter.ms("BM_ReadSampledPieces");
  if (check > 0 && floor > 0) {
    std::printf(
        "signature check of a 1 GiB configuration: %.3f ms beside its floor, reading the same "
        "sampled pieces, %.3f ms; the check %.3f ms (target: under 50 ms)\n",
        check, floor, check);
  }
  return 0;
}
