#!/usr/bin/python3
"""A real GTK 3 program showing a TGA file through the loader, on a virtual X server, its window
taken as a screenshot from outside (ImageMagick's import) and compared with the picture
`tgahost decode --rgba` wrote, laid over the window's background.

    viewer_check.py TGA REFERENCE.png

GDK_PIXBUF_MODULE_FILE must name a loader cache that holds the loader. The program is this file
run with --show: a window of the picture's size, its background a known colour, holding a
GtkImage made from the file. Exit status 0 when the screenshot is the picture; 77 when Xvfb,
import or GTK 3 is missing."""

import os
import select
import shutil
import subprocess
import sys
import tempfile

BACKGROUND = (32, 64, 128)


def show(path):
    import gi

    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    css = Gtk.CssProvider()
    css.load_from_data(b"window { background-color: rgb(%d, %d, %d); }" % BACKGROUND)
    Gtk.StyleContext.add_provider_for_screen(
        __import__("gi.repository.Gdk", fromlist=["Gdk"]).Screen.get_default(),
        css,
        Gtk.STYLE_PROVIDER_PRIORITY_USER,
    )
    from gi.repository import GdkPixbuf

    # The picture must come through the loader, not another one gdk-pixbuf has.
    found = GdkPixbuf.Pixbuf.get_file_info(path)[0]
    if found is None or found.get_name() != "tga-filter":
        print("gdk-pixbuf reads it with %s" % (found.get_name() if found else "nothing"), flush=True)
        return 1
    image = Gtk.Image.new_from_file(path)
    pixbuf = image.get_pixbuf()
    if pixbuf is None:
        print("no picture", flush=True)
        return 1
    window = Gtk.Window(title="tga")
    window.set_decorated(False)
    window.set_default_size(pixbuf.get_width(), pixbuf.get_height())
    window.add(image)
    window.move(0, 0)

    def mapped(*_):
        # Once on the screen, say so (after a pause for the server to draw it) and wait to be
        # ended.
        GLib.timeout_add(500, lambda: print("shown %d %d" % (pixbuf.get_width(),
                                                             pixbuf.get_height()), flush=True))
        return False

    window.connect("map-event", mapped)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--show":
        return show(sys.argv[2])
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tga, reference = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "import"):
        if not shutil.which(tool):
            print("%s not found: the viewer check is skipped" % tool)
            return 77
    try:
        import gi

        gi.require_version("Gtk", "3.0")
    except (ImportError, ValueError):
        print("GTK 3 for Python (gir1.2-gtk-3.0) not found: the viewer check is skipped")
        return 77
    from PIL import Image

    work = tempfile.mkdtemp(prefix="gdkpixbuf-viewer-")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    viewer = None
    try:
        with os.fdopen(read_end) as f:
            display = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", GTK_THEME="Adwaita",
                   NO_AT_BRIDGE="1")
        viewer = subprocess.Popen([sys.executable, __file__, "--show", tga], env=env,
                                  stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([viewer.stdout], [], [], 30)
        line = viewer.stdout.readline().split() if ready else ["nothing", "in", "30 s"]
        if len(line) != 3 or line[0] != "shown":
            print("the viewer did not show the picture: %s" % " ".join(line))
            return 1
        width, height = int(line[1]), int(line[2])
        shot = os.path.join(work, "shot.png")
        subprocess.run(["import", "-display", display, "-window", "root", "-crop",
                        "%dx%d+0+0" % (width, height), "+repage", shot], check=True)
        got = Image.open(shot).convert("RGB")
        picture = Image.open(reference).convert("RGBA")
        if got.size != picture.size:
            print("the screenshot is %d x %d, the picture %d x %d" % (got.size + picture.size))
            return 1
        # The picture as the window shows it: laid over the background by its alpha.
        want = Image.new("RGBA", picture.size, BACKGROUND + (255,))
        want.alpha_composite(picture)
        want = want.convert("RGB")
        worst, where = 0, None
        for y in range(height):
            for x in range(width):
                a, b = got.getpixel((x, y)), want.getpixel((x, y))
                d = max(abs(a[i] - b[i]) for i in range(3))
                if d > worst:
                    worst, where = d, (x, y, a, b)
        # Rounding of the blend is all that may differ.
        if worst > 2:
            print("the screenshot differs from the picture by %d at %d,%d: %s, not %s" % (
                worst, *where))
            return 1
        print("a GTK 3 window showed %s (%d x %d) as tgahost decodes it (largest difference %d)"
              % (os.path.basename(tga), width, height, worst))
        return 0
    finally:
        for process in (viewer, server):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
