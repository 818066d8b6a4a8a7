#!/usr/bin/env bash
# The tree's format and static analysis:
#   clang-format --dry-run --Werror over every C and C++ file of the tree
#     (.clang-format; clang-format 14);
#   clang-tidy (.clang-tidy) over the sources of the programs and libraries
#     (hv, host, backend2, ipc, platform, sim, tools, common; not the tests
#     or benchmarks), in parallel, with the compile commands of BUILD_DIR.
# Prints each finding; exit status 1 when there is any, 2 when a tool or
# the build's compile_commands.json is missing.
#
# Usage: scripts/lint.sh [BUILD_DIR]   (default build; configured already,
#        e.g. `cmake --preset default`)
# Environment: JOBS (parallel clang-tidy runs, default nproc).
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
jobs=${JOBS:-$(nproc)}
say() { echo "lint: $*" >&2; }

for tool in clang-format clang-tidy run-clang-tidy; do
    command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh test)"; exit 2; }
done
[ -f "$build/compile_commands.json" ] ||
    { say "$build/compile_commands.json is missing: configure $build first (cmake --preset default)"; exit 2; }

status=0
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files() { git ls-files -- '*.c' '*.h' '*.cpp' '*.cc' '*.hpp'; }
else
    files() {
        find . \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' \) \
            -not -path './build*' -not -path '*/node_modules/*' -not -path './.git/*' | sed 's|^\./||'
    }
fi

start=$SECONDS
count=$(files | wc -l)
if ! files | xargs -r clang-format --dry-run --Werror; then
    say "clang-format: files above differ from .clang-format (fix: clang-format -i FILE)"
    status=1
fi
say "clang-format: $count files in $((SECONDS - start)) s"

start=$SECONDS
log=$(mktemp)
# The checkout's path as a regular expression: a '+' or '.' in it is literal.
here=$(printf '%s' "$PWD" | sed 's/[][\.*^$+?(){}|]/\\&/g')
sources="^$here/(hv|host|backend2|ipc|platform|sim|tools|common)/"
if ! run-clang-tidy -quiet -j "$jobs" -p "$build" "$sources" >"$log" 2>&1; then
    grep -E '(warning|error): ' "$log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2
    say "clang-tidy: findings above (.clang-tidy lists the checks)"
    status=1
fi
rm -f "$log"
say "clang-tidy: $(grep -cE "\"file\": \"${sources#^}" "$build/compile_commands.json") sources in $((SECONDS - start)) s (jobs: $jobs)"
exit $status
