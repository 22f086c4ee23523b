#!/usr/bin/python3
"""Pillow as a benchmark peer, in a process of its own: times loads and saves of the files the
benchmark made and prints one line a job, "<name>\t<MB/s>" (the median of the repetitions, MB/s
of pixel data), or "<name>\t-" when Pillow cannot do it. Jobs come on standard input, one a line:
  load <TAB> name <TAB> file <TAB> pixel bytes
  save <TAB> name <TAB> source file <TAB> output file <TAB> 0|1 (run-length) <TAB> pixel bytes
Usage: pillow_peer.py REPETITIONS"""
import os
import statistics
import sys
import time

try:
    from PIL import Image
except ImportError:
    print("Pillow is not installed", file=sys.stderr)
    sys.exit(3)


def timed(repetitions, pixel_bytes, work):
    work()  # once untimed: files in the page cache, code warm
    rates = []
    for _ in range(repetitions):
        start = time.perf_counter()
        work()
        rates.append(pixel_bytes / (time.perf_counter() - start) / 1e6)
    return statistics.median(rates)


def main():
    repetitions = max(1, int(sys.argv[1])) if len(sys.argv) > 1 else 9
    for line in sys.stdin:
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 4:
            continue
        kind, name = fields[0], fields[1]
        try:
            if kind == "load":
                path, pixel_bytes = fields[2], int(fields[3])

                def load():
                    # From an open file, not the name: given a name, Pillow maps an uncompressed
                    # file instead of reading it, and no pixel would be moved.
                    with open(path, "rb") as f, Image.open(f) as im:
                        im.load()

                rate = timed(repetitions, pixel_bytes, load)
            else:
                source, output, rle, pixel_bytes = fields[2], fields[3], fields[4] == "1", int(fields[5])
                with Image.open(source) as im:
                    im.load()
                    picture = im.copy()

                def save():
                    if os.path.exists(output):
                        os.unlink(output)
                    picture.save(output, format="TGA", compression="tga_rle" if rle else None)

                rate = timed(repetitions, pixel_bytes, save)
                os.unlink(output)
            print(f"{name}\t{rate:.1f}", flush=True)
        except Exception as error:  # a format Pillow does not handle: no figure
            print(f"{name}: {error}", file=sys.stderr)
            print(f"{name}\t-", flush=True)


main()
