"""What quorvel-plot and quorvel-report share: the command line (GLib's
conventions: one line on stderr, exit 2 for a wrong command line), the
selection options of quorvel-filter, reading inputs, and writing the result
through the library's one publisher."""

import argparse
import os
import sys

__all__ = ["Parser", "add_selection", "selection", "open_inputs", "write_output", "fail"]


class Parser(argparse.ArgumentParser):
    """argparse, with its complaints as one line and status 2."""

    def error(self, message):
        sys.stderr.write("%s: %s\n" % (self.prog, message))
        sys.exit(2)


def fail(prog, text):
    sys.stderr.write("%s: %s\n" % (prog, text))


def add_plot_style(parser):
    """How the points are drawn."""
    from . import plot
    parser.add_argument("--color-by", default="instrument", choices=plot.COLOR_BY,
                        help="what the colours tell: %s (default instrument)"
                        % ", ".join(plot.COLOR_BY))
    parser.add_argument("--show-flagged", action="store_true",
                        help="draw flagged points hollow instead of leaving them out")
    parser.add_argument("--panels", default="instrument", choices=plot.PANELS,
                        help="one panel per instrument (default), per instrument kind "
                        "(FT/SC), or none")


def add_selection(parser):
    """The selection's options, from the library's one table: each text goes
    to the library as given (repeatable options in order)."""
    from . import _selection
    g = parser.add_argument_group("selection options (those of quorvel-filter)")
    for name, kind, metavar, help, _ in _selection.OPTIONS:
        g.add_argument("--" + name, metavar=metavar, action="append",
                       dest="sel_" + name.replace("-", "_"), help=help)


def selection(args, parser=None):
    """The keywords of File.to_table() that the options give; with `parser`,
    a text the library refuses is the parser's error (exit 2)."""
    from . import _selection
    out = {}
    for keyword in _selection.KEYWORDS:
        texts = getattr(args, "sel_" + keyword, None)
        if texts is not None:
            out[keyword] = texts
    if parser is not None:
        from . import _model
        try:  # in the options' own words, as the C tools say it
            _model.selection_describe(_selection.options(out))
        except ValueError as e:
            parser.error(str(e))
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
