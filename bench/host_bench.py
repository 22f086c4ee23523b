#!/usr/bin/python3
"""The benchmark's host rows: what users of tgahost wait for, against ImageMagick and Pillow.

batch rows: files a second of `tgahost convert DIR --out-dir OUT --rle` and `tgahost decode DIR
  --out-dir OUT` at --jobs 1, 2 and 4, `mogrify` (ImageMagick) over the same files and a Pillow
  loop in one process, every column on the same CPUs (the first four of --cpus).
PNG rows: `tgahost decode` (TGA to PNG) and `tgahost encode` (PNG to TGA) of one photo-like and
  one graphic-like picture on one CPU, against Pillow and ImageMagick's `convert`, with the bytes
  each wrote.

Every column's repetitions are interleaved in a random order, so a burst of load elsewhere on
the machine hits every column alike; the figure is the median. Before timing, every output is
checked against the picture (Pillow reads ours and the inputs); a failed check of ours exits 1,
a peer's different picture is noted (ImageMagick 6.9 misreads some run-length files).

Usage: host_bench.py --tgahost PATH --inputs-tool PATH [--json FILE|-] [--prepend-json FILE]
                     [--files N] [--side N] [--png-side N] [--repetitions N] [--cpus LIST]
                     [--no-peers] [--rows batch,png]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

try:
    from PIL import Image
except ImportError:
    Image = None

MAGICK_CONVERT = "/usr/bin/convert"
MAGICK_MOGRIFY = "/usr/bin/mogrify"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def run(command, cpus):
    """Runs command pinned to cpus (None: as this process is) and returns its wall time; raises
    when it fails."""
    start = time.perf_counter()
    done = subprocess.run(command, preexec_fn=pinned(cpus) if cpus else None,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), done.returncode,
                                                   done.stderr.decode(errors="replace")[-400:]))
    return elapsed


def run_inheriting(command, cpus):
    """As run, the command inheriting cpus from this process instead of setting them in the
    child: without preexec_fn, subprocess starts it by vfork, so the time is the command's and
    not a full fork of this interpreter (4 ms a command here, in figures of 50 to 60 ms, which
    a user starting the tool from a shell does not wait for)."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        return run(command, None)
    finally:
        os.sched_setaffinity(0, before)


def in_process(cpus, work):
    """Runs work in this process pinned to cpus and returns its wall time."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        start = time.perf_counter()
        work()
        return time.perf_counter() - start
    finally:
        os.sched_setaffinity(0, before)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def interleaved(columns, repetitions, prepare):
    """columns: {name: callable returning seconds}. Every repetition runs each column once, in a
    random order (seeded, so runs are alike); prepare(name) runs untimed before each."""
    times = {name: [] for name in columns}
    order = random.Random(21)
    for _ in range(repetitions):
        names = list(columns)
        order.shuffle(names)
        for name in names:
            prepare(name)
            times[name].append(columns[name]())
    return times


def same_pixels(a_path, b_path, mode="RGB"):
    with Image.open(a_path) as a, Image.open(b_path) as b:
        return a.convert(mode).tobytes() == b.convert(mode).tobytes()


class Bench:
    def __init__(self, options):
        self.o = options
        self.root = tempfile.mkdtemp(prefix="tga-host-bench-",
                                     dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        cpus = sorted(os.sched_getaffinity(0))
        wanted = [int(c) for c in options.cpus.split(",")] if options.cpus else cpus
        self.cpus4 = set(wanted[:4])
        self.cpu1 = {wanted[0]}
        self.peers = not options.no_peers and Image is not None
        self.magick = self.peers and os.access(MAGICK_MOGRIFY, os.X_OK) and os.access(
            MAGICK_CONVERT, os.X_OK)
        self.failed = []
        self.rows = []

    def tgahost(self, *args):
        return [self.o.tgahost, *args]

    def make_inputs(self, folder, count, side):
        os.makedirs(folder)
        subprocess.run([self.o.inputs_tool, folder, str(count), str(side)], check=True)
        return sorted(os.path.join(folder, f) for f in os.listdir(folder))

    def check(self, what, ok, ours):
        # A peer that reads a file differently is noted; only our own outputs fail the run.
        if ok:
            return
        if ours:
            self.failed.append(what)
        log(("check failed: " if ours else "note: the peer's picture differs: ") + what)

    # ---- batch rows ----

    def batch(self):
        o = self.o
        inputs = os.path.join(self.root, "batch")
        files = self.make_inputs(inputs, o.files, o.side)
        out = os.path.join(self.root, "out")
        for operation, extension, ours_args, mogrify_args, pillow_save in (
                ("convert --rle", ".tga", ["convert", "--rle"], ["-compress", "RLE", "-format", "tga"],
                 lambda im, path: im.save(path, format="TGA", compression="tga_rle")),
                ("decode", ".png", ["decode"], ["-format", "png"],
                 lambda im, path: im.save(path, format="PNG"))):
            columns = {}
            for jobs in (1, 2, 4):
                command = self.tgahost(*ours_args, inputs, "--out-dir", out, "--jobs", str(jobs))
                columns["ours j%d" % jobs] = lambda c=command: run(c, self.cpus4)
            if self.magick:
                command = [MAGICK_MOGRIFY, "-path", out, *mogrify_args, *files]
                columns["mogrify"] = lambda c=command: run(c, self.cpus4)
            if self.peers:
                def loop(save=pillow_save):
                    for f in files:
                        with Image.open(f) as im:
                            save(im, os.path.join(out, os.path.basename(f)[:-4] + extension))
                columns["pillow"] = lambda w=loop: in_process(self.cpus4, w)

            # The checks: each column's outputs hold the input's picture.
            for name, column in columns.items():
                fresh(out)
                column()
                if self.peers:
                    sample = files[:2]
                    self.check("%s %s" % (operation, name), all(
                        same_pixels(f, os.path.join(out, os.path.basename(f)[:-4] + extension))
                        for f in sample), name.startswith("ours"))
            times = interleaved(columns, o.repetitions, lambda name: fresh(out))
            figures = {name: len(files) / statistics.median(t) for name, t in times.items()}
            row = {"input": "%d files of %d x %d" % (len(files), o.side, o.side),
                   "operation": "batch " + operation, "unit": "files/s",
                   **{name: round(v, 1) for name, v in figures.items()}}
            row["j4/j1"] = round(figures["ours j4"] / figures["ours j1"], 2)
            for peer in ("mogrify", "pillow"):
                if peer in figures:
                    row["j4/" + peer] = round(figures["ours j4"] / figures[peer], 2)
            row["spread"] = round(max((max(t) - min(t)) / statistics.median(t)
                                      for t in times.values()), 2)
            self.rows.append(row)
            log("%s: %s" % (row["operation"], row))

    # ---- PNG rows ----

    def png(self):
        o = self.o
        folder = os.path.join(self.root, "png")
        tgas = self.make_inputs(folder, 2, o.png_side)
        out = os.path.join(self.root, "png-out")
        pixel_bytes = o.png_side * o.png_side * 3
        for tga in tgas:
            content = os.path.basename(tga).split("-")[0]
            # The PNG input for encode rows is Pillow's, at its defaults, or ours without Pillow.
            png = tga[:-4] + ".png"
            if self.peers:
                with Image.open(tga) as im:
                    im.save(png)
            else:
                run(self.tgahost("decode", tga, png), self.cpu1)
            for operation, source, extension in (("decode", tga, ".png"), ("encode", png, ".tga")):
                target = lambda name: os.path.join(out, name + extension)
                columns = {"ours": lambda s=source, t=target("ours"), op=operation: run_inheriting(
                    self.tgahost(op, s, t), self.cpu1)}
                if self.peers:
                    def pillow(s=source, t=target("pillow")):
                        with Image.open(s) as im:
                            im.save(t)
                    columns["pillow"] = lambda w=pillow: in_process(self.cpu1, w)
                if self.magick:
                    columns["magick"] = lambda s=source, t=target("magick"): run_inheriting(
                        [MAGICK_CONVERT, s, t], self.cpu1)
                fresh(out)
                for name, column in columns.items():
                    column()
                    if self.peers:
                        self.check("%s %s %s" % (operation, content, name),
                                   same_pixels(source, target(name)), name == "ours")
                sizes = {name: os.path.getsize(target(name)) for name in columns}
                times = interleaved(columns, o.repetitions, lambda name: fresh(out))
                figures = {name: pixel_bytes / statistics.median(t) / 1e6 for name, t in times.items()}
                row = {"input": "%s-24 %d x %d" % (content, o.png_side, o.png_side),
                       "operation": "png " + operation, "unit": "MB/s",
                       **{name: round(v, 1) for name, v in figures.items()},
                       **{name + " bytes": sizes[name] for name in columns}}
                if "pillow" in figures:
                    row["/pillow"] = round(figures["ours"] / figures["pillow"], 2)
                    row["bytes/pillow"] = round(sizes["ours"] / sizes["pillow"], 3)
                if "magick" in figures:
                    row["/magick"] = round(figures["ours"] / figures["magick"], 2)
                row["spread"] = round(max((max(t) - min(t)) / statistics.median(t)
                                          for t in times.values()), 2)
                self.rows.append(row)
                log("%s %s: %s" % (row["operation"], row["input"], row))

    def table(self, out):
        def cells(row, names):
            return "".join("%12s" % (row[n] if n in row else "-") for n in names)

        batch = [r for r in self.rows if r["operation"].startswith("batch")]
        if batch:
            names = ["ours j1", "ours j2", "ours j4", "mogrify", "pillow", "j4/j1", "j4/mogrify",
                     "j4/pillow", "spread"]
            out.write("\nbatch (files/s; ours at --jobs 1, 2, 4; every column on the same %d CPUs)\n"
                      % len(self.cpus4))
            out.write("%-24s%-20s%s\n" % ("input", "operation", "".join("%12s" % n for n in names)))
            for r in batch:
                out.write("%-24s%-20s%s\n" % (r["input"], r["operation"], cells(r, names)))
        png = [r for r in self.rows if r["operation"].startswith("png")]
        if png:
            names = ["ours", "pillow", "magick", "ours bytes", "pillow bytes", "magick bytes",
                     "/pillow", "bytes/pillow", "/magick", "spread"]
            out.write("\nPNG (MB/s of pixel data on one CPU; bytes: the file written)\n")
            out.write("%-24s%-20s%s\n" % ("input", "operation", "".join("%14s" % n for n in names)))
            for r in png:
                out.write("%-24s%-20s%s\n" % (r["input"], r["operation"],
                                              "".join("%14s" % (r[n] if n in r else "-")
                                                      for n in names)))
        out.write("(medians of %d interleaved repetitions; spread = (max - min) / median of the "
                  "row's noisiest column)\n" % self.o.repetitions)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--inputs-tool", required=True)
    parser.add_argument("--json", help="write the rows as a JSON array to this file (- for "
                        "standard output, the tables then going to standard error)")
    parser.add_argument("--prepend-json", help="a JSON array of rows to put before ours")
    parser.add_argument("--files", type=int, default=48)
    parser.add_argument("--side", type=int, default=1024)
    parser.add_argument("--png-side", type=int, default=2048)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--cpus", help="CPUs to pin to, e.g. 11,12,13,14 (default: this process's)")
    parser.add_argument("--no-peers", action="store_true")
    parser.add_argument("--rows", default="batch,png",
                        help="which rows to run: batch, png or both (the default)")
    options = parser.parse_args()
    if options.files < 2:
        parser.error("--files must be at least 2")
    bench = Bench(options)
    try:
        rows = options.rows.split(",")
        if "batch" in rows:
            bench.batch()
        if "png" in rows:
            bench.png()
    finally:
        shutil.rmtree(bench.root, ignore_errors=True)
    bench.table(sys.stdout if not options.json else sys.stderr)
    if options.json:
        rows = bench.rows
        if options.prepend_json:
            try:
                with open(options.prepend_json) as f:
                    rows = json.load(f) + rows
            except (OSError, ValueError) as e:
                log("cannot read %s: %s" % (options.prepend_json, e))
        if options.json == "-":
            json.dump(rows, sys.stdout, indent=1)
            print()
        else:
            with open(options.json, "w") as f:
                json.dump(rows, f, indent=1)
    if bench.failed:
        log("failed checks: " + ", ".join(bench.failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
