"""The build backend of `pip install .`: the project's own CMake build, run
for the interpreter that runs pip, packed into a wheel.

It needs nothing but the standard library (so pip's isolated build
environment installs nothing and no index is asked), CMake and the
packages that scripts/setup.sh installs. The wheel holds the oidata
package, the Python 2.7-compatible SWIG modules' Python 3 build with the
shared library they load, the command-line tools and their manual pages.
Set QUORVEL_CMAKE_ARGS for further CMake settings, QUORVEL_JOBS for the
parallel build.
"""

import base64
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "quorvel"
SITE = "site"                # the package directory in the staging prefix
LIBS = "site/quorvel.libs"   # libquorvel.so for the SWIG modules, found by $ORIGIN


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        for line in f:
            line = line.strip()
            if line.startswith("project(quorvel VERSION "):
                return line.split()[2]
    raise RuntimeError("no project version in CMakeLists.txt")


def _tag():
    py = "cp%d%d" % sys.version_info[:2]
    abi = py + getattr(sys, "abiflags", "")
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (py, abi, plat)


def _metadata(version):
    return "\n".join([
        "Metadata-Version: 2.1",
        "Name: " + NAME,
        "Version: " + version,
        "Summary: OIFITS files (revisions 1 and 2) as numpy arrays, with the quorvel tools",
        "License: see the project's README",
        "Requires-Python: >=3.7",
        "Requires-Dist: numpy",
        "",
        "quorvel reads, checks, selects, merges, converts and writes optical-interferometry "
        "data in the OIFITS format; `import oidata` in Python, `quorvel-*` on the command line.",
        "",
    ])


def _run(cmd, **kw):
    sys.stderr.write("quorvel build: %s\n" % " ".join(shlex.quote(c) for c in cmd))
    subprocess.run(cmd, check=True, **kw)


def _build(stage):
    work = tempfile.mkdtemp(prefix="quorvel-wheel-")
    try:
        args = ["cmake", "-S", ROOT, "-B", work, "-DCMAKE_BUILD_TYPE=Release",
                "-DQUORVEL_TESTS=OFF", "-DQUORVEL_WITH_PYTHON2=OFF",
                "-DQUORVEL_PYTHON3=" + sys.executable,
                "-DQUORVEL_PYTHON3_INSTALL_DIR=" + SITE,
                "-DCMAKE_INSTALL_LIBDIR=" + LIBS,
                "-DCMAKE_INSTALL_PREFIX=" + stage]
        args += shlex.split(os.environ.get("QUORVEL_CMAKE_ARGS", ""))
        _run(args, stdout=sys.stderr)
        jobs = os.environ.get("QUORVEL_JOBS") or str(os.cpu_count() or 2)
        _run(["cmake", "--build", work, "-j", jobs], stdout=sys.stderr)
        _run(["cmake", "--install", work], stdout=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if not os.path.isdir(os.path.join(stage, SITE, "oidata")):
        raise RuntimeError("the build made no oidata package for %s (are python3-dev, "
                           "pybind11-dev and numpy installed for it?)" % sys.executable)


class _Wheel:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self.record = []

    def add(self, arcname, data, mode=0o644):
        info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        self.record.append("%s,sha256=%s,%d" % (arcname, digest.decode(), len(data)))

    def add_file(self, arcname, path):
        with open(path, "rb") as f:
            data = f.read()
        self.add(arcname, data, 0o755 if os.access(path, os.X_OK) else 0o644)

    def close(self, record_name):
        self.record.append(record_name + ",,")
        self.zip.writestr(zipfile.ZipInfo(record_name, date_time=(2020, 1, 1, 0, 0, 0)),
                          "\n".join(self.record) + "\n")
        self.zip.close()


def _pack(stage, wheel_directory, version):
    tag = _tag()
    name = "%s-%s-%s.whl" % (NAME, version, tag)
    data = "%s-%s.data" % (NAME, version)
    info = "%s-%s.dist-info" % (NAME, version)
    w = _Wheel(os.path.join(wheel_directory, name))
    site = os.path.join(stage, SITE)
    for top, dirs, files in os.walk(site):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(top, f)
            rel = os.path.relpath(path, site)
            if rel.startswith("quorvel.libs" + os.sep):
                # The loader wants the SONAME's file; links, pkg-config and
                # CMake files are for C builds against an installed prefix.
                if f != "libquorvel.so." + version.split(".")[0]:
                    continue
            if "__pycache__" in rel.split(os.sep):
                continue
            w.add_file(rel, os.path.realpath(path))
    for f in sorted(os.listdir(os.path.join(stage, "bin"))):
        path = os.path.join(stage, "bin", f)
        with open(path, "rb") as fh:
            body = fh.read()
        if body.startswith(b"#!") and b"python" in body.split(b"\n", 1)[0]:
            # pip points `#!python` at the interpreter it installs for.
            body = b"#!python\n" + body.split(b"\n", 1)[1]
        w.add("%s/scripts/%s" % (data, f), body, 0o755)
    man = os.path.join(stage, "share", "man", "man1")
    if os.path.isdir(man):
        for f in sorted(os.listdir(man)):
            w.add_file("%s/data/share/man/man1/%s" % (data, f), os.path.join(man, f))
    w.add(info + "/METADATA", _metadata(version).encode())
    w.add(info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: quorvel_build\n"
                            "Root-Is-Purelib: false\nTag: %s\n" % tag).encode())
    w.add(info + "/top_level.txt", b"oidata\nquorvel\n")
    w.close(info + "/RECORD")
    return name


# ---- PEP 517 hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    stage = tempfile.mkdtemp(prefix="quorvel-stage-")
    try:
        _build(stage)
        return _pack(stage, wheel_directory, version)
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    import tarfile
    version = _version()
    base = "%s-%s" % (NAME, version)
    name = base + ".tar.gz"
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                           stdout=subprocess.PIPE).stdout.decode().split("\0")
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for f in files:
            if f:
                tar.add(os.path.join(ROOT, f), arcname=base + "/" + f, recursive=False)
        pkg = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (NAME, version)).encode()
        import io
        ti = tarfile.TarInfo(base + "/PKG-INFO")
        ti.size = len(pkg)
        tar.addfile(ti, io.BytesIO(pkg))
    return name
