"""Two files, or two folders of files, compared pair by pair with a test of sameness: the folders
must hold the same names, and each pair pass the test. Used by same_tga.py and same_png.py."""

import os
import sys


def files(root):
    if os.path.isfile(root):
        return [""]
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def compare(left, right, same):
    """Exits with status 1, naming what differs, unless every pair is the same."""
    for path in (left, right):
        if not os.path.exists(path):
            sys.exit("no %s" % path)
    names, other = files(left), files(right)
    if names != other:
        sys.exit("not the same files: %s" % sorted(set(names) ^ set(other))[:10])
    differ = [n for n in names
              if not same(os.path.join(left, n) if n else left, os.path.join(right, n) if n else right)]
    if differ:
        sys.exit("differ: %s" % (differ[:10] if differ != [""] else [left, right]))
