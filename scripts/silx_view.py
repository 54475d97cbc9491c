#!/usr/bin/python3
"""Pictures an HDF5 file as the generic viewer silx shows it: the file's default plot (or the
NXdata group given) in silx's data viewer, saved as a PNG. Needs no display: Qt draws off
screen. Uses Debian's python3-silx (scripts/setup.sh installs it).

usage: scripts/silx_view.py FILE.h5 -o OUT.png [--group PATH] [--size WIDTHxHEIGHT]

Prints "OUT: the NXdata view of GROUP: SIGNAL (SHAPE), colour scale LO to HI" with the range
that silx's colour scale took, on standard output. Exit status 1 when FILE has no default plot
(or GROUP is no NXdata), silx cannot be loaded or OUT cannot be written; 2 for a usage error.
"""
import argparse
import os
import sys


def main():
    p = argparse.ArgumentParser(prog="silx_view.py", description=__doc__.split("\n\n")[0])
    p.add_argument("file")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--group", help="the NXdata group to show (default: the file's default plot)")
    p.add_argument("--size", default="900x700", help="the window's size (default 900x700)")
    a = p.parse_args()
    try:
        width, height = (int(x) for x in a.size.split("x"))
    except ValueError:
        p.error("--size is WIDTHxHEIGHT: " + a.size)
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    try:
        from silx.gui import qt
        import silx.io
        from silx.io import nxdata
        from silx.gui.data.DataViewerFrame import DataViewerFrame
        from silx.gui.plot import PlotWidget
    except ImportError as e:
        sys.exit("silx_view.py: no silx (Debian's python3-silx): %s" % e)

    app = qt.QApplication([])
    try:
        f = silx.io.open(a.file)
    except Exception as e:  # silx tells every failure to open by its own exceptions
        sys.exit("silx_view.py: cannot open %s: %s" % (a.file, e))
    with f:
        if a.group:
            if a.group not in f or not nxdata.is_valid_nxdata(f[a.group]):
                sys.exit("silx_view.py: %s: %s is no valid NXdata group" % (a.file, a.group))
            data = nxdata.NXdata(f[a.group])
        else:
            data = nxdata.get_default(f)
            if data is None:
                sys.exit("silx_view.py: %s: no default plot that silx finds" % a.file)
        viewer = DataViewerFrame()
        viewer.setData(data.group)
        viewer.resize(width, height)
        viewer.show()
        for _ in range(10):
            app.processEvents()
        scale = "none"
        for plot in viewer.findChildren(PlotWidget):
            image = plot.getActiveImage()
            if image is not None and plot.isVisible():
                lo, hi = image.getColormap().getColormapRange(image)
                scale = "%g to %g" % (lo, hi)
                break
        if not viewer.grab().save(a.output):
            sys.exit("silx_view.py: cannot write %s" % a.output)
        print("%s: the NXdata view of %s: %s (%s), colour scale %s" % (
            a.output, data.group.name, data.signal.name.split("/")[-1], "x".join(str(n) for n in data.signal.shape), scale))


if __name__ == "__main__":
    main()
