"""File.bin: the binding passes each keyword to the library's binning and
its refusals back as exceptions; the values are the library's (test_bin.cc)."""
import os

import numpy as np
import pytest

import oidata

SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
DATA = os.environ.get("QUORVEL_DATA", "tests/data")


def channels(f):
    return {w.insname: w.nrows for w in f.wavelengths}


@pytest.fixture
def sample():
    with oidata.open(SAMPLE) as f:
        yield f


def test_each_mode_reaches_the_library(sample):
    assert channels(sample.bin(channels=2)) == {"SYNTH_H6": 3, "SYNTH_K25": 13}
    # lambda/20: 82 nm in H (one 50-nm channel each), 6 or 7 of 16 nm in K
    assert channels(sample.bin(resolution=20)) == {"SYNTH_H6": 6, "SYNTH_K25": 4}
    grid = sample.bin(grid=[1500, 1600, 1700, 1800, 2000, 2400])
    assert channels(grid) == {"SYNTH_H6": 3, "SYNTH_K25": 1}
    assert channels(sample.bin(grid=grid)) == channels(grid)
    # The selection chooses what is binned, as the tool's options do.
    assert channels(sample.bin(channels=3, insname="SYNTH_K25")) == {"SYNTH_K25": 9}
    timed = sample.bin(time=7200)  # each target returns every hour
    assert sum(t.nrows for t in timed.vis2) < sum(t.nrows for t in sample.vis2)
    assert "quorvel bin: records within 7200 s averaged" in timed.header["HISTORY"]


def test_errors_max_and_the_input_left_alone(sample):
    before = sample.vis2[1]["VIS2ERR"].copy()
    prop = sample.bin(channels=5).vis2[1]["VIS2ERR"]
    big = sample.bin(channels=5, errors="max").vis2[1]["VIS2ERR"]
    ok = np.isfinite(prop)
    assert np.all(big[ok] >= prop[ok]) and np.any(big[ok] > prop[ok])
    np.testing.assert_array_equal(sample.vis2[1]["VIS2ERR"], before)


def test_by_one_channel_is_the_input():
    with oidata.open(os.path.join(DATA, "gravity-rev2.fits")) as f:
        g = f.bin(channels=1)
        for a, b in zip(f.tables, g.tables):
            for name in a.columns:
                np.testing.assert_array_equal(a.raw(name), b.raw(name), err_msg=name)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(channels="2"), TypeError, "channels must be an int"),
    (dict(channels=0), ValueError, "whole number of 1 or more"),
    (dict(channels=2, resolution=3), ValueError, "only one of"),
    (dict(), ValueError, "nothing to do"),
    (dict(resolution=float("nan")), ValueError, "resolution must be a finite number"),
    (dict(grid="1500 1600"), TypeError, "grid must be"),
    (dict(grid=[1600, 1500]), ValueError, "increasing"),
    (dict(time=-1), ValueError, "time must be"),
    (dict(channels=2, errors="largest"), ValueError, "errors is"),
    (dict(channels=30), ValueError, "bins of 30 channels are wider than every"),
    (dict(channels=2, insname="NOPE"), ValueError, "no OI_WAVELENGTH is named 'NOPE'"),
    (dict(channels=2, target_id=99), ValueError, "99"),
    (dict(channels=2, mjd_min=1.0, mjd_max=2.0), ValueError, "keeps no data table"),
    (dict(channels=2, wave_min="x"), ValueError, "wave_min"),
    (dict(channels=2, arrname=3), TypeError, "arrname must be"),
    (dict(channels=2, colour="red"), TypeError, "unexpected keyword argument 'colour'"),
])
def test_refusals(sample, kwargs, error, message):
    with pytest.raises(error, match=message):
        sample.bin(**kwargs)


@pytest.mark.parametrize("args", [
    ["--insname", "SYNTH_H6"],
    ["--snr-min", "20", "--target-id", "1"],
    ["--baseline", "S01-S07,S07-S12", "--wave-max", "2100"],
])
def test_selection_keywords_are_the_tools_options(tmp_path, args):
    import subprocess
    tool = tmp_path / "tool.fits"
    r = subprocess.run([os.environ.get("QUORVEL_BIN", "quorvel-bin"), "--channels", "2", *args,
                        SAMPLE, str(tool)], capture_output=True)
    assert r.returncode == 0, r.stderr
    keywords = {a[2:].replace("-", "_"): v for a, v in zip(args[::2], args[1::2])}
    with oidata.open(SAMPLE) as f, f.bin(channels=2, **keywords) as ours, \
            oidata.open(str(tool)) as theirs:
        assert [t.extname for t in ours.tables] == [t.extname for t in theirs.tables]
        for a, b in zip(ours.tables, theirs.tables):
            for name in a.columns:
                np.testing.assert_array_equal(a[name], b[name], err_msg=f"{a.extname} {name}")
