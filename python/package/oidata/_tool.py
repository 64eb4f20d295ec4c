"""What quorvel-plot and quorvel-report share: the command line (GLib's
conventions: one line on stderr, exit 2 for a wrong command line), the
selection options of quorvel-filter, reading inputs, and writing the result
under a temporary name renamed into place."""

import argparse
import errno
import os
import signal
import sys
import tempfile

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
    parser.add_argument("--color-by", default="instrument", choices=("instrument", "baseline"),
                        help="colour the points by instrument (default) or baseline")
    parser.add_argument("--show-flagged", action="store_true",
                        help="draw flagged points hollow instead of leaving them out")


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


def describe(e):
    """One line for an OSError of oidata.open."""
    if e.strerror and e.filename:
        return "%s: %s" % (e.filename, e.strerror)
    # CFITSIO's further messages, on the same line.
    return "; ".join(l.strip() for l in str(e).splitlines() if l.strip())


def open_inputs(prog, paths):
    """Every input opened, or None after one line for each that failed."""
    import oidata
    files, failed = [], False
    for p in paths:
        try:
            files.append(oidata.open(p))
        except OSError as e:
            fail(prog, describe(e))
            failed = True
    if failed:
        for f in files:
            f.close()
        return None
    return files


class _Interrupted(BaseException):
    pass


def _on_signal(sig, frame):
    raise _Interrupted(sig)


def check_output(path, overwrite, inputs):
    """None when `path` may be written, else why not."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        return e.strerror
    for p in inputs:
        try:
            if os.path.samefile(p, path):
                return "is an input file; not replaced"
        except OSError:
            pass
    if not overwrite:
        return "already exists (use --overwrite to replace it)"
    import stat
    if stat.S_ISDIR(st.st_mode):
        return os.strerror(errno.EISDIR)
    if not (stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)):
        return "not a regular file; not replaced"
    return None


def write_output(prog, path, overwrite, inputs, write):
    """Calls write(binary file) on a temporary beside `path` and renames it
    into place. Returns None, or why it failed; nothing is left behind."""
    why = check_output(path, overwrite, inputs)
    if why:
        return why
    directory = os.path.dirname(path) or "."
    base = os.path.basename(path)
    if base in ("", ".", ".."):
        return "not a file name"
    saved = {s: signal.signal(s, _on_signal) for s in (signal.SIGTERM, signal.SIGHUP)}
    temp = None
    try:
        try:
            fd, temp = tempfile.mkstemp(prefix=".%s-" % prog, dir=directory)
        except OSError as e:
            return "cannot write in %s: %s" % (directory, e.strerror)
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with os.fdopen(fd, "wb") as out:
            write(out)
            out.flush()
            os.fsync(out.fileno())
        if overwrite:
            os.replace(temp, path)
        else:
            try:
                os.link(temp, path)  # refuses an existing name atomically
            except FileExistsError:
                return "already exists (use --overwrite to replace it)"
        return None
    except OSError as e:
        return "cannot write: %s" % (e.strerror or e)
    except _Interrupted as e:
        if temp:
            _unlink(temp)
        signal.signal(e.args[0], signal.SIG_DFL)
        os.kill(os.getpid(), e.args[0])
        raise
    finally:
        if temp:
            _unlink(temp)
        for s, h in saved.items():
            signal.signal(s, h)


def _unlink(p):
    try:
        os.unlink(p)
    except OSError:
        pass
