"""Making OIFITS files from arrays, and handing files to astropy (the Files
themselves are made by _file: new, from_bytes, from_hdulist).

The C library checks what is given against the standard's description of
the tables (types, cells per row by NWAVE, units); this module only names
the arguments and turns lists into arrays.
"""

import numpy as np

from . import _model

# The maker of each kind and the keywords (not columns) its arguments may
# name; every other argument is a column, by its standard name in lower case.
_KEYWORDS = {
    "OI_TARGET": (),
    "OI_ARRAY": ("arrname", "frame", "arrayx", "arrayy", "arrayz"),
    "OI_WAVELENGTH": ("insname",),
    "OI_VIS": ("date_obs", "arrname", "insname", "corrname", "amptyp", "phityp", "amporder",
               "phiorder"),
    "OI_VIS2": ("date_obs", "arrname", "insname", "corrname"),
    "OI_T3": ("date_obs", "arrname", "insname", "corrname"),
    "OI_FLUX": ("date_obs", "arrname", "insname", "corrname", "fov", "fovtype", "calstat"),
    "OI_CORR": ("corrname", "ndata"),
    "OI_INSPOL": ("npol", "arrname", "orient", "model", "date_obs"),
}


def _keyword_name(arg):
    return arg.upper().replace("_", "-") if arg == "date_obs" else arg.upper()


def _as_array(name, values):
    a = np.asarray(values)
    if a.dtype.kind == "U":
        # Text goes to FITS as UTF-8 bytes; the library checks the width.
        a = np.char.encode(a, "utf-8")
    if a.dtype.kind == "O":
        raise ValueError("column %s: values of mixed types" % name)
    return a


class _Builder:
    """The File methods that add tables (mixed into oidata.File, whose
    _wrapped() gives the Table object of a table added)."""

    def add_table(self, kind, columns=None, header=None, revision=None):
        """Adds an OIFITS table of `kind` ('OI_VIS2', ...) at the end and returns
        it. `columns` maps column names to arrays or lists (first axis the
        rows; per-channel columns (nrows, NWAVE)); the standard ones must
        have the standard's type and shape and get its unit; others are kept
        as their dtype says. `header` maps keywords to values. FLAG, TIME
        and (with one target) TARGET_ID default to unflagged, 0 and that
        target; DATE-OBS to the date of the earliest MJD. ValueError for what
        the standard does not allow, with the column or keyword named."""
        if self.closed:
            raise ValueError("I/O operation on a closed OIFITS file")
        code = _model.kind_of(str(kind).strip().upper()) if isinstance(kind, str) else int(kind)
        if code <= 0:
            raise ValueError("%r is not an OIFITS table" % (kind,))
        cols = [(str(k).upper(), _as_array(str(k).upper(), v))
                for k, v in (columns or {}).items() if v is not None]
        keys = {str(k).upper(): v for k, v in (header or {}).items() if v is not None}
        return self._wrapped(_model.add_table(self._handle, code, int(revision or 0), cols, keys))

    def _make(self, kind, args):
        keys, cols = {}, {}
        for name, value in args.items():
            if value is None:
                continue
            if name in _KEYWORDS[kind]:
                keys[_keyword_name(name)] = value
            else:
                cols[name.upper()] = value
        return self.add_table(kind, cols, keys)

    def add_target(self, target, raep0, decep0, target_id=None, equinox=2000.0, **columns):
        """OI_TARGET from arrays of names and coordinates (degrees); TARGET_ID
        1, 2, ... unless given; EQUINOX 2000; other columns (ra_err, sysvel,
        veltyp, veldef, pmra, spectyp, category, ...) by their names."""
        target = np.atleast_1d(np.asarray(target))
        n = len(target)
        if target_id is None:
            target_id = np.arange(1, n + 1, dtype=np.int16)
        defaults = {"ra_err": 0.0, "dec_err": 0.0, "sysvel": 0.0, "veltyp": "UNKNOWN",
                    "veldef": "OPTICAL", "pmra": 0.0, "pmdec": 0.0, "pmra_err": 0.0,
                    "pmdec_err": 0.0, "parallax": 0.0, "para_err": 0.0, "spectyp": "UNKNOWN"}
        for k, v in defaults.items():
            columns.setdefault(k, v)
        args = dict(target_id=target_id, target=target, raep0=raep0, decep0=decep0,
                    equinox=equinox)
        args.update(columns)
        for k, v in list(args.items()):
            if np.ndim(v) == 0 and v is not None:
                args[k] = np.full(n, v) if not isinstance(v, str) else np.array([v] * n)
        return self._make("OI_TARGET", args)

    def add_array(self, arrname, sta_name, sta_index, staxyz, tel_name=None, diameter=0.0,
                  frame="GEOCENTRIC", arrayx=0.0, arrayy=0.0, arrayz=0.0, **columns):
        """OI_ARRAY: ARRNAME, FRAME and ARRAYX/Y/Z, and per station its name,
        index and STAXYZ (nsta, 3) in metres; TEL_NAME the station's name
        unless given; DIAMETER 0 unless given; in revision 2 FOV 0 and
        FOVTYPE 'FWHM' unless given."""
        sta_name = np.atleast_1d(np.asarray(sta_name))
        n = len(sta_name)
        args = dict(arrname=arrname, frame=frame, arrayx=arrayx, arrayy=arrayy, arrayz=arrayz,
                    tel_name=sta_name if tel_name is None else tel_name, sta_name=sta_name,
                    sta_index=sta_index, staxyz=staxyz,
                    diameter=np.full(n, diameter) if np.ndim(diameter) == 0 else diameter)
        if self.revision == 2:
            columns.setdefault("fov", np.zeros(n))
            columns.setdefault("fovtype", np.array(["FWHM"] * n))
        args.update(columns)
        return self._make("OI_ARRAY", args)

    def add_wavelength(self, insname, eff_wave, eff_band, **columns):
        """OI_WAVELENGTH: INSNAME and per channel EFF_WAVE and EFF_BAND in metres."""
        args = dict(insname=insname, eff_wave=eff_wave, eff_band=eff_band)
        args.update(columns)
        return self._make("OI_WAVELENGTH", args)

    def add_vis(self, **columns):
        """OI_VIS: keywords date_obs, arrname, insname, corrname, amptyp, phityp
        and the columns by their standard names (visamp, visamperr, visphi,
        visphierr, ucoord, vcoord, sta_index, mjd, int_time, ...)."""
        return self._make("OI_VIS", columns)

    def add_vis2(self, **columns):
        """OI_VIS2: keywords date_obs, arrname, insname, corrname and the
        columns vis2data, vis2err, ucoord, vcoord, sta_index, mjd, int_time
        (flag, time and target_id have defaults)."""
        return self._make("OI_VIS2", columns)

    def add_t3(self, **columns):
        """OI_T3: keywords date_obs, arrname, insname, corrname and the columns
        t3amp, t3amperr, t3phi, t3phierr, u1coord, v1coord, u2coord, v2coord,
        sta_index (nrows, 3), mjd, int_time."""
        return self._make("OI_T3", columns)

    def add_flux(self, **columns):
        """OI_FLUX (revision 2): keywords date_obs, arrname, insname, calstat,
        fov, fovtype and the columns fluxdata, fluxerr, mjd, int_time, ..."""
        return self._make("OI_FLUX", columns)

    def complete_primary(self):
        """Fills what the primary header of revision 2 lacks, as the conversion
        to revision 2 does: CONTENT, DATE, and the mandatory keywords from the
        data (DATE-OBS, OBJECT, INSTRUME, TELESCOP), else UNKNOWN."""
        _model.complete_primary(self._handle)

    def to_bytes(self):
        """The file as the bytes write() would write."""
        if self.closed:
            raise ValueError("I/O operation on a closed OIFITS file")
        try:
            return _model.to_bytes(self._handle)
        except _model.Error as e:
            raise OSError("cannot write OIFITS file to memory: %s" % e.args[1]) from None

    def to_hdulist(self):
        """An astropy.io.fits.HDUList of the file's bytes (astropy needed)."""
        from astropy.io import fits
        return fits.HDUList.fromstring(self.to_bytes())

