"""File.check(): the checker's findings as Python sees them."""
import os

import pytest

import oidata

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("QUORVEL_DATA", os.path.join(HERE, "..", "tests", "data"))
SAMPLE = os.environ.get("QUORVEL_SAMPLE", os.path.join(HERE, "..", "examples", "sample.fits"))


def test_findings_name_rule_table_and_item():
    with oidata.open(os.path.join(DATA, "gravity-rev2.fits")) as f:
        found = f.check()
        flux = [x for x in found if x.rule == "COLUMN_MISSING" and x.extname == "OI_FLUX"]
        assert flux, found
        for x in flux:
            assert x.severity == "error"
            assert x.item == "FLUXDATA"
            assert f.hdus[x.hdu].extname == "OI_FLUX"
            assert "FLUX" in x.message
        assert all(isinstance(x, oidata.Finding) for x in found)
        assert [x.hdu for x in found] == sorted(x.hdu for x in found)


def test_a_broken_reference_and_a_forced_revision():
    with oidata.open(SAMPLE) as f:
        assert not [x for x in f.check() if x.severity == "error"]
        t = f.vis2[0]
        t.header["INSNAME"] = "NOSUCHINS"
        found = [x for x in f.check() if x.rule == "NAME_UNKNOWN"]
        assert len(found) == 1, found
        x = found[0]
        assert (x.severity, x.hdu, x.extname, x.item) == ("error", t.index, "OI_VIS2", "INSNAME")
        assert "NOSUCHINS" in x.message
        # Revision 2 asks of the primary header what revision 1 does not.
        assert not [x for x in f.check(1) if x.rule == "PRIMARY_KEYWORD_MISSING"]
        assert [x for x in f.check(2) if x.rule == "PRIMARY_KEYWORD_MISSING" and x.hdu == 0]


def test_wrong_arguments_and_a_closed_file():
    f = oidata.open(SAMPLE)
    with pytest.raises(ValueError):
        f.check(3)
    with pytest.raises(TypeError):
        f.check("2")
    f.close()
    with pytest.raises(ValueError):
        f.check()


def test_rules_left_out_and_the_least_severity():
    with oidata.open(os.path.join(DATA, "gravity-rev2.fits")) as f:
        everything = f.check()
        rules = {x.rule for x in everything}
        assert {"COLUMN_MISSING", "UNKNOWN_COLUMN", "TIME_NONZERO"} <= rules
        for ignore in ("UNKNOWN_COLUMN,TIME_NONZERO", ["UNKNOWN_COLUMN", "TIME_NONZERO"],
                       ("TIME_NONZERO", "UNKNOWN_COLUMN")):
            left = f.check(ignore=ignore)
            assert {x.rule for x in left} == rules - {"UNKNOWN_COLUMN", "TIME_NONZERO"}
        assert [x for x in everything if x.rule == "TIME_NONZERO"] == \
            [x for x in f.check(severity="warning") if x.rule == "TIME_NONZERO"]
        assert not [x for x in f.check(severity="warning") if x.severity == "info"]
        errors = f.check(severity="error")
        assert errors and all(x.severity == "error" for x in errors)
        assert errors == [x for x in everything if x.severity == "error"]
        with pytest.raises(ValueError, match="no rule is named NO_SUCH_RULE"):
            f.check(ignore="NO_SUCH_RULE")
        with pytest.raises(ValueError):
            f.check(severity="fatal")
        with pytest.raises(TypeError):
            f.check(ignore=7)


def test_fix_repairs_a_copy_and_keeps_every_value():
    import numpy as np
    with oidata.open(os.path.join(DATA, "gravity-rev2.fits")) as f:
        fixed = f.fix()
        assert fixed is not None
        assert not [x for x in fixed.check() if x.rule == "COLUMN_MISSING"]
        assert [x for x in f.check() if x.rule == "COLUMN_MISSING"]  # the original as it was
        assert any("column FLUX named FLUXDATA" in n for n in fixed.notes)
        for a, b in zip(f.tables, fixed.tables):
            for name in a.columns:
                other = "FLUXDATA" if (a.extname, name) == ("OI_FLUX", "FLUX") else name
                x, y = a[name], b[other]
                if x.dtype.kind in "SUO":
                    assert [str(v).rstrip() for v in np.ravel(x)] == \
                        [str(v).rstrip() for v in np.ravel(y)]
                else:
                    assert x.tobytes() == y.tobytes(), (a.extname, name)
        assert fixed.fix() is None
        fixed.close()
    with oidata.open(SAMPLE) as f:
        assert f.fix() is None
