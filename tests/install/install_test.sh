#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks the layout, builds
# and runs a consumer project with find_package(ConfigPlugin), and starts the
# installed webconfigd with its default plug-in.
#
# Usage: install_test.sh BUILD_DIR WORK_DIR CONSUMER_SOURCE_DIR
# Environment: CMAKE_COMMAND, CMAKE_GENERATOR, CXX, CP_SANITIZE (from ctest).
set -euo pipefail

build=$1
work=$2
consumer=$3
cmake=${CMAKE_COMMAND:-cmake}
prefix=$work/prefix
failures=0

fail() {
    echo "install_test: FAILED: $*" >&2
    failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

# Layout.
for f in bin/webconfigd bin/webcfg bin/webcfg-publish bin/mgrapi-sim \
    lib/libconfig-plugin.so lib/libhv-asio.so lib/liblsyslog.so lib/libsupervision.so \
    lib/libalarm-names.so lib/libvorn.so lib/libmgr-api2.so lib/libKVNhelpers.so \
    include/config-plugin/iplugin.h include/config-plugin/web_log.h \
    include/config-plugin/hv/EventLoop.h include/config-plugin/hv/Channel.h \
    include/config-plugin/lsyslog.h include/config-plugin/peers.h \
    lib/cmake/ConfigPlugin/ConfigPluginConfig.cmake \
    lib/cmake/ConfigPlugin/ConfigPluginConfigVersion.cmake \
    share/config-plugin/www/index.html share/config-plugin/www/js/main.js; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
for f in share/config-plugin/www/test share/config-plugin/www/package.json; do
    [ ! -e "$prefix/$f" ] || fail "$f is installed but is not part of the console"
done

# Installed binaries find their libraries relative to themselves only.
for f in "$prefix"/bin/* "$prefix"/lib/*.so; do
    runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    # shellcheck disable=SC2016 # a literal $ORIGIN
    [ "$runpath" = '$ORIGIN/../lib' ] || fail "$f has RUNPATH '$runpath', expected \$ORIGIN/../lib"
done

# A consumer project.
cxxflags=""
[ -n "${CP_SANITIZE:-}" ] && cxxflags="-fsanitize=$CP_SANITIZE -fno-omit-frame-pointer"
gen=()
[ -n "${CMAKE_GENERATOR:-}" ] && gen=(-G "$CMAKE_GENERATOR")
if ! "$cmake" -S "$consumer" -B "$work/consumer" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    ${CXX:+-DCMAKE_CXX_COMPILER="$CXX"} -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_BUILD_TYPE=Debug >"$work/consumer-configure.log" 2>&1; then
    cat "$work/consumer-configure.log" >&2
    fail "the consumer project does not configure against $prefix"
elif ! "$cmake" --build "$work/consumer" >"$work/consumer-build.log" 2>&1; then
    cat "$work/consumer-build.log" >&2
    fail "the consumer project does not build against $prefix"
else
    "$work/consumer/consumer_check" "$work" || fail "consumer_check"
fi

# The installed daemon loads its plug-in from ../lib by default and serves
# the installed console.
root=$work/root
mkdir -p "$root/var/sockets" "$root/var/lib/vorn"
export CONFIG_PLUGIN_ROOT=$root LSYSLOG_SYSLOG=0
"$prefix/bin/webconfigd" --http 127.0.0.1:0 --ready-file "$root/ready" \
    --www "$prefix/share/config-plugin/www" >"$work/webconfigd.log" 2>&1 &
pid=$!
for _ in $(seq 100); do
    grep -q '^http=' "$root/ready" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^http=' "$root/ready" 2>/dev/null; then
    cat "$work/webconfigd.log" >&2
    fail "the installed webconfigd did not get ready within 10 s"
else
    grep -qF "plug-in $prefix/lib/libconfig-plugin.so loaded" "$work/webconfigd.log" ||
        fail "webconfigd did not load $prefix/lib/libconfig-plugin.so by default"
    port=$(sed -n 's/^http=//p' "$root/ready")
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    reply=$(timeout 10 cat <&3 || true)
    exec 3<&-
    case "$reply" in
        "HTTP/1."?" 200"*) ;;
        *) fail "GET /index.html from the installed console: ${reply%%$'\r'*}" ;;
    esac
fi
kill -TERM "$pid" 2>/dev/null || true
rc=0
wait "$pid" || rc=$?
[ "$rc" -eq 0 ] || fail "webconfigd exited $rc after SIGTERM"

if [ "$failures" -ne 0 ]; then
    echo "install_test: $failures failure(s); logs in $work" >&2
    exit 1
fi
echo "install_test: ok"
