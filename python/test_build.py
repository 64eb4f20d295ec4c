"""Files made from arrays: checked by the library, read back by astropy, and
carried to and from bytes and astropy without a byte changed."""
import os
import subprocess
import sys

import numpy as np
import pytest

import oidata

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "examples", "make_file.py")
SAMPLE = os.environ.get("QUORVEL_SAMPLE", os.path.join(HERE, "..", "examples", "sample.fits"))
CHECK = os.environ.get("QUORVEL_CHECK")


@pytest.fixture
def made(tmp_path):
    out = tmp_path / "made.fits"
    run = subprocess.run([sys.executable, EXAMPLE, str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return out


def test_the_example_checks_clean_and_astropy_reads_what_was_given(made):
    fits = pytest.importorskip("astropy.io.fits")
    if CHECK:
        run = subprocess.run([CHECK, str(made)], capture_output=True, text=True)
        assert run.returncode == 0 and "no findings" in run.stdout, run.stdout + run.stderr
    with fits.open(made) as h:
        v2 = h["OI_VIS2"]
        assert v2.data["VIS2DATA"].shape == (3, 6)
        assert np.all(v2.data["VIS2DATA"] == 0.8)
        assert v2.data["STA_INDEX"].tolist() == [[1, 2], [2, 3], [1, 3]]
        assert v2.header["DATE-OBS"] == "2023-02-25"
        assert not v2.data["FLAG"].any()
        assert v2.columns["UCOORD"].unit == "m"
        assert h["OI_WAVELENGTH"].columns["EFF_WAVE"].unit == "m"
        assert h["OI_TARGET"].data["TARGET"][0] == "HD 1234"
        assert h[0].header["OBJECT"] == "HD 1234"
        assert h[0].header["INSTRUME"] == "DEMO-H"
        assert v2.data["TARGET_ID"].tolist() == [1, 1, 1]


def test_bytes_and_hdulist_round_trips_are_byte_identical():
    with oidata.open(SAMPLE) as f:
        b = f.to_bytes()
        with open(SAMPLE, "rb") as raw:
            assert b == raw.read()
        g = oidata.from_bytes(b)
        assert g.to_bytes() == b
        pytest.importorskip("astropy")
        assert oidata.from_hdulist(f.to_hdulist()).to_bytes() == b


def test_extra_columns_keep_their_dtype_and_shape():
    f = oidata.new(revision=2)
    f.add_wavelength(insname="X", eff_wave=[1e-6, 2e-6], eff_band=[1e-7, 1e-7],
                     NS_GAIN=np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32))
    g = oidata.from_bytes(f.to_bytes())
    t = g.wavelengths[0]
    assert t["NS_GAIN"].dtype == np.int32 and t["NS_GAIN"].tolist() == [[1, 2, 3], [4, 5, 6]]
    assert t["EFF_WAVE"].dtype == np.float32


@pytest.mark.parametrize("make, words", [
    (lambda f: f.add_vis2(insname="W", mjd=[1.0], int_time=[1.0], vis2data=[[1.0, 1.0, 1.0]],
                          vis2err=[[0.1, 0.1]], ucoord=[0.0], vcoord=[0.0], sta_index=[[1, 2]]),
     "VIS2ERR: 2 values per row where the standard has 3"),
    (lambda f: f.add_vis2(insname="W", mjd=[1.0], int_time=[1.0], vis2data=[[1.0] * 2],
                          vis2err=[[0.1] * 2], ucoord=[0.0], vcoord=[0.0], sta_index=[[1, 2]]),
     "VIS2DATA: 2 values per row where the standard has 3 (NWAVE 3)"),
    (lambda f: f.add_vis2(insname="W", mjd=[1.0], int_time=[1.0], vis2data=[[1.0] * 3],
                          vis2err=[[0.1] * 3], ucoord=[0.0], vcoord=[0.0]),
     "mandatory column STA_INDEX not given"),
    (lambda f: f.add_vis2(insname="W", mjd=[1.0], int_time=[1.0], vis2data=[[1.0] * 3],
                          vis2err=[[0.1] * 3], ucoord=[0.0], vcoord=[0.0],
                          sta_index=[[1.5, 2.0]]),
     "STA_INDEX: float64 values where the standard has FITS type I"),
    (lambda f: f.add_vis2(insname="W", mjd=[1.0, 2.0], int_time=[1.0], vis2data=[[1.0] * 3],
                          vis2err=[[0.1] * 3], ucoord=[0.0], vcoord=[0.0], sta_index=[[1, 2]]),
     "1 rows where the other columns have 2"),
    (lambda f: f.add_flux(insname="W", mjd=[1.0], int_time=[1.0], fluxdata=[[1.0] * 3],
                          fluxerr=[[0.1] * 3], calstat="X"),
     "CALSTAT: 'X' is none of"),
    (lambda f: f.add_wavelength(insname=7, eff_wave=[1e-6], eff_band=[1e-7]),
     "INSNAME: int where the standard has a string"),
])
def test_what_the_standard_does_not_allow_is_refused_by_name(make, words):
    f = oidata.new(revision=2)
    f.add_target(target=["T"], raep0=[1.0], decep0=[2.0])
    f.add_wavelength(insname="W", eff_wave=[1e-6, 2e-6, 3e-6], eff_band=[1e-7] * 3)
    n = len(f.hdus)
    with pytest.raises(ValueError) as e:
        make(f)
    assert words in str(e.value)
    assert len(f.hdus) == n   # nothing half-made is left


def test_tables_are_not_added_under_live_views():
    f = oidata.new(revision=2)
    w = f.add_wavelength(insname="W", eff_wave=[1e-6], eff_band=[1e-7])
    view = w["EFF_WAVE"]
    with pytest.raises(ValueError, match="live numpy views"):
        f.add_target(target=["T"], raep0=[1.0], decep0=[2.0])
    del view
    f.add_target(target=["T"], raep0=[1.0], decep0=[2.0])
