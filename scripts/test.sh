#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs the whole suite;
# then the same unit and integration tests once more in a second build with
# AddressSanitizer and UndefinedBehaviorSanitizer (any report fails), and every
# fuzz harness of that build for 20 s from its committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# A compiler cache, where one is installed, only saves time on a rebuild.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"

# The sanitizer build uses clang, whose libFuzzer the harnesses link; the
# library and tests carry the fuzzer's coverage hooks too, so one build serves
# both. Benchmarks are left out of it.
CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_BUILD_FUZZ=ON -DQM_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build build-san -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san --output-on-failure -j "$(nproc)" -L 'unit|integration'
scripts/fuzz.sh build-san 20
