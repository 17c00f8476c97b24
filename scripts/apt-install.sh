# Sourced by the scripts that install a tool of Debian's when it is missing
# (mingw.sh, arm64-env.sh, debian-python.sh --arch):
#
# apt_install MISSING PACKAGE...: when the command MISSING succeeds (what is
# needed is not there), installs the packages with apt-get, as root, without
# their recommends. Scripts that start together (the legs of one CI run, a
# second run on the machine) install one at a time, each running MISSING
# again once it holds the lock, which clang-env.sh shares; apt's own lock is
# waited for, not failed on, when a process outside this project holds it.
apt_install() {
    local missing="$1" apt_lock
    shift
    "$missing" || return 0
    if [ "$(id -u)" != 0 ]; then
        echo "$(basename "$0"): needs $*; install them as root: apt-get install --no-install-recommends $*" >&2
        exit 1
    fi
    exec {apt_lock}>"${TMPDIR:-/tmp}/recipes-apt.lock"
    flock "$apt_lock"
    if "$missing"; then
        echo "=== installing $* (apt-get) ===" >&2
        apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
            "$@" >&2
    fi
    exec {apt_lock}>&-
}
