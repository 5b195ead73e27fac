"""NumPy/SciPy references of the core's algorithms, written the libraries' way.

The oracles of the test suite and the baselines the benches time the core against; both
import them from here (``from tests.reference import kit``), with the repository root
importable: pytest adds it (``pythonpath`` in pyproject.toml) and the benches run as
``python -m bench.<name>`` from the root.
"""
