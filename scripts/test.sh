#!/usr/bin/env bash
# Installs what is needed, checks that every source is formatted, builds, and
# runs every test: unit and integration tests, the concurrent table and queue tests under ThreadSanitizer, then every
# test again under AddressSanitizer and UndefinedBehaviorSanitizer. At its end
# (also when a stage failed) it says how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# Test slots: most integration cases wait rather than compute, and take one
# slot; a case that keeps a core busy takes a core's two (cmake/tovo_tests.cmake).
test_slots=$((2 * jobs))

stage_names=()
stage_seconds=()
stage_started=0
current_stage=""
# Starts the named stage, closing the one before.
stage() {
  local now
  now=$(date +%s)
  if [ -n "$current_stage" ]; then
    stage_names+=("$current_stage")
    stage_seconds+=($((now - stage_started)))
  fi
  current_stage="$1"
  stage_started=$now
}
report_stages() {
  local status=${1:-$?} i total=0
  stage ""
  echo "Stage times:"
  for i in "${!stage_names[@]}"; do
    printf '  %-26s %5d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
    total=$((total + stage_seconds[i]))
  done
  printf '  %-26s %5d s\n' "total" "$total"
  [ "$status" -eq 0 ] || echo "Stopped in a failed stage: ${stage_names[${#stage_names[@]} - 1]}"
}
trap report_stages EXIT

stage "install packages"
bash scripts/install-deps.sh --tests

# Every tracked source is formatted with the project's .clang-format, as
# Debian 12's clang-format 14 formats it (other versions place a few things
# differently).
stage "format check"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

stage "build"
bash scripts/build.sh build

tsan_tests=(tests/common/common_logger_test tests/common/common_descriptor_budget_test tests/common/common_thread_shortage_test tests/model/model_table_stress_test tests/service/service_queue_test tests/service/service_request_lane_test tests/service/service_thread_shortage_test tests/service/service_test tests/devices/devices_test tests/operations/operations_test tests/operations/rebuild_thread_shortage_test tests/devices/tesira_device_test)
# The sanitizer builds take the cores the tests leave idle (most integration
# cases wait rather than compute), at idle priority for the processor and the
# disk, so that the tests' time bounds meet the machine as they would without
# them. What is left of them is built after the tests.
sanitizer_builds() {
  cmake -S . -B build-tsan -G Ninja -DTOVO_TSAN=ON -DTOVO_BENCH=OFF >/dev/null
  cmake --build build-tsan --target "${tsan_tests[@]##*/}"
  bash scripts/build.sh build-asan -DTOVO_SANITIZE=ON -DTOVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
}
sanitizer_log=build/sanitizer-builds.log
stage "tests"
# A process group of their own (same session), so that a failed stage can
# stop them with the script.
set -m
chrt --idle 0 ionice -c 3 bash -c "set -euo pipefail; $(declare -f sanitizer_builds); $(declare -p tsan_tests); sanitizer_builds" \
  >"$sanitizer_log" 2>&1 &
sanitizer_pid=$!
set +m
trap 'status=$?; kill -- "-$sanitizer_pid" 2>/dev/null || true; report_stages "$status"' EXIT
ctest --test-dir build --output-on-failure -j "$test_slots"

stage "sanitizer builds (the rest)"
if ! wait "$sanitizer_pid"; then
  tail -n 60 "$sanitizer_log"
  echo "The sanitizer builds failed; all they wrote: $sanitizer_log"
  exit 1
fi
stage "TSan tests"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t" --gtest_brief=1
done

stage "ASan+UBSan tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$test_slots"
