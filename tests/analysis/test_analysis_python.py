"""oidata.fit, oidata.companion and oidata.simulate: the binding passes each
argument to the analysis layer and its refusals back as exceptions; the
values are the library's (tests/analysis/*.cc)."""
import os

import numpy as np
import pytest

import oidata

SAMPLE = os.environ.get("QUORVEL_SAMPLE", "examples/sample.fits")
TRUTH = "ud(diam=1.8) + point(f=0.03, x=5, y=-3)"


@pytest.fixture(scope="module")
def simulated():
    with oidata.open(SAMPLE) as f:
        yield oidata.simulate(f, TRUTH, noise=True, seed=4)


def test_simulate_replaces_the_observables_only(simulated):
    with oidata.open(SAMPLE) as f:
        exact = oidata.simulate(f, TRUTH)
        for a, b, c in zip(f.vis2, exact.vis2, simulated.vis2):
            assert np.array_equal(a["VIS2ERR"], b["VIS2ERR"])
            assert np.array_equal(a["FLAG"], b["FLAG"])
            assert not np.array_equal(a["VIS2DATA"], b["VIS2DATA"])
            # The noise is of the file's errors.
            z = (c["VIS2DATA"] - b["VIS2DATA"]) / c["VIS2ERR"]
            assert 0.7 < np.std(z) < 1.3
        # V2 at the records' own coordinates, from the model's visibility.
        t = exact.vis2[0]
        w = t.wavelength["EFF_WAVE"].astype(float)
        u = np.broadcast_to(t["UCOORD"][:, None], t["VIS2DATA"].shape)
        v = np.broadcast_to(t["VCOORD"][:, None], t["VIS2DATA"].shape)
        band = t.wavelength["EFF_BAND"].astype(float)
        vis = oidata.fit.visibility(TRUTH, u, v, w, band, smearing="sinc")
        assert np.allclose(np.abs(vis) ** 2, t["VIS2DATA"], rtol=0, atol=1e-12)


def test_fit_recovers_the_model(simulated):
    r = oidata.fit(simulated, "ud(diam=1) + point(f=0.02, x=4.5, y=-2.5)", target="synth binary")
    assert r.free == ["ud.diam", "point.f", "point.x", "point.y"]
    truth = {"ud.diam": 1.8, "point.f": 0.03, "point.x": 5, "point.y": -3}
    for name, value in truth.items():
        assert abs(r.values[name] - value) < 4 * r.errors[name], name
    assert r.correlation.shape == (4, 4)
    assert np.allclose(np.diag(r.correlation), 1)
    assert abs(r.chi2_reduced - 1) < 0.2 and r.converged
    # The solution as a SPEC, and its observables beside the data.
    assert r.model.startswith("ud(diam=%r)" % r.values["ud.diam"])
    o = r.observables()
    assert set(o["type"]) == {"v2", "visamp", "visphi", "t3amp", "t3phi"}
    assert o["value"].shape == o["model"].shape == o["error"].shape
    assert o["chi2"] == pytest.approx(r.chi2, rel=1e-9)
    # Fixed parameters and the selection's keywords reach the library.
    h = oidata.fit(simulated, "ud(diam=1) + point(f=0.02, x=5, y=-3)", fix="point.x,point.y",
                   target_id=1, insname="SYNTH_H6", observables=["v2", "t3phi"])
    assert h.free == ["ud.diam", "point.f"] and h.values["point.x"] == 5
    assert h.ndof < r.ndof


def test_companion_maps_are_numpy(simulated):
    c = oidata.companion(simulated, rmax=8, step=2, threads=2, target_id=1)
    assert c.chi2_map.shape == (len(c.y), len(c.x)) == c.limit5_chi2.shape
    assert np.isnan(c.chi2_map[len(c.y) // 2, len(c.x) // 2])  # inside rmin
    assert abs(c.best["x"] - 5) < 4 * c.best["x_error"]
    assert abs(c.best["y"] + 3) < 4 * c.best["y_error"]
    assert c.best["nsigma"] > 10
    assert c.radius.shape == c.curve3_injection.shape
    none = oidata.companion(simulated, rmax=6, step=2, fit_map=False, limits=False, target_id=1)
    assert none.best is None and none.limit3_chi2 is None


def test_refusals(simulated):
    with pytest.raises(ValueError, match=r"^at character 10: expected ',' or '\)', found the end$"):
        oidata.fit(simulated, "ud(diam=1", target_id=1)
    with pytest.raises(ValueError, match=r"ud.diam = -1 is out of its bounds"):
        oidata.simulate(simulated, "ud(diam=-1)")
    with pytest.raises(ValueError, match="several targets"):
        oidata.fit(simulated, "ud(diam=1)")
    with pytest.raises(ValueError, match="'cp' is no observable"):
        oidata.fit(simulated, "ud(diam=1)", observables="v2,cp", target_id=1)
    with pytest.raises(ValueError, match="--wave-min: 'x' is not a finite number"):
        oidata.fit(simulated, "ud(diam=1)", wave_min="x", target_id=1)
    with pytest.raises(ValueError, match="no parameter 'ud.size'"):
        oidata.fit(simulated, "ud(diam=1)", fix=["ud.size"], target_id=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'diameter'"):
        oidata.fit(simulated, "ud(diam=1)", diameter=1)
    with pytest.raises(TypeError):
        oidata.fit("night.fits", "ud(diam=1)")
    with pytest.raises(TypeError):
        oidata.companion(simulated, rmax="far")
    # The library's own refusals, as quorvel-companion words them.
    for bad, text in [({"threads": -1}, r"^--threads: must be 0 \(every CPU"),
                      ({"flux": 150}, r"^--flux: must be above 0"),
                      ({"rmin": 5, "rmax": 3}, r"^--rmin: must be below --rmax$")]:
        with pytest.raises(ValueError, match=text):
            oidata.companion(simulated, target_id=1, **bad)
    with pytest.raises(TypeError):
        oidata.companion(simulated, threads=1.5)
    with pytest.raises(ValueError, match="smearing"):
        oidata.simulate(simulated, "ud()", smearing="exact")


def test_plots(simulated):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    r = oidata.fit(simulated, "ud(diam=1.8) + point(f=0.03, x=5, y=-3)", target_id=1)
    assert oidata.fit.plot_fit(r).axes
    c = oidata.companion(simulated, rmax=6, step=2, target_id=1)
    assert len(oidata.fit.plot_companion(c).axes) >= 3
