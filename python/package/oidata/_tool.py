"""What quorvel-plot and quorvel-report share: the command line (GLib's
conventions: one line on stderr, exit 2 for a wrong command line), the
selection options of quorvel-filter, reading inputs, and writing the result
through the library's one publisher."""

import argparse
import os
import sys

import numpy as np

__all__ = ["Parser", "add_selection", "selection", "open_inputs", "write_output", "fail"]


class Parser(argparse.ArgumentParser):
    """argparse, with its complaints as one line and status 2."""

    def error(self, message):
        sys.stderr.write("%s: %s\n" % (self.prog, message))
        sys.exit(2)


def fail(prog, text):
    sys.stderr.write("%s: %s\n" % (prog, text))


# The filter's defaults (init_oi_filter), in the options' units.
_WINDOWS = (("mjd", "MJD", 0.0, 1.0e7, "MJD", 1.0),
            ("wave", "WL", 0.0, 1.0e5, "wavelength /nm", 1e-9),
            ("bas", "BASE", 0.0, 10000.0, "baseline /m", 1.0),
            ("snr", "SNR", 0.0, 1.0e10, "SNR", 1.0))


def _number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text)


def _switch(text):
    try:
        return int(text) != 0
    except ValueError:
        raise argparse.ArgumentTypeError("not an integer: %r" % text)


def _pair(text):
    parts = text.split("-")
    if len(parts) != 2 or not all(parts):
        raise argparse.ArgumentTypeError("%r is not two station names joined by '-'" % text)
    return tuple(parts)


def add_plot_style(parser):
    """How the points are drawn."""
    parser.add_argument("--color-by", default="instrument", choices=("instrument", "baseline"),
                        help="colour the points by instrument (default) or baseline")
    parser.add_argument("--show-flagged", action="store_true",
                        help="draw flagged points hollow instead of leaving them out")


def add_selection(parser):
    g = parser.add_argument_group("selection options (those of quorvel-filter)")
    g.add_argument("--arrname", metavar="NAME", help="Accept only this ARRNAME")
    g.add_argument("--insname", metavar="NAME", help="Accept only this INSNAME")
    g.add_argument("--target-id", metavar="ID", type=int, help="Accept only this TARGET_ID")
    for name, meta, _, _, what, _ in _WINDOWS:
        g.add_argument("--%s-min" % name, metavar=meta, type=_number,
                       help="Minimum %s to accept" % what)
        g.add_argument("--%s-max" % name, metavar=meta, type=_number,
                       help="Maximum %s to accept" % what)
    for name, what in (("vis", "complex visibilities"), ("vis2", "squared visibilities"),
                       ("t3amp", "triple amplitudes"), ("t3phi", "closure phases"),
                       ("flagged", "records with all data flagged")):
        g.add_argument("--accept-%s" % name, metavar="0/1", type=_switch, default=True,
                       help="If non-zero, accept %s (default 1)" % what)
    g.add_argument("--target", metavar="NAME",
                   help="Accept only the target of this name (blanks, _ and case do not count)")
    g.add_argument("--baseline", metavar="S1-S2", action="append", type=_pair,
                   help="Accept only data of this station pair, either order (repeatable)")
    g.add_argument("--accept-flux", metavar="0/1", type=_switch, default=True,
                   help="If non-zero, accept OI_FLUX tables (default 1)")


def selection(args):
    """The keywords of File.to_table() that the options give."""
    out = dict(arrname=args.arrname, insname=args.insname,
               accept_vis=args.accept_vis, accept_vis2=args.accept_vis2,
               accept_t3amp=args.accept_t3amp, accept_t3phi=args.accept_t3phi,
               accept_flagged=args.accept_flagged, target=args.target,
               baselines=args.baseline, accept_flux=args.accept_flux)
    if args.target_id is not None and args.target_id >= 0:
        out["target_id"] = args.target_id
    keys = {"mjd": "mjd", "wave": "wavelength", "bas": "baseline", "snr": "snr"}
    for name, _, lo, hi, _, scale in _WINDOWS:
        a, b = getattr(args, name + "_min"), getattr(args, name + "_max")
        if a is None and b is None:
            continue
        lo = (lo if a is None else a) * scale
        hi = (hi if b is None else b) * scale
        if name == "wave":  # the filter holds it in single precision
            lo, hi = float(np.float32(lo)), float(np.float32(hi))
        out[keys[name]] = (lo, hi)
    return out


def open_inputs(prog, paths):
    """Every input opened, or None after one line for each that failed."""
    import oidata
    files, failed = [], False
    for p in paths:
        try:
            files.append(oidata.open(p))
        except OSError as e:
            fail(prog, "%s: %s" % (p, getattr(e, "reason", None) or e))
            failed = True
    if failed:
        for f in files:
            f.close()
        return None
    return files


def _why(e):
    """The tools' words for a failure of the library's publisher."""
    from oidata import _model
    if getattr(e, "kind", 0) == _model.ERROR_EXISTS:
        return "already exists (use --overwrite to replace it)"
    return e.args[1]


def check_output(path, overwrite, inputs):
    """None when `path` may be written (qvpublish.h's rules), else why not."""
    from oidata import _model
    try:
        _model.check_output(path, overwrite, list(inputs))
    except _model.Error as e:
        return _why(e)
    return None


def write_output(prog, path, overwrite, inputs, write):
    """Calls write(binary file) on the output that the library's publisher
    opens for `path` and gives it its name. Returns None, or why it failed;
    nothing is left behind, also after a fatal signal."""
    from oidata import _model
    try:
        out = _model.Output(path, overwrite, list(inputs))
    except _model.Error as e:
        return _why(e)
    try:
        with os.fdopen(os.dup(out.fileno()), "wb") as f:
            write(f)
        out.commit()
        return None
    except _model.Error as e:
        return _why(e)
    except OSError as e:
        out.discard()
        return "cannot write: %s" % (e.strerror or e)
    except BaseException:
        out.discard()
        raise
