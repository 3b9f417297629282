#!/usr/bin/env bash
# Lists the code in src/ that no program reaches: builds the three programs
# (kelvora, text_3d_render_worker, kelvora_content_filter_selftest) with one
# section per function, links them again with the linker's section garbage
# collection and reads what it dropped. A function whose name a test file
# spells out is marked (a hint of where its tests are, not a proof).
#
#   scripts/unreached-code.sh [BUILD_DIR]     (default build-reach/)
#
# The build is unoptimised (-O0), so no function disappears into its callers
# and each one's first and last instruction carry its first and last line.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$source_dir/build-reach}")
jobs=${JOBS:-$(nproc)}
flags="-O0 -g1 -ffunction-sections -fdata-sections"

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null

programs=(kelvora text_3d_render_worker kelvora_content_filter_selftest)
cmake --build "$build_dir" -j "$jobs" --target "${programs[@]}"

# The same link commands again, each with the collection and a map of what it loaded.
links="$build_dir/reach"
rm -rf "$links" && mkdir -p "$links"
link_again() {  # target
  local command
  # CMake wraps a link as ": && c++ ... && :"; the flags go to the compiler driver.
  command=$(ninja -C "$build_dir" -t commands "$1" | tail -n 1 | sed -E 's/^: && //; s/ && :$//')
  command=$(sed -E "s# -o [^ ]+# -o $links/$1#" <<<"$command")
  (cd "$build_dir" && eval "$command -Wl,--gc-sections -Wl,--print-gc-sections -Wl,-Map=$links/$1.map" \
    2>"$links/$1.gc" >/dev/null)
  echo "$1" >>"$links/linked"
}
for t in "${programs[@]}"; do link_again "$t"; done

python3 "$source_dir/scripts/unreached-code.py" "$source_dir" "$build_dir" "$links"
