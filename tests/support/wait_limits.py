"""How long the tests wait on anything that may be slow, in one place. Each
limit holds on a machine five times oversubscribed (under the sanitizers
too): a slow machine only makes the run slower. A limit that detects a hang
is many times what the slowest run needs, so that a hang is still caught."""

# An allocation-failure sweep's child takes up to about 50 s under the
# sanitizers on an idle core (10 s without); one still running after this is stuck.
CHILD_HANG_LIMIT = 1800

# Dask's own limits on connecting to a scheduler or worker and on a silent
# connection (30 s each by default), which a loaded machine's cluster start
# can exceed. Set in the environment, so that the example's runs and every
# Dask process they start read them when they import dask.
DASK_ENVIRONMENT = {
    "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "300s",
    "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": "300s",
}
