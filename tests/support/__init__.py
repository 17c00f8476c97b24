"""The tests' shared helpers, imported by package name: tests/ is on sys.path."""
