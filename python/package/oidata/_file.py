"""Files, HDUs and OIFITS tables over the complete model."""

import builtins
import collections
import errno as _errno
import io
import os
import re
import stat as _stat
import warnings

import numpy as np

from . import _model
from ._build import _Builder
from ._header import Header

__all__ = ["open", "merge", "File", "HDU", "Table", "DataTable", "OiTarget", "OiArray",
           "OiWavelength", "OiVis", "OiVis2", "OiT3", "OiFlux", "OiCorr", "OiInspol",
           "ColumnInfo", "SpatialFrequency", "Finding"]

# The model's kinds, in its order (qv_kind).
KINDS = ("", "OI_TARGET", "OI_ARRAY", "OI_WAVELENGTH", "OI_VIS", "OI_VIS2", "OI_T3",
         "OI_FLUX", "OI_CORR", "OI_INSPOL")

ColumnInfo = collections.namedtuple("ColumnInfo",
                                    "name format repeat dims unit scale zero null")
ColumnInfo.__doc__ = """What the header says of a column: its name, FITS type letter
('A', 'L', 'X', 'B', 'I', 'J', 'K', 'E', 'D', 'C', 'M'), repeat (TFORM's count),
dims (TDIM's axes as written, first axis first; () when none), unit ('' when
none), TSCAL and TZERO (1.0 and 0.0 when none) and TNULL (None when none)."""

Finding = collections.namedtuple("Finding",
                                 "severity rule hdu extname item rows channel count message")
Finding.__doc__ = """One finding of File.check(): severity ('error', 'warning' or 'info'),
rule (a stable upper-case name, as quorvel-check --list-rules gives them), hdu
(0 the primary HDU, n the n-th extension, -1 the file as a whole), extname,
item (the keyword or column concerned, '' when none), rows (the first rows
where it applies, from 1), channel (from 1, 0 when none), count (how many
times it occurs) and message (one sentence naming the table)."""

SpatialFrequency = collections.namedtuple("SpatialFrequency", "u v r")
SpatialFrequency.__doc__ = """u/lambda, v/lambda and their modulus in cycles per radian,
each of shape (nrows, nwave)."""

# TZERO of the unsigned (or, for bytes, signed) integer conventions: stored
# type, offset, dtype of the values.
_OFFSET_INTEGERS = {
    ("B", -128.0): np.int8,
    ("I", 32768.0): np.uint16,
    ("J", 2147483648.0): np.uint32,
    ("K", 9223372036854775808.0): np.uint64,
}


# "WARNING! " of the revision-1 reader, "** (process:N): WARNING **: time: " of GLib.
_WARNING_PREFIX = re.compile(r"^\s*(\*\*\s*\([^)]*\):\s*)?WARNING(!|\s*\*\*:)\s*"
                             r"(\d\d:\d\d:\d\d\.\d+:\s*)?")


class OIFITSWarning(UserWarning):
    """What reading a file's tables as revision-1 records warns of."""


def _closed_error():
    return ValueError("I/O operation on a closed OIFITS file")


def _failure(what, display, text):
    return OSError("cannot %s '%s': %s" % (what, display, text))


def _model_failure(what, display, e):
    """The OSError of a failure of the library (the kind and errno of its
    last error, qverror.h): FileNotFoundError, PermissionError,
    IsADirectoryError, FileExistsError where errno says so, else OSError;
    each saying the file's name and the library's one-line reason, which
    its `reason` attribute holds alone."""
    message, kind, err = e.args[1], getattr(e, "kind", 0), getattr(e, "sys_errno", 0)
    if kind == _model.ERROR_EXISTS and what == "write":
        message = "already exists (overwrite=True replaces it)"
    text = "cannot %s '%s': %s" % (what, display, message)
    x = OSError(err, text) if err else OSError(text)
    x.reason = message
    return x


def open(path):
    """Reads a whole OIFITS file (revision 1 or 2) into memory.

    `path` (str, bytes or os.PathLike) is a file name taken literally: no
    CFITSIO extended syntax. Returns a File, which is also a context manager
    (closed on leaving the with block). A gzip-compressed file is read as
    the file it holds. Raises OSError naming the file and the reason, in the
    words of the command-line tools: missing or unreadable
    (FileNotFoundError, PermissionError, IsADirectoryError), not a regular
    file, not a FITS file, damaged, or not an OIFITS file (no OI_TARGET
    table).
    """
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("path must be str, bytes or os.PathLike, not %s"
                        % type(path).__name__)
    path = os.fspath(path)
    display = os.fsdecode(path)
    try:
        handle = _model.read(path)
    except _model.Error as e:
        raise _model_failure("open", display, e) from None
    return File(handle, display)


def new(revision=2, header=None):
    """A new File of `revision` holding only its primary header (with
    CONTENT = 'OIFITS2' in revision 2); `header` sets primary keywords."""
    if revision not in (1, 2):
        raise ValueError("revision is 1 or 2, not %r" % (revision,))
    f = File(_model.new(int(revision)))
    for k, v in (header or {}).items():
        f.header[k] = v
    return f


def from_bytes(data, name=None):
    """A File read from the bytes of an OIFITS file (as open() reads a path)."""
    try:
        return File(_model.from_bytes(bytes(data)), name)
    except _model.Error as e:
        raise OSError("cannot read OIFITS data from memory: %s" % e.args[1]) from None


def from_hdulist(hdulist, name=None):
    """A File of an astropy.io.fits.HDUList, through its bytes."""
    buf = io.BytesIO()
    hdulist.writeto(buf)
    return from_bytes(buf.getvalue(), name)


class File(_Builder):
    """An OIFITS file held whole in memory (the complete model).

    Made by oidata.open(path). Every HDU is kept: the primary header, each
    OIFITS table (nine kinds, revisions 1 and 2) as columns, every other HDU
    as written. Column arrays are numpy views on the model's buffers:
    assigning into them changes what write() writes.

    ``with oidata.open(p) as f: ...`` closes the file at the end; a closed
    file's tables raise ValueError, while arrays taken from it stay valid
    (the buffers go with the last of them).
    """

    def __init__(self, handle, name=None):
        self._handle = handle
        self._name = name
        self._header = None

    def _wrapped(self, hdu):
        """The HDU or Table object of an HDU handle of this file."""
        return _wrap(self, hdu)

    # -- the file as a whole

    @property
    def name(self):
        """The file name it was read from (None for a new file)."""
        return self._name

    @property
    def closed(self):
        """True once close() has been called."""
        return self._handle.closed

    def close(self):
        """Releases the model. Arrays taken from it keep their buffers until
        they go; tables and HDUs raise ValueError from now on. Closing twice
        does nothing."""
        self._handle.close()

    def __enter__(self):
        if self.closed:
            raise _closed_error()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def revision(self):
        """2 when the primary header has CONTENT = 'OIFITS2', else 1."""
        return self._handle.revision()

    @property
    def header(self):
        """The primary header (a Header: keyword -> value, in card order)."""
        if self._header is None:
            self._header = Header(self._handle.hdu(0), self)
        return self._header

    @property
    def notes(self):
        """What the reader noticed (unknown columns, odd widths, revisions
        that disagree, ...): one line of text each."""
        return self._handle.notes()

    @property
    def hdus(self):
        """Every HDU in file order, the primary HDU first (index 0, as HDU
        numbers count): OIFITS tables as their Table class, others as HDU."""
        h = self._handle
        return [_wrap(self, h.hdu(i)) for i in range(h.nhdu())]

    @property
    def tables(self):
        """The OIFITS tables in file order."""
        return [t for t in self.hdus if isinstance(t, Table)]

    def _kind(self, kind):
        h = self._handle
        out = []
        for i in range(h.nhdu()):
            hdu = h.hdu(i)
            if hdu.kind() == kind:
                out.append(_wrap(self, hdu))
        return out

    targets = property(lambda self: self._kind(1), doc="The OI_TARGET tables (a list).")
    arrays = property(lambda self: self._kind(2), doc="The OI_ARRAY tables (a list).")
    wavelengths = property(lambda self: self._kind(3),
                           doc="The OI_WAVELENGTH tables (a list).")
    vis = property(lambda self: self._kind(4), doc="The OI_VIS tables (a list).")
    vis2 = property(lambda self: self._kind(5), doc="The OI_VIS2 tables (a list).")
    t3 = property(lambda self: self._kind(6), doc="The OI_T3 tables (a list).")
    flux = property(lambda self: self._kind(7), doc="The OI_FLUX tables (a list).")
    corr = property(lambda self: self._kind(8), doc="The OI_CORR tables (a list).")
    inspol = property(lambda self: self._kind(9), doc="The OI_INSPOL tables (a list).")

    def __len__(self):
        """The number of HDUs, the primary HDU included."""
        return self._handle.nhdu()

    def __iter__(self):
        """The HDUs in file order, as hdus gives them."""
        return iter(self.hdus)

    def __getitem__(self, key):
        """f[i] is HDU i (0 the primary HDU, negative from the end); f[name]
        the first HDU whose EXTNAME is name (case not counting)."""
        h = self._handle
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            n = h.nhdu()
            i = int(key) + n if key < 0 else int(key)
            if not 0 <= i < n:
                raise IndexError("HDU %d out of range (the file has %d)" % (key, n))
            return _wrap(self, h.hdu(i))
        if isinstance(key, str):
            for i in range(1, h.nhdu()):
                hdu = h.hdu(i)
                if hdu.extname().upper() == key.strip().upper():
                    return _wrap(self, hdu)
            raise KeyError("no HDU named %s" % key)
        raise TypeError("HDUs are indexed by int or EXTNAME, not %s" % type(key).__name__)

    def target_row(self, target_id):
        """The row (from 0) of OI_TARGET whose TARGET_ID is target_id, or -1."""
        return self._handle.target_row(_int32(target_id, "target_id"))

    def write(self, path, overwrite=False):
        """Writes the file as it is now to `path` (taken literally), by the
        rules of the command-line tools' outputs: the file takes its name only
        when complete and a failure leaves nothing; an existing file is
        refused (FileExistsError) unless overwrite, which replaces a regular
        file (or the file a symbolic link names) keeping its mode; the file
        this one was read from is never replaced. HDUs left unchanged are
        written byte for byte as read."""
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise TypeError("path must be str, bytes or os.PathLike, not %s"
                            % type(path).__name__)
        path = os.fspath(path)
        display = os.fsdecode(path)
        if self.closed:
            raise _closed_error()
        try:
            self._handle.write(path, bool(overwrite))
        except _model.Error as e:
            raise _model_failure("write", display, e) from None

    def summary(self):
        """The text quorvel-summary prints for this file: first what it holds
        as the revision-1 dataset that the file's tables give (told from the
        tables' headers), then the whole file as describe() has it, in words.
        What reading that dataset would warn of (an OI_REVN other than the
        file's revision gives, a table naming a missing OI_ARRAY, ...) comes
        as OIFITSWarning, one per line. ValueError for a file without an
        OI_TARGET table."""
        try:
            text, said = self._handle.summary()
        except _model.Error as e:
            raise ValueError("no summary: %s" % e.args[1]) from None
        for line in said.splitlines():
            line = _WARNING_PREFIX.sub("", line).strip()
            if line:
                warnings.warn(line, OIFITSWarning, stacklevel=2)
        return text + _model.describe(self._handle, False)

    def describe(self):
        """What the file holds, as quorvel-summary --json gives it: revision,
        targets (TARGET_ID, name, coordinates), MJD and baseline ranges, the
        data tables (records, channels, flagged share), OI_CORR, OI_INSPOL,
        other HDUs, arrays with their stations, instruments with channels,
        wavelength range (m) and resolution, the baselines and triangles of
        the data with their records per table kind, and the nights."""
        import json
        if self.closed:
            raise _closed_error()
        return json.loads(_model.describe(self._handle, True))

    def convert(self, revision, zero_time=False):
        """A new File: this one in the form of OIFITS revision 1 or 2 (this
        one, its tables and arrays, stay as they are). To 1, what revision 1
        lacks is removed; to 2, OI_REVN, CONTENT and the primary header's
        mandatory keywords are set, from the header, the data or UNKNOWN, a
        missing ARRNAME is not invented, and TIME is kept unless zero_time
        (then zeroed where MJD holds the same instants). The new File's
        notes say what the conversion did. No data value that both
        revisions hold changes."""
        if isinstance(revision, bool) or not isinstance(revision, int):
            raise TypeError("revision must be an int (1 or 2)")
        if revision not in (1, 2):
            raise ValueError("revision is 1 or 2")
        if self.closed:
            raise _closed_error()
        return File(self._handle.convert(revision, bool(zero_time)))

    def check(self, revision=None, ignore=(), severity="info"):
        """The file against the OIFITS standard of its revision (or of
        `revision`, 1 or 2): a list of Finding, ordered by HDU, the file's
        own first, errors first in each; empty when the file keeps the
        standard. The same rules as quorvel-check: `ignore` leaves out the
        findings of some rules (a name, or names in a list, tuple or set,
        or separated by commas: ValueError for a name that is no rule), and
        `severity` ('error', 'warning' or 'info') the findings below it."""
        if revision is None:
            revision = 0
        elif isinstance(revision, bool) or not isinstance(revision, int):
            raise TypeError("revision must be an int (1 or 2) or None")
        elif revision not in (1, 2):
            raise ValueError("revision is 1 or 2")
        if isinstance(ignore, str):
            ignore = [ignore]
        if not isinstance(ignore, (list, tuple, set, frozenset)) or \
                not all(isinstance(r, str) for r in ignore):
            raise TypeError("ignore must be a rule name or a list of them")
        if not isinstance(severity, str):
            raise TypeError("severity must be 'error', 'warning' or 'info'")
        if self.closed:
            raise _closed_error()
        return [Finding(*f) for f in self._handle.check(revision, ",".join(ignore), severity)]

    def fix(self):
        """A copy with the repairs of quorvel-check --fix (FLUX named FLUXDATA,
        strings widened, unit spellings, CONTENT and OI_REVN, blanks before
        enumerated values, reals written as strings, NAXIS of an empty
        primary HDU): no measured value changes. Its notes say each repair,
        as does one HISTORY card each in its primary header. None when there
        is nothing to repair; the File itself stays as it is."""
        if self.closed:
            raise _closed_error()
        fixed = self._handle.fix()
        return None if fixed is None else File(fixed)

    def to_table(self, quantities=None, columns=None, **selection):
        """Every data point as a dict of numpy arrays, the columns of
        quorvel-export, of what the selection keywords (those of filter())
        keep: see oidata.table.to_table (which also takes several files)."""
        from . import table
        if self.closed:
            raise _closed_error()
        return table.to_table(self, quantities=quantities, columns=columns, **selection)

    def to_dataframe(self, quantities=None, columns=None, **selection):
        """to_table() as a pandas DataFrame of the same columns and dtypes
        (ImportError without pandas)."""
        from . import table
        if self.closed:
            raise _closed_error()
        return table.to_dataframe(self, quantities=quantities, columns=columns, **selection)

    def filter(self, *, allow_empty=False, **selection):
        """A new File holding what the selection keeps of this one, as
        quorvel-filter writes it. The keywords are its long options with '_'
        for '-' (arrname, insname, target_id, target, exclude_target,
        station, exclude_station, baseline, exclude_baseline, mjd_min,
        mjd_max, wave_min, wave_max, bas_min, bas_max, snr_min, snr_max,
        accept_vis, accept_vis2, accept_t3amp, accept_t3phi, accept_flagged,
        accept_flux), in its units (wavelengths in nm, baselines in m, dates
        in MJD); oidata._selection tells the values each takes. No keyword
        keeps everything and flags nothing; points outside an SNR window are
        flagged. Nothing else is lost: every column follows the records and
        channels kept, OI_FLUX is selected as the other data tables, OI_CORR
        and OI_INSPOL follow, other HDUs are copied; the new File's notes say
        which tables the selection emptied.

        TypeError for a keyword or value of the wrong kind; ValueError for a
        value the selection refuses (not a finite number, a window whose
        minimum exceeds its maximum), a name or id the file lacks, a file
        whose tables break a reference the filter follows, or (unless
        allow_empty) a selection that keeps no data table."""
        from . import _selection
        _selection.options(selection)  # a wrong keyword before a closed file
        if self.closed:
            raise _closed_error()
        out = File(_selection.select(self._handle, selection))
        if not allow_empty and out._handle.ndata() == 0:
            out.close()
            raise ValueError("the selection keeps no data table (allow_empty=True returns "
                             "it anyway)")
        return out

    def bin(self, *, channels=None, resolution=None, grid=None, time=None, per_night=False,
            errors="propagated", **selection):
        """A new File with the channels of each instrument in bins and its
        records averaged over time, as quorvel-bin writes it; keywords are its
        long options. channels: adjacent channels per bin (int); resolution:
        bins at most lambda/R wide; grid: bin edges in nm (a sequence) or a
        File whose OI_WAVELENGTH channels give them; time: seconds per window
        of one baseline's records; per_night: a window per night; errors:
        "propagated" or "max" (at least the bin's scatter); the selection
        keywords of filter() (insname among them) choose what is binned, as
        quorvel-bin's selection options do: what they leave out is not in the
        new File. Values are weighted
        means, phases averaged on the circle, OI_CORR carried as A C A^T; a
        bin of one channel and one record is that channel as it was; the new
        File's notes say what was left out (man quorvel-bin tells the rules).

        TypeError for an argument of the wrong type; ValueError for a value
        the binning or the selection refuses (bins wider than every band, a
        grid that matches nothing, an INSNAME the file lacks, a selection that
        keeps no data table) with the reason."""
        modes = [m for m in (channels, resolution, grid) if m is not None]
        if len(modes) > 1:
            raise ValueError("give only one of channels, resolution and grid")

        def number(value, what):
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer,
                                                                 np.floating)):
                raise TypeError("%s must be a number" % what)
            return float(value)

        mode, count, r, edges, grid_handle = 0, 0, 0.0, [], None
        if channels is not None:
            if isinstance(channels, bool) or not isinstance(channels, (int, np.integer)):
                raise TypeError("channels must be an int")
            if not 1 <= int(channels) < 2**31:
                raise ValueError("channels must be a whole number of 1 or more")
            mode, count = 1, int(channels)
        elif resolution is not None:
            mode, r = 2, number(resolution, "resolution")
        elif grid is not None:
            mode = 3
            if isinstance(grid, File):
                if grid.closed:
                    raise _closed_error()
                grid_handle = grid._handle
            elif isinstance(grid, (str, bytes)) or not hasattr(grid, "__len__"):
                raise TypeError("grid must be a sequence of edges in nm or a File")
            else:
                edges = [number(e, "grid edge") * 1.0e-9 for e in grid]
        seconds = 0.0 if time is None else number(time, "time")
        if time is not None and not seconds > 0:
            raise ValueError("time must be a number of seconds above 0")
        if not isinstance(per_night, (bool, int)):
            raise TypeError("per_night must be a bool")
        if mode == 0 and seconds == 0 and not per_night:
            raise ValueError("nothing to do: give channels, resolution, grid, time or per_night")
        if errors not in ("propagated", "max"):
            raise ValueError("errors is 'propagated' or 'max', not %r" % (errors,))
        from . import _selection
        _selection.options(selection)  # a wrong keyword before a closed file
        if self.closed:
            raise _closed_error()
        # No keyword, no selection: the binning alone, as the tool does it.
        if not any(v is not None for v in selection.values()):
            return File(_model.bin(self._handle, mode, count, r, edges, grid_handle, seconds,
                                   bool(per_night), errors == "max", []))
        chosen = File(_selection.select(self._handle, selection))
        try:
            if chosen._handle.ndata() == 0:
                raise ValueError("the selection keeps no data table")
            return File(_model.bin(chosen._handle, mode, count, r, edges, grid_handle,
                                   seconds, bool(per_night), errors == "max", []))
        finally:
            chosen.close()

    def __repr__(self):
        name = "'%s'" % self._name if self._name is not None else "(new)"
        if self.closed:
            return "<oidata.File %s (closed)>" % name
        counts = collections.Counter(t.extname for t in self.tables)
        held = ", ".join("%d %s" % (counts[k], k) for k in KINDS[1:] if counts[k])
        return "<oidata.File %s: OIFITS revision %d, %d HDUs: %s>" % (
            name, self.revision, self._handle.nhdu(), held or "no OIFITS tables")


def _int32(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    if not -2**31 <= int(value) < 2**31:
        raise OverflowError("%s does not fit a 32-bit integer" % what)
    return int(value)


def _wrap(file, hdu):
    return _CLASSES[hdu.kind()](file, hdu)


class HDU:
    """An HDU of a File: the primary HDU, or an extension held whole (images,
    other tables, OIFITS-named tables that cannot be held as columns).
    OIFITS tables are Table objects, a kind of HDU."""

    def __init__(self, file, hdu):
        self._file = file
        self._hdu = hdu
        self._header = None

    @property
    def file(self):
        """The File this HDU belongs to."""
        return self._file

    @property
    def index(self):
        """The HDU's number in its file (0 for the primary HDU)."""
        return self._hdu.index()

    @property
    def extname(self):
        """EXTNAME ('' when absent, as in the primary HDU)."""
        return self._hdu.extname()

    @property
    def header(self):
        """The HDU's header (a Header: keyword -> value, in card order)."""
        if self._header is None:
            self._header = Header(self._hdu, self)
        return self._header

    @property
    def data(self):
        """The data of an HDU held whole, as stored in the file (big-endian,
        without the fill to 2880 bytes): a read-only uint8 array on the
        model's bytes (np.frombuffer(h.data, '>i2') reads an image of BITPIX
        16); None for a table of columns."""
        return self._hdu.raw_data()

    def __eq__(self, other):
        return (isinstance(other, HDU) and other._file is self._file
                and self._hdu.same(other._hdu))

    def __hash__(self):
        return hash((id(self._file), self.index))

    def __repr__(self):
        if self._file.closed:
            return "<oidata.HDU (file closed)>"
        index = self.index
        what = "primary HDU" if index == 0 else "HDU %d" % index
        if self.extname:
            what += " '%s'" % self.extname
        data = self.data
        size = ", %d bytes of data" % len(data) if data is not None and len(data) else ""
        return "<oidata.%s: %d cards%s>" % (what, len(self._hdu.cards()), size)


class Table(HDU):
    """An OIFITS table: every column kept in one contiguous buffer.

    ``t[name]`` (case not counting) is a numpy array of shape (nrows,) for one
    cell per row, (nrows, repeat) for vectors, (nrows, *dims) where TDIM says
    (TDIM's axes reversed, numpy's order: VISREFMAP is (nrows, nwave, nwave)).
    Types: D float64, E float32, I int16, J int32, K int64, B uint8, L bool,
    C complex64, M complex128: views on the model's buffers, so that
    assigning into them changes what File.write writes. Copies, where a view
    cannot be the value: A (str, trailing blanks removed), X (bool, one per
    bit), and columns with TSCAL/TZERO (their values scaled: uint16, uint32,
    uint64 or int8 for the offset conventions, else float64). For those,
    assign with ``t[name] = values``; ``t.raw(name)`` is always a view of the
    values as stored. A missing column raises KeyError.
    """

    @property
    def revision(self):
        """OI_REVN (0 when absent or not an integer)."""
        return self._hdu.revision()

    @property
    def columns(self):
        """The column names in file order."""
        return self._hdu.column_names()

    @property
    def nrows(self):
        """The number of rows."""
        return self._hdu.nrows()

    def _index(self, name):
        if not isinstance(name, str):
            raise TypeError("columns are named by str, not %s" % type(name).__name__)
        i = self._hdu.find(name)
        if i < 0:
            raise KeyError("%s has no column %s" % (self.extname, name))
        return i

    def __contains__(self, name):
        """Whether the table has a column of that name (case not counting)."""
        return isinstance(name, str) and self._hdu.find(name) >= 0

    def info(self, name):
        """A column's description (a ColumnInfo)."""
        return _info(self._hdu.column_info(self._index(name)))

    def raw(self, name):
        """The column's values as stored, always a view: bytes (dtype S) for
        strings, the packed bytes for bits, unscaled integers for columns with
        TSCAL/TZERO; the other types as t[name] gives them."""
        return self._hdu.stored(self._index(name))

    def undefined(self, name):
        """For a logical column, a bool array (a copy) that is True where the
        file holds an undefined logical (read as False); None when it holds
        none."""
        return self._hdu.undefined(self._index(name))

    def __getitem__(self, name):
        """The column's values as a numpy array (see the class's text)."""
        i = self._index(name)
        h = self._hdu
        info = _info(h.column_info(i))
        if info.format == "A":
            return h.strings(i)
        raw = h.stored(i)
        if info.format == "X":
            return np.unpackbits(raw, axis=-1, count=info.repeat).astype(bool)
        if _scaled(info):
            offset = _OFFSET_INTEGERS.get((info.format, info.zero))
            if offset is not None and info.scale == 1.0:
                return raw.view(offset) ^ _sign_bit(offset)
            return raw.astype(np.float64) * info.scale + info.zero
        return raw

    def __setitem__(self, name, values):
        """Sets every row of a column, values broadcast to its shape: strings
        (ASCII, at most the column's width) for A, bools for X, the values
        before scaling for columns with TSCAL/TZERO (ValueError when they do
        not fit once scaled). A refusal leaves the column as it was."""
        i = self._index(name)
        h = self._hdu
        info = _info(h.column_info(i))
        if info.format == "A":
            strings = _strings(values, self.nrows, name, info)
            h.set_strings(i, strings)
            return
        raw = h.stored(i)
        if info.format == "X":
            bits = np.broadcast_to(np.asarray(values, dtype=bool),
                                   raw.shape[:-1] + (info.repeat,))
            raw[...] = np.packbits(bits, axis=-1)
            return
        if _scaled(info):
            offset = _OFFSET_INTEGERS.get((info.format, info.zero))
            if offset is not None and info.scale == 1.0:
                given = np.asarray(values)
                limits = np.iinfo(offset)
                if given.size and (given.dtype.kind not in "iub" and np.any(given != np.rint(given))
                                   or given.min() < limits.min or given.max() > limits.max):
                    raise ValueError("values do not fit column %s (%s)"
                                     % (name, np.dtype(offset).name))
                raw.view(offset)[...] = given.astype(offset) ^ _sign_bit(offset)
                return
            stored = np.rint((np.asarray(values, np.float64) - info.zero) / info.scale)
            if raw.dtype.kind in "iu":
                limits = np.iinfo(raw.dtype)
                if stored.size and (np.nanmin(stored) < limits.min
                                    or np.nanmax(stored) > limits.max
                                    or np.isnan(stored).any()):
                    raise ValueError("values do not fit column %s once scaled" % name)
            raw[...] = stored
            return
        raw[...] = values

    def _name_key(self, keyword):
        try:
            value = self.header[keyword]
        except KeyError:
            return None
        return value if isinstance(value, str) else None

    def _summary(self):
        return "%d rows, %d columns" % (self.nrows, self._hdu.ncols())

    def __repr__(self):
        if self._file.closed:
            return "<oidata.%s (file closed)>" % type(self).__name__
        names = ""
        for key in ("ARRNAME", "INSNAME", "CORRNAME"):
            prop = key.lower()
            if hasattr(type(self), prop):
                value = getattr(self, prop)
                if value is not None:
                    names += " %s='%s'" % (key, value)
        return "<oidata.%s (HDU %d)%s: %s>" % (type(self).__name__, self.index, names,
                                               self._summary())


def _sign_bit(dtype):
    dtype = np.dtype(dtype)
    return dtype.type(np.iinfo(dtype).min if dtype.kind == "i" else 1 << (8 * dtype.itemsize - 1))


def _info(t):
    return ColumnInfo(*t)


def _scaled(info):
    return info.format in "BIJKED" and (info.scale != 1.0 or info.zero != 0.0)


def _strings(values, nrows, name, info):
    """The cells of a string column, one str per row: for a column whose TDIM
    holds several strings per row, the row's strings each padded to the
    width."""
    if len(info.dims) >= 2:
        width = info.dims[0]
        cells = np.broadcast_to(np.asarray(values, dtype=object),
                                (nrows,) + tuple(reversed(info.dims[1:])))
        rows = []
        for row in cells.reshape(nrows, -1):
            for v in row:
                if not isinstance(v, str):
                    raise TypeError("column %s takes str values, not %s"
                                    % (name, type(v).__name__))
                if len(v) > width:
                    raise ValueError("string '%s' is longer than the column's %d characters"
                                     % (v, width))
            rows.append("".join(v.ljust(width) for v in row).rstrip())
        values = rows
    if isinstance(values, str):
        values = [values] * nrows
    elif isinstance(values, np.ndarray) and values.ndim == 0:
        values = [str(values)] * nrows
    try:
        values = list(values)
    except TypeError:
        raise TypeError("column %s takes str values" % name) from None
    out = []
    for v in values:
        if isinstance(v, np.str_):
            v = str(v)
        if not isinstance(v, str):
            raise TypeError("column %s takes str values, not %s" % (name, type(v).__name__))
        if not v.isascii():
            raise ValueError("column %s takes ASCII strings: %r" % (name, v))
        out.append(v)
    return out


def _name_property(keyword, doc):
    return property(lambda self: self._name_key(keyword), doc=doc)


class OiTarget(Table):
    """An OI_TARGET table: the targets observed."""


class OiArray(Table):
    """An OI_ARRAY table: the array's stations."""
    arrname = _name_property("ARRNAME", "ARRNAME (None when absent).")


class OiWavelength(Table):
    """An OI_WAVELENGTH table: an instrument's channels."""
    insname = _name_property("INSNAME", "INSNAME (None when absent).")

    def _summary(self):
        return "%d channels, %d columns" % (self.nrows, self._hdu.ncols())


class OiCorr(Table):
    """An OI_CORR table: elements of a correlation matrix."""
    corrname = _name_property("CORRNAME", "CORRNAME (None when absent).")


class _Channels:
    @property
    def nwave(self):
        """The channel count: the repeat of the first per-channel column, else
        the rows of its OI_WAVELENGTH (0 when neither tells)."""
        return self._hdu.nwave()

    @property
    def array(self):
        """The OI_ARRAY that ARRNAME names, or None."""
        h = self._hdu.array()
        return None if h is None else _wrap(self._file, h)

    def _summary(self):
        return "%d rows x %d channels, %d columns" % (self.nrows, self.nwave,
                                                      self._hdu.ncols())


class OiInspol(_Channels, Table):
    """An OI_INSPOL table: instrumental polarisation (INSNAME is a column)."""
    arrname = _name_property("ARRNAME", "ARRNAME (None when absent).")


class DataTable(_Channels, Table):
    """A data table (OI_VIS, OI_VIS2, OI_T3, OI_FLUX): rows of channels."""
    arrname = _name_property("ARRNAME", "ARRNAME (None when absent).")
    insname = _name_property("INSNAME", "INSNAME (None when absent).")
    corrname = _name_property("CORRNAME", "CORRNAME (None when absent).")

    @property
    def wavelength(self):
        """The OI_WAVELENGTH that INSNAME names, or None."""
        h = self._hdu.wavelength()
        return None if h is None else _wrap(self._file, h)

    @property
    def corr(self):
        """The OI_CORR that CORRNAME names, or None."""
        h = self._hdu.corr()
        return None if h is None else _wrap(self._file, h)

    @property
    def baselines(self):
        """The station names of each row from STA_INDEX and the OI_ARRAY:
        a str array of shape (nrows, 2) (OI_VIS, OI_VIS2), (nrows, 3) (OI_T3)
        or (nrows, 1) (OI_FLUX); '' where the array has no such station.
        ValueError when the table names no OI_ARRAY that the file holds."""
        array = self.array
        if array is None:
            raise ValueError("%s names no OI_ARRAY in the file (ARRNAME %r)"
                             % (self.extname, self.arrname))
        index = _station_ids(self["STA_INDEX"])
        index = index.reshape(index.shape[0], -1)
        known = _station_ids(array["STA_INDEX"]).ravel()
        names = array["STA_NAME"].ravel()
        order = np.argsort(known, kind="stable")
        known, names = known[order], np.append(names[order], "")
        at = np.searchsorted(known, index)
        found = (at < len(known)) & (known[np.minimum(at, len(known) - 1)] == index) \
            if len(known) else np.zeros(index.shape, bool)
        return names[np.where(found, at, len(known))]


def _station_ids(a):
    """int64 of STA_INDEX values. A scaled column may hold NaN or values
    beyond int64 (a hostile TSCAL or TZERO): those become int64's smallest,
    without numpy's warning of an invalid cast."""
    a = np.asarray(a)
    if a.dtype.kind == "f":
        a = np.where(np.abs(a) < 2.0 ** 63, a, -2.0 ** 63)
    return a.astype(np.int64)


class _Baselines:
    def spatial_frequency(self):
        """u/lambda, v/lambda and their modulus (cycles per radian) per row
        and channel, from the uv coordinates and the OI_WAVELENGTH's EFF_WAVE
        (in metres), as to_table()'s sf_u, sf_v and sf: a
        SpatialFrequency(u, v, r) of arrays of shape (nrows, nwave).
        ValueError when the table names no OI_WAVELENGTH of its channel
        count."""
        return SpatialFrequency(*_model.spatial_frequency(self._hdu))


class OiVis(_Baselines, DataTable):
    """An OI_VIS table: complex visibilities."""


class OiVis2(_Baselines, DataTable):
    """An OI_VIS2 table: squared visibilities."""


class OiT3(_Baselines, DataTable):
    """An OI_T3 table: triple products. spatial_frequency() gives the
    triangle's longest side, as plots use."""


class OiFlux(DataTable):
    """An OI_FLUX table: fluxes (FLUXDATA also finds a column named FLUX)."""


_CLASSES = (HDU, OiTarget, OiArray, OiWavelength, OiVis, OiVis2, OiT3, OiFlux, OiCorr,
            OiInspol)


def merge(files, separation=1.0, match_targets_by_name=False, revision=None):
    """Merges Files (read with open(), in order) into a new File.

    One OI_TARGET numbered 1..N in order of first appearance, targets of
    different files being one when their coordinates agree within
    `separation` arcseconds (EQUINOX precessed) or, with
    match_targets_by_name, their names (blanks and case not counting);
    OI_ARRAY, OI_WAVELENGTH and OI_CORR tables of one name and identical
    content kept once, a clashing name renamed NAME_1, NAME_2, ... with
    every reference following; every other table and HDU in order. The
    revision is the inputs' highest unless `revision` (1 or 2) says. The new
    File's notes say each target matched, name renamed and HDU renumbered.
    ValueError naming the file and the reason for inputs whose references do
    not resolve; the inputs are not changed."""
    files = list(files)
    if not files:
        raise ValueError("merge needs at least one File")
    for f in files:
        if not isinstance(f, File):
            raise TypeError("merge takes Files, not %s" % type(f).__name__)
        if f.closed:
            raise _closed_error()
    separation = float(separation)
    if not separation >= 0 or separation == float("inf"):
        raise ValueError("separation must be zero or more arcseconds")
    if revision is None:
        revision = 0
    elif isinstance(revision, bool) or not isinstance(revision, int):
        raise TypeError("revision must be None, 1 or 2")
    elif revision not in (1, 2):
        raise ValueError("revision is 1 or 2")
    names = [f.name if f.name is not None else "input %d" % (i + 1)
             for i, f in enumerate(files)]
    handle = _model.merge([f._handle for f in files], names, separation,
                          bool(match_targets_by_name), revision)
    return File(handle)
