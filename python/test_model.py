"""The oidata package over the complete model: every column of every table
against astropy, views and their lifetime, edits written back, errors."""
import gc
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from astropy.io import fits

import oidata

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.environ.get("QUORVEL_DATA", os.path.join(HERE, "..", "tests", "data"))
SAMPLE = os.environ.get("QUORVEL_SAMPLE", os.path.join(HERE, "..", "examples", "sample.fits"))
REAL = [os.path.join(DATA, n) for n in
        ("amber-rev1.fits", "gravity-rev2.fits", "wide-strings-rev2.fits")]

NW = 4  # channels of the all-kinds fixture


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    """A revision-2 file of all nine kinds, written by astropy, with every
    column type, TDIM shapes, scaled columns and an image extension."""
    rng = np.random.default_rng(7)
    n = 5

    def table(name, cols, scaled=(), **keys):
        hdu = fits.BinTableHDU.from_columns(cols)
        hdu.header["EXTNAME"] = name
        # astropy (5.2) cannot scale a column of its own while writing: the
        # stored values are written plain, their scaling added to the header.
        for col, scale, zero in scaled:
            n = hdu.columns.names.index(col) + 1
            hdu.header["TSCAL%d" % n] = scale
            hdu.header["TZERO%d" % n] = zero
        for k, v in {"OI_REVN": 2, **keys}.items():
            hdu.header[k] = v
        return hdu

    C = fits.Column
    target = table("OI_TARGET", [
        C("TARGET_ID", "I", array=[1, 2]), C("TARGET", "16A", array=["alpha", " beta"]),
        C("RAEP0", "D", array=[1.5, 2.5]), C("DECEP0", "D", array=[-3.0, 4.0]),
        C("EQUINOX", "E", array=[2000, 2000]), C("CATEGORY", "3A", array=["SCI", "CAL"])])
    array = table("OI_ARRAY", [
        C("TEL_NAME", "16A", array=["T1", "T2", "T3"]),
        C("STA_NAME", "16A", array=["S1", "S2", "S3"]),
        C("STA_INDEX", "I", array=[10, 20, 30]), C("DIAMETER", "E", array=[1.8] * 3),
        C("STAXYZ", "3D", array=rng.normal(size=(3, 3)))],
        ARRNAME="ARR", FRAME="GEOCENTRIC", ARRAYX=1.0, ARRAYY=2.0, ARRAYZ=3.0)
    wave = table("OI_WAVELENGTH", [
        C("EFF_WAVE", "E", array=np.linspace(1.5e-6, 1.8e-6, NW)),
        C("EFF_BAND", "E", array=[1e-7] * NW)], INSNAME="INS")
    corr = table("OI_CORR", [C("IINDX", "J", array=[1, 2]), C("JINDX", "J", array=[2, 3]),
                             C("CORR", "D", array=[0.1, 0.2])], CORRNAME="CORR", NDATA=8)
    common = [C("TARGET_ID", "I", array=[1] * n), C("MJD", "D", array=np.arange(n) + 60000.5),
              C("INT_TIME", "D", array=[10.0] * n)]
    vis = table("OI_VIS", common + [
        C("TIME", "D", array=[0.0] * n),
        C("VISAMP", "%dD" % NW, array=rng.random((n, NW))),
        C("VISAMPERR", "%dD" % NW, array=rng.random((n, NW))),
        C("VISPHI", "%dD" % NW, array=rng.random((n, NW))),
        C("VISPHIERR", "%dD" % NW, array=rng.random((n, NW))),
        C("VISREFMAP", "%dL" % (NW * NW), dim="(%d,%d)" % (NW, NW),
          array=rng.random((n, NW, NW)) > 0.5),
        C("UCOORD", "D", array=rng.normal(size=n) * 50),
        C("VCOORD", "D", array=rng.normal(size=n) * 50),
        C("STA_INDEX", "2I", array=[[10, 20], [20, 30], [10, 30], [30, 10], [10, 99]]),
        C("FLAG", "%dL" % NW, array=rng.random((n, NW)) > 0.7),
        C("CVIS", "%dC" % NW, array=rng.random((n, NW)) + 1j * rng.random((n, NW))),
        C("MVIS", "%dM" % NW, array=rng.random((n, NW)) - 1j),
        C("COUNTS", "K", array=[2**40, -1, 0, 7, -(2**62)]),
        C("BITS", "11X", array=rng.random((n, 11)) > 0.5),
        C("BYTES", "3B", array=rng.integers(0, 256, (n, 3)).astype(np.uint8)),
        C("GRID", "6E", dim="(3,2)", array=rng.random((n, 2, 3)).astype(np.float32)),
        C("LABELS", "12A", dim="(4,3)",
          array=np.array([["a", "bb", "ccc"]] * n)),
        C("UNSIGNED", "J", bzero=2**31, array=np.array([0, 1, 2**31, 2**32 - 1, 5],
                                                         dtype=np.uint32)),
        C("SCALED", "I", array=[0, 1, 2, -30, -20]),  # 10 + x / 2
        C("SBYTE", "B", array=np.array([0, 1, 127, 128, 255], np.uint8)),  # x - 128
    ], scaled=[("SCALED", 0.5, 10.0), ("SBYTE", 1.0, -128)], INSNAME="INS", ARRNAME="ARR", CORRNAME="CORR", **{"DATE-OBS": "2024-01-01"})
    vis2 = table("OI_VIS2", common + [
        C("TIME", "D", array=[0.0] * n),
        C("VIS2DATA", "%dD" % NW, array=rng.random((n, NW))),
        C("VIS2ERR", "%dD" % NW, array=rng.random((n, NW))),
        C("UCOORD", "D", array=rng.normal(size=n) * 50),
        C("VCOORD", "D", array=rng.normal(size=n) * 50),
        C("STA_INDEX", "2I", array=[[10, 20]] * n),
        C("FLAG", "%dL" % NW, array=np.zeros((n, NW), bool))],
        INSNAME="INS", ARRNAME="ARR", **{"DATE-OBS": "2024-01-01"})
    t3 = table("OI_T3", common + [
        C("TIME", "D", array=[0.0] * n),
        C("T3AMP", "%dD" % NW, array=rng.random((n, NW))),
        C("T3AMPERR", "%dD" % NW, array=rng.random((n, NW))),
        C("T3PHI", "%dD" % NW, array=rng.random((n, NW))),
        C("T3PHIERR", "%dD" % NW, array=rng.random((n, NW))),
        C("U1COORD", "D", array=rng.normal(size=n) * 50),
        C("V1COORD", "D", array=rng.normal(size=n) * 50),
        C("U2COORD", "D", array=rng.normal(size=n) * 50),
        C("V2COORD", "D", array=rng.normal(size=n) * 50),
        C("STA_INDEX", "3I", array=[[10, 20, 30]] * n),
        C("FLAG", "%dL" % NW, array=np.zeros((n, NW), bool))],
        INSNAME="INS", ARRNAME="ARR", **{"DATE-OBS": "2024-01-01"})
    flux = table("OI_FLUX", common + [
        C("FLUX", "%dD" % NW, array=rng.random((n, NW))),
        C("FLUXERR", "%dD" % NW, array=rng.random((n, NW))),
        C("STA_INDEX", "I", array=[10, 20, 30, 10, 20]),
        C("FLAG", "%dL" % NW, array=np.zeros((n, NW), bool))],
        INSNAME="INS", ARRNAME="ARR", CALSTAT="C", **{"DATE-OBS": "2024-01-01"})
    inspol = table("OI_INSPOL", [
        C("TARGET_ID", "I", array=[1, 2]), C("INSNAME", "16A", array=["INS", "INS"]),
        C("MJD_OBS", "D", array=[1.0, 2.0]), C("MJD_END", "D", array=[1.5, 2.5]),
        C("JXX", "%dC" % NW, array=np.ones((2, NW)) * (1 + 2j)),
        C("JYY", "%dC" % NW, array=np.ones((2, NW))),
        C("JXY", "%dC" % NW, array=np.zeros((2, NW))),
        C("JYX", "%dC" % NW, array=np.zeros((2, NW))),
        C("STA_INDEX", "I", array=[10, 20])],
        NPOL=2, ARRNAME="ARR", ORIENT="NORTH", MODEL="NONE")
    image = fits.ImageHDU(np.arange(12, dtype=np.int16).reshape(3, 4), name="PUPIL")
    primary = fits.PrimaryHDU()
    primary.header["CONTENT"] = "OIFITS2"
    primary.header["ORIGIN"] = ("quorvel tests", "who wrote it")
    primary.header["HIERARCH ESO DET DIT"] = 0.25
    primary.header["LONGSTR"] = "x" * 100
    primary.header["HISTORY"] = "first"
    primary.header["HISTORY"] = "second"
    path = str(tmp_path_factory.mktemp("kinds") / "kinds.fits")
    fits.HDUList([primary, target, array, wave, corr, vis, image, vis2, t3, flux,
                  inspol]).writeto(path)
    return path


def astropy_value(value):
    return None if isinstance(value, fits.card.Undefined) else value


def compare_with_astropy(path):
    with fits.open(path) as theirs, oidata.open(path) as ours:
        hdus = ours.hdus
        assert len(hdus) == len(theirs)
        for mine, hdu in zip(hdus, theirs):
            assert mine.extname == (hdu.header.get("EXTNAME", "") if mine.index else "")
            seen = set()
            for card in hdu.header.cards:
                key = card.keyword
                if key in ("COMMENT", "HISTORY", "", "CONTINUE") or key in seen:
                    continue
                seen.add(key)
                assert mine.header[key] == astropy_value(card.value), (mine, key)
            if not isinstance(mine, oidata.Table):
                assert not isinstance(hdu, fits.BinTableHDU) or mine.extname[:3] != "OI_"
                continue
            assert type(mine).__name__ == "Oi" + hdu.name[3:].title().replace("_", "")
            assert mine.columns == hdu.columns.names
            assert mine.nrows == len(hdu.data)
            for name in mine.columns:
                want = np.array(hdu.data[name])
                if want.dtype.kind == "U":
                    # As astropy gives a cell (np.array keeps the blanks).
                    want = np.char.rstrip(want)
                got = mine[name]
                assert got.shape == want.shape, (mine, name)
                if mine.info(name)[:2] == (name, "B") and mine.info(name).zero == -128:
                    # Signed bytes: astropy gives their values as float64.
                    assert got.dtype == np.int8 and want.dtype == np.float64
                else:
                    assert got.dtype == want.dtype.newbyteorder("="), (mine, name)
                np.testing.assert_array_equal(got, want, err_msg="%s %s" % (mine, name))
                np.testing.assert_array_equal(mine[name.lower()], want)


@pytest.mark.parametrize("path", REAL + [SAMPLE], ids=os.path.basename)
def test_real_files_match_astropy(path):
    compare_with_astropy(path)


def test_every_kind_and_type_matches_astropy(kinds):
    compare_with_astropy(kinds)
    with oidata.open(kinds) as f:
        assert f.revision == 2
        counts = [len(x) for x in (f.targets, f.arrays, f.wavelengths, f.vis, f.vis2,
                                   f.t3, f.flux, f.corr, f.inspol)]
        assert counts == [1] * 9
        assert [t.extname for t in f.tables] == [h.extname for h in f.hdus[1:]
                                                 if h.extname != "PUPIL"]
        vis = f.vis[0]
        assert vis["VISREFMAP"].shape == (5, NW, NW)
        assert vis.raw("UNSIGNED").dtype == np.int32
        assert vis.raw("LABELS").dtype == np.dtype("S4")
        assert vis.info("GRID") == ("GRID", "E", 6, (3, 2), "", 1.0, 0.0, None)
        assert (vis.insname, vis.arrname, vis.corrname) == ("INS", "ARR", "CORR")
        assert vis.wavelength == f.wavelengths[0] and vis.array == f.arrays[0]
        assert vis.corr == f.corr[0] and f.corr[0].corrname == "CORR"
        assert f.inspol[0].arrname == "ARR" and list(f.inspol[0]["INSNAME"]) == ["INS"] * 2
        assert f.vis2[0].corrname is None
        assert not hasattr(f.targets[0], "insname")
        assert f.flux[0]["FLUXDATA"].shape == (5, NW)  # the alias of FLUX
        assert f.flux[0].nwave == NW and f.inspol[0].nwave == NW
        assert type(f.hdus[6]) is oidata.HDU
        pupil = f.hdus[6].data
        assert np.frombuffer(pupil, ">i2").tolist() == list(range(12))
        assert not pupil.flags.writeable
        assert f.targets[0].data is None


def test_files_index_like_astropy(kinds):
    with oidata.open(kinds) as f, fits.open(kinds) as theirs:
        assert len(f) == len(theirs) and [h.extname for h in f][1:] == \
            [h.name for h in theirs][1:]
        assert f["oi_vis2"] == f.vis2[0] and f[-1] == f.inspol[0] and f[0].index == 0
        for key, error in ((len(f), IndexError), ("OI_NONE", KeyError), (1.0, TypeError)):
            with pytest.raises(error):
                f[key]


def test_undefined_logicals(tmp_path):
    # A NUL byte where a logical goes: undefined, read as False.
    with fits.open(SAMPLE) as h:
        hdu = h["OI_VIS2"]
        at = hdu.fileinfo()["datLoc"] + hdu.data.dtype.fields["FLAG"][1] + \
            hdu.data.dtype.itemsize + 2  # row 1, channel 2
    data = bytearray(open(SAMPLE, "rb").read())
    data[at] = 0
    path = tmp_path / "undefined.fits"
    path.write_bytes(bytes(data))
    with oidata.open(str(path)) as f:
        t = f.vis2[0]
        mask = t.undefined("FLAG")
        assert mask.shape == (42, 6) and mask.sum() == 1 and mask[1, 2]
        assert not t["FLAG"][1, 2]
        assert f.vis2[1].undefined("FLAG") is None
        with pytest.raises(KeyError):
            t.undefined("NOPE")


def test_headers(kinds):
    with oidata.open(kinds) as f:
        h = f.header
        assert list(h)[:4] == ["SIMPLE", "BITPIX", "NAXIS", "EXTEND"]
        assert h["content"] == "OIFITS2" and h["HIERARCH ESO DET DIT"] == 0.25
        assert h["ESO DET DIT"] == 0.25 and h["LONGSTR"] == "x" * 100
        assert h["HISTORY"] == ["first", "second"]
        assert h.comments["ORIGIN"] == "who wrote it"
        assert "NOPE" not in h and "origin" in h
        with pytest.raises(KeyError):
            h["NOPE"]
        with pytest.raises(TypeError):
            h[3]
        assert f.vis[0].header["NAXIS2"] == 5


def test_long_strings_and_layout_cards(tmp_path):
    # A long OBJECT (CONTINUE cards, as astropy writes them) and a column's
    # TCTYPn in a table, which the model keeps in step with the columns.
    path, out = str(tmp_path / "long.fits"), str(tmp_path / "out.fits")
    name = "a long name, " * 9
    with fits.open(SAMPLE) as s:
        s[0].header["OBJECT"] = (name.strip(), "the target")
        s["OI_VIS2"].header["TCTYP1"] = "TIME"
        s.writeto(path)
    with oidata.open(path) as f:
        assert f.header["OBJECT"] == name.strip()
        assert f.header.comments["OBJECT"] == "the target"
        assert sum(c.keyword == "OBJECT" for c in f.header.cards) == 1
        vis2 = f.vis2[0]
        with pytest.raises(ValueError):
            del vis2.header["TCTYP1"]
        assert vis2.header["TCTYP1"] == "TIME"
        f.header["OBSERVER"] = "o'brien " * 20
        f.write(out)
    with fits.open(out) as h:
        assert h[0].header["OBJECT"] == name.strip()
        assert h[0].header["OBSERVER"] == ("o'brien " * 20).strip()


def test_summary_is_the_datasets(capfd):
    for path in REAL + [SAMPLE]:
        with oidata.open(path) as f:
            with warnings.catch_warnings(record=True) as said:
                warnings.simplefilter("always")
                text = f.summary()
            records = oidata.summary(oidata.read(path))
            assert text.startswith(records)
            assert text[len(records):].startswith("OIFITS revision %d, " % f.revision)
        # Nothing printed, and no warning for a revision-2 file whose tables
        # are of revision 2.
        capfd.readouterr()
        assert not said, [str(w.message) for w in said]
    with oidata.open(REAL[1]) as f:
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            f.summary()
    assert capfd.readouterr() == ("", "")
    # A table whose revision is not the file's is warned of, as the records do.
    with oidata.open(REAL[1]) as f:
        vis2 = f.vis2[0]
        want = 1 if f.revision == 2 else 2
        vis2.header["OI_REVN"] = want
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            f.summary()
        assert ["Expecting value %d for OI_REVN keyword in OI_VIS2 table. Got %d"
                % (3 - want, want)] == [str(w.message) for w in said]
        assert all(w.category is oidata.OIFITSWarning for w in said)


def test_repr():
    with oidata.open(SAMPLE) as f:
        text = repr(f)
        assert text.startswith("<oidata.File '%s': OIFITS revision 1, 11 HDUs: " % SAMPLE)
        assert "1 OI_TARGET, 1 OI_ARRAY, 2 OI_WAVELENGTH, 2 OI_VIS, 2 OI_VIS2, 2 OI_T3>" in text
        assert repr(f.vis2[1]) == ("<oidata.OiVis2 (HDU 8) ARRNAME='SYNTH_4T' "
                                   "INSNAME='SYNTH_K25': 30 rows x 25 channels, 10 columns>")
        assert "\n" not in repr(f.hdus[0])
    assert repr(f) == "<oidata.File '%s' (closed)>" % SAMPLE


def test_baselines_and_spatial_frequency(kinds):
    with oidata.open(kinds) as f, fits.open(kinds) as theirs:
        vis = f.vis[0]
        assert vis.baselines.tolist() == [["S1", "S2"], ["S2", "S3"], ["S1", "S3"],
                                          ["S3", "S1"], ["S1", ""]]
        assert f.t3[0].baselines.shape == (5, 3)
        assert f.flux[0].baselines[:, 0].tolist() == ["S1", "S2", "S3", "S1", "S2"]
        lam = theirs["OI_WAVELENGTH"].data["EFF_WAVE"].astype(np.float64)
        d = theirs["OI_VIS"].data
        sf = vis.spatial_frequency()
        np.testing.assert_array_equal(sf.u, d["UCOORD"][:, None] / lam)
        fu, fv = d["UCOORD"][:, None] / lam, d["VCOORD"][:, None] / lam
        np.testing.assert_array_equal(sf.r, np.sqrt(fu * fu + fv * fv))
        d = theirs["OI_T3"].data
        sides = np.hypot([d["U1COORD"], d["U2COORD"], d["U1COORD"] + d["U2COORD"]],
                         [d["V1COORD"], d["V2COORD"], d["V1COORD"] + d["V2COORD"]])
        np.testing.assert_allclose(f.t3[0].spatial_frequency().r,
                                   sides.max(axis=0)[:, None] / lam, rtol=1e-15)
        assert not hasattr(f.flux[0], "spatial_frequency")
        # The point table's own numbers: one rule for both.
        t = f.to_table(quantities={"T3PHI"}, columns={"sf", "channel"})
        np.testing.assert_array_equal(f.t3[0].spatial_frequency().r.ravel(), t["sf"])


def edit_wavelengths(h):
    w = h["OI_WAVELENGTH"]
    w.data["EFF_WAVE"] *= np.float32(1e6)
    w.columns["EFF_WAVE"].unit = "um"


@pytest.mark.parametrize("edit, error", [
    (edit_wavelengths, None),
    (lambda h: h["OI_VIS"].header.update(INSNAME="GONE"),
     "OI_VIS names no OI_WAVELENGTH in the file \\(INSNAME 'GONE'\\)"),
    (lambda h: setattr(h["OI_WAVELENGTH"], "data", h["OI_WAVELENGTH"].data[:-1]),
     "OI_VIS has 4 channels, its OI_WAVELENGTH 3")])
def test_spatial_frequency_of_edited_wavelengths(kinds, tmp_path, edit, error):
    path = str(tmp_path / "edited.fits")
    with fits.open(kinds) as h:
        edit(h)
        h.writeto(path)
    with oidata.open(kinds) as before, oidata.open(path) as f:
        if error is not None:
            with pytest.raises(ValueError, match=error):
                f.vis[0].spatial_frequency()
            return
        # EFF_WAVE in microns: the same frequencies, in cycles per radian.
        np.testing.assert_allclose(f.vis[0].spatial_frequency().r,
                                   before.vis[0].spatial_frequency().r, rtol=1e-6)


def test_views_share_memory_and_outlive_the_file():
    f = oidata.open(SAMPLE)
    t = f.vis2[0]
    a, b = t["VIS2DATA"], t["vis2data"]
    assert np.shares_memory(a, b) and a.flags.writeable
    assert np.shares_memory(t["FLAG"], t.raw("FLAG"))
    a[0, 0] = 0.125
    assert t["VIS2DATA"][0, 0] == 0.125
    want = a.copy()
    names = t["STA_INDEX"]
    del f, t, b
    gc.collect()
    np.testing.assert_array_equal(a, want)  # the model lives while views do
    with oidata.open(SAMPLE) as f:
        t = f.vis2[0]
        v = t["VIS2DATA"]
        assert f._handle.live_views == 1
    # Closed: the table refuses, the view keeps its buffer.
    with pytest.raises(ValueError, match="closed"):
        t["VIS2DATA"]
    with pytest.raises(ValueError, match="closed"):
        f.vis2
    assert v.sum() > 0 and names.shape == (42, 2)
    del v
    assert f._handle.live_views == 0


def test_edits_are_written_and_read_back(kinds, tmp_path):
    out = str(tmp_path / "edited.fits")
    with oidata.open(kinds) as f:
        vis = f.vis[0]
        vis["VISAMP"][1] = [1.0, 2.0, 3.0, 4.0]
        vis["FLAG"][:] = True
        vis["BITS"] = np.eye(5, 11, dtype=bool)
        vis["UNSIGNED"] = [4294967295, 0, 1, 2, 3]
        vis["SCALED"] = [0.0, 0.5, 1.0, 1.5, 2.0]
        vis["LABELS"] = ["x", "yy", "zzzz"]  # every row
        f.targets[0]["TARGET"] = ["Vega", "Altair"]
        f.arrays[0]["TEL_NAME"] = "UT"
        f.header["OBSERVER"] = "me"
        f.header.set("ORIGIN", "edited", "changed")
        vis.header["DATE-OBS"] = "2025-02-02"
        f.write(out)
        with pytest.raises(FileExistsError):
            f.write(out)
        f.write(out, overwrite=True)
    compare_with_astropy(out)
    with fits.open(out) as h:
        assert h["OI_VIS"].data["VISAMP"][1].tolist() == [1.0, 2.0, 3.0, 4.0]
        assert h["OI_VIS"].data["FLAG"].all()
        np.testing.assert_array_equal(h["OI_VIS"].data["BITS"], np.eye(5, 11, dtype=bool))
        assert h["OI_VIS"].data["UNSIGNED"].tolist() == [4294967295, 0, 1, 2, 3]
        assert h["OI_VIS"].data["SCALED"].tolist() == [0.0, 0.5, 1.0, 1.5, 2.0]
        assert [list(r) for r in h["OI_VIS"].data["LABELS"]] == [["x", "yy", "zzzz"]] * 5
        assert list(h["OI_TARGET"].data["TARGET"]) == ["Vega", "Altair"]
        assert list(h["OI_ARRAY"].data["TEL_NAME"]) == ["UT"] * 3
        assert h[0].header["OBSERVER"] == "me" and h[0].header["ORIGIN"] == "edited"
        assert h[0].header.comments["ORIGIN"] == "changed"
        assert h["OI_VIS"].header["DATE-OBS"] == "2025-02-02"


@pytest.mark.parametrize("assign, error", [
    (lambda t: t.__setitem__("TARGET", ["a"]), ValueError),          # row count
    (lambda t: t.__setitem__("TARGET", ["x" * 17, "y"]), ValueError),  # too long
    (lambda t: t.__setitem__("TARGET", [1, 2]), TypeError),
    (lambda t: t.__setitem__("TARGET", ["\u00e9", "e"]), ValueError),
    (lambda t: t.__setitem__("RAEP0", [1.0, 2.0, 3.0]), ValueError),
    (lambda t: t["NOPE"], KeyError),
    (lambda t: t[0], TypeError),
    (lambda t: t.header.__setitem__("TFORM1", "2D"), ValueError),
    (lambda t: t.header.__setitem__("NAXIS2", 7), ValueError),
    (lambda t: t.header.__delitem__("TTYPE1"), ValueError),
    (lambda t: t.header.__setitem__("OBJECT", [1]), TypeError),
    (lambda t: t.header.__setitem__("BIG", 2**70), OverflowError),
    (lambda t: t.header.__setitem__("A\0B", 7), ValueError),
    (lambda t: t.header.__delitem__("EXTNAME\0"), KeyError),
    (lambda t: t["TARGET\0"], KeyError),
    (lambda t: t.header.__setitem__("EXTNAME", 7), ValueError),
    (lambda t: t.header.__setitem__("OI_REVN", "2"), ValueError),
    (lambda t: t.header.__setitem__("OI_REVN", 2.0), ValueError),
    (lambda t: t.file.header.__setitem__("EXTEND", 7), ValueError),
    (lambda t: t.file.target_row("1"), TypeError),
])
def test_wrong_arguments(assign, error):
    with oidata.open(SAMPLE) as f:
        t = f.targets[0]
        before = t["TARGET"].tolist()
        cards = (t.header.tostring(), f.header.tostring())
        with pytest.raises(error):
            assign(t)
        assert t["TARGET"].tolist() == before
        assert (t.header.tostring(), f.header.tostring()) == cards


@pytest.mark.parametrize("extname, column, tdim, shape", [
    ("OI_VIS2", "VIS2DATA", "(4294967296,4294967297)", (42, 6)),
    ("OI_TARGET", "TARGET", "(16,4294967296,4294967297)", (2,)),
])
def test_tdim_whose_axes_overflow_is_flat(tmp_path, extname, column, tdim, shape):
    path = str(tmp_path / "tdim.fits")
    with fits.open(SAMPLE) as h:
        h[extname].header["TDIM%d" % (h[extname].columns.names.index(column) + 1)] = tdim
        h.writeto(path)
    with oidata.open(path) as f:
        t = [t for t in f.tables if t.extname == extname][0]
        assert t[column].shape == shape
        assert any("TDIM" in n for n in f.notes)


def test_files_that_cannot_be_read(tmp_path):
    with open(SAMPLE, "rb") as f:
        sample = f.read()
    cases = {
        "cut.fits": (sample[:len(sample) // 2 + 100], "damaged FITS file: HDU 6 claims"),
        "text.fits": (b"not a FITS file\n" * 300, "not a FITS file"),
        "empty.fits": (b"", "empty file"),
    }
    for name, (data, _) in cases.items():
        (tmp_path / name).write_bytes(data)
    fits.PrimaryHDU(np.zeros(3)).writeto(str(tmp_path / "plain.fits"))
    cases["plain.fits"] = (None, "not an OIFITS file")
    for name, (_, reason) in cases.items():
        path = str(tmp_path / name)
        with pytest.raises(OSError) as e:
            oidata.open(path)
        assert "'%s'" % path in str(e.value) and reason in str(e.value), str(e.value)
    with pytest.raises(FileNotFoundError, match="No such file or directory"):
        oidata.open(str(tmp_path / "none.fits"))
    with pytest.raises(IsADirectoryError):
        oidata.open(str(tmp_path))
    with pytest.raises(TypeError):
        oidata.open(3)
    with oidata.open(SAMPLE) as f:
        with pytest.raises(FileNotFoundError, match="cannot write '%s/no/such/dir.fits': "
                           "cannot write in %s/no/such: No such file or directory"
                           % (tmp_path, tmp_path)):
            f.write(str(tmp_path / "no" / "such" / "dir.fits"))
    with pytest.raises(ValueError, match="closed"):
        f.write(str(tmp_path / "after-close.fits"))
    assert sorted(os.listdir(tmp_path)) == sorted(cases)


def test_threads_opening_damaged_files_each_get_their_own_reason(tmp_path):
    """The model reads without the GIL: four threads opening four different
    damaged files over and over each get their own file and reason."""
    import gzip
    import threading
    with open(SAMPLE, "rb") as f:
        sample = f.read()
    damaged = {
        "cut.fits": sample[:len(sample) // 2 + 100],
        "text.fits": b"not a FITS file\n" * 300,
        "cut.fits.gz": gzip.compress(sample)[:2000],
    }
    for name, data in damaged.items():
        (tmp_path / name).write_bytes(data)
    fits.PrimaryHDU(np.zeros(3)).writeto(str(tmp_path / "plain.fits"))
    paths = [str(tmp_path / n) for n in list(damaged) + ["plain.fits"]]

    def outcome(path):
        try:
            oidata.open(path).close()
        except OSError as e:
            return type(e), str(e)
        return None

    expected = {p: outcome(p) for p in paths}
    assert len(set(expected.values())) == 4 and all(expected.values())
    assert all("'%s'" % p in expected[p][1] for p in paths)
    wrong = []

    def work(path):
        for _ in range(2000):
            got = outcome(path)
            if got != expected[path]:
                wrong.append((path, got))

    threads = [threading.Thread(target=work, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


HOSTILE = r"""
import sys, oidata
data = open(sys.argv[1], "rb").read()
out = sys.argv[2]
flips = [(i, c) for i in range(0, len(data), 2003) for c in (b"\0", b"9", b"-")]
cuts = list(range(0, len(data), 1440))
for k, (at, byte) in enumerate(flips + [(c, None) for c in cuts]):
    bad = data[:at] if byte is None else data[:at] + byte + data[at + 1:]
    with open(out, "wb") as f:
        f.write(bad)
    try:
        with oidata.open(out) as m:
            for t in m.tables:
                for name in t.columns:
                    t[name]
            m.summary()
    except (OSError, ValueError):
        pass
print("survived", k + 1)
"""


def survives_in_a_child(script, *args):
    # In a child, so that a crash fails the test rather than the run.
    r = subprocess.run([sys.executable, "-c", script] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=240)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("survived")


def test_damaged_files_raise_and_never_crash(tmp_path):
    survives_in_a_child(HOSTILE, SAMPLE, str(tmp_path / "bad.fits"))


THREADS = r"""
import sys, threading, oidata
f = oidata.open(sys.argv[1])
out = sys.argv[2]
done = threading.Event()
def edit():
    i = 0
    while not done.is_set():
        f.header["K%d" % (i % 50)] = "x" * (i % 60)
        if i % 3 == 0:
            del f.header["K%d" % (i // 3 % 50)]
        f.vis2[0].header["E%d" % (i % 40)] = i
        f.targets[0]["TARGET"] = ["T%d" % i, "U"]
        i += 1
t = threading.Thread(target=edit)
t.start()
for k in range(600):
    f.write(out, overwrite=True)
    f.filter()
    oidata.merge([f, f])
    f.bin(channels=2)
    if k % 20 == 0:
        oidata.fit(f, "ud(diam=1)", target_id=1, observables="v2")
done.set()
t.join()
with oidata.open(out) as g:
    assert g.targets[0]["TARGET"][1] == "U"
print("survived")
"""


def test_edits_wait_for_calls_of_other_threads(tmp_path):
    # Writes, filters, merges, binning and fits read the model without the
    # GIL while the other thread edits it.
    survives_in_a_child(THREADS, SAMPLE, str(tmp_path / "out.fits"))


def test_the_readme_script_runs(tmp_path):
    with open(os.path.join(HERE, "..", "README.md")) as f:
        readme = f.read()
    script = readme.split("### Python 3")[1].split("```python\n")[1].split("```")[0]
    (tmp_path / "examples").mkdir()
    with open(SAMPLE, "rb") as f:
        (tmp_path / "examples" / "sample.fits").write_bytes(f.read())
    env = dict(os.environ, MPLBACKEND="Agg")
    r = subprocess.run([sys.executable, "-c", script], cwd=str(tmp_path), env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("OIFITS data:\n")
    assert (tmp_path / "v2.png").stat().st_size > 10000
    with oidata.open(str(tmp_path / "h-band.fits")) as cut:
        assert [w.insname for w in cut.wavelengths] == ["SYNTH_H6"]


def test_every_public_name_has_a_docstring():
    missing = []
    for name in oidata.__all__:
        obj = getattr(oidata, name)
        if not (obj.__doc__ or "").strip():
            missing.append(name)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and not (getattr(member, "__doc__", "") or "").strip():
                    missing.append(name + "." + attr)
    assert missing == []
    assert "oidata.open(path)" in oidata.__doc__
