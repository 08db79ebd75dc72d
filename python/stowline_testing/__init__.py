"""What the tests, the demo and the benchmarks share to run the program as a person
meets it: local services, signed fixtures, the X display, Wine prefixes. Found through
PYTHONPATH=python, which ctest and the scripts set."""
