# shellcheck shell=bash
# Shared by scripts/cross-test.sh and scripts/device-kit.sh (sourced, from
# the top of the checkout): the aarch64 cross toolchain, qemu-user and the
# arm64 libraries the tests link, installed when missing; libhv cross-built
# for aarch64; the configuration of the libhv variant.
#
# Environment: JOBS (parallel jobs, default nproc). Messages begin with
# $cross_name (the sourcing script's name).

# shellcheck disable=SC2034 # used by the sourcing scripts
jobs=${JOBS:-$(nproc)}
triplet=aarch64-linux-gnu
sysroot=/usr/$triplet

cross_name=${cross_name:-cross-test}
say() { echo "$cross_name: $*"; }
fail() {
    echo "$cross_name: $*" >&2
    exit 1
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_packages() {
    host_pkgs=(crossbuild-essential-arm64 qemu-user qemu-user-binfmt binfmt-support)
    target_pkgs=(libgtest-dev:arm64 libgmock-dev:arm64 libcrypt-dev:arm64)
    missing=()
    for p in "${host_pkgs[@]}" "${target_pkgs[@]}"; do
        installed "$p" || missing+=("$p")
    done
    need_arch=0
    dpkg --print-foreign-architectures | grep -qx arm64 || need_arch=1
    [ ${#missing[@]} -eq 0 ] && [ $need_arch -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ]; then
        echo "$cross_name: missing packages; run:" >&2
        [ $need_arch -eq 1 ] && echo "  sudo dpkg --add-architecture arm64" >&2
        echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    if [ $need_arch -eq 1 ]; then
        say "adding the arm64 architecture to dpkg (for the multiarch libraries)"
        dpkg --add-architecture arm64
    fi
    say "installing ${missing[*]}"
    apt-get update -qq
    # libc6:arm64 (a dependency of libcrypt1:arm64) must have the version of
    # the host's libc6, so apt may update the host's libc6 to the current
    # point release as well.
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Tests start aarch64 programs with fork/exec and system(); the kernel hands
# them to qemu through binfmt_misc. The emulator settings (QEMU_LD_PREFIX and
# the guest's LD_LIBRARY_PATH, see the toolchain file) reach those children
# through the environment.
binfmt_dir=/proc/sys/fs/binfmt_misc
# Mounted before qemu-user-binfmt is installed, so that its installation
# registers the entries at once.
mount_binfmt() {
    if [ ! -e $binfmt_dir/register ] && [ "$(id -u)" -eq 0 ]; then
        mount -t binfmt_misc binfmt_misc $binfmt_dir 2>/dev/null || true
    fi
}

ensure_binfmt() {
    local dir=$binfmt_dir
    enabled() { [ -e $dir/qemu-aarch64 ] && grep -qx enabled $dir/qemu-aarch64; }
    mount_binfmt
    if ! enabled && [ -e $dir/register ] && [ "$(id -u)" -eq 0 ]; then
        if [ -e $dir/qemu-aarch64 ]; then
            echo 1 >$dir/qemu-aarch64 || true # registered but switched off
        else
            update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 ||
                update-binfmts --import qemu-aarch64 >/dev/null 2>&1 || true
        fi
    fi
    enabled && return 0
    echo "$cross_name: warning: no binfmt_misc entry for aarch64 ($dir/qemu-aarch64);" >&2
    echo "  tests that start child processes will fail. As root: mount -t binfmt_misc" >&2
    echo "  binfmt_misc $dir && update-binfmts --enable qemu-aarch64" >&2
}

# Everything a cross-build and its tests under qemu-user need.
cross_prepare() {
    scripts/install-deps.sh
    mount_binfmt
    install_packages
    ensure_binfmt
}

toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake")

# libhv cross-built for aarch64 into BUILD_DIR/_deps by scripts/build-libhv.sh
# (CP_LIBHV_ROOT, meant for the machine's own processor, is not used); prints
# the prefix. Exit status as build-libhv.sh's: 2 when there is no archive.
cross_libhv_prefix() {
    env -u CP_LIBHV_ROOT scripts/build-libhv.sh "$1" "${toolchain[@]}"
}

# Configures BUILD_DIR as the libhv variant on the libhv at PREFIX; further
# arguments go to cmake.
cross_configure_libhv() {
    local dir=$1 prefix=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCP_BUILD_BENCH=OFF -DCP_EVENT_LIBRARY=libhv -DCP_LIBHV_ROOT="$prefix" "$@" >/dev/null
}
