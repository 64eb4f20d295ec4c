#!/usr/bin/python3
"""quorvel-report: one self-contained HTML page on OIFITS files: for each,
what it holds and its plots, what the checker found, and the readers' notes."""

import html
import io
import os
import sys

# Where the build or the installation put the oidata package (a relative
# path counts from this script's directory, wherever the prefix was moved).
for _dir in ("@QUORVEL_OIDATA_PATH@",):
    if not _dir.startswith("@"):
        _dir = os.path.join(os.path.dirname(os.path.realpath(__file__)), _dir)
        if os.path.isdir(_dir) and _dir not in sys.path:
            sys.path.insert(0, _dir)

VERSION = "@PROJECT_VERSION@"
PROG = "quorvel-report"

# Nothing from the network, no script: styles inline, text in the reader's
# own fonts, plots as inline SVG (pixels, where there are many points, as
# data: images inside them).
_HEAD = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy"
      content="default-src 'none'; img-src data:; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="quorvel-report %(version)s">
<title>%(title)s</title>
<style>
body { font-family: system-ui, sans-serif; margin: 1.5em auto; max-width: 80em;
       padding: 0 1em; color: #222; background: #fff; }
h1 { font-size: 1.5em; } h2 { font-size: 1.25em; border-bottom: 1px solid #ccc; }
h3 { font-size: 1.05em; margin-top: 1.2em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; }
td.n { text-align: right; }
pre { background: #f6f6f6; padding: 0.6em; overflow-x: auto; font-size: 0.85em; }
.plot svg { max-width: 100%%; height: auto; }
.error { color: #a00; } .warning { color: #a60; } .info { color: #357; }
nav ul { columns: 2; }
details { margin: 0.8em 0; } summary { cursor: pointer; font-weight: 600; }
</style>
</head>
<body>
<h1>%(title)s</h1>
"""


def _e(text):
    return html.escape(str(text), quote=True)


def _tables(f):
    rows = []
    for t in f.tables:
        names = " ".join("%s=%s" % (k.upper(), getattr(t, k)) for k in
                         ("arrname", "insname", "corrname") if getattr(t, k, None))
        nwave = getattr(t, "nwave", None)
        rows.append("<tr><td class=n>%d</td><td>%s</td><td>%s</td><td class=n>%d</td>"
                    "<td class=n>%s</td><td class=n>%s</td></tr>" % (
                        t.index, _e(t.extname), _e(names), t.nrows,
                        _e(nwave) if nwave else "", t.revision or ""))
    return ("<table><tr><th>HDU</th><th>table</th><th>names</th><th>rows</th>"
            "<th>channels</th><th>OI_REVN</th></tr>\n%s</table>\n" % "\n".join(rows))


def _quietly(call):
    """call()'s result (None for a ValueError) and what the C library printed
    or Python warned meanwhile, which belongs in the page, not on the
    terminal."""
    import tempfile
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    with tempfile.TemporaryFile() as said:
        os.dup2(said.fileno(), 1)
        os.dup2(said.fileno(), 2)
        try:
            import warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                try:
                    result = call()
                except ValueError:
                    result = None
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)
        said.seek(0)
        text = said.read().decode("utf-8", "replace")
        text += "".join("%s\n" % w.message for w in caught)
        return result, text


def _checker():
    """quorvel-check beside this script (as installed and as built), else on
    PATH; None when there is none."""
    import shutil
    here = os.path.join(os.path.dirname(os.path.realpath(__file__)), "quorvel-check")
    return here if os.access(here, os.X_OK) else shutil.which("quorvel-check")


def _findings(path):
    """The checker's findings as HTML, or None without a checker."""
    import json
    import subprocess
    check = _checker()
    if check is None:
        return None
    # After "--", so that a name beginning with "-" is a name there too.
    r = subprocess.run([check, "--json", "--", path], capture_output=True, timeout=600)
    try:
        found = json.loads(r.stdout.decode("utf-8"))["files"][0]
    except (ValueError, KeyError, IndexError):
        return "<p class=warning>The checker could not read the file: %s</p>" % _e(
            r.stderr.decode("utf-8", "replace").strip())
    items = found.get("findings", [])
    counts = {}
    for x in items:
        counts[x.get("severity", "")] = counts.get(x.get("severity", ""), 0) + 1
    head = "<p>Against revision %s: %s.</p>" % (_e(found.get("revision", "?")), ", ".join(
        "%d %s%s" % (counts.get(k, 0), k, "s" if counts.get(k, 0) != 1 else "")
        for k in ("error", "warning", "info")))
    if not items:
        return head
    rows = "\n".join(
        "<tr class=\"%s\"><td>%s</td><td>%s</td><td class=n>%s</td><td>%s</td></tr>" % (
            _e(x.get("severity", "")), _e(x.get("severity", "")), _e(x.get("rule", "")),
            _e(x.get("hdu") if x.get("hdu") is not None else ""), _e(x.get("message", "")))
        for x in items)
    return head + ("<table><tr><th>severity</th><th>rule</th><th>HDU</th><th>finding</th>"
                   "</tr>\n%s</table>" % rows)


def _svg(fig, salt):
    import matplotlib
    buf = io.StringIO()
    with matplotlib.rc_context({"svg.hashsalt": salt, "svg.fonttype": "path"}):
        fig.savefig(buf, format="svg", metadata={"Date": None})
    text = buf.getvalue()
    return text[text.index("<svg"):]


def _section(n, f, name, args, selection, left):
    """One file: what it holds and its plots first, then the checker's
    findings, then what the readers noted, folded."""
    from oidata import plot
    out = ["<section id=\"file%d\">" % n, "<h2>%s</h2>" % _e(name)]
    out.append("<p>OIFITS revision %d, %d HDUs.</p>" % (f.revision, len(f.hdus)))
    out.append("<h3>Tables</h3>")
    out.append(_tables(f))
    out.append("<h3>Plots</h3>")
    try:
        fig = plot.plot(f, kind="all", color_by=args.color_by, panels=args.panels,
                        show_flagged=args.show_flagged, **selection)
    except ValueError as e:
        out.append("<p class=warning>No plots: %s.</p>" % _e(e))
        left.append("%s: no plots: %s" % (name, e))
    else:
        for kind, why in fig.left_out:
            out.append("<p class=warning>Left out %s: %s.</p>" % (_e(kind), _e(why)))
        if fig.left_out:
            left.append("%s: left out %s" % (name, "; ".join(
                "%s (%s)" % kw for kw in fig.left_out)))
        out.append("<div class=plot>%s</div>" % _svg(fig, "file%d" % n))
    findings = _findings(name)
    if findings is not None:
        out.append("<h3>Validation</h3>" + findings)
    summary, said = _quietly(f.summary)
    if summary is not None:
        out.append("<details class=summary><summary>Summary</summary><pre>%s</pre></details>"
                   % _e(summary))
    notes = list(f.notes) + [line for line in said.splitlines() if line.strip()]
    if notes:
        out.append("<details class=notes><summary>Notes of the readers (%d)</summary><ul>%s"
                   "</ul></details>" % (len(notes), "".join("<li>%s</li>" % _e(x)
                                                            for x in notes)))
    out.append("</section>")
    return "\n".join(out)


def main(argv):
    try:
        from oidata import _tool
        import matplotlib  # noqa: F401
    except ImportError as e:
        sys.stderr.write("%s: cannot run without the oidata package and matplotlib "
                         "(python3-matplotlib): %s\n" % (PROG, e))
        return 1
    p = _tool.Parser(
        prog=PROG, usage="%(prog)s [OPTION...] INPUT... -o REPORT.html",
        description="Writes one self-contained HTML page on the OIFITS files INPUT "
        "(with an index where there are several): for each, its tables and its plots "
        "(those of quorvel-plot --kind all) as inline SVG, then the findings of "
        "quorvel-check, then its summary and the readers' notes, folded.")
    p.add_argument("inputs", nargs="*", metavar="INPUT", help="OIFITS files")
    p.add_argument("-o", "--output", metavar="REPORT", help="the HTML page to write")
    p.add_argument("--title", help="the page's title (default: the files' names)")
    _tool.add_plot_style(p)
    p.add_argument("--overwrite", action="store_true", help="Replace REPORT if it exists")
    p.add_argument("--version", action="version", version="%s %s" % (PROG, VERSION))
    _tool.add_selection(p)
    args = p.parse_args(argv)
    selection = _tool.selection(args, p)
    if not args.inputs or not args.output:
        p.error("expected INPUT... and -o REPORT (try --help)")
    why = _tool.check_output(args.output, args.overwrite, args.inputs)
    if why:
        _tool.fail(PROG, "%s: %s" % (args.output, why))
        return 1
    files = _tool.open_inputs(PROG, args.inputs)
    if files is None:
        return 1
    title = args.title or "OIFITS report: " + ", ".join(os.path.basename(a)
                                                          for a in args.inputs)
    parts = [_HEAD % {"title": _e(title), "version": _e(VERSION)}]
    if len(files) > 1:
        parts.append("<nav><ul>%s</ul></nav>" % "".join(
            "<li><a href=\"#file%d\">%s</a></li>" % (n, _e(a))
            for n, a in enumerate(args.inputs)))
    left = []
    for n, (f, name) in enumerate(zip(files, args.inputs)):
        parts.append(_section(n, f, name, args, selection, left))
        f.close()
    parts.append("</body>\n</html>\n")
    page = "\n".join(parts)
    for line in left:
        _tool.fail(PROG, line)
    why = _tool.write_output(PROG, args.output, args.overwrite, args.inputs,
                             lambda out: out.write(page.encode("utf-8")))
    if why:
        _tool.fail(PROG, "%s: %s" % (args.output, why))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
