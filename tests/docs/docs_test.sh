#!/usr/bin/env bash
# The documentation agrees with the tree: every relative link of every
# Markdown file names a file or folder that exists, docs/host.md describes
# every figure of webconfigd's /metrics, the README's Operations section
# names every option that webconfigd and mgrapi-sim list in their --help and
# webcfg's options before the command, the README's first 50 lines both the
# demo and the test command, tools/README.md every option of webcfg,
# docs/fleet.md every option of webcfg-relay (when it is built), and every
# function a C++ comment names as `name()` is named in code somewhere.
#
# Usage: docs_test.sh REPO BIN_DIR
set -uo pipefail

repo=$1
bin=$2
check_name=docs_test
# shellcheck source=../support/checks.sh
. "$(dirname "$0")/../support/checks.sh"

tick='`'

# Relative links: [text](path) and [text](path#anchor).
while IFS= read -r md; do
    dir=$(dirname "$md")
    while IFS= read -r target; do
        path=${target%%#*}
        [ -n "$path" ] || continue
        case "$path" in http://* | https://* | mailto:*) continue ;; esac
        [ -e "$dir/$path" ] || fail "${md#"$repo"/} links to $target, which does not exist"
    done < <(grep -o '\]([^)]*)' "$md" | sed 's/^](//; s/)$//')
done < <(find "$repo" -name '*.md' -not -path '*/node_modules/*' -not -path '*/.git/*' \
    -not -path "$repo/build*" -not -path '*/_CPack_Packages/*')

# Every figure webconfigd's /metrics can show is described in docs/host.md.
for metric in $(grep -rhoE '"webconfigd_[a-z0-9_]+"' "$repo/host/src" | tr -d '"' | sort -u); do
    grep -qE -- "$tick$metric[$tick{]" "$repo/docs/host.md" ||
        fail "docs/host.md's table of /metrics does not describe $metric"
done

# The options PROG lists in its --help; with a heading, only those from that
# line up to the next one that is not indented.
help_options() {
    local prog=$1 heading=${2:-}
    "$bin/$prog" --help 2>&1 |
        if [ -n "$heading" ]; then sed -n "/^$heading/,/^[^ ]/p"; else cat; fi |
        grep -o -- '--[a-z][a-z-]*' | sort -u
}

# The README's Operations section and the programs' options.
ops=$(sed -n '/^## Operations/,/^## /p' "$repo/README.md")
[ -n "$ops" ] || fail "README.md has no Operations section"
for entry in webconfigd mgrapi-sim webcfg:Options:; do
    prog=${entry%%:*}
    heading=${entry#"$prog"}; heading=${heading#:}
    if [ ! -x "$bin/$prog" ]; then
        fail "$bin/$prog is not built"
        continue
    fi
    for opt in $(help_options "$prog" "$heading"); do
        # The option in code quotes, ended by a space, a quote, "=", "|" or "]".
        grep -qE -- "$tick$opt([] $tick=|]|\$)" <<<"$ops" ||
            fail "README.md's Operations section does not name $prog's $opt (add it to its table or list)"
    done
done

# A newcomer finds both commands at the top of the README.
for cmd in scripts/demo.sh scripts/test.sh; do
    head -n 50 "$repo/README.md" | grep -qF -- "$cmd" ||
        fail "README.md does not name $cmd in its first 50 lines"
done

# Each tool's own page names every option of its --help.
for entry in webcfg:tools/README.md webcfg-relay:docs/fleet.md; do
    prog=${entry%%:*} doc=${entry#*:}
    if [ ! -x "$bin/$prog" ]; then
        [ "$prog" = webcfg-relay ] && continue  # built only with libmosquitto
        fail "$bin/$prog is not built"
        continue
    fi
    for opt in $(help_options "$prog"); do
        grep -qE -- "(^|[^a-z-])$opt([^a-z-]|\$)" "$repo/$doc" ||
            fail "$doc does not name $prog's $opt"
    done
done

# A function that a C++ comment names ("drain() waits ...") is named in
# code: declared, defined or called outside a comment. Only `//` comments;
# a qualified name counts by its last part.
cxx_sources() {
    find "$repo" \( -name '*.h' -o -name '*.cpp' -o -name '*.cc' \) -not -path '*/node_modules/*' \
        -not -path '*/.git/*' -not -path "$repo/build*" -not -path '*/_CPack_Packages/*'
}
# Names of the lock-annotation example in thread_annotations.h's opening comment.
comment_examples='bump'
in_comments=$(cxx_sources | xargs grep -ohE '//.*' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*(::~?[A-Za-z_][A-Za-z0-9_]*)*\(\)' |
    sed -E 's/\(\)$//; s/.*:://' | sort -u)
in_code=$(cxx_sources | xargs sed -E 's://.*$::' |
    grep -ohE '[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\(' | sed -E 's/[[:space:]]*\($//' | sort -u)
for name in $(comm -23 <(echo "$in_comments") <(echo "$in_code")); do
    case " $comment_examples " in *" $name "*) continue ;; esac
    where=$(cxx_sources | xargs grep -nE "//.*([^A-Za-z0-9_]|^)$name\(\)" | head -3 | sed "s|^$repo/||" | cut -d: -f1,2 | tr '\n' ' ')
    fail "a comment names $name(), which no code declares, defines or calls: $where"
done

finish
