"""The benchmark's report: one table of the medians, one of (d), and a line
per target, met or not met."""
import platform
import statistics
import sys


def fmt_time(seconds):
    if seconds >= 1e-3:
        return "{:.3f} ms".format(seconds * 1e3)
    if seconds >= 1e-6:
        return "{:.3f} us".format(seconds * 1e6)
    return "{:.1f} ns".format(seconds * 1e9)


def overhead_ratio(a, plain, c):
    """(a-c)/(plain-c): the store's own cost over the floor, against plain Python's."""
    return "{:.2f}".format((a - c) / (plain - c)) if plain != c else "-"


def medians_table(cases, m, rounds):
    title = "CPython {} ({}), {} rounds, median per call"
    lines = [title.format(platform.python_version(), platform.machine(), rounds)]
    header = "{:<36} {:>11} {:>11} {:>11} {:>11} {:>7} {:>7} {:>11} {:>11}".format(
        "case", "(a) store", "(b) plain", "(n) natural", "(c) floor", "a/b", "a/n", "(a-c)/(b-c)", "(a-c)/(n-c)"
    )
    lines += [header, "-" * len(header)]
    for key, case in cases.items():
        a, b, c = m[key]["a"], m[key]["b"], m[key]["c"]
        n = m[key].get("n")
        lines.append(
            "{:<36} {:>11} {:>11} {:>11} {:>11} {:>7.2f} {:>7} {:>11} {:>11}".format(
                case.title, fmt_time(a), fmt_time(b), fmt_time(n) if n else "", fmt_time(c), a / b,
                "{:.2f}".format(a / n) if n else "", overhead_ratio(a, b, c), overhead_ratio(a, n, c) if n else "",
            )
        )
    lines.append("")
    return lines


def capi_table(cases, m):
    with_d = [key for key in cases if "d" in m[key]]
    if not with_d:
        return []
    lines = ["(d) the same lookups and calls as (a) in a bare C function: no binding, no recursion guard"]
    header_d = "{:<36} {:>11} {:>11} {:>7} {:>7}".format("case", "(d) C API", "(b) plain", "d/b", "a/d")
    lines += [header_d, "-" * len(header_d)]
    for key in with_d:
        a, b, d = m[key]["a"], m[key]["b"], m[key]["d"]
        lines.append(
            "{:<36} {:>11} {:>11} {:>7.2f} {:>7.2f}".format(cases[key].title, fmt_time(d), fmt_time(b), d / b, a / d)
        )
    lines.append("")
    return lines


def target_lines(cases, m):
    """The info and target lines, and whether every target was met."""
    lines = []
    targets = []

    def target(text, met, detail):
        targets.append(met)
        lines.append("[{}] {}: {}".format("met" if met else "NOT MET", text, detail))

    a, n, c = m["text_recipe"]["a"], m["text_recipe"]["n"], m["text_recipe"]["c"]
    lines.append(
        "[info] text_recipe overhead against the natural plain store, recipe(**kwargs): "
        "{} vs {}, {} of its".format(fmt_time(a - c), fmt_time(n - c), overhead_ratio(a, n, c))
    )
    old = sys.version_info[:2] == (3, 8)
    for key in ("text_recipe", "_run_recipe_by_name"):
        a, b, c = m[key]["a"], m[key]["b"], m[key]["c"]
        share = (a - c) / (b - c)
        target(
            "{} overhead (a-c) <= (b-c)/3".format(key),
            share <= 1 / 3,
            "{} vs {}, {:.2f} of plain Python's".format(fmt_time(a - c), fmt_time(b - c), share),
        )
    for key in ("is_docx", "table_recipe", "plot_dict_existing", "plot_dict_missing", "chart_tiny"):
        a, b = m[key]["a"], m[key]["b"]
        limit = 0.7 if old and key in ("is_docx", "table_recipe") else 1.0
        detail = "a/b = {:.2f}".format(a / b)
        if "d" in m[key]:
            detail += " (the C-API calls alone: d/b = {:.2f})".format(m[key]["d"] / b)
        target("{} (a) <= {} x (b)".format(cases[key].title, limit), a <= limit * b, detail)
    # What the store adds to a chart is the same whatever savefig does: the
    # tiny figure measures it exactly, (a) - (c) with savefig and close in
    # both, against one real savefig+close, (c'). The direct (a) - (c') of the
    # real figure is shown too; at tens of milliseconds per save its noise is
    # larger than the share itself.
    real = cases["chart_real"].variants
    c_real = m["chart_real"]["c"]
    own = m["chart_tiny"]["a"] - m["chart_tiny"]["c"]
    paired = statistics.median(x - y for x, y in zip(real["a"].samples, real["c"].samples))
    target(
        "real figure: store adds < 1% to savefig+close",
        own / c_real < 0.01,
        "{} / {} = {:+.2%} (direct (a-c')/c': {:+.2%} paired per round, {:+.2%} of medians)".format(
            fmt_time(own), fmt_time(c_real), own / c_real, paired / c_real, (m["chart_real"]["a"] - c_real) / c_real
        ),
    )
    # The flat-cost row compares against the 10-recipe store of the same rounds.
    small, large = m["flat"]["a10"], m["flat"]["a"]
    target(
        "flat: text_recipe with 100,000 recipes within 10% of 10",
        abs(large / small - 1) <= 0.10,
        "{} vs {} ({:+.1%})".format(fmt_time(large), fmt_time(small), large / small - 1),
    )
    jinja = m["jinja2"]
    lines.append(
        "Jinja2: {} per placement (a), {} (b), {} (c)".format(
            fmt_time(jinja["a"] / 1000), fmt_time(jinja["b"] / 1000), fmt_time(jinja["c"] / 1000)
        )
    )
    return lines, all(targets)


def report(cases, rounds):
    """The report's text, and whether all targets were met."""
    m = {key: {v: case.median(v) for v in case.variants} for key, case in cases.items()}
    targets, all_met = target_lines(cases, m)
    return "\n".join(medians_table(cases, m, rounds) + capi_table(cases, m) + targets), all_met
