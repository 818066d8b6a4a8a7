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
check_name=install_test
# shellcheck source=../support/checks.sh
. "$(dirname "$0")/../support/checks.sh"

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

# Layout.
for f in bin/webconfigd bin/webcfg bin/webcfg-publish bin/mgrapi-sim \
    lib/libconfig-plugin.so lib/libhv-asio.so lib/liblsyslog.so lib/libc_ext.so \
    lib/liblib-web-log.so lib/libvorn.so lib/libmgr-api2.so lib/libKVNhelpers.so \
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

# Every installed program answers --version with its name and the package's
# version, and exits 0.
version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$prefix/lib/cmake/ConfigPlugin/ConfigPluginConfigVersion.cmake")
[ -n "$version" ] || fail "no PACKAGE_VERSION in ConfigPluginConfigVersion.cmake"
for f in "$prefix"/bin/*; do
    prog=$(basename "$f")
    out=$("$f" --version 2>&1) || fail "$prog --version exits $?"
    [ "$out" = "$prog $version" ] || fail "$prog --version prints '$out', not '$prog $version'"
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

# Manual pages: one per program, made from this build's --help (every
# option the program lists is in its page).
if [ "${CP_MANPAGES:-}" = TRUE ]; then
    progs=(webconfigd webcfg mgrapi-sim)
    [ -x "$prefix/bin/webcfg-relay" ] && progs+=(webcfg-relay)  # built with libmosquitto only
    for prog in "${progs[@]}"; do
        page=$prefix/share/man/man1/$prog.1.gz
        if [ ! -f "$page" ]; then
            fail "share/man/man1/$prog.1.gz is not installed"
            continue
        fi
        roff=$(gzip -dc "$page") || { fail "$page is not gzip"; continue; }
        case "$roff" in *".TH ${prog^^} "*) ;; *) fail "$page has no .TH line for $prog" ;; esac
        # Dated from the source (SOURCE_DATE_EPOCH or the commit), not 1970.
        th=$(grep -m1 '^\.TH ' <<<"$roff")
        epoch=$(cat "$build/man/source-date-epoch" 2>/dev/null)
        want=$(LC_ALL=C date -u -d "@${epoch:-0}" '+%B %Y')
        [[ "$th" == *"\"$want\""* ]] || fail "$prog(1) is dated '$th', not $want"
        [[ "$th" != *1970* ]] || fail "$prog(1) is dated January 1970: $th"
        for opt in $("$prefix/bin/$prog" --help 2>&1 | grep -o -- '--[a-z][a-z-]*' | sort -u); do
            grep -qF -- "${opt//-/\\-}" <<<"$roff" || fail "$prog(1) does not list $opt"
        done
    done
    # webcfg-publish is webcfg under another name, and so is its page.
    [ "$(readlink "$prefix/share/man/man1/webcfg-publish.1.gz" 2>/dev/null)" = webcfg.1.gz ] ||
        fail "share/man/man1/webcfg-publish.1.gz is not a link to webcfg.1.gz"
else
    echo "install_test: manual pages not built here (no help2man); not checked"
fi

# The systemd unit names the installed daemon, and its command line is the
# one started below.
unit=$prefix/lib/systemd/system/webconfigd.service
[ -f "$prefix/share/config-plugin/webconfigd.default" ] || fail "the unit's example settings file is not installed"
exec_start=()
if [ ! -f "$unit" ]; then
    fail "lib/systemd/system/webconfigd.service is not installed"
else
    read -ra exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
    [ "${exec_start[0]:-}" = "$prefix/bin/webconfigd" ] ||
        fail "the unit starts '${exec_start[0]:-}', not $prefix/bin/webconfigd"
    unit_ready=$(sed -n "s/^ExecStartPost=.* -s \([^ ]*\) .*/\1/p" "$unit")
    [[ " ${exec_start[*]} " == *" --ready-file $unit_ready "* ]] ||
        fail "the unit waits for '$unit_ready', which is not webconfigd's --ready-file"
    if ! command -v systemd-analyze >/dev/null; then
        fail "systemd-analyze is missing, the unit is not checked (scripts/install-deps.sh test installs systemd)"
    elif ! systemd-analyze verify --man=no "$unit" >"$work/unit-verify.log" 2>&1; then
        cat "$work/unit-verify.log" >&2
        fail "systemd-analyze verify $unit"
    elif [ -s "$work/unit-verify.log" ]; then
        # verify exits 0 on some complaints; the unit must draw none.
        cat "$work/unit-verify.log" >&2
        fail "systemd-analyze verify $unit has remarks"
    fi
    grep -q '^# It runs as root' "$unit" || fail "the unit does not say why it runs as root"
fi

# The Debian package carries the same pages and the unit, the unit naming
# the package's prefix (normal builds only: it strips every binary).
if [ -z "${CP_SANITIZE:-}" ] && [ -n "${CPACK_COMMAND:-}" ] && command -v dpkg-deb >/dev/null; then
    if ! "$CPACK_COMMAND" --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" \
        >"$work/cpack.log" 2>&1; then
        cat "$work/cpack.log" >&2
        fail "cpack -G DEB"
    else
        deb=$(ls "$work"/deb/*.deb)
        pkg_prefix=$(sed -n 's/^set(CPACK_PACKAGING_INSTALL_PREFIX "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
        listing=$(dpkg-deb -c "$deb")
        wanted=("lib/systemd/system/webconfigd.service")
        [ "${CP_MANPAGES:-}" = TRUE ] && wanted+=(share/man/man1/webconfigd.1.gz
            share/man/man1/webcfg.1.gz share/man/man1/mgrapi-sim.1.gz
            share/man/man1/webcfg-publish.1.gz)
        for f in "${wanted[@]}"; do
            grep -qF -- " .$pkg_prefix/$f" <<<"$listing" || fail "the package has no $pkg_prefix/$f"
        done
        pkg_exec=$(dpkg-deb --fsys-tarfile "$deb" |
            tar -xO ".$pkg_prefix/lib/systemd/system/webconfigd.service" 2>/dev/null |
            sed -n 's/^ExecStart=\([^ ]*\).*/\1/p')
        [ "$pkg_exec" = "$pkg_prefix/bin/webconfigd" ] ||
            fail "the package's unit starts '$pkg_exec', not $pkg_prefix/bin/webconfigd"
    fi
fi

# The installed daemon, started with the unit's command line (its ready file
# and $WEBCONFIGD_OPTS replaced), loads its plug-in from ../lib by default
# and serves the installed console.
root=$work/root
mkdir -p "$root/var/sockets" "$root/var/lib/vorn"
export CONFIG_PLUGIN_ROOT=$root LSYSLOG_SYSLOG=0
cmd=()
for word in "${exec_start[@]}"; do
    case "$word" in
        "$unit_ready") cmd+=("$root/ready") ;;
        '$WEBCONFIGD_OPTS') cmd+=(--http 127.0.0.1:0 --www "$prefix/share/config-plugin/www") ;;
        *) cmd+=("$word") ;;
    esac
done
[ ${#cmd[@]} -gt 0 ] || cmd=("$prefix/bin/webconfigd" --ready-file "$root/ready" \
    --http 127.0.0.1:0 --www "$prefix/share/config-plugin/www")
"${cmd[@]}" >"$work/webconfigd.log" 2>&1 &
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
    printf 'GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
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

finish "$work"
