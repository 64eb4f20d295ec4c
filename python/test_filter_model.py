"""File.filter: the model filter from Python, checked against numpy's own
reading of the selection, and its argument checks."""
import os

import numpy as np
import pytest

import oidata

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("QUORVEL_DATA", os.path.join(HERE, "..", "tests", "data"))
SAMPLE = os.environ.get("QUORVEL_SAMPLE", os.path.join(HERE, "..", "examples", "sample.fits"))
GRAVITY = os.path.join(DATA, "gravity-rev2.fits")


def snr_flags(flag, ratios, lo, hi):
    """The filter's flags: the input's, or 1 where a single-precision ratio
    lies outside [lo, hi] (a ratio that is not a number flags nothing)."""
    out = flag.astype(bool).copy()
    with np.errstate(divide="ignore", invalid="ignore"):
        for r in ratios:
            r = r.astype(np.float32)
            out |= (r < np.float32(lo)) | (r > np.float32(hi))
    return out


def test_target_wavelength_and_snr_windows():
    with oidata.open(SAMPLE) as f:
        out = f.filter(target_id=1, wave_min=1500, wave_max=1800, snr_min=10)
        assert out.revision == f.revision
        assert [w.header["INSNAME"] for w in out.wavelengths] == ["SYNTH_H6"]
        src = [t for t in f.vis2 if t.header["INSNAME"] == "SYNTH_H6"][0]
        dst, = out.vis2
        waves = f.wavelengths[0]["EFF_WAVE"]
        assert f.wavelengths[0].header["INSNAME"] == "SYNTH_H6"
        keep = (waves >= np.float32(1.5e-6)) & (waves <= np.float32(1.8e-6))
        rows = src["TARGET_ID"] == 1
        assert np.array_equal(dst["TARGET_ID"], src["TARGET_ID"][rows])
        assert np.array_equal(dst["MJD"], src["MJD"][rows])
        assert np.array_equal(dst["VIS2DATA"], src["VIS2DATA"][rows][:, keep])
        v, e = src["VIS2DATA"][rows][:, keep], src["VIS2ERR"][rows][:, keep]
        assert np.array_equal(dst["FLAG"], snr_flags(src["FLAG"][rows][:, keep], [v / e],
                                                     10.0, 1.0e10))
        # The K-band table went, and the new file says so.
        assert any("INSNAME 'SYNTH_K25' has no channel" in n for n in out.notes)
        out.close()
        # The original is as it was.
        with oidata.open(SAMPLE) as again:
            for a, b in zip(f.vis2, again.vis2):
                assert np.array_equal(a["FLAG"], b["FLAG"])


def test_names_stations_and_flux():
    with oidata.open(GRAVITY) as f:
        out = f.filter(insname="GRAVITY_SC", target="co ori a",
                       baseline=["A0-B2", ("D0", "B2"), "AT1-AT3"], accept_t3amp=False)
        assert [len(t["MJD"]) for t in out.vis2] == [3]
        assert [len(t["MJD"]) for t in out.flux] == [3]
        t3, = out.t3
        assert len(t3["MJD"]) == 1 and np.isnan(t3["T3AMP"]).all()
        assert "GRAVITY_FT" not in [w.header["INSNAME"] for w in out.wavelengths]
        assert not f.filter(accept_flux=False).flux
        empty = f.filter(mjd_min=60000, allow_empty=True)
        assert not empty.vis2 and not empty.flux
        with pytest.raises(ValueError, match="keeps no data table"):
            f.filter(mjd_min=60000)
        # Names the file lacks are refused with those it has.
        with pytest.raises(ValueError, match="arrname: no OI_ARRAY is named 'vlti'; the file "
                                             "has 'VLTI'"):
            f.filter(arrname="vlti", allow_empty=True)
        # Unions, comma lists and exclusions, as the tools take them.
        both = f.filter(insname="GRAVITY_SC,GRAVITY_FT", exclude_station=["A0"])
        assert len(both.vis2) == 2
        for t in both.vis2:
            assert not (t["STA_INDEX"] == 1).any()  # A0's index in this array


def test_no_option_keeps_everything():
    with oidata.open(GRAVITY) as f:
        out = f.filter()
        assert [t.extname for t in out.tables] == [t.extname for t in f.tables]
        for a, b in zip(f.tables, out.tables):
            assert a.nrows == b.nrows
            if "FLAG" in a:
                assert np.array_equal(a["FLAG"], b["FLAG"])
        assert "quorvel filter: all data" in str(out.header["HISTORY"])


@pytest.mark.parametrize("kwargs, error, text", [
    ({"wave_min": "1.6um"}, ValueError, "wave_min: '1.6um' is not a finite number"),
    ({"wave_min": "0x10"}, ValueError, "wave_min: '0x10' is not a finite number"),
    ({"snr_min": float("nan")}, ValueError, "snr_min: 'nan' is not a finite number"),
    ({"mjd_max": float("inf")}, ValueError, "mjd_max: 'inf' is not a finite number"),
    ({"bas_min": 10, "bas_max": 5}, ValueError, "bas_min 10.0 exceeds bas_max 5.0"),
    ({"wave_min": 200000}, ValueError, "wave_min 200000.0 exceeds wave_max 100000"),
    ({"target_id": 1.5}, TypeError, "target_id must be an int"),
    ({"target_id": 9}, ValueError, "target_id: no target has TARGET_ID 9; the file has "
                                   "1 'SYNTH BINARY', 2 'SYNTH UD STAR'"),
    ({"insname": b"SYNTH_H6"}, TypeError, "insname must be a str"),
    ({"target": "x" * 71}, ValueError, "target: 'x+' is not a name of 1 to 70"),
    ({"baseline": "A0"}, ValueError, "is not two station names"),
    ({"baseline": [3]}, TypeError, "baseline must be"),
    ({"accept_vis": "no"}, ValueError, "accept_vis: 'no' is not an integer"),
])
def test_arguments_are_checked(kwargs, error, text):
    with oidata.open(SAMPLE) as f:
        with pytest.raises(error, match=text):
            f.filter(**kwargs)
        with pytest.raises(TypeError):
            f.filter(wavemin=1500)  # keywords are the long options


def test_a_closed_file_and_a_broken_one(tmp_path):
    f = oidata.open(SAMPLE)
    f.close()
    with pytest.raises(ValueError):
        f.filter()
    with oidata.open(SAMPLE) as g:
        g.vis2[0].header["INSNAME"] = "GONE"
        with pytest.raises(ValueError, match="INSNAME 'GONE' names no OI_WAVELENGTH"):
            g.filter()
