"""Timed statements and the cases that group them: batches calibrated to a
target time, the variants taking turns, the median per call over all rounds."""
import gc
import statistics
import timeit


class Variant:
    """One timed statement. `env` names become locals of the timed function;
    `prepare()`, if given, runs before each batch, outside the timing."""

    def __init__(self, stmt, env, prepare=None):
        self.stmt = stmt
        self.env = env
        self.prepare = prepare
        setup = "\n".join("{0} = _env[{0!r}]".format(key) for key in env)
        self.timer = timeit.Timer(stmt, setup=setup, globals={"_env": env})
        self.samples = []

    def run(self, number):
        if self.prepare:
            self.prepare(number)
        gc.collect()
        self.samples.append(self.timer.timeit(number) / number)

    def median(self):
        return statistics.median(self.samples)


class Case:
    def __init__(self, title, variants, target_time=0.01):
        self.title = title
        self.variants = variants  # {"a": Variant, "b": ..., "c": ...}
        self.target_time = target_time
        self.number = 1

    def calibrate(self):
        # Enough calls per batch that the slowest variant takes target_time,
        # its time per call taken from a batch of at least a tenth of that
        # (a single call's time is mostly one-off costs).
        slowest = 0.0
        for variant in self.variants.values():
            number = 1
            while True:
                if variant.prepare:
                    variant.prepare(number)
                elapsed = variant.timer.timeit(number)
                if elapsed >= self.target_time / 10:
                    break
                number *= 2
            slowest = max(slowest, elapsed / number)
        self.number = max(1, int(self.target_time / max(slowest, 1e-9)))
        for variant in self.variants.values():
            variant.run(self.number)  # warm-up, discarded
            variant.samples.clear()

    def round(self, rotation):
        keys = list(self.variants)
        shift = rotation % len(keys)
        for key in keys[shift:] + keys[:shift]:
            self.variants[key].run(self.number)

    def median(self, key):
        return self.variants[key].median()


def run_all(cases, rounds):
    """Calibrates every case, then times `rounds` rounds of all of them."""
    for case in cases.values():
        case.calibrate()
    for r in range(rounds):
        for case in cases.values():
            case.round(r)
