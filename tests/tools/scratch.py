"""What the tools' tests share: a directory of its own for each test, and the
check of a failure told in one line."""

import os
import shutil
import tempfile
import unittest


class ScratchDir(unittest.TestCase):
    """Each test works in self.dir, removed after it. PROG: the tool's name."""

    PROG = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.PROG + "-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def assertFailsWith(self, r, message, status=1):
        """One line on stderr: PROG, then `message` (a regular expression)."""
        err = r.stderr.decode()
        self.assertEqual(r.returncode, status, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertRegex(err, "^" + self.PROG + ": " + message)
