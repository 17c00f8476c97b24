"""How long the tests wait on anything that may be slow, in one place. Each
limit holds on a machine five times oversubscribed (under the sanitizers
too): a slow machine only makes the run slower. A limit that detects a hang
is many times what the slowest run needs, so that a hang is still caught."""

# An allocation-failure sweep's child takes up to about 50 s under the
# sanitizers on an idle core (10 s without); one still running after this is stuck.
CHILD_HANG_LIMIT = 1800

# An example run takes seconds to a minute here, and several times as long on
# a machine five times oversubscribed; one still running after this is stuck.
EXAMPLE_HANG_LIMIT = 1800

# On a machine five times oversubscribed a `dask worker` process takes tens of
# seconds to start. Each wait ends as soon as what it waits for is there.
DASK_START_WAIT = 300

# Dask's own limits on connecting to a scheduler or worker and on a silent
# connection (30 s each by default), which a loaded machine's cluster start
# can exceed. Set in the environment, so that the example's runs and every
# Dask process they start read them when they import dask.
DASK_ENVIRONMENT = {
    "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "300s",
    "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": "300s",
}
