"""Datasets: reading, writing, release, Filter.apply on them, type sharing in
either import order, and memory over many apply/release rounds."""
import itertools
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
import weakref

import oidata
import quorvel

SAMPLE_COUNTS = (1, 2, 1, 2, 1)  # OI_ARRAY, OI_WAVELENGTH, OI_VIS, OI_VIS2, OI_T3


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


class WithSample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quorvel-py")
        cls.sample = os.path.join(cls.dir, "sample.fits")
        subprocess.check_call([os.environ["QUORVEL_SAMPLE_WRITER"], cls.sample])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def path(self, name):
        return os.path.join(self.dir, name)


class ReadWrite(WithSample):
    def test_read_gives_an_owned_dataset(self):
        d = oidata.read(self.sample)
        self.assertIsInstance(d, oidata.Dataset)
        self.assertTrue(d.thisown)
        self.assertEqual(oidata.counts(d), SAMPLE_COUNTS)
        text = oidata.summary(d)
        self.assertTrue(text.startswith("OIFITS data:\n  1 OI_ARRAY tables:\n"
                                        "    ARRNAME='ARR'  3 elements\n"))
        self.assertIn("    INSNAME='INS_B'  2 channels   1600.0- 1700.0nm\n",
                      text)

    def test_write_and_read_back(self):
        d = oidata.read(self.sample)
        out = self.path("copy.fits")
        oidata.write(d, out)
        again = oidata.read(out)
        self.assertEqual(oidata.summary(again), oidata.summary(d))

    def test_failures_raise_with_cfitsio_status(self):
        junk = self.path("junk.fits")
        with open(junk, "w") as f:
            f.write("not a FITS file\n" * 300)
        cases = [
            (lambda: oidata.read(self.path("missing.fits")), "missing.fits",
             "CFITSIO status 104 (could not open the named file)"),
            (lambda: oidata.read(junk), "junk.fits", "CFITSIO status"),
            (lambda: oidata.write(oidata.read(self.sample), self.sample),
             "sample.fits", "CFITSIO status 105"),
        ]
        for call, name, status in cases:
            with self.assertRaises(IOError) as cm:
                call()
            message = str(cm.exception)
            self.assertIn(name, message)
            self.assertIn(status, message)

    def test_failed_read_prints_nothing(self):
        code = ("import oidata\n"
                "try: oidata.read(%r)\n"
                "except IOError: pass\n" % self.path("missing.fits"))
        out = subprocess.check_output([sys.executable, "-c", code],
                                      stderr=subprocess.STDOUT)
        self.assertEqual(out, b"")

    def test_bang_name_replaces_a_file(self):
        d = oidata.read(self.sample)
        out = self.path("replaced.fits")
        with open(out, "w") as f:
            f.write("old")
        oidata.write(d, "!" + out)
        self.assertEqual(oidata.counts(oidata.read(out)), SAMPLE_COUNTS)

    @unittest.skipUnless(sys.version_info[0] >= 3, "bytes are str in Python 2")
    def test_file_names_as_bytes(self):
        d = oidata.read(self.sample.encode())
        self.assertEqual(oidata.counts(d), SAMPLE_COUNTS)


class Release(WithSample):
    def test_release_twice_and_use_after_release(self):
        for d in (oidata.read(self.sample),
                  quorvel.Filter().apply(oidata.read(self.sample))):
            oidata.release(d)
            oidata.release(d)
            self.assertFalse(d.thisown)
            for call in (oidata.summary, oidata.counts,
                         lambda x: oidata.write(x, self.path("never.fits")),
                         quorvel.Filter().apply):
                self.assertRaises(ValueError, call, d)
            self.assertFalse(os.path.exists(self.path("never.fits")))

    def test_destroyed_dataset_is_as_released(self):
        """After the proxy's destructor the object holds nothing: use raises,
        release and a second destruction do nothing (no double free)."""
        for d in (oidata.read(self.sample),
                  quorvel.Filter().apply(oidata.read(self.sample))):
            oidata.Dataset.__swig_destroy__(d)
            self.assertFalse(d.thisown)
            for call in (oidata.summary, oidata.counts,
                         lambda x: oidata.write(x, self.path("never.fits")),
                         quorvel.Filter().apply):
                self.assertRaises(ValueError, call, d)
            oidata.release(d)
            oidata.Dataset.__swig_destroy__(d)
            self.assertRaises(ValueError, oidata.summary, d)
            self.assertFalse(os.path.exists(self.path("never.fits")))

    def test_release_refuses_other_objects(self):
        oidata.release(None)
        for wrong in (quorvel.Filter(), 3):
            with self.assertRaises(TypeError) as cm:
                oidata.release(wrong)
            self.assertEqual(str(cm.exception),
                             "in method 'release', argument 1 of type "
                             "'oi_fits *'")

    def test_dataset_objects_cannot_be_made_empty(self):
        self.assertRaises(AttributeError, oidata.Dataset)


class Apply(WithSample):
    def setUp(self):
        self.data = oidata.read(self.sample)

    def tearDown(self):
        oidata.release(self.data)

    def apply(self, **fields):
        f = quorvel.Filter()
        for name, value in fields.items():
            setattr(f, name, value)
        out = f.apply(self.data)
        self.addCleanup(oidata.release, out)
        return out

    def test_result_is_a_dataset_that_python_does_not_own(self):
        out = self.apply()
        self.assertIs(type(out), oidata.Dataset)
        self.assertFalse(out.thisown)
        self.assertEqual(oidata.summary(out), oidata.summary(self.data))

    def test_filters_and_writes_back(self):
        cases = [
            ({"insname": b"INS_B"}, (1, 1, 0, 1, 0)),
            ({"arrname": b"NONE"}, (0, 2, 0, 0, 0)),
            ({"accept_vis": 0, "accept_vis2": 0}, (1, 2, 0, 0, 1)),
            ({"wave_range": (1.65e-6, 1.75e-6)}, (1, 2, 1, 2, 1)),
            ({"mjd_range": (0.0, 1.0)}, (1, 2, 0, 0, 0)),
        ]
        for i, (fields, counts) in enumerate(cases):
            out = self.apply(**fields)
            self.assertEqual(oidata.counts(out), counts, fields)
            path = self.path("filtered%d.fits" % i)
            oidata.write(out, path)
            back = oidata.read(path)
            self.assertEqual(oidata.summary(back), oidata.summary(out))

    def test_wavelength_window_cuts_channels(self):
        text = oidata.summary(self.apply(wave_range=(1.65e-6, 1.75e-6)))
        self.assertIn("    INSNAME='INS_A'  1 channels   1700.0- 1700.0nm\n",
                      text)
        self.assertIn("         4 records x   1 wavebands\n", text)

    def test_input_may_come_through_this_or_a_weak_proxy(self):
        f = quorvel.Filter()
        for given in (self.data.this, weakref.proxy(self.data)):
            out = f.apply(given)
            self.addCleanup(oidata.release, out)
            self.assertEqual(oidata.counts(out), SAMPLE_COUNTS)

    def test_results_survive_their_filter_and_input(self):
        f = quorvel.Filter()
        f.insname = b"INS_B"
        d = oidata.read(self.sample)
        out = f.apply(d)
        del f
        oidata.release(d)
        self.assertEqual(oidata.counts(out), (1, 1, 0, 1, 0))
        oidata.release(out)


class ImportOrder(WithSample):
    CHECK = (
        "import sys\n"
        "%s\n"
        "registry = sys.modules['swig_runtime_data4']\n"
        "assert hasattr(registry, 'type_pointer_capsule')\n"
        "d = oidata.read(sys.argv[1])\n"
        "out = quorvel.Filter().apply(d)\n"
        "assert type(out) is oidata.Dataset, type(out)\n"
        "assert oidata.counts(out) == oidata.counts(d)\n"
        "oidata.release(out)\n"
        "sys.stdout.write('ok')\n")

    def test_either_import_order_shares_the_dataset_type(self):
        for imports in ("import quorvel, oidata", "import oidata, quorvel",
                        "import _quorvel, _oidata, quorvel, oidata"):
            out = subprocess.check_output(
                [sys.executable, "-c", self.CHECK % imports, self.sample])
            self.assertEqual(out, b"ok", imports)


class Memory(WithSample):
    ROUNDS = 3000

    def grow_over_rounds(self, release):
        d = oidata.read(self.sample)

        def one_round():
            f = quorvel.Filter()
            f.wave_range = (1.65e-6, 1.85e-6)
            out = f.apply(d)
            str(f)
            oidata.summary(out)
            if release:
                oidata.release(out)

        # Python 2's range would build a list of ints that stays allocated.
        for _ in itertools.repeat(None, 200):
            one_round()
        before = rss_bytes()
        for _ in itertools.repeat(None, self.ROUNDS):
            one_round()
        grown = rss_bytes() - before
        oidata.release(d)
        return grown

    def test_apply_and_release_do_not_grow_the_process(self):
        self.assertLess(self.grow_over_rounds(release=True), 512 * 1024)

    def test_the_measure_sees_unreleased_results(self):
        # Deleting a result's Python object frees nothing; only release does.
        self.assertGreater(self.grow_over_rounds(release=False), 2 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main()
