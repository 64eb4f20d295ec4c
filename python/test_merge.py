"""oidata.merge and File.convert: what the library's merge and conversions
do, as Python sees it."""
import os

import numpy as np
import pytest

import oidata

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("QUORVEL_DATA", os.path.join(HERE, "..", "tests", "data"))
SAMPLE = os.environ.get("QUORVEL_SAMPLE", os.path.join(HERE, "..", "examples", "sample.fits"))
AMBER = os.path.join(DATA, "amber-rev1.fits")
GRAVITY = os.path.join(DATA, "gravity-rev2.fits")


def test_merge_follows_every_reference(tmp_path):
    with oidata.open(GRAVITY) as g, oidata.open(AMBER) as a:
        m = oidata.merge([g, a])
        assert m.revision == 2
        assert [t.header["ARRNAME"] for t in m.arrays] == ["VLTI", "VLTI_1"]
        assert any("renamed 'VLTI_1'" in n for n in m.notes)
        assert list(m.targets[0]["TARGET_ID"]) == [1, 2]
        # AMBER's tables come last, pointing at its renamed array and target 2.
        vis2 = m.vis2[-1]
        assert vis2.header["ARRNAME"] == "VLTI_1"
        assert set(vis2["TARGET_ID"]) == {2}
        np.testing.assert_array_equal(vis2["VIS2DATA"], a.vis2[0]["VIS2DATA"])
        assert m.header["HISTORY"] is not None
        out = tmp_path / "merged.fits"
        m.write(out)
    with oidata.open(out) as back:
        assert len(back.vis2) == 3


def test_merge_options_and_refusals(tmp_path):
    with oidata.open(SAMPLE) as s:
        n = len(s.targets[0]["TARGET_ID"])
        assert len(oidata.merge([s, s]).targets[0]["TARGET_ID"]) == n
        assert oidata.merge([s, s], revision=2).revision == 2
        assert oidata.merge([s, s], match_targets_by_name=True, separation=0).revision == 1
        with pytest.raises(ValueError):
            oidata.merge([])
        with pytest.raises(ValueError):
            oidata.merge([s], revision=3)
        with pytest.raises(ValueError):
            oidata.merge([s], separation=-1)
        with pytest.raises(TypeError):
            oidata.merge([s, "x.fits"])
        broken = oidata.open(SAMPLE)
        broken.vis2[0].header["INSNAME"] = "NOWHERE"
        with pytest.raises(ValueError, match="INSNAME 'NOWHERE' names no OI_WAVELENGTH"):
            oidata.merge([s, broken])
        broken.close()
        with pytest.raises(ValueError):
            oidata.merge([s, broken])


def test_convert_both_ways_leaves_the_original():
    with oidata.open(AMBER) as a:
        v = a.vis[0]["VISAMP"]
        two = a.convert(2)
        assert a.revision == 1 and two.revision == 2
        assert two.header["CONTENT"] == "OIFITS2"
        assert two.header["OBJECT"] == "T Tau"
        assert any("TIME kept" in n for n in two.notes)
        np.testing.assert_array_equal(two.vis[0]["VISAMP"], v)
        zero = a.convert(2, zero_time=True)
        assert np.all(zero.vis2[0]["TIME"] == 0)
        assert np.all(a.vis2[0]["TIME"] != 0)
        one = two.convert(1)
        assert one.revision == 1
        np.testing.assert_array_equal(one.t3[0]["T3PHI"], a.t3[0]["T3PHI"])
        with pytest.raises(ValueError):
            a.convert(3)
        with pytest.raises(TypeError):
            a.convert("2")
