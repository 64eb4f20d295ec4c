#!/usr/bin/python3
"""quorvel-plot: the standard plots of OIFITS files (uv coverage, squared
visibilities, closure phases, visibilities and fluxes), with matplotlib."""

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
PROG = "quorvel-plot"
FORMATS = ("png", "svg", "pdf")


def main(argv):
    try:
        from oidata import _tool
        import matplotlib  # noqa: F401
    except ImportError as e:
        sys.stderr.write("%s: cannot run without the oidata package and matplotlib "
                         "(python3-matplotlib): %s\n" % (PROG, e))
        return 1
    p = _tool.Parser(
        prog=PROG, usage="%(prog)s [OPTION...] INPUT... -o OUT.{png,svg,pdf}",
        description="Draws one kind of plot, or all of them on one page, of the data "
        "points of the OIFITS files INPUT that the selection options select, into "
        "OUT (PNG, SVG or PDF by its suffix). Wavelengths are in nanometres, "
        "baselines in metres, dates in MJD.")
    p.add_argument("inputs", nargs="*", metavar="INPUT", help="OIFITS files")
    p.add_argument("-o", "--output", metavar="OUT", help="the picture to write")
    from oidata import plot
    p.add_argument("--kind", choices=plot.KINDS + ("all",),
                   help="a preset plot (default all: each preset the data has)")
    p.add_argument("--x", metavar="QUANTITY",
                   help="the quantity along x: one of %s" % ", ".join(plot.AXES))
    p.add_argument("--y", metavar="QUANTITY",
                   help="the quantity along y (alone: against its usual x)")
    p.add_argument("--log", action="store_true", help="a log scale along y")
    p.add_argument("--log-x", action="store_true", help="a log scale along x")
    p.add_argument("--no-errorbars", action="store_true", help="draw no error bars")
    _tool.add_plot_style(p)
    p.add_argument("--dpi", type=float, default=100.0, help="resolution of PNG output")
    p.add_argument("--overwrite", action="store_true", help="Replace OUT if it exists")
    p.add_argument("--version", action="version", version="%s %s" % (PROG, VERSION))
    _tool.add_selection(p)
    args = p.parse_args(argv)
    selection = _tool.selection(args, p)
    if not args.inputs:
        p.error("expected INPUT... and -o OUT (try --help)")
    if not args.output:
        p.error("expected -o OUT (try --help)")
    if args.kind is not None and (args.x or args.y):
        p.error("--kind or --x/--y, not both")
    if args.x and not args.y:
        p.error("--x needs --y")
    if args.y:
        try:
            plot.axes(args.x and plot.axis(args.x, "--x"), plot.axis(args.y, "--y"))
        except ValueError as e:
            p.error(str(e))
    fmt = os.path.splitext(args.output)[1].lower().lstrip(".")
    if fmt not in FORMATS:
        p.error("%s: OUT must end in .png, .svg or .pdf" % args.output)
    why = _tool.check_output(args.output, args.overwrite, args.inputs)
    if why:
        _tool.fail(PROG, "%s: %s" % (args.output, why))
        return 1

    files = _tool.open_inputs(PROG, args.inputs)
    if files is None:
        return 1
    names = ", ".join(args.inputs)
    try:
        fig = plot.plot(files, kind=args.kind, x=args.x, y=args.y, color_by=args.color_by,
                        log=("x" if args.log_x else "") + ("y" if args.log else ""), panels=args.panels,
                        show_flagged=args.show_flagged, errorbars=not args.no_errorbars,
                        **selection)
    except ValueError as e:
        _tool.fail(PROG, "%s: %s" % (names, e))
        return 1
    if fig.left_out:
        _tool.fail(PROG, "%s: left out %s" % (
            names, "; ".join("%s (%s)" % kw for kw in fig.left_out)))
    why = _tool.write_output(PROG, args.output, args.overwrite, args.inputs,
                             lambda out: fig.savefig(out, format=fmt, dpi=args.dpi,
                                                     metadata=_metadata(fmt)))
    for f in files:
        f.close()
    if why:
        _tool.fail(PROG, "%s: %s" % (args.output, why))
        return 1
    return 0


def _metadata(fmt):
    # No dates: the same data make the same picture.
    if fmt == "png":
        return {"Software": None}
    if fmt == "svg":
        return {"Date": None}
    return {"CreationDate": None}


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
