// How fast the journal takes events: the cost of one record() call to its caller, how many
// lines per second reach the database, and how long one line takes from record() to disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "clients/linux/Shared/journal/diagnostic_journal.hpp"

using nv::journal::DiagnosticJournal;

namespace {

const nv::journal::Fields fields = {{"operation", "balance"}, {"http_status", "200"}, {"ms", "87"}, {"attempt", "1"}};

// The caller's cost only: the queue drains after the timed loop.
void BM_RecordCall(benchmark::State& state) {
  for (auto _ : state) DiagnosticJournal::record("account_https", fields);
  DiagnosticJournal::flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCall)->Iterations(20000);

// Lines committed per second, one transaction each, as record() writes them.
void BM_RecordToDisk(benchmark::State& state) {
  const int batch = int(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) DiagnosticJournal::record("account_https", fields);
    DiagnosticJournal::flush();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RecordToDisk)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

// One line from record() until it is committed.
void BM_LatencyToDisk(benchmark::State& state) {
  for (auto _ : state) {
    DiagnosticJournal::record("ui_open", {{"phase", "opened"}});
    DiagnosticJournal::flush();
  }
}
BENCHMARK(BM_LatencyToDisk)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // A journal of its own in a temporary directory, whatever the user's settings say.
  std::string dir = (std::filesystem::temp_directory_path() / "nv-journal-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  std::ofstream(dir + "/neravel.conf") << "NeravelAppGroup=bench\n";
  setenv("NERAVEL_CONFIG", (dir + "/neravel.conf").c_str(), 1);
  setenv("XDG_DATA_HOME", dir.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DiagnosticJournal::flush();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
