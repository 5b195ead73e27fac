import tessivar._core as core


def test_core_has_family_submodules():
    for name in ("optimize", "signal", "kit", "grid"):
        assert hasattr(core, name)
