#!/usr/bin/env python3
"""Writes a realistic static site under ROOT: 2,000 files of 1 KiB to 200 KiB (sizes spread evenly
on a log scale, so most files are small), five of 5 MiB, in directories up to ten levels deep, and
the URI lists the load generators pick from. The seed is fixed: every run makes the same tree.

    site_tree.py ROOT LISTS_DIR URL_PREFIX [files]

LISTS_DIR/paths.txt holds every file's URL path (URL_PREFIX, then its path below ROOT) once (wrk's Lua script picks from it at random);
LISTS_DIR/uris.txt holds 20,000 of them drawn at random with the same seed (h2load -i walks it in
order).
"""
import math
import os
import random
import sys

SEED = 20261217
MIN_BYTES = 1024
MAX_BYTES = 200 * 1024
LARGE_BYTES = 5 * 1024 * 1024
LARGE_FILES = 5
DEPTH = 10
URI_DRAWS = 20000
EXTENSIONS = ["html", "css", "js", "png", "jpg", "svg", "woff2", "json", "webp", "gif"]


def main():
    root, lists, prefix = sys.argv[1], sys.argv[2], sys.argv[3].rstrip("/")
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    rng = random.Random(SEED)
    # A fixed set of directories: ten top-level ones, each with chains of subdirectories down to
    # DEPTH levels, so paths range from one to ten directories deep.
    directories = []
    for top in range(10):
        parts = [f"d{top}"]
        directories.append(list(parts))
        for level in range(1, DEPTH):
            parts = parts + [f"s{level}{rng.randrange(3)}"]
            directories.append(list(parts))
    paths = []
    sizes = [int(math.exp(rng.uniform(math.log(MIN_BYTES), math.log(MAX_BYTES)))) for _ in range(count)]
    sizes += [LARGE_BYTES] * LARGE_FILES
    for number, size in enumerate(sizes):
        directory = rng.choice(directories)
        extension = "bin" if size == LARGE_BYTES else rng.choice(EXTENSIONS)
        relative = "/".join(directory + [f"f{number}.{extension}"])
        target = os.path.join(root, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(rng.randbytes(size))
        paths.append(prefix + "/" + relative)
    os.makedirs(lists, exist_ok=True)
    with open(os.path.join(lists, "paths.txt"), "w") as out:
        out.write("\n".join(paths) + "\n")
    with open(os.path.join(lists, "uris.txt"), "w") as out:
        out.write("\n".join(rng.choice(paths) for _ in range(URI_DRAWS)) + "\n")


if __name__ == "__main__":
    main()
