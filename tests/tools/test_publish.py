"""Every writer reaches its output by the one publisher: each kind of output
name gets the same answer from quorvel-filter, -convert, -merge, -export,
-bin, -plot, -report and File.write; where unnamed files or hard links are
missing (a preloaded shim plays such a file system) they still write, and a
fatal signal before the output is named leaves nothing behind."""

import os
import re
import resource
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scratch import ScratchDir  # noqa: E402

SAMPLE = os.environ["QUORVEL_SAMPLE"]
SHIM = os.environ["QUORVEL_PUBLISH_SHIM"]
PYTHON = "/usr/bin/python3"
FILE_WRITE = ("import sys, oidata\n"
              "oidata.open(sys.argv[1]).write(sys.argv[2], overwrite=sys.argv[3] == '1')\n")


def writers():
    """name -> (argv for input, output and --overwrite, Python or not)."""
    def tool(var, *middle, output_flag=None):
        exe = os.environ[var]

        def argv(inp, out, overwrite):
            over = ["--overwrite"] if overwrite else []
            if output_flag:
                return [exe] + over + list(middle) + [output_flag, out, inp]
            return [exe] + over + list(middle) + [inp, out]
        return argv
    out = {
        "filter": (tool("QUORVEL_FILTER"), False),
        "convert": (tool("QUORVEL_CONVERT"), False),
        "merge": (tool("QUORVEL_MERGE", output_flag="-o"), False),
        "export": (tool("QUORVEL_EXPORT"), False),
        "bin": (tool("QUORVEL_BIN", "--channels=2"), False),
    }
    if "QUORVEL_PLOT" in os.environ:
        out["plot"] = (lambda i, o, w: [PYTHON, os.environ["QUORVEL_PLOT"], "--kind", "vis2",
                                        i, "-o", o] + (["--overwrite"] if w else []), True)
        out["report"] = (lambda i, o, w: [PYTHON, os.environ["QUORVEL_REPORT"], i, "-o", o]
                         + (["--overwrite"] if w else []), True)
        out["File.write"] = (lambda i, o, w: [PYTHON, "-c", FILE_WRITE, i, o, "1" if w else "0"],
                             True)
    return out


WRITERS = writers()


class Publish(ScratchDir):
    PROG = "quorvel-publish"

    def setUp(self):
        super().setUp()
        self.input = self.path("in.fits")
        with open(SAMPLE, "rb") as f, open(self.input, "wb") as g:
            g.write(f.read())
        with open(self.input, "rb") as f:
            self.input_bytes = f.read()

    def run_writer(self, name, out, overwrite=False, env=None, preexec=None):
        argv, _ = WRITERS[name]
        return subprocess.run(argv(self.input, out, overwrite), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=120, preexec_fn=preexec,
                              env=dict(os.environ, LC_ALL="C", **(env or {})))

    def put(self, path, text=b"old\n", mode=0o644):
        with open(path, "wb") as f:
            f.write(text)
        os.chmod(path, mode)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assertClean(self, directory=None):
        """The input as it was, and no temporary (hidden name) anywhere."""
        self.assertEqual(self.read(self.input), self.input_bytes)
        for d, _, names in os.walk(directory or self.dir):
            self.assertEqual([n for n in names if n.startswith(".")], [], d)

    def assertRefused(self, r, out, reason):
        err = r.stderr.decode()
        self.assertNotEqual(r.returncode, 0, err)
        self.assertIn(reason, err)
        self.assertIn(out, err)


# What each kind of output name becomes, for every writer: (how the name is
# made, --overwrite, None when written or the reason of the refusal).
def _link_to_other(t, out):
    os.mkdir(t.path("sub"))
    t.put(t.path("sub", "other"))
    os.symlink(os.path.join("sub", "other"), out)


NAME_CASES = [
    ("absent", lambda t, out: None, False, None),
    ("existing", lambda t, out: t.put(out), False, "already exists"),
    ("existing, overwrite", lambda t, out: t.put(out, mode=0o600), True, None),
    ("link to a file, overwrite", _link_to_other, True, None),
    ("link to no file, overwrite", lambda t, out: os.symlink("none", out), True,
     "a symbolic link to no file; not replaced"),
    ("hard link to the input, overwrite", lambda t, out: os.link(t.input, out), True,
     "is an input file; not replaced"),
    ("link to the input, overwrite", lambda t, out: os.symlink("in.fits", out), True,
     "is an input file; not replaced"),
    ("directory, overwrite", lambda t, out: os.mkdir(out), True, "Is a directory"),
    ("FIFO, overwrite", lambda t, out: os.mkfifo(out), True, "not a regular file; not replaced"),
]


class Names(Publish):
    def test_every_kind_of_name_for_every_writer(self):
        for writer in WRITERS:
            for what, make, overwrite, reason in NAME_CASES:
                with self.subTest(writer=writer, name=what):
                    self.setUp()
                    out = self.path("out.svg")
                    make(self, out)
                    before = os.lstat(out) if os.path.lexists(out) else None
                    r = self.run_writer(writer, out, overwrite)
                    if reason is None:
                        self.assertEqual(r.returncode, 0, r.stderr.decode())
                        written = os.path.realpath(out)
                        self.assertGreater(os.path.getsize(written), 1000)
                        if before is not None:
                            # The link still names the file, which keeps its mode.
                            self.assertEqual(stat.S_ISLNK(os.lstat(out).st_mode),
                                             stat.S_ISLNK(before.st_mode))
                            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode),
                                             stat.S_IMODE(os.stat(written).st_mode))
                        if what == "existing, overwrite":
                            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
                    else:
                        self.assertRefused(r, out, reason)
                        if before is not None:
                            self.assertEqual(os.lstat(out).st_ino, before.st_ino)
                    self.assertClean()

    def test_places_that_cannot_be_written(self):
        """The reason is given for absolute paths too."""
        plain = self.path("plain")
        self.put(plain)
        cases = [(self.path("no", "out.svg"), "cannot write in %s: No such file or directory"
                  % self.path("no")),
                 (os.path.join(plain, "out.svg"), "cannot write in %s: Not a directory" % plain)]
        if os.geteuid() != 0:  # root writes anywhere
            os.mkdir(self.path("locked"), 0o555)
            cases.append((self.path("locked", "out.svg"), "Permission denied"))
        for writer in WRITERS:
            for out, reason in cases:
                with self.subTest(writer=writer, out=out):
                    self.assertRefused(self.run_writer(writer, out), out, reason)
        self.assertClean()

    def test_a_full_disk_leaves_the_old_file(self):
        """A size limit stops the write part way: nothing new, the old file
        untouched, no temporary."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (800, 800))
        for writer in WRITERS:
            with self.subTest(writer=writer):
                out = self.path("out.svg")
                self.put(out)
                r = self.run_writer(writer, out, overwrite=True, preexec=limit)
                self.assertRefused(r, out, "File too large")
                self.assertEqual(self.read(out), b"old\n")
                self.assertClean()


SHIMMED = {"LD_PRELOAD": SHIM, "QV_SHIM_NO_TMPFILE": "1", "QV_SHIM_NO_LINKS": "1",
           "ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", "")}


class Unusual(Publish):
    def test_without_unnamed_files_or_hard_links(self):
        for writer in WRITERS:
            with self.subTest(writer=writer):
                out = self.path("out.svg")
                r = self.run_writer(writer, out, env=SHIMMED)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                first = self.read(out)
                self.assertRefused(self.run_writer(writer, out, env=SHIMMED), out,
                                   "already exists")
                os.chmod(out, 0o640)
                r = self.run_writer(writer, out, overwrite=True, env=SHIMMED)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
                self.assertEqual(len(self.read(out)) > 1000, len(first) > 1000)
                os.unlink(out)
                self.assertClean()

    def test_hard_links_missing_where_unnamed_files_exist(self):
        """The unnamed file cannot be linked in: it is copied to a hidden name."""
        env = dict(SHIMMED, QV_SHIM_NO_TMPFILE="0")
        for writer in WRITERS:
            with self.subTest(writer=writer):
                out = self.path("out.svg")
                r = self.run_writer(writer, out, env=env)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertGreater(os.path.getsize(out), 1000)
                os.unlink(out)
                self.assertClean()


class Signals(Publish):
    def test_a_fatal_signal_before_the_name_leaves_nothing(self):
        """Raised when the output is complete but not yet named: under a hidden
        name (no unnamed files), which the publisher removes; SIGKILL, which no
        one can catch, where the file is unnamed."""
        for writer, (_, python) in WRITERS.items():
            # SIGINT is Python's own (KeyboardInterrupt), not a fatal signal there.
            sigs = [signal.SIGTERM, signal.SIGHUP] + ([] if python else [signal.SIGINT])
            for sig in sigs:
                for overwrite in (False, True):
                    with self.subTest(writer=writer, signal=sig.name, overwrite=overwrite):
                        out = self.path("out.svg")
                        if overwrite:
                            self.put(out)
                        env = dict(SHIMMED, QV_SHIM_NO_LINKS="0", QV_SHIM_SIGNAL=str(int(sig)))
                        r = self.run_writer(writer, out, overwrite, env=env)
                        self.assertEqual(r.returncode, -sig, r.stderr.decode())
                        if overwrite:
                            self.assertEqual(self.read(out), b"old\n")
                        else:
                            self.assertFalse(os.path.lexists(out))
                        self.assertClean()
                        if os.path.lexists(out):
                            os.unlink(out)
            with self.subTest(writer=writer, signal="SIGKILL"):
                out = self.path("out.svg")
                env = {"LD_PRELOAD": SHIM, "QV_SHIM_SIGNAL": str(int(signal.SIGKILL)),
                       "ASAN_OPTIONS": SHIMMED["ASAN_OPTIONS"]}
                r = self.run_writer(writer, out, env=env)
                self.assertEqual(r.returncode, -signal.SIGKILL)
                self.assertFalse(os.path.lexists(out))
                self.assertClean()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=1)
