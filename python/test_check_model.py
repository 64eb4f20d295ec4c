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
