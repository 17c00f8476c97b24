"""Sorts the ThreadSanitizer reports of a run of scripts/tsan.sh (one log
file per process: REPORTS_DIR/report.<pid>) into the module's and the rest.

A report is the module's when one of its stacks has a frame in the module
(in the module's file, which counts the C API's inline functions compiled
into it, in a file under src/, or in a function of the recipes namespace),
or when the memory it is about is one of the module's globals. The stacks
that say where a thread or a mutex was created are left out: they name who
made the thread or the lock, not who touched the memory. The module's
reports are printed whole and fail the run.

The others have only the interpreter's frames, or a third-party library's
(the extensions of numpy and the rest, not built with TSan: TSan sees only
what they call in the interpreter and the C library); they are counted by
kind and top frame, and so are those that a suppression hid, and fail
nothing. What TSan writes that is no report (a CHECK failure, a deadly
signal) fails the run: the process it ended was not watched to its end.

usage: tsan_reports.py REPORTS_DIR MODULE_FILE SRC_DIR MAIN_PID
"""
import collections
import os
import re
import sys

SEPARATOR = "=================="
# A frame ("#3 function file:line (object+0x1f)") or a global's location,
# which ends in its object file too.
PLACE = re.compile(r"^\s*(?:#\d+ )?(?P<text>.*?)(?: \((?P<object>[^()]*)\+0x[0-9a-f]+\))?\s*$")
CONTEXT_STACK = re.compile(r"^\s*(Thread T\d+ .*created by|Mutex M\d+ .*created at)")
FATAL = re.compile(r"FATAL: ThreadSanitizer|CHECK failed|DEADLYSIGNAL|ERROR: ThreadSanitizer")
# What TSan prints outside a report that says nothing wrong: its count of
# reports at exit, and of the reports that each suppression hid
# (print_suppressions=1), one "N race:pattern" line each.
BENIGN = re.compile(r"^(ThreadSanitizer: (reported \d+ warnings|Matched \d+ suppressions.*)|)$")
MATCHED = re.compile(r"^\s*(?P<count>\d+) (?P<suppression>\w+:.*)$")


def reports_in(text):
    """(reports, other lines): each report as its lines, from its WARNING line
    to its SUMMARY line; the lines outside any report."""
    reports, other, current = [], [], None
    for line in text.splitlines():
        if line.startswith("WARNING: ThreadSanitizer:"):
            current = [line]
        elif current is not None:
            if line == SEPARATOR:
                reports.append(current)
                current = None
            else:
                current.append(line)
        elif line != SEPARATOR:
            other.append(line)
    if current is not None:
        reports.append(current)  # cut short: the process died while writing it
    return reports, other


def stacks(report):
    """(header, frames) for each stack of a report; frames as (text, object).
    A global's location is a stack of one frame: the global's name and its
    object file."""
    header, frames, out = None, [], []
    for line in report[1:]:
        match = PLACE.match(line)
        if line.lstrip().startswith("#"):
            frames.append((match.group("text"), match.group("object") or ""))
        elif line.lstrip().startswith("Location is global"):
            out.append((line.strip(), [(match.group("text"), match.group("object") or "")]))
        elif line.strip():
            if header is not None:
                out.append((header, frames))
            header, frames = line.strip(), []
    if header is not None:
        out.append((header, frames))
    return out


def main():
    reports_dir, module_file, src_dir, main_pid = sys.argv[1:5]
    module_name = os.path.basename(module_file)
    src_dir = os.path.realpath(src_dir) + os.sep

    def in_module(text, obj):
        return (os.path.basename(obj) == module_name or "recipes::" in text
                or any(word.startswith(src_dir) for word in text.split()))

    module_reports, counts, suppressed, fatal = [], collections.Counter(), collections.Counter(), []
    processes, child_processes = set(), set()
    names = sorted(n for n in os.listdir(reports_dir) if n.startswith("report."))
    for name in names:
        pid = name.split(".")[-1]
        with open(os.path.join(reports_dir, name), errors="replace") as f:
            reports, other = reports_in(f.read())
        for line in other:
            matched = MATCHED.match(line)
            if matched:
                suppressed[matched.group("suppression")] += int(matched.group("count"))
            elif FATAL.search(line) or ("ThreadSanitizer" in line and not BENIGN.match(line)):
                fatal.append("{}: {}".format(name, line))
        for report in reports:
            processes.add(pid)
            if pid != main_pid:
                child_processes.add(pid)
            kept = [(h, frames) for h, frames in stacks(report) if not CONTEXT_STACK.match(h)]
            if any(in_module(text, obj) for _, frames in kept for text, obj in frames):
                module_reports.append((name, report))
                continue
            kind = re.sub(r"^WARNING: ThreadSanitizer: | \(pid=\d+\)$", "", report[0])
            top = kept[0][1][0] if kept and kept[0][1] else ("?", "?")
            function = top[0].split(" ")[0]
            place = "third-party" if "/site-packages/" in top[1] else "interpreter"
            counts[(place, kind, function, os.path.basename(top[1]))] += 1

    total = sum(counts.values()) + len(module_reports)
    print("ThreadSanitizer: {} reports from {} processes ({} of them interpreters that the tests started)".format(
        total, len(processes), len(child_processes)))
    for place in ("interpreter", "third-party"):
        found = {key: n for key, n in counts.items() if key[0] == place}
        print("  in the {}'s frames only: {}".format(place, sum(found.values())))
        for (_, kind, function, obj), n in sorted(found.items(), key=lambda item: (-item[1], item[0])):
            print("    {:6d}  {} in {} ({})".format(n, kind, function, obj))
    print("  hidden by the suppressions (the interpreter's known races): {}".format(sum(suppressed.values())))
    for suppression, n in sorted(suppressed.items(), key=lambda item: (-item[1], item[0])):
        print("    {:6d}  {}".format(n, suppression))
    print("  with a frame in the module: {}".format(len(module_reports)))
    for name, report in module_reports:
        print("\n--- {} ---".format(name))
        print("\n".join(report))
    for line in fatal:
        print("TSan output that is no report: " + line)
    return 1 if module_reports or fatal else 0


if __name__ == "__main__":
    sys.exit(main())
