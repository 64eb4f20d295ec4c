"""The selection's keywords: made from the library's one table of options
(oiselect.h), so that File.filter, File.to_table, File.to_dataframe,
oidata.plot and the tools' options are the same, named after the long
options with '_' for '-' and in the same units (wavelengths in nm,
baselines in m, dates in MJD).

A number is an int, a float or its text; a name option takes a str (a
comma list too) or a list of them; target_id an int or a list of ints;
baseline and exclude_baseline "S1-S2", a 2-tuple or a list of them; a
switch a bool. None leaves an option out. The library parses every value
and says what it refuses: ValueError, as the tools' exit 2."""

import numbers
import re

from . import _model

__all__ = ["OPTIONS", "KEYWORDS", "options", "check", "plan", "select"]

# (name, kind, metavar, help, group) in help order.
OPTIONS = tuple(_model.selection_options())
# keyword -> (option name, kind)
KEYWORDS = {o[0].replace("-", "_"): (o[0], o[1]) for o in OPTIONS}


def _texts(keyword, kind, value):
    """The option texts of one keyword's value."""
    many = value if isinstance(value, (list, tuple)) and not (
        kind == "pairs" and isinstance(value, tuple) and len(value) == 2 and
        all(isinstance(v, str) for v in value)) else [value]
    out = []
    for v in many:
        if isinstance(v, str):
            out.append(v)
        elif kind == "switch" and isinstance(v, (bool, numbers.Integral)):
            out.append("1" if v else "0")
        elif kind == "ids" and isinstance(v, numbers.Integral) and not isinstance(v, bool):
            out.append(str(int(v)))
        elif kind == "number" and isinstance(v, numbers.Real) and not isinstance(v, bool):
            out.append(repr(float(v)))
        elif kind == "pairs" and isinstance(v, tuple) and len(v) == 2 and \
                all(isinstance(s, str) for s in v):
            out.append("%s-%s" % v)
        else:
            what = {"number": "a number", "names": "a str or a list of them",
                    "ids": "an int or a list of them", "switch": "a bool",
                    "pairs": "'S1-S2', a 2-tuple or a list of them"}[kind]
            raise TypeError("%s must be %s, not %r" % (keyword, what, v))
    return out


def options(selection):
    """[(option name, text), ...] of a dict of selection keywords; TypeError
    for a keyword that is none of them or a value of the wrong type."""
    out = []
    for keyword, value in selection.items():
        if keyword not in KEYWORDS:
            raise TypeError("unexpected keyword argument %r (the selection takes %s)"
                            % (keyword, ", ".join(sorted(KEYWORDS))))
        if value is None:
            continue
        name, kind = KEYWORDS[keyword]
        out += [(name, t) for t in _texts(keyword, kind, value)]
    return out


def _said(call, *args):
    """call(*args), its ValueError naming keywords where the library names
    options."""
    try:
        return call(*args)
    except ValueError as e:
        raise ValueError(re.sub(r"--([a-z0-9]+(?:-[a-z0-9]+)*)",
                                lambda m: m.group(1).replace("-", "_"), str(e))) from None


def check(selection):
    """The options of `selection`, checked by the library (ValueError)."""
    opts = options(selection)
    _said(_model.selection_describe, opts)
    return opts


def describe(selection):
    """(one line, the tools' "Filter accepts:" text) of a selection."""
    return _said(_model.selection_describe, options(selection))


def plan(handle, selection):
    """The library's plan of `selection` for a file's handle."""
    return _said(_model.selection_plan, handle, options(selection))


def select(handle, selection):
    """A new handle holding what `selection` keeps (the model filter)."""
    return _said(_model.selection_filter, handle, options(selection))
