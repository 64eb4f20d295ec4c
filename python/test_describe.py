"""File.describe() and the summary's arrays, instruments, baselines,
triangles and nights, against what astropy reads from the same files."""
import collections
import glob
import os

import numpy as np
import pytest

import oidata

fits = pytest.importorskip("astropy.io.fits")

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("QUORVEL_DATA", os.path.join(HERE, "..", "tests", "data"))
SAMPLE = os.environ.get("QUORVEL_SAMPLE", os.path.join(HERE, "..", "examples", "sample.fits"))
FILES = sorted(glob.glob(os.path.join(DATA, "*.fits"))) + [SAMPLE]


def expected(path):
    arrays, baselines, triangles, records = {}, collections.Counter(), collections.Counter(), 0
    with fits.open(path) as h:
        for hdu in h[1:]:
            if hdu.name == "OI_ARRAY":
                arrays[hdu.header["ARRNAME"]] = [
                    (int(i), n.strip(), t.strip()) for i, n, t in
                    zip(hdu.data["STA_INDEX"], hdu.data["STA_NAME"], hdu.data["TEL_NAME"])]
        for hdu in h[1:]:
            if hdu.name in ("OI_VIS", "OI_VIS2", "OI_T3", "OI_FLUX"):
                records += len(hdu.data)
            if hdu.name in ("OI_VIS", "OI_VIS2", "OI_T3"):
                arr = hdu.header.get("ARRNAME", "")
                into = triangles if hdu.name == "OI_T3" else baselines
                for sta in hdu.data["STA_INDEX"]:
                    into[(arr, tuple(sorted(int(s) for s in sta)), hdu.name)] += 1
    return arrays, baselines, triangles, records


@pytest.mark.parametrize("path", FILES, ids=os.path.basename)
def test_describe_against_astropy(path):
    arrays, baselines, triangles, records = expected(path)
    with oidata.open(path) as f:
        d = f.describe()
        text = f.summary()
    assert {a["arrname"]: [(s["sta_index"], s["sta_name"], s["tel_name"]) for s in a["stations"]]
            for a in d["arrays"]} == arrays
    for key, into in (("baselines", baselines), ("triangles", triangles)):
        got = collections.Counter()
        for c in d[key]:
            for kind, n in c["records"].items():
                got[(c["arrname"], tuple(c["sta_index"]), kind)] += n
            names = dict((i, n) for i, n, _ in arrays.get(c["arrname"], []))
            assert c["stations"] == [names.get(i) for i in c["sta_index"]]
        assert got == into
    assert sum(n["records"] for n in d["nights"]) == records
    with fits.open(path) as h:
        wl = [x for x in h if x.name == "OI_WAVELENGTH"]
        assert [(i["insname"], i["channels"]) for i in d["instruments"]] == \
            [(x.header["INSNAME"], len(x.data)) for x in wl]
        for i, x in zip(d["instruments"], wl):
            w = x.data["EFF_WAVE"].astype(float)
            assert i["wavelength"] == [w.min(), w.max()]
            assert i["resolution"] == pytest.approx(np.median(w / x.data["EFF_BAND"]), rel=0.2)
    # The words say the same.
    for a in d["arrays"]:
        for s in a["stations"]:
            assert "STA_INDEX=%d  STA_NAME='%s'" % (s["sta_index"], s["sta_name"]) in text
    assert ("%d baseline" % len(d["baselines"])) in text


def test_nights_split_at_local_noon():
    f = oidata.new(revision=2)
    f.add_target(target=["T"], raep0=[1.0], decep0=[2.0])
    # An array at 90 degrees east: local noon is 06:00 UTC.
    f.add_array(arrname="A", sta_name=["S1", "S2"], sta_index=[1, 2], staxyz=np.zeros((2, 3)),
                arrayx=0.0, arrayy=6378137.0, arrayz=0.0)
    f.add_wavelength(insname="W", eff_wave=[2e-6], eff_band=[1e-7])
    mjd = [60000.20, 60000.30, 60000.24]    # 04:48 and 07:12 UTC: two nights
    f.add_vis2(arrname="A", insname="W", mjd=mjd, int_time=[1.0] * 3, vis2data=[[1.0]] * 3,
               vis2err=[[0.1]] * 3, ucoord=[1.0] * 3, vcoord=[0.0] * 3, sta_index=[[1, 2]] * 3)
    nights = f.describe()["nights"]
    assert [(n["night"], n["records"]) for n in nights] == [("2023-02-24", 2), ("2023-02-25", 1)]
