"""Hosts of their own on this machine, as far as the kernel can tell: each a
network namespace with one address on a bridge that joins them (the bridge
in a namespace of its own, so that nothing of this machine's own network
changes), and, where it must share no folder with the client, a mount
namespace of its own too, with a fresh tmpfs over /tmp, /dev/shm and the
folders it must not see, and the repository (the Python environments, the
examples' code) read-only. Needs root: `ip netns` and `unshare --mount`."""
import contextlib
import os
import secrets
import shutil
import signal
import subprocess
import time

from support.paths import ROOT

SUBNET = "10.200.0."
# What an isolated host sees in place of the client's: an empty, private
# /tmp and /dev/shm, and an empty folder over each of `hidden`.
PRIVATE = ["/tmp", "/dev/shm"]
# Mounts a host's folders before it runs its command ("$@"): the repository
# read-only, then a tmpfs over each folder it must not see (one a line, so
# that a path may hold spaces).
MOUNT_SCRIPT = """
set -e
mount --bind "$RO" "$RO"
mount -o remount,bind,ro "$RO"
IFS='
'
for folder in $HIDE; do mount -t tmpfs -o mode=1777 tmpfs "$folder"; done
mkdir -p "$TMPDIR"
exec "$@"
"""


def namespaces_refused():
    """None where this process may make network and mount namespaces, else
    why it may not."""
    for tool, package in (("ip", "iproute2"), ("unshare", "util-linux"), ("nsenter", "util-linux")):
        if shutil.which(tool) is None and os.geteuid() == 0:
            # As the scripts install a tool of Debian's that is missing.
            install = 'source "$1"; tool="$2"; missing() { ! command -v "$tool" >/dev/null; }; apt_install missing "$3"'
            subprocess.run(["bash", "-c", install, "bash", os.path.join(ROOT, "scripts", "apt-install.sh"), tool,
                            package], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if shutil.which(tool) is None:
            return "no {} command ({})".format(tool, package)
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True)
    if probe.returncode != 0:
        return "unshare --net --mount refused: {}".format(probe.stdout.strip())
    name = "tarvek-probe-{}-{}".format(os.getpid(), secrets.token_hex(3))
    probe = subprocess.run(["ip", "netns", "add", name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True)
    if probe.returncode != 0:
        return "ip netns add refused: {}".format(probe.stdout.strip())
    subprocess.run(["ip", "netns", "del", name], check=True)
    return None


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class FarHosts:
    """Network namespaces on one bridge, and the processes started in them.
    Names are this process's own, so that runs side by side do not meet.
    close() kills every process in every namespace and removes them all."""

    def __init__(self, folder, hidden=()):
        self.folder = folder
        self.prefix = "tarvek-{}-{}".format(os.getpid(), secrets.token_hex(2))
        self.switch = self.prefix + "-switch"
        self.hosts = {}  # name: (namespace, address)
        self.processes = {}  # name: [Popen]
        # The private folders but one that holds the repository (a clone in
        # /tmp), the repository's build and output folders, and `hidden`;
        # none inside a folder hidden already.
        private = [folder for folder in PRIVATE if not inside(ROOT, folder)]
        hidden = [os.path.join(ROOT, "build"), os.path.join(ROOT, "out"), *map(str, hidden)]
        self.hide = private + [
            folder for folder in hidden if os.path.isdir(folder) and not any(inside(folder, p) for p in private)]
        # A host's scratch space, in the first folder hidden from the client.
        self.scratch = os.path.join(self.hide[0], "far-host-scratch")
        ip("netns", "add", self.switch)
        try:
            ip("-n", self.switch, "link", "add", "bridge", "type", "bridge")
            ip("-n", self.switch, "link", "set", "bridge", "up")
        except BaseException:
            self.close()
            raise

    def add(self, name):
        """A host: its namespace, with a veth pair to the bridge. Returns its
        address."""
        number = len(self.hosts) + 1
        namespace = "{}-{}".format(self.prefix, name)
        address = SUBNET + str(number + 1)
        ip("netns", "add", namespace)
        self.hosts[name] = (namespace, address)
        ip("-n", self.switch, "link", "add", "port{}".format(number), "type", "veth", "peer", "name", "eth0",
           "netns", namespace)
        ip("-n", self.switch, "link", "set", "port{}".format(number), "master", "bridge", "up")
        ip("-n", namespace, "addr", "add", address + "/24", "dev", "eth0")
        ip("-n", namespace, "link", "set", "eth0", "up")
        ip("-n", namespace, "link", "set", "lo", "up")
        return address

    def address(self, name):
        return self.hosts[name][1]

    def start(self, name, command, env, isolated=True, cores=None, log=None):
        """Starts `command` on host `name`; with `isolated`, in a mount
        namespace of its own that sees none of the client's folders, with
        its scratch space (TMPDIR, Dask's, matplotlib's) in a folder of its own;
        with `cores`, pinned to them. Its output goes to `log`, a file name
        in the folder, opened here. Returns the process."""
        namespace = self.hosts[name][0]
        wrapped = ["ip", "netns", "exec", namespace]
        env = dict(env)
        if isolated:
            wrapped += ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", MOUNT_SCRIPT, "sh"]
            env.update(RO=ROOT, HIDE="\n".join(self.hide), TMPDIR=self.scratch,
                       DASK_TEMPORARY_DIRECTORY=os.path.join(self.scratch, "dask"),
                       MPLCONFIGDIR=os.path.join(self.scratch, "matplotlib"))
        if cores is not None:
            wrapped += ["taskset", "-c", cores]
        with open(str(self.folder / ((log or name) + ".log")), "a") as out:
            process = subprocess.Popen(wrapped + list(command), env=env, stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
        self.processes.setdefault(name, []).append(process)
        return process

    def log(self, name):
        return (self.folder / (name + ".log")).read_text()

    def pids(self, name):
        listed = subprocess.run(["ip", "netns", "pids", self.hosts[name][0]], stdout=subprocess.PIPE,
                                universal_newlines=True)
        return [int(pid) for pid in listed.stdout.split()]

    def kill(self, name, limit=60):
        """Kills every process in the host's namespace, as a host that loses
        its power, until none is left (a nanny may start a worker meanwhile)."""
        deadline = time.monotonic() + limit
        while True:
            pids = self.pids(name)
            if not pids:
                break
            for pid in pids:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            assert time.monotonic() < deadline, "host {} still has processes {} after {} s".format(name, pids, limit)
            time.sleep(0.05)
        for process in self.processes.get(name, []):
            process.wait()

    def in_host(self, name, command):
        """Runs `command` in the namespaces of the host's first process (its
        network and mount namespaces); returns the completed process."""
        pid = self.processes[name][0].pid
        return subprocess.run(["nsenter", "--target", str(pid), "--net", "--mount", "--", *command],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)

    def close(self):
        """Kills every process of every host and removes every namespace
        (their veth pairs go with them), whatever failed before."""
        errors = []
        for name in list(self.hosts):
            try:
                self.kill(name)
            except Exception as error:  # the rest is cleaned up all the same
                errors.append(error)
        for namespace in [namespace for namespace, _ in self.hosts.values()] + [self.switch]:
            removed = subprocess.run(["ip", "netns", "del", namespace], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, universal_newlines=True)
            if removed.returncode != 0:
                errors.append(RuntimeError("ip netns del {}: {}".format(namespace, removed.stdout.strip())))
        self.hosts.clear()
        if errors:
            raise errors[0]
