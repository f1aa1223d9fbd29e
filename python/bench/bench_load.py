"""kesto_io.load of a key set against `kesto-io load` of the same set, side by side.

    python bench_load.py [--set-bytes 1GiB] [--keys 16] [--disks 4] [--reps 7] [--policy staged] [--cold]

Generates the set with kesto-io (in a temporary folder it removes, unless --dir names one that
already holds index.json), then loads it REPS times each way, the two taking turns at going
first: the tool as a child process (its own wall time, and the read phase it reports with
--json), kesto_io.load in this process (the call's wall time, and the read phase of its result).
Both read every key through the bulk reader with its CRC checked as it arrives. Prints the
medians and the ratio Python / C++ of both measures, and each run's figures.

The tool and the emulated cuFile come from KESTO_IO_BUILD_DIR (default build/emulated); the
kesto_io on sys.path is the one measured (./dev bench puts build/python-emulated/site there).
"""

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import kesto_io

REPO = pathlib.Path(__file__).resolve().parents[2]
TREE = pathlib.Path(os.environ.get("KESTO_IO_BUILD_DIR", REPO / "build" / "emulated"))
TOOL = TREE / "tools" / "kesto-io"


def drop_cache(index_path):
    for key in kesto_io.KeyIndex.read(index_path).keys:
        fd = os.open(key.path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def tool_load(index_path, policy):
    start = time.perf_counter()
    done = subprocess.run([str(TOOL), "load", str(index_path), "--policy", policy, "--json"],
                          capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"kesto-io load failed: {done.stderr}")
    report = json.loads(done.stdout)
    return wall, report["seconds"], report["bytes"]


def python_load(index_path, policy):
    start = time.perf_counter()
    result = kesto_io.load(index_path, policy=policy)
    wall = time.perf_counter() - start
    if not result.ok:
        sys.exit(f"kesto_io.load failed: {[o.reason for o in result.failed]}")
    bytes_read = result.bytes
    seconds = result.seconds
    del result  # the device memory goes before the next run, as the tool's goes with its process
    return wall, seconds, bytes_read


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", type=pathlib.Path, help="a folder for the set (kept)")
    parser.add_argument("--set-bytes", default="1GiB", help="the set's key material (default 1GiB)")
    parser.add_argument("--keys", type=int, default=16)
    parser.add_argument("--disks", type=int, default=4)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--policy", default="staged", choices=["auto", "gds", "staged", "mmap"])
    parser.add_argument("--cold", action="store_true", help="drop the files' cached pages before each run")
    args = parser.parse_args()

    units = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    number, unit = args.set_bytes[:-3], args.set_bytes[-3:]
    set_bytes = int(float(number) * units[unit]) if unit in units else int(args.set_bytes)
    key_size = set_bytes // args.keys

    scratch = None
    folder = args.dir
    if folder is None:
        scratch = tempfile.mkdtemp(prefix="kesto-bench-", dir=os.environ.get("TMPDIR", "/var/tmp"))
        folder = pathlib.Path(scratch) / "keys"
    index_path = folder / "index.json"
    try:
        if not index_path.exists():
            subprocess.run([str(TOOL), "generate", str(folder), "--disks", str(args.disks), "--keys",
                            str(args.keys), "--key-size", str(key_size)], check=True, stdout=subprocess.DEVNULL)
        sides = {"C++ (kesto-io load)": lambda: tool_load(index_path, args.policy),
                 "Python (kesto_io.load)": lambda: python_load(index_path, args.policy)}
        runs = {name: [] for name in sides}
        python_load(index_path, args.policy)  # warms the page cache and the process's pools
        for rep in range(args.reps):
            order = list(sides) if rep % 2 == 0 else list(reversed(sides))
            for name in order:
                if args.cold:
                    drop_cache(index_path)
                runs[name].append(sides[name]())

        total = runs["Python (kesto_io.load)"][0][2]
        print(f"kesto_io {kesto_io.version()} ({kesto_io.device_runtime()}), {args.keys} keys, {total} bytes "
              f"over {args.disks} disks, policy {args.policy}, {'cold' if args.cold else 'hot'} page cache, "
              f"{args.reps} runs each, alternating")
        print(f"{'':24} {'whole load s':>13} {'read phase s':>13} {'read GB/s':>10}")
        medians = {}
        for name, measured in runs.items():
            wall = statistics.median(m[0] for m in measured)
            read = statistics.median(m[1] for m in measured)
            medians[name] = (wall, read)
            print(f"{name:24} {wall:13.4f} {read:13.4f} {total / read / 1e9:10.2f}")
        (cpp_wall, cpp_read), (py_wall, py_read) = medians.values()
        print(f"{'Python / C++':24} {py_wall / cpp_wall:12.3f}x {py_read / cpp_read:12.3f}x"
              f"   (goal: within 1.05x)")
        print("runs (whole s / read s):")
        for name, measured in runs.items():
            print(f"  {name:22} " + "  ".join(f"{w:.3f}/{r:.3f}" for w, r, _ in measured))
    finally:
        if scratch is not None:
            shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
