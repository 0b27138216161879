#!/usr/bin/env bash
# Installs what is needed, checks that every source is formatted, builds, and
# runs every test: unit and integration tests, the concurrent table and queue tests under ThreadSanitizer, then every
# test again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
jobs="$(nproc)"

# Every tracked source is formatted with the project's .clang-format, as
# Debian 12's clang-format 14 formats it (other versions place a few things
# differently).
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

bash scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

tsan_tests=(tests/common/common_logger_test tests/model/model_table_stress_test tests/service/service_queue_test tests/service/service_test tests/devices/devices_test tests/operations/operations_test tests/devices/tesira_device_test)
cmake -S . -B build-tsan -G Ninja -DTOVO_TSAN=ON -DTOVO_BENCH=OFF >/dev/null
cmake --build build-tsan --target "${tsan_tests[@]##*/}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t" --gtest_brief=1
done

bash scripts/build.sh build-asan -DTOVO_SANITIZE=ON -DTOVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
