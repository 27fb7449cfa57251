#!/usr/bin/env bash
# Installs what is missing; builds the fuzz targets with clang's libFuzzer and runs each for a
# short while on its seeds; runs the concurrency-heavy suites under ThreadSanitizer; then builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# Arguments go to ctest (for example -L journal); with arguments the fuzz run is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Tests get half the cores: several run real servers and timed handshakes on loopback.
test_jobs=$(( jobs / 2 > 2 ? jobs / 2 : 2 ))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ $# -eq 0 ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DNV_FUZZ=ON -DNV_TESTS=OFF -DNV_BENCH=OFF >/dev/null
  cmake --build build/fuzz --target nv_fuzz_all -j"$jobs"
  ctest --test-dir build/fuzz -L fuzz --output-on-failure -j"$jobs"

  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_TSAN=ON -DNV_BENCH=OFF >/dev/null
  cmake --build build/tsan -j"$jobs" --target nv_supervise_test nv_supervisor_exit_test nv_race_test \
    nv_tasks_test nv_automatic_selection_test nv_race_cycles_test nv_account_tasks_test \
    nv_provider_status_test nv_host_status_test nv_reserve_recovery_test
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L supervisor --output-on-failure -j"$test_jobs"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L selection -R '^Race\.' --output-on-failure -j"$test_jobs"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L auto-select -R '^(Tasks|Race|DefaultProbe|RaceCycles)\.' \
    --output-on-failure -j"$test_jobs"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L account -R '^AccountTasks\.' --output-on-failure -j"$test_jobs"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L tunnel-status -R '^(ProviderStatus|Polling|Cancelling|HostStatus)\.' \
    --output-on-failure -j"$test_jobs"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -L reserve-recovery -R '^ReserveSwitch\.' --output-on-failure -j"$test_jobs"
fi

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNV_SANITIZE=ON >/dev/null
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$test_jobs" "$@"
