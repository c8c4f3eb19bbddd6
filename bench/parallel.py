"""Time yolo_txt_parallel.parse_yolo against yolo_txt.parse_yolo, interleaved in one process.

For each profile (bench/generate.py) the runner checks the parallel result at
every worker count against the generator's ground truth, then times, round by
round after a warm-up and in rotating order, the serial parse and the parallel
parse at 1, 2, 4, ... workers up to the cores this process may use. It prints
per worker count the median time, the speed-up (median of per-round serial /
parallel), the efficiency (speed-up / min(workers, cores)) and the peak memory of
one call beyond its result. For scale, the same rounds time the decodes alone:
that many threads decoding every listed image with the workers' decoder, and
nothing else, which is as fast as decoding ahead can make the parse on this
machine. Then it times the export profile (640x640 JPEGs) at 5,000 images with
`workers=None` against the serial parse and against a header-only read of the
same split (Pillow's lazy `Image.open(path).size` per image, plus every label
file read), which validates nothing.

`--load N` runs N busy processes beside the whole run, as other work on the
machine would. `--lock` prints, per worker count and image, where the time of
the parallel parse goes: the walk's own work, the walk waiting for a size, the
workers' decoder calls in wall and CPU time (the difference is time a worker
was off the CPU inside the call: waiting for the interpreter lock, with free
cores) and their waits to take the lock back after having nothing to claim.

    python bench/parallel.py [--rounds 7] [--profiles photo,dense,many] [--export-images 5000]
    python bench/parallel.py --profiles photo --export-images 0 --lock --load 4
"""

import argparse
import importlib
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from pathlib import Path

import cv2
import generate
import numpy as np
import run
from PIL import Image

from velmor_rt.data.parsers._yolo_txt_core import engine

PARALLEL = "velmor_rt.data.parsers.yolo_txt_parallel"


def worker_counts(cores):
    counts = [1]
    while counts[-1] * 2 <= cores:
        counts.append(counts[-1] * 2)
    return counts if counts[-1] == cores else [*counts, cores]


def serial_call(m, p):
    return m.parse_yolo(p.yaml_path, p.labelspace, "", "train")


def parallel_call(par, p, workers):
    return par.parse_yolo(p.yaml_path, p.labelspace, "", "train", workers=workers)


def decodes_only(par, paths, workers):
    """Every image decoded once by `workers` threads, each with its own decoder."""
    claims = iter(paths)
    lock = threading.Lock()

    def work():
        decoder = par._new_decoder()
        try:
            while True:
                with lock:
                    path = next(claims, None)
                if path is None:
                    return
                decoder.size(path)
        finally:
            decoder.close()

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def header_read(p):
    """What a loader that validates nothing pays: the listing, every image's header,
    every label file's bytes."""
    os.listdir(p.images_dir)
    for path, _, _, _, label, lines in p.items:
        with Image.open(path) as img:
            _ = img.size  # read from the header alone: Pillow decodes lazily
        if lines is not None:
            with open(label, "rb") as f:
                f.read()


def lock_profile(par, p, counts, rounds):
    """Per image, medians over `rounds` walks: where the parallel parse's time goes."""
    print("where the time goes, per image (us): walk's own, walk waiting, workers' call wall, call CPU,")
    print("off-CPU in the call (lock waits), workers' lock waits after having nothing to claim")
    print(
        f"{'workers':>7} {'ms':>8} {'walk own':>9} {'walk wait':>9} {'call wall':>9} {'call cpu':>9} "
        f"{'off-cpu':>9} {'lock back':>9} {'on workers':>10}"
    )
    for n in counts:
        rows = []
        for _ in range(rounds):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t0 = time.perf_counter()
                with par.ThreadSizes(n) as sizes:
                    engine.walk(p.yaml_path, p.labelspace, "train", sizes=sizes, count=False)
                    s = sizes.stats()
                t = time.perf_counter() - t0
            k, d = s["takes"] or 1, s["worker_decodes"] or 1
            rows.append(
                (
                    t * 1e3,
                    s["walk_own"] / k * 1e6,
                    s["walk_wait"] / k * 1e6,
                    s["call_wall"] / d * 1e6,
                    s["call_cpu"] / d * 1e6,
                    (s["call_wall"] - s["call_cpu"]) / d * 1e6,
                    s["lock_wait"] / d * 1e6,
                    s["worker_decodes"] / k,
                )
            )
        med = [statistics.median(c) for c in zip(*rows, strict=True)]
        print(f"{n:7} {med[0]:8.1f} " + " ".join(f"{x:9.1f}" for x in med[1:7]) + f" {med[7]:10.2f}")


def checked(call, p, who):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run.check_records(call(), p, who)


def run_profile(args, tmp, m, par, profile, cores, counts):
    t0 = time.perf_counter()
    ds = generate.generate(profile, tmp / profile, run._scaled(profile, args.scale))
    p = run.prepare(ds)
    print(f"\n{generate.describe(ds)}  [{time.perf_counter() - t0:.1f}s]")
    run.check_module(m, p)
    calls = {"serial": lambda: serial_call(m, p)}
    paths = [it[0] for it in p.items]
    for n in counts:
        checked(lambda n=n: parallel_call(par, p, n), p, f"{profile} at {n} workers")
        calls[n] = lambda n=n: parallel_call(par, p, n)
        calls[("decodes", n)] = lambda n=n: decodes_only(par, paths, n)
    run.freeze()
    times = run.rounds_of(
        calls, args.rounds, lambda who, r: type(who) is tuple or run.check_records(r, p, f"{who}", full=False)
    )

    listing = run.traced(lambda: os.listdir(p.images_dir))[1]
    image = max(w * h * 3 for _, w, h, *_ in p.items)
    label = max((os.path.getsize(it[4]) for it in p.items if it[5] is not None), default=0)
    serial_ms = statistics.median(times["serial"]) * 1e3
    serial_peak = run.traced(lambda: serial_call(m, p))[0]
    print(f"serial parse_yolo: {serial_ms:.1f} ms, peak {run.kib(serial_peak)} KiB beyond its result")
    print(
        f"{'workers':>7} {'ms':>9} {'speed-up':>9} {'efficiency':>10} {'decodes ms':>11} {'their speed-up':>15} "
        f"{'peak KiB':>9} {'budget KiB':>10}"
    )
    for n in counts:
        speedup, ceiling = (
            statistics.median(s / t for s, t in zip(times["serial"], times[key], strict=True))
            for key in (n, ("decodes", n))
        )
        peak = run.traced(lambda n=n: parallel_call(par, p, n))[0]
        budget = listing + sys.getsizeof(paths) + min(n, len(p.items)) * image + label
        print(
            f"{n:7} {statistics.median(times[n]) * 1e3:9.1f} {speedup:9.3f} {speedup / min(n, cores):10.3f} "
            f"{statistics.median(times[('decodes', n)]) * 1e3:11.1f} {ceiling:15.3f} "
            f"{run.kib(peak):>9} {run.kib(budget):>10}"
        )
    print("speed-up: median of per-round serial/parallel; their speed-up: serial/decodes alone.")
    print("budget: the listing and its list of paths, a decoded image per thread, the largest label file.")
    if args.verbose:
        for who, ts in times.items():
            print(f"  {who} rounds ms: " + " ".join(f"{t * 1e3:.1f}" for t in ts))
    if args.lock:
        lock_profile(par, p, counts, args.rounds)


def run_export(args, tmp, m, par, cores):
    t0 = time.perf_counter()
    ds = generate.generate("export", tmp / "export", args.export_images)
    p = run.prepare(ds)
    print(f"\nexport: {generate.describe(ds)}  [generated in {time.perf_counter() - t0:.1f}s]")
    run.check_module(m, p)
    checked(lambda: parallel_call(par, p, None), p, "export at workers=None")
    run.freeze()
    times = run.rounds_of(
        {
            "serial": lambda: serial_call(m, p),
            "parallel": lambda: parallel_call(par, p, None),
            "headers": lambda: header_read(p),
        },
        args.export_rounds,
        lambda who, r: who == "headers" or run.check_records(r, p, f"export {who}", full=False),
    )
    s, t, h = (statistics.median(times[k]) for k in ("serial", "parallel", "headers"))
    ratio = statistics.median(a / b for a, b in zip(times["parallel"], times["headers"], strict=True))
    print(
        f"{len(p.items)} images 640x640 on {cores} cores: serial {s:.2f} s, workers=None {t:.2f} s "
        f"({len(p.items) / t:,.0f} images/s), speed-up {s / t:.2f}; header-only read {h:.2f} s, "
        f"workers=None / header-only read {ratio:.2f}"
    )


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7, help="timed rounds after the warm-up (>= 5)")
    ap.add_argument("--profiles", default="photo,dense,many", help="comma-separated profiles; empty for none")
    ap.add_argument("--scale", type=float, default=1.0, help="multiply each profile's image count")
    ap.add_argument("--export-images", type=int, default=5000, help="images of the export run; 0 for none")
    ap.add_argument("--export-rounds", type=int, default=3, help="timed rounds of the export run")
    ap.add_argument("--tmp", help="directory for the datasets (default: the system's temporary one)")
    ap.add_argument("-v", "--verbose", action="store_true", help="print every round's times")
    ap.add_argument("--load", type=int, default=0, help="busy processes to run beside the benchmark")
    ap.add_argument("--lock", action="store_true", help="print where the time goes per image, per worker count")
    args = ap.parse_args(argv)
    profiles = [s for s in args.profiles.split(",") if s]
    if any(prof not in generate.PROFILES for prof in profiles):
        ap.error(f"profiles are {', '.join(generate.PROFILES)}")
    if args.rounds < 5:
        ap.error("use at least 5 rounds")

    m, par = importlib.import_module(run.MODULE), importlib.import_module(PARALLEL)
    cores = os.process_cpu_count() or 1
    counts = worker_counts(cores)
    print(
        f"CPython {platform.python_version()}, NumPy {np.__version__}, OpenCV {cv2.__version__}; "
        f"{cores} cores this process may use ({os.cpu_count()} CPUs); {args.rounds} rounds after a warm-up"
    )
    tmp_parent = args.tmp or tempfile.gettempdir()
    if Path(tmp_parent).resolve().is_relative_to(run.REPO):
        ap.error("the datasets must not be written into the repository")
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    print(f"load average at the start {os.getloadavg()[0]:.1f}; {args.load} busy processes beside the run")
    with tempfile.TemporaryDirectory(prefix="yolo-bench-parallel-", dir=tmp_parent) as tmp:
        try:
            for prof in profiles:
                run_profile(args, Path(tmp), m, par, prof, cores, counts)
            if args.export_images:
                run_export(args, Path(tmp), m, par, cores)
        except run.BenchError as exc:
            print(f"\nFAILED: {exc}", file=sys.stderr)
            return 1
        finally:
            for proc in busy:
                proc.kill()
                proc.wait()
            print(f"load average at the end {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
