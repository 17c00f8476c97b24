#!/usr/bin/env bash
# Provides free-threaded CPython builds (configured with --disable-gil), named
# as pyenv names them: 3.13t, 3.14t. Any minor X.Yt whose source Debian's
# unstable suite serves is accepted; X.Yt-tsan is the same interpreter built
# with ThreadSanitizer too, only on request. Without arguments, the default
# minors (--minors); with some, only those.
#
# Each is built from the upstream tarball (pythonX.Y_*.orig.tar.xz) that
# Debian's source package carries, unpatched: apt, with a configuration of
# this script's own, fetches the source package's .dsc and tarball and checks
# them against the signed index; the tarball is checked once more against the
# .dsc's SHA-256 here. Missing -dev packages of the standard library's
# extensions are installed with apt-get (root only).
#
# The builds are kept per machine, outside the clone, like pip's cache:
#   ${RECIPES_PYTHONS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvek-recipes/pythons}/free-threaded/
# with <version>/bin/pythonX.Yt (--which prints its path), <version>.log (the
# last build's output) and sources/X.Y/ (the verified tarball, reused by the
# other flavour of the same minor; remove it to take a newer Debian release).
# A build runs in a temporary folder and moves into place when finished; its
# build-info.txt, written last, marks it ready, so a killed build never counts.
# A second run reuses a ready build without asking the archive anything.
# --source X.Y only fetches and verifies that minor's tarball, as a build
# would, and prints its path (scripts/mingw.sh takes the Windows headers from
# it); its apt output goes to sources/X.Y.log.
#
# Rules of thumb, from 3.13t: a build takes about 40 s on 15 cores and 100 s
# on 2 (configure alone takes 16 s), the TSan flavour about 100 s on 13 cores
# (its install compiles the standard library under TSan); each build takes
# about 420 MB (450 MB with TSan), a minor's sources 23 MB, apt's lists 25 MB.
set -euo pipefail
shopt -s inherit_errexit

CACHE="${RECIPES_PYTHONS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarvek-recipes/pythons}/free-threaded"
# The default minors: those whose source Debian serves here. Its index lists
# 3.14's and 3.15's sources too, but the archive serves none of their files,
# so a default run that named them would always fail; 3.14t joins when it is
# served (`free-threaded-python.sh 3.14t` tries it meanwhile). 3.15t would
# stay out even then: the newest minor, for which the test requirements'
# compiled dependencies (numpy, pandas, matplotlib) are the last to publish
# free-threaded wheels, so its venv would build them from source or fail.
MINORS=(3.13t)
# What the standard library's extensions link (ssl, sqlite3, ctypes, lzma,
# bz2, zlib, readline, uuid, curses, dbm.gnu and dbm.ndbm, and
# compression.zstd from 3.14 on), and what configure and the tarball need;
# _tkinter is left out. decimal takes CPython's bundled libmpdec where the
# machine has none (bookworm's archive has no libmpdec-dev).
BUILD_DEPS=(gcc make pkg-config xz-utils libssl-dev libsqlite3-dev libffi-dev liblzma-dev libbz2-dev zlib1g-dev
            libreadline-dev uuid-dev libncurses-dev libgdbm-dev libgdbm-compat-dev libzstd-dev)
# What a build must import, with the GIL off.
CHECK_MODULES="ssl, sqlite3, ctypes, lzma, bz2, zlib, decimal, _decimal, readline, _uuid, venv"
SUPPRESSIONS=share/tsan/suppressions_free_threading.txt

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

usage() {
    die "usage: $0 [VERSION...] | --minors | --which VERSION | --venv VERSION FOLDER | --suppressions VERSION (VERSION: X.Yt or X.Yt-tsan, e.g. ${MINORS[*]} 3.14t 3.14t-tsan)"
}

# minor_of VERSION: X.Y of a version this script names (3.14t, 3.14t-tsan);
# fails, saying what it takes, for any other.
minor_of() {
    [[ "$1" =~ ^(3\.[0-9]+)t(-tsan)?$ ]] \
        || die "builds free-threaded CPython X.Yt (by default ${MINORS[*]}) and its ThreadSanitizer flavour X.Yt-tsan, not $1"
    echo "${BASH_REMATCH[1]}"
}

interpreter() { echo "$CACHE/$1/bin/python$(minor_of "$1")t"; }

# The machine's own Debian archive (not its security archive), as its apt
# sources name it; RECIPES_DEBIAN_ARCHIVE overrides it. As in
# debian-python.sh, which is no library to source.
debian_archive() {
    if [ -n "${RECIPES_DEBIAN_ARCHIVE:-}" ]; then
        echo "$RECIPES_DEBIAN_ARCHIVE"
        return
    fi
    local uri
    uri="$(
        {
            cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '$1 == "URIs:" { for (i = 2; i <= NF; i++) print $i }'
            cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
                | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }'
        } | grep -E '^https?://[^ ]*/debian/?$' | head -n 1 || true
    )"
    [ -n "$uri" ] || die "no Debian archive in the machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d/); set RECIPES_DEBIAN_ARCHIVE to one's URI"
    echo "$uri"
}

# Source lists only, in a folder of this script's own: the machine's apt
# state is left as it is.
APT_DIR="$CACHE/apt"
apt_options() {
    echo "-o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts=$APT_DIR/sources.list.d"
    echo "-o Dir::State::Lists=$APT_DIR/lists -o Dir::State::status=/dev/null -o Dir::Cache=$APT_DIR/cache"
    # Downloads land in folders that apt's unprivileged user cannot write to.
    echo "-o APT::Sandbox::User=$(id -un)"
}

# apt's source lists for sid, fetched at most once per run of this script.
APT_UPDATED=0
apt_update() {
    [ "$APT_UPDATED" = 0 ] || return 0
    local archive keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    archive="$(debian_archive)"
    mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
    {
        echo "Types: deb-src"
        echo "URIs: $archive"
        echo "Suites: sid"
        echo "Components: main"
        [ ! -e "$keyring" ] || echo "Signed-By: $keyring"
    } > "$APT_DIR/sources.list.d/sid.sources"
    # shellcheck disable=SC2046
    apt-get $(apt_options) -q --error-on=any update >>"$LOG" 2>&1 \
        || die "cannot fetch the source lists of Debian's unstable suite from $archive (see $LOG)"
    APT_UPDATED=1
}

# build_deps: installs the BUILD_DEPS that the machine lacks; the machine's
# package lists are refreshed only when one of them is unknown to them.
build_deps() {
    local missing=() package
    for package in "${BUILD_DEPS[@]}"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
    done
    [ "${#missing[@]}" -gt 0 ] || return 0
    [ "$(id -u)" = 0 ] \
        || die "the build needs ${missing[*]}; install them as root: apt-get install --no-install-recommends ${missing[*]}"
    echo "CPython: installing ${missing[*]} (the build's -dev packages)" >&2
    for package in "${missing[@]}"; do
        if ! apt-cache show --no-all-versions "$package" >/dev/null 2>&1; then
            apt-get -q update >>"$LOG" 2>&1 || die "apt-get update failed (see $LOG)"
            break
        fi
    done
    # Another script may be installing at the same time: apt waits for its lock.
    DEBIAN_FRONTEND=noninteractive apt-get -q install -y --no-install-recommends -o DPkg::Lock::Timeout=600 \
        "${missing[@]}" >>"$LOG" 2>&1 || die "cannot install ${missing[*]} (see $LOG)"
}

# source_tarball MINOR: sets TARBALL to that minor's verified upstream
# tarball, fetched into sources/MINOR/ first if need be. The folder moves
# into place only once the tarball matches the .dsc, so its presence means
# verified.
source_tarball() {
    local m="$1" sources="$CACHE/sources/$1"
    local lock
    # The tarball is shared by both flavours of a minor, the lists by all.
    exec {lock}>"$CACHE/apt.lock"
    flock "$lock"
    if ! compgen -G "$sources/python${m}_*.orig.tar.*" >/dev/null; then
        # What a killed fetch left: nothing else fetches now.
        rm -rf "$CACHE/sources/.fetch-$m".*
        mkdir -p "$CACHE/sources"
        local fetch
        fetch="$(mktemp -d "$CACHE/sources/.fetch-$m.XXXXXX")"
        TEMPORARY+=("$fetch")
        apt_update
        local versions candidate fetched=""
        # shellcheck disable=SC2046
        versions="$(apt-cache $(apt_options) showsrc --only-source "python$m" 2>/dev/null \
            | awk '$1 == "Version:" { print $2 }' | sort -Vru)"
        [ -n "$versions" ] || die "Debian's unstable suite has no source package python$m (for CPython ${m}t)"
        # The index may list a release whose files have not reached the
        # archive (or its cache) yet: the newest that downloads is taken.
        for candidate in $versions; do
            find "$fetch" -mindepth 1 -delete
            # shellcheck disable=SC2046
            if (cd "$fetch" && apt-get $(apt_options) -q source --download-only --only-source "python$m=$candidate") \
                >>"$LOG" 2>&1; then
                fetched="$candidate"
                break
            fi
        done
        [ -n "$fetched" ] \
            || die "cannot download the source package python$m (${versions//$'\n'/, }) from Debian's unstable suite (see $LOG)"
        local dsc tarball name expected actual
        dsc="$(compgen -G "$fetch/python${m}_*.dsc" | head -n 1)"
        tarball="$(compgen -G "$fetch/python${m}_*.orig.tar.*" | grep -v '\.asc$' | head -n 1)"
        [ -n "$dsc" ] && [ -n "$tarball" ] || die "python$m's source package has no .dsc or no .orig tarball (see $LOG)"
        name="$(basename "$tarball")"
        expected="$(awk -v name="$name" '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { if ($3 == name) print $1; next } { on = 0 }' "$dsc")"
        actual="$(sha256sum "$tarball" | cut -d' ' -f1)"
        [ -n "$expected" ] || die "$(basename "$dsc") lists no SHA-256 of $name"
        [ "$actual" = "$expected" ] \
            || die "$name does not match $(basename "$dsc"): its SHA-256 is $actual, the .dsc's $expected"
        echo "$name: SHA-256 $actual, as in $(basename "$dsc")" >>"$LOG"
        # Debian's changes are not applied: only the .dsc and the tarball are kept.
        find "$fetch" -maxdepth 1 -type f ! -name '*.dsc' ! -name "$name" -delete
        rm -rf "$sources"
        mv "$fetch" "$sources"
    fi
    flock --unlock "$lock"
    TARBALL="$(compgen -G "$sources/python${m}_*.orig.tar.*" | grep -v '\.asc$' | head -n 1)"
}

# run_checked VERSION ARGS...: that build's interpreter with ARGS, with the
# GIL left to the build's default, under its TSan suppressions if it has some.
run_checked() {
    local version="$1" python
    shift
    python="$(interpreter "$version")"
    if [[ "$version" == *-tsan ]]; then
        env -u PYTHON_GIL TSAN_OPTIONS="suppressions=$CACHE/$version/$SUPPRESSIONS ${TSAN_OPTIONS:-}" "$python" "$@"
    else
        env -u PYTHON_GIL "$python" "$@"
    fi
}

# ready VERSION: whether that build is finished and its interpreter starts.
ready() {
    [ -e "$CACHE/$1/build-info.txt" ] && run_checked "$1" -c '' 2>/dev/null
}

# build VERSION: configures, builds and installs that version into
# CACHE/VERSION, through a staging folder beside it.
build() {
    local version="$1" m prefix start
    m="$(minor_of "$version")"
    prefix="$CACHE/$version"
    start=$SECONDS
    build_deps
    source_tarball "$m"
    local tarball="$TARBALL"
    local work
    work="$(mktemp -d "$CACHE/.work-$version.XXXXXX")"
    TEMPORARY+=("$work")
    local upstream debian
    upstream="$(basename "$tarball" | sed -E 's/^python[0-9.]+_(.*)\.orig\.tar\..*$/\1/')"
    debian="$(awk '$1 == "Version:" { print $2; exit }' "$(compgen -G "$(dirname "$tarball")/*.dsc" | head -n 1)")"
    echo "CPython $version: building $upstream (Debian's $debian) with $(nproc) jobs into $prefix (log: $LOG)" >&2
    mkdir -p "$work/src"
    tar -xf "$tarball" -C "$work/src" --strip-components=1
    # pip comes from ensurepip's own wheel when a venv is made, not into the
    # build; the test modules stay (the suite uses _testcapi); no PGO or LTO,
    # which would take several times as long for a build that only tests.
    local configure=(--prefix="$prefix" --disable-gil --with-ensurepip=no)
    local tsan_env=()
    if [[ "$version" == *-tsan ]]; then
        configure+=(--with-thread-sanitizer)
        # The build runs its own interpreter (freezing, compileall).
        tsan_env=(TSAN_OPTIONS="suppressions=$work/src/Tools/tsan/suppressions_free_threading.txt")
    fi
    {
        echo "=== $(date -u '+%Y-%m-%dT%H:%M:%SZ') configure ${configure[*]}"
        (cd "$work/src" && ./configure "${configure[@]}")
        echo "=== $(date -u '+%Y-%m-%dT%H:%M:%SZ') make -j$(nproc)"
        (cd "$work/src" && env "${tsan_env[@]}" make -j"$(nproc)")
        echo "=== $(date -u '+%Y-%m-%dT%H:%M:%SZ') make install"
        (cd "$work/src" && env "${tsan_env[@]}" make install DESTDIR="$work/stage")
        echo "=== $(date -u '+%Y-%m-%dT%H:%M:%SZ') installed"
    } >>"$LOG" 2>&1 || die "building CPython $version failed (see $LOG)"
    if [[ "$version" == *-tsan ]]; then
        mkdir -p "$(dirname "$work/stage$prefix/$SUPPRESSIONS")"
        cp "$work/src/Tools/tsan/suppressions_free_threading.txt" "$work/stage$prefix/$SUPPRESSIONS"
    fi
    rm -rf "$prefix"
    mv "$work/stage$prefix" "$prefix"
    local modules="$CHECK_MODULES"
    [ "${m#3.}" -lt 14 ] || modules+=", _zstd"
    if ! run_checked "$version" -c "import sys, $modules; assert not sys._is_gil_enabled(), 'the GIL is on'" >>"$LOG" 2>&1; then
        rm -rf "$prefix"
        die "CPython $version does not import $modules with the GIL off (see $LOG)"
    fi
    # Written last: its presence marks the build as ready.
    {
        echo "version: $(run_checked "$version" -c 'import sys; print(sys.version.split()[0])')"
        echo "source: $(basename "$tarball") from Debian's $debian, SHA-256 $(sha256sum "$tarball" | cut -d' ' -f1)"
        echo "configure: ${configure[*]}"
        echo "built in: $((SECONDS - start)) s with make -j$(nproc) on $(uname -m)"
    } > "$prefix/build-info.txt.tmp"
    mv "$prefix/build-info.txt.tmp" "$prefix/build-info.txt"
    rm -rf "$work"
    echo "CPython $version: $(interpreter "$version"), built in $((SECONDS - start)) s" >&2
}

# provide VERSION [quiet]: that build, built first if need be; one run per
# version at a time, so worktrees that share the cache wait for each other.
provide() {
    local version="$1" quiet="${2:-}" lock
    mkdir -p "$CACHE"
    exec {lock}>"$CACHE/$version.lock"
    flock "$lock"
    if ready "$version"; then
        [ -n "$quiet" ] || echo "CPython $version: $CACHE/$version (reused; $(head -n 1 "$CACHE/$version/build-info.txt"))" >&2
    else
        LOG="$CACHE/$version.log"
        : > "$LOG"
        # What a killed build of this version left: nothing else builds it now.
        rm -rf "${CACHE:?}/$version" "$CACHE/.work-$version".*
        build "$version"
    fi
    flock --unlock "$lock"
}

action=provide
case "${1:-}" in
    --minors)
        [ "$#" -eq 1 ] || usage
        printf '%s\n' "${MINORS[@]}"
        exit 0
        ;;
    --which | --suppressions)
        [ "$#" -eq 2 ] || usage
        action="${1#--}"
        ;;
    --venv)
        [ "$#" -eq 3 ] || usage
        action=venv
        ;;
    --source)
        [ "$#" -eq 2 ] || usage
        [[ "$2" =~ ^3\.[0-9]+$ ]] || die "--source takes a minor version X.Y (3.13), not $2"
        action=source
        ;;
    -*)
        usage
        ;;
esac
if [ "$action" = provide ]; then
    [ "$#" -gt 0 ] || set -- "${MINORS[@]}"
    for version in "$@"; do minor_of "$version" >/dev/null; done
elif [ "$action" != source ]; then
    version="$2"
    minor_of "$version" >/dev/null
    [ "$action" != suppressions ] || [[ "$version" == *-tsan ]] \
        || die "only a ThreadSanitizer build has suppressions: ${version%-tsan}-tsan, not $version"
fi
command -v flock >/dev/null || die "needs flock (util-linux)"
# The temporary folders of a fetch or a build go however the script ends.
TEMPORARY=()
trap 'rm -rf "${TEMPORARY[@]}"' EXIT
trap 'exit 1' INT TERM HUP
# The prefix is written into the interpreter: it must not depend on the
# folder a script runs from.
mkdir -p "$CACHE"
CACHE="$(cd "$CACHE" && pwd)"
APT_DIR="$CACHE/apt"

case "$action" in
    provide)
        for version in "$@"; do provide "$version"; done
        ;;
    which)
        provide "$version" quiet
        interpreter "$version"
        ;;
    suppressions)
        provide "$version" quiet
        echo "$CACHE/$version/$SUPPRESSIONS"
        ;;
    source)
        mkdir -p "$CACHE/sources"
        LOG="$CACHE/sources/$2.log"
        source_tarball "$2"
        echo "$TARBALL"
        ;;
    venv)
        provide "$version" quiet
        # pip from ensurepip's wheel, which the tarball carries.
        "$(interpreter "$version")" -m venv --clear "$3"
        ;;
esac
