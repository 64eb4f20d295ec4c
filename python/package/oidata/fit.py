"""Sky models fitted to OIFITS data, the search for a companion, and files
simulated from a model: the analysis layer of quorvel (oianalysis.h).

    import oidata
    f = oidata.open("night.fits")
    r = oidata.fit(f, "ud(diam=0.8) + point(f=0.01, x=6, y=-28)", target="hd 1234")
    print(r.values["ud.diam"], r.errors["ud.diam"], r.chi2_reduced, r.ndof)
    c = oidata.companion(f, rmax=30, target="hd 1234")
    c.chi2_map, c.x, c.y, c.best["nsigma"], c.radius, c.curve5_injection
    s = oidata.simulate(f, "ud(diam=1.2)", noise=True, seed=3)    # a new File

A model SPEC is one line, components joined by '+' (point, ud, ldlin, ldpow,
gauss, ring), each KIND(NAME=VALUE, ...): man quorvel-simulate tells the
grammar, man quorvel-fit and quorvel-companion the statistics. Offsets are in
mas, x toward East, y toward North; a companion's flux in percent of the
primary. The selection keywords are the long options of quorvel-filter, with
'_' for '-' (target="co ori a", wave_min=2100, insname=["A", "B"], ...),
decided by the library's selection, as quorvel-fit decides them.

TypeError for an argument of the wrong type; ValueError for a value the
library refuses (a SPEC that does not parse, with where and what was
expected; a parameter out of its bounds; data with nothing usable), with
its reason.
"""

import sys
import types

import numpy as np

from . import _model
from ._file import File
from ._selection import options as _selection

_SMEARING = {"none": 0, "sinc": 1, "numeric": 2}


def _files(files):
    if isinstance(files, File):
        files = [files]
    try:
        files = list(files)
    except TypeError:
        raise TypeError("files must be a File or a sequence of Files") from None
    if not files or not all(isinstance(f, File) for f in files):
        raise TypeError("files must be a File or a sequence of Files")
    return [f._handle for f in files], [f.name or "<new file>" for f in files]


def _smearing(smearing):
    if smearing not in _SMEARING:
        raise ValueError("smearing must be one of none, sinc, numeric")
    return _SMEARING[smearing]


def _observables(observables):
    if observables is None:
        return ""
    if isinstance(observables, str):
        return observables
    if isinstance(observables, (list, tuple)) and all(isinstance(o, str) for o in observables):
        return ",".join(observables)
    raise TypeError("observables must be a string or a sequence of strings")


def _string(value, what):
    if not isinstance(value, str):
        raise TypeError("%s must be a string" % what)
    return value


def _count(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise TypeError("%s must be a count (an int of at least 0)" % what)
    return int(value)


def _integer(value, what):
    """An int whose value the library judges."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an int" % what)
    return int(value)


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError("%s must be a number" % what)
    return float(value)


class FitResult:
    """What a fit gives: `values` (every parameter at the solution), `errors`
    and `bootstrap_errors` (free ones; None without a bootstrap), `free` and
    `fixed` (names), `correlation` (numpy array in the order of `free`),
    `chi2`, `chi2_reduced`, `ndof`, `converged`, `degenerate`, and `model`,
    the model text of the solution."""

    def __init__(self, d, data):
        self.__dict__.update(d)
        self._data = data

    def __repr__(self):
        parts = ["%s=%.6g+-%.3g" % (n, self.values[n], self.errors[n]) for n in self.free]
        return "<FitResult %s chi2_reduced=%.4g ndof=%d>" % (" ".join(parts), self.chi2_reduced,
                                                              self.ndof)

    def observables(self):
        """The observables fitted beside the solution's values of them: a
        dict of numpy arrays (type, value, error, spatial_frequency,
        wavelength, model) and chi2."""
        return _model.analysis_observables(*self._data(self.model))


class CompanionResult:
    """What a companion search gives: `x` and `y` (the grid's axes, mas),
    `chi2_map` (reduced, (len(y), len(x)), NaN outside rmin-rmax), the
    detection-limit maps `limit3_injection`, `limit5_injection`,
    `limit3_chi2`, `limit5_chi2` (percent of the primary; None without
    limits) and their curves against `radius` (`curve3_injection`, ...),
    `minima` (dicts, best first), `best` (with errors; None without a fit
    map), the single star's `diam`, `diam_error` and `chi2_reduced_single`,
    `ndof`, `rmin`, `rmax` and `step`."""

    def __init__(self, d):
        self.__dict__.update(d)

    def __repr__(self):
        b = self.best
        found = ("best x=%.4g y=%.4g f=%.3g%% %.3g sigma" % (b["x"], b["y"], b["f"], b["nsigma"])
                 if b else "no fit map")
        return "<CompanionResult %dx%d nodes, %s>" % (len(self.x), len(self.y), found)


def fit(files, model, *, fix=(), observables=None, bootstrap=0, seed=1, smearing="sinc",
        **selection):
    """Fits the free parameters of `model` (a SPEC: the parameters it gives
    values start there) to the observables of `files` (a File or Files) by
    least squares with bounds; returns a FitResult. fix: names to keep at
    their values ("point.x"); observables: "v2,t3phi" or a list (default all
    but flux); bootstrap: refits to records drawn with replacement for the
    errors; smearing: "none", "sinc" or "numeric"; the selection keywords
    choose the target, instruments, windows."""
    handles, names = _files(files)
    model = _string(model, "model")
    if isinstance(fix, str):
        fix = [f.strip() for f in fix.split(",") if f.strip()]
    fix = [_string(f, "fix") for f in fix]
    obs, sm, texts = _observables(observables), _smearing(smearing), _selection(selection)
    d = _model.analysis_fit(handles, names, model, fix, obs, _count(bootstrap, "bootstrap"),
                            _count(seed, "seed"), sm, texts)
    return FitResult(d, lambda spec: (handles, names, spec, obs, sm, texts))


def companion(files, *, rmin=0, rmax=0, step=0, flux=1.0, diam=0, observables="v2,t3phi",
              fit_map=True, limits=True, threads=0, smearing="sinc", **selection):
    """Searches `files` for a point companion of a star fitted as a uniform
    disk, as quorvel-companion does; returns a CompanionResult whose maps are
    numpy arrays. rmin, rmax, step: mas (0: from the data); flux: percent of
    the primary for the chi2 map and the fits' starts."""
    handles, names = _files(files)
    d = _model.analysis_companion(handles, names, _number(rmin, "rmin"), _number(rmax, "rmax"),
                                  _number(step, "step"), _number(flux, "flux"),
                                  _number(diam, "diam"), _observables(observables),
                                  bool(fit_map), bool(limits), _integer(threads, "threads"),
                                  _smearing(smearing), _selection(selection))
    d["flux"] = float(flux)
    return CompanionResult(d)


def simulate(file, model, *, noise=False, seed=1, smearing="sinc"):
    """A new File: `file` with every observable replaced by the model's
    (flagged ones too), with Gaussian noise of the file's own errors (and
    OI_CORR's correlations) when `noise`, as quorvel-simulate writes it."""
    if not isinstance(file, File):
        raise TypeError("file must be a File")
    handle = _model.analysis_simulate(file._handle, file.name or "<new file>",
                                      _string(model, "model"), bool(noise), _count(seed, "seed"),
                                      _smearing(smearing))
    return File(handle)


def visibility(model, u, v, wavelength, band=None, smearing="none"):
    """The model's complex visibility (numpy complex128) at baselines (u, v)
    in metres and wavelengths (and bands) in metres, broadcast together."""
    u, v, w = np.broadcast_arrays(np.asarray(u, float), np.asarray(v, float),
                                  np.asarray(wavelength, float))
    b = np.zeros_like(w) if band is None else np.broadcast_to(np.asarray(band, float), w.shape)
    re, im = _model.analysis_visibility(_string(model, "model"), u.ravel(), v.ravel(), w.ravel(),
                                        np.ascontiguousarray(b).ravel(), _smearing(smearing))
    return (re + 1j * im).reshape(w.shape)


def parameters(model):
    """The model's parameters: (name, value, free, lower bound, upper bound)."""
    return _model.analysis_parameters(_string(model, "model"))


def plot_fit(result, ax=None):
    """The data against the fit's model with the residuals (in sigma), per
    observable against spatial frequency; returns the matplotlib Figure.
    `result` is a FitResult, or the dict of its observables()."""
    import matplotlib.pyplot as plt
    o = result.observables() if isinstance(result, FitResult) else result
    kinds = [k for k in dict.fromkeys(o["type"])]
    fig, axes = plt.subplots(2, len(kinds), figsize=(4 * len(kinds), 5), squeeze=False,
                             sharex="col", gridspec_kw={"height_ratios": [3, 1]})
    types = np.array(o["type"])
    for i, k in enumerate(kinds):
        sel = types == k
        sf = o["spatial_frequency"][sel] / 1e6
        axes[0, i].errorbar(sf, o["value"][sel], o["error"][sel], fmt=".", ms=3, lw=0.5,
                            label="data")
        axes[0, i].plot(sf, o["model"][sel], "x", ms=3, label="model")
        res = o["value"][sel] - o["model"][sel]
        if k in ("visphi", "t3phi"):
            res = (res + 180) % 360 - 180
        axes[1, i].plot(sf, res / o["error"][sel], ".", ms=3)
        axes[1, i].axhline(0, color="k", lw=0.5)
        axes[0, i].set_title(k)
        axes[1, i].set_xlabel("spatial frequency (10^6 cycles/rad)")
    axes[0, 0].legend()
    axes[1, 0].set_ylabel("residual (sigma)")
    fig.tight_layout()
    return fig


def plot_companion(result):
    """The chi2 map, the 5-sigma detection-limit map and the limits against
    separation; returns the matplotlib Figure. East is to the left."""
    import matplotlib.pyplot as plt
    maps = [("chi2_reduced, companion of %.3g%%" % result.flux, result.chi2_map)]
    if result.limit5_injection is not None:
        maps.append(("5 sigma limit (%, injection)", result.limit5_injection))
    fig, axes = plt.subplots(1, len(maps) + (result.limit5_injection is not None),
                             figsize=(5 * (len(maps) + 1), 4), squeeze=False)
    h = result.step / 2
    extent = (result.x[0] - h, result.x[-1] + h, result.y[0] - h, result.y[-1] + h)
    for ax, (title, m) in zip(axes[0], maps):
        im = ax.imshow(m, origin="lower", extent=extent)
        ax.set_xlim(extent[1], extent[0])  # East left
        ax.set_xlabel("x (mas, East)")
        ax.set_ylabel("y (mas, North)")
        ax.set_title(title)
        fig.colorbar(im, ax=ax)
        if result.best is not None:
            ax.plot(result.best["x"], result.best["y"], "+", color="r")
    if result.limit5_injection is not None:
        ax = axes[0][-1]
        for name, style in (("curve3_injection", "-"), ("curve5_injection", "-"),
                            ("curve3_chi2", "--"), ("curve5_chi2", "--")):
            ax.plot(result.radius, getattr(result, name), style, label=name[5:])
        ax.set_yscale("log")
        ax.set_xlabel("separation (mas)")
        ax.set_ylabel("flux ratio (% of the primary)")
        ax.legend()
    fig.tight_layout()
    return fig


def _render(kind, fmt, source, sink):
    """quorvel-fit's and quorvel-companion's --plot: the JSON document the
    tool writes on `source` drawn as plot_fit or plot_companion draws it, the
    picture (fmt: png, svg or pdf) written on `sink`. Returns the exit
    status; a failure is one line on standard error."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot  # noqa: F401
    except ImportError as e:
        sys.stderr.write("cannot draw without matplotlib (python3-matplotlib): %s\n" % e)
        return 1
    import json
    try:
        doc = json.load(source)
    except ValueError as e:
        sys.stderr.write("the tool's data do not read: %s\n" % e)
        return 1
    # JSON's null is a value the result does not have: NaN in the arrays.
    arrays = {k: np.array(v, dtype=float) if isinstance(v, list) and k != "type" else v
              for k, v in doc.items()}
    if kind == "fit":
        fig = plot_fit(arrays)
    else:
        for name in ("chi2_map", "limit3_injection", "limit5_injection", "limit3_chi2",
                     "limit5_chi2"):
            if arrays.get(name) is not None:
                arrays[name] = arrays[name].reshape(len(arrays["y"]), len(arrays["x"]))
            else:
                arrays[name] = None
        fig = plot_companion(CompanionResult(arrays))
    # No dates: the same data make the same picture.
    metadata = {"png": {"Software": None}, "svg": {"Date": None}}.get(fmt, {"CreationDate": None})
    fig.savefig(sink, format=fmt, metadata=metadata, bbox_inches="tight")
    return 0


class _Module(types.ModuleType):
    # oidata.fit is this module and the fit itself: oidata.fit(f, spec).
    def __call__(self, *args, **kwargs):
        return fit(*args, **kwargs)


sys.modules[__name__].__class__ = _Module
