"""Filter: defaults, attribute rules and their messages, text form, None."""
import os
import struct
import subprocess
import sys
import unittest

import quorvel
import _quorvel

PY3 = sys.version_info[0] >= 3
INT_FIELDS = ("target_id", "accept_vis", "accept_vis2", "accept_t3amp",
              "accept_t3phi")
DEFAULT_TEXT = (
    "Filter accepts:\n"
    "  [Any ARRNAME]\n"
    "  [Any INSNAME]\n"
    "  [Any TARGET_ID]\n"
    "  MJD: 0.00 - 10000000.00\n"
    "  Wavelength: 0.0 - 100000.0nm\n"
    "  Baseline: 0.0 - 10000.0m\n"
    "  SNR: 0.0 - 10000000000.0\n"
    "  OI_VIS (complex visibilities)\n"
    "  OI_VIS2 (squared visibilities)\n"
    "  OI_T3 T3AMP (triple amplitudes)\n"
    "  OI_T3 T3PHI (closure phases)\n"
    "  All-flagged records\n")


def single(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def as_text(b):
    return b.decode("ascii") if PY3 else b


class Defaults(unittest.TestCase):
    def test_new_filter_reads_back_the_defaults(self):
        f = quorvel.Filter()
        self.assertEqual(f.arrname, "")
        self.assertEqual(f.insname, "")
        self.assertEqual(f.target_id, -1)
        self.assertEqual(f.mjd_range, (0.0, 10000000.0))
        self.assertEqual(f.wave_range, (0.0, single(1.0e-4)))
        for name in INT_FIELDS[1:]:
            self.assertEqual(getattr(f, name), 1, name)
        self.assertTrue(f.thisown)

    def test_text_of_a_new_filter(self):
        self.assertEqual(str(quorvel.Filter()), DEFAULT_TEXT)

    def test_text_follows_the_fields_and_is_a_copy(self):
        f = quorvel.Filter()
        f.arrname = b"VLTI"
        f.insname = b"AMBER"
        f.target_id = 0
        f.mjd_range = (55000.25, 55001.5)
        f.wave_range = (1.6e-6, 2.2e-6)
        f.accept_vis = 0
        f.accept_t3phi = -1
        text = str(f)
        str(quorvel.Filter())  # reuses the library's text buffer
        self.assertEqual(text.splitlines(), [
            "Filter accepts:",
            "  ARRNAME='VLTI'",
            "  INSNAME='AMBER'",
            "  TARGET_ID=0",
            "  MJD: 55000.25 - 55001.50",
            "  Wavelength: 1600.0 - 2200.0nm",
            "  Baseline: 0.0 - 10000.0m",
            "  SNR: 0.0 - 10000000000.0",
            "  [OI_VIS not accepted]",
            "  OI_VIS2 (squared visibilities)",
            "  OI_T3 T3AMP (triple amplitudes)",
            "  OI_T3 T3PHI (closure phases)",
            "  All-flagged records"])

    def test_misspelt_attribute_is_refused(self):
        f = quorvel.Filter()
        with self.assertRaises(AttributeError):
            f.arrnam = b"VLTI"


class Names(unittest.TestCase):
    def test_accepted_values(self):
        cases = [
            (b"VLTI", "VLTI"),
            (b"A" * 70, "A" * 70),
            (b"B" * 71, "B" * 71),  # fills the field, no terminator
            (b"", ""),
            (None, ""),
        ]
        if PY3:
            cases.append(("AMBER", "AMBER"))
        for field in ("arrname", "insname"):
            for value, expected in cases:
                f = quorvel.Filter()
                setattr(f, field, b"OLD")
                setattr(f, field, value)
                self.assertEqual(getattr(f, field), expected, (field, value))

    def test_full_width_name_stays_inside_its_field(self):
        f = quorvel.Filter()
        f.arrname = b"C" * 71
        f.insname = b"D" * 71
        self.assertEqual(f.arrname, "C" * 71)
        lines = str(f).splitlines()
        self.assertEqual(lines[1], "  ARRNAME='%s'" % ("C" * 71))
        self.assertEqual(lines[2], "  INSNAME='%s'" % ("D" * 71))

    def test_refused_values_leave_the_field(self):
        refused = [b"E" * 72, 3, 1.5, [b"VLTI"]]
        if not PY3:
            refused.append(u"VLTI")
        for field in ("arrname", "insname"):
            f = quorvel.Filter()
            setattr(f, field, b"KEEP")
            for value in refused:
                with self.assertRaises(TypeError) as cm:
                    setattr(f, field, value)
                self.assertEqual(
                    str(cm.exception),
                    "in method 'Filter_%s_set', argument 2 of type "
                    "'char [FLEN_VALUE]'" % field)
                self.assertEqual(getattr(f, field), "KEEP")

    @unittest.skipUnless(PY3, "str is bytes under Python 2")
    def test_str_is_measured_in_utf8_bytes(self):
        f = quorvel.Filter()
        f.arrname = u"\u00e9" * 35  # 70 bytes
        self.assertEqual(f.arrname, u"\u00e9" * 35)
        with self.assertRaises(TypeError):
            f.arrname = u"\u00e9" * 36  # 72 bytes


class Integers(unittest.TestCase):
    def test_accepted_values(self):
        cases = [(True, 1), (False, 0), (0, 0), (2, 2), (-1, -1),
                 (2147483647, 2147483647), (-2147483648, -2147483648)]
        if not PY3:
            cases.append((eval("7L"), 7))
        for field in INT_FIELDS:
            f = quorvel.Filter()
            for value, expected in cases:
                setattr(f, field, value)
                got = getattr(f, field)
                self.assertEqual(got, expected, (field, value))
                self.assertIs(type(got), int)

    def test_refused_values(self):
        cases = [(2147483648, OverflowError), (-2147483649, OverflowError),
                 (2 ** 80, TypeError), (-(2 ** 80), TypeError),
                 (3.0, TypeError), (b"1", TypeError), (None, TypeError)]
        for field in INT_FIELDS:
            f = quorvel.Filter()
            setattr(f, field, 5)
            for value, error in cases:
                with self.assertRaises(error) as cm:
                    setattr(f, field, value)
                self.assertIs(type(cm.exception), error, (field, value))
                self.assertEqual(
                    str(cm.exception),
                    "in method 'Filter_%s_set', argument 2 of type 'int'"
                    % field)
                self.assertEqual(getattr(f, field), 5)

    def test_switches_show_in_the_text(self):
        f = quorvel.Filter()
        f.accept_vis = 2
        f.accept_vis2 = 0
        f.accept_t3amp = 0
        f.accept_t3phi = 0
        lines = str(f).splitlines()
        self.assertEqual(lines[8:], [
            "  OI_VIS (complex visibilities)",
            "  [OI_VIS2 not accepted]",
            "  [OI_T3 T3AMP not accepted]",
            "  [OI_T3 T3PHI not accepted]",
            "  All-flagged records"])


class NoLength(object):
    def __getitem__(self, i):
        return 1.0


class FloatKind(float):
    pass


class Ranges(unittest.TestCase):
    def test_refused_values_leave_the_range(self):
        cases = [
            ((1, 2), ValueError, "Expecting a sequence of floats"),
            ((1.0, "2"), ValueError, "Expecting a sequence of floats"),
            (b"ab", ValueError, "Expecting a sequence of floats"),
            ([1.0], ValueError, "Expecting a sequence with 2 elements"),
            ((1.0, 2.0, 3.0), ValueError,
             "Expecting a sequence with 2 elements"),
            (NoLength(), ValueError, "Expecting a sequence with 2 elements"),
            (1.0, TypeError, "Expecting a sequence"),
            (None, TypeError, "Expecting a sequence"),
        ]
        for field in ("mjd_range", "wave_range"):
            f = quorvel.Filter()
            setattr(f, field, (0.5, 0.75))
            for value, error, message in cases:
                with self.assertRaises(error) as cm:
                    setattr(f, field, value)
                self.assertIs(type(cm.exception), error, (field, value))
                self.assertEqual(str(cm.exception), message)
                self.assertEqual(getattr(f, field), (0.5, 0.75))

    def test_mjd_range_keeps_double_precision(self):
        f = quorvel.Filter()
        f.mjd_range = [FloatKind(50000.123456789), 60000.987654321]
        self.assertEqual(f.mjd_range, (50000.123456789, 60000.987654321))
        self.assertIs(type(f.mjd_range), tuple)

    def test_wave_range_is_single_precision(self):
        f = quorvel.Filter()
        f.wave_range = (1.6e-6, 2.2e-6)
        self.assertEqual(f.wave_range, (single(1.6e-6), single(2.2e-6)))
        self.assertNotEqual(f.wave_range[0], 1.6e-6)
        self.assertIn("  Wavelength: 1600.0 - 2200.0nm\n", str(f))


class Arguments(unittest.TestCase):
    ACCESSORS = ["Filter_%s_%s" % (field, kind)
                 for field in ("arrname", "insname", "target_id",
                               "mjd_range", "wave_range") + INT_FIELDS[1:]
                 for kind in ("set", "get")]

    def test_filter_argument_must_be_a_filter(self):
        for name in self.ACCESSORS + ["delete_Filter", "Filter___str__",
                                      "Filter_apply"]:
            if name.endswith("range_set"):
                args = ((1.0, 2.0),)
            elif name.endswith("_set"):
                args = (1,)
            elif name == "Filter_apply":
                args = (None,)
            else:
                args = ()
            for wrong in (3, b"filter", object()):
                with self.assertRaises(TypeError) as cm:
                    getattr(_quorvel, name)(wrong, *args)
                self.assertEqual(
                    str(cm.exception),
                    "in method '%s', argument 1 of type 'oi_filter_spec *'"
                    % name)

    def test_filter_through_its_this_attribute(self):
        f = quorvel.Filter()
        _quorvel.Filter_target_id_set(f.this, 4)
        self.assertEqual(_quorvel.Filter_target_id_get(f), 4)

    def test_dataset_argument_must_be_a_dataset(self):
        f = quorvel.Filter()
        for wrong in (3, f):
            with self.assertRaises(TypeError) as cm:
                f.apply(wrong)
            self.assertEqual(
                str(cm.exception),
                "in method 'Filter_apply', argument 2 of type "
                "'oi_fits const *'")

    def test_wrong_argument_count_names_the_function(self):
        for name, args in [("Filter_arrname_set", (quorvel.Filter(),)),
                           ("Filter___str__", ()),
                           ("new_Filter", (1,))]:
            with self.assertRaises(TypeError) as cm:
                getattr(_quorvel, name)(*args)
            self.assertIn(name, str(cm.exception))


class NoneAsFilter(unittest.TestCase):
    def test_writes_store_nothing_and_name_reads_give_none(self):
        self.assertIsNone(_quorvel.delete_Filter(None))
        self.assertIsNone(_quorvel.Filter_arrname_set(None, b"X"))
        self.assertIsNone(_quorvel.Filter_mjd_range_set(None, (1.0, 2.0)))
        for field in INT_FIELDS:
            self.assertIsNone(getattr(_quorvel, "Filter_%s_set" % field)(None, 1))
        self.assertIsNone(_quorvel.Filter_arrname_get(None))
        self.assertIsNone(_quorvel.Filter_insname_get(None))

    def test_setters_still_check_the_value(self):
        with self.assertRaises(OverflowError):
            _quorvel.Filter_target_id_set(None, 2 ** 31)
        with self.assertRaises(TypeError):
            _quorvel.Filter_wave_range_set(None, 1.0)

    def test_other_reads_raise(self):
        for name in ("Filter_target_id_get", "Filter_accept_vis_get",
                     "Filter_mjd_range_get", "Filter_wave_range_get",
                     "Filter___str__"):
            with self.assertRaises(ValueError) as cm:
                getattr(_quorvel, name)(None)
            self.assertEqual(
                str(cm.exception),
                "invalid null reference in method '%s', argument 1 of type "
                "'oi_filter_spec *'" % name)
        with self.assertRaises(ValueError):
            _quorvel.Filter_apply(None, None)


class Lifecycle(unittest.TestCase):
    def run_python(self, code):
        out = subprocess.check_output([sys.executable, "-c", code],
                                      stderr=subprocess.STDOUT)
        return out.decode("utf-8")

    def test_owned_filter_is_freed_through_the_proxy_destructor(self):
        out = self.run_python(
            "import quorvel\n"
            "for i in range(3): f = quorvel.Filter(); f.target_id = i\n"
            "del f\n")
        self.assertEqual(out, "")

    def test_without_a_destructor_the_runtime_reports_a_leak(self):
        out = self.run_python("import _quorvel\n"
                              "p = _quorvel.new_Filter()\n"
                              "del p\n")
        self.assertEqual(out, "swig/python detected a memory leak of type "
                              "'oi_filter_spec *', no destructor found.\n")

    def test_explicit_delete_disowns(self):
        f = quorvel.Filter()
        _quorvel.delete_Filter(f)
        self.assertFalse(f.thisown)

    def test_destroyed_filter_raises_on_every_use(self):
        f = quorvel.Filter()
        quorvel.Filter.__swig_destroy__(f)
        uses = [lambda: f.insname, lambda: f.arrname, lambda: f.target_id,
                lambda: f.wave_range, lambda: str(f), lambda: f.apply(None)]
        for name in ("insname", "target_id", "mjd_range"):
            value = (1.0, 2.0) if name == "mjd_range" else 1 if name == "target_id" else b"X"
            uses.append(lambda name=name, value=value: setattr(f, name, value))
        for use in uses:
            with self.assertRaises(ValueError) as cm:
                use()
            self.assertIn("the filter has been destroyed", str(cm.exception))
        quorvel.Filter.__swig_destroy__(f)  # again: nothing to free
        self.assertFalse(f.thisown)


if __name__ == "__main__":
    unittest.main()
