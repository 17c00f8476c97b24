"""Stand-in for the host package's helpers that the store calls.

Both return small, recognisable values so that tests can tell what went in.
"""


def format_table(table, config, table_name=None):
    return "<table {} of {!r}>".format(table_name, table)


def image_path_to_template_var(path, config, width):
    return "<image {} width={}>".format(path, width)
