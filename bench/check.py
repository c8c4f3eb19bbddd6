"""Time `yolo-txt check` with its findings on against the same check with every
kind of finding ignored (or, with `--against similar`, every kind but the two
near-twin ones), interleaved in one process.

The dataset is the photo export (bench/generate.py, 640x640 JPEGs) at 5,000
images, with a few faults planted so that the findings run has something to
find: an image copied under another name, one cut short, a label file whose
image is gone, a line written twice. Each round checks the split both ways in
rotating order; before timing, the findings run must report exactly the planted
faults, so a check that skipped its work cannot be timed. It prints the medians,
the median of the per-round ratios (findings on / ignored), and the per-image
cost of the facts alone (reading, hashing and the end-marker test) on one thread.

    python bench/check.py [--images 5000] [--rounds 7] [--workers N] [--against ignored|similar]
"""

import argparse
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import generate

from velmor_rt.data.parsers import yolo_txt_cli

PLANTED = {"duplicate-image", "truncated-image", "orphan-label", "duplicate-line"}
NEAR_KINDS = frozenset({"similar-image", "cross-split-similar"})


def plant_faults(ds):
    """A copy, a cut, an orphan and a doubled line, in the first images."""
    images = ds.root / "train" / "images"
    labels = ds.root / "train" / "labels"
    files = [im.file for im in ds.images]
    shutil.copyfile(images / files[0], images / ("copy_of_" + files[0]))
    cut = images / files[1]
    data = cut.read_bytes()
    scan = data.rindex(b"\xff\xda")
    cut.write_bytes(data[: scan + (len(data) - scan) // 2])
    (labels / "renamed_away.txt").write_text("0 0.5 0.5 0.2 0.2\n")
    labelled = next(im for im in ds.images[2:] if im.lines)
    label = labels / (Path(labelled.file).stem + ".txt")
    first = label.read_text().splitlines()[0]
    label.write_text(label.read_text() + first + "\n")


def found_kinds(report):
    return {f["kind"] for s in report["splits"].values() for f in s["findings"]} | {
        f["kind"] for f in report["findings"]
    }


def one(yaml_path, select, workers):
    """Wall time, and the CPU time of every thread of the process, of one check."""
    t0, c0 = time.perf_counter(), time.process_time()
    report, _ = yolo_txt_cli.check(str(yaml_path), ["train"], workers, select=select)
    return (time.perf_counter() - t0, time.process_time() - c0), report


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--workers", type=int, default=None, help="decoding threads (default: the check's own)")
    ap.add_argument(
        "--against",
        choices=("ignored", "similar"),
        default="ignored",
        help="every kind ignored, or the near-twin kinds only",
    )
    args = ap.parse_args(argv)
    cores = os.process_cpu_count()
    print(f"{platform.python_implementation()} {platform.python_version()}, {cores} cores, load {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        ds = generate.generate("export", Path(tmp) / "export", args.images)
        plant_faults(ds)
        print(f"generated {args.images} images of 640x640 in {time.perf_counter() - t0:.1f} s")
        on = frozenset(yolo_txt_cli.KINDS)
        off = on - NEAR_KINDS if args.against == "similar" else frozenset()
        # Warm-up, and the findings run held to the planted faults. The generator
        # itself writes lines made to clamp to nothing (clamped-box), its names
        # may list classes the photos never use, and its photos may be near twins.
        _, report = one(ds.yaml_path, on, args.workers)
        found_on = found_kinds(report)
        planted = found_on - {"unused-class", "clamped-box"} - NEAR_KINDS
        if planted != PLANTED:
            sys.exit(f"the findings run reported {sorted(planted)}, not the planted {sorted(PLANTED)}")
        print(f"near twins found: {sorted(found_on & NEAR_KINDS) or 'none'}")
        _, report = one(ds.yaml_path, off, args.workers)
        if found_kinds(report) != (found_on - NEAR_KINDS if off else set()):
            sys.exit(f"the run it is set against reported {sorted(found_kinds(report))}")
        times = {"on": [], "off": []}
        cpu = {"on": [], "off": []}
        ratios, cpu_ratios = [], []
        for r in range(args.rounds):
            order = ("on", "off") if r % 2 == 0 else ("off", "on")
            got = {}
            for which in order:
                got[which], _ = one(ds.yaml_path, on if which == "on" else off, args.workers)
                times[which].append(got[which][0])
                cpu[which].append(got[which][1])
            ratios.append(got["on"][0] / got["off"][0])
            cpu_ratios.append(got["on"][1] / got["off"][1])
        paths = sorted((ds.root / "train" / "images").iterdir())[:500]
        t0 = time.perf_counter()
        for p in paths:
            yolo_txt_cli.image_facts(str(p))
        per_image = (time.perf_counter() - t0) / len(paths)
    print(f"check, findings on:         median {statistics.median(times['on']):.3f} s")
    against = "every kind but the near twins" if off else "every kind ignored"
    print(f"check, {against}: median {statistics.median(times['off']):.3f} s")
    print(f"ratio on/against, median of {args.rounds} rounds: {statistics.median(ratios):.3f}")
    print(f"  per round: {' '.join(f'{x:.3f}' for x in ratios)}")
    print(f"CPU time of all threads, on/against, median: {statistics.median(cpu_ratios):.3f}")
    print(f"load after the rounds: {os.getloadavg()}")
    print(f"image facts alone, one thread: {per_image * 1e6:.0f} us per image")


if __name__ == "__main__":
    main()
