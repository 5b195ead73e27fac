import re

import pytest

import tessivar._core as core


def test_core_has_family_submodules():
    for name in ("optimize", "signal", "kit", "grid", "peaks", "smoothing", "arrays"):
        assert hasattr(core, name)


def bound_functions():
    """Every function and method the extension binds, by dotted name."""
    found = {}

    def walk(owner, prefix):
        for name, obj in vars(owner).items():
            kind = type(obj).__name__
            if kind == "module":
                walk(obj, f"{prefix}.{name}")
            elif kind in ("nb_func", "nb_method") and name != "__repr__":
                found[f"{prefix}.{name}"] = obj
            elif isinstance(obj, type) and not name.startswith("__"):
                walk(obj, f"{prefix}.{name}")

    walk(core, "_core")
    return found


BOUND = bound_functions()


@pytest.mark.parametrize("name", sorted(BOUND))
def test_bound_function_has_named_arguments_and_a_docstring(name):
    signature, _, doc = BOUND[name].__doc__.partition("\n")
    # nanobind writes arg / arg0, arg1... for parameters bound without a name.
    assert not re.search(r"\barg\d*:", signature), signature
    assert doc.strip(), f"{name} has no docstring"


def test_installed_stubs_declare_every_binding():
    # The wheel ships a .pyi per submodule; a development build (PYTHONPATH=python) has none.
    from pathlib import Path

    stubs = Path(core.__file__).parent / "_core"
    if not (stubs / "__init__.pyi").exists():
        pytest.skip("stubs are generated for the installed package")
    missing = []
    for dotted in BOUND:
        parts = dotted.split(".")[1:]
        text = (stubs / (f"{parts[0]}.pyi" if len(parts) > 1 else "__init__.pyi")).read_text()
        if f"def {parts[-1]}(" not in text:
            missing.append(dotted)
    assert missing == []
