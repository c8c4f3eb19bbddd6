"""What `yolo-txt check --html` adds to a check, on a photo export with faults.

Generates the export profile (640x640 JPEGs, bench/generate.py) at 5,000 images
and puts one fault in every 20 of them, taking turns: a line with too few
fields, a class id past `names`, a coordinate that is not a number, an image
that cannot be read. Then, in one process and in alternating order round by
round after a warm-up, it runs the checker as the console script does,
`yolo_txt_cli.main`, on it with and without `--html` (stdout to /dev/null), and
prints the medians, the median of the per-round differences and ratios, the
bound the page must stay within (10% of the check, or 2 s, whichever is
larger) and the page's size (bound: 20 MB).

    python bench/report.py [--images 5000] [--rounds 5] [--workers N]
"""

import argparse
import contextlib
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import generate

from velmor_rt.data.parsers import yolo_txt_cli

FAULTS = (
    lambda label, image: label.write_text(label.read_text() + "0 0.5\n"),
    lambda label, image: label.write_text(label.read_text() + "99 0.5 0.5 0.1 0.1\n"),
    lambda label, image: label.write_text(label.read_text() + "0 0.5 O.5 0.1 0.1\n"),
    lambda label, image: image.write_bytes(b"not an image"),
)


def make_export(root, images):
    ds = generate.generate("export", root, images)
    faulty = 0
    for i, im in enumerate(ds.images):
        if i % 20 == 0:
            image = ds.root / "train" / "images" / im.file
            label = ds.root / "train" / "labels" / (Path(im.file).stem + ".txt")
            if not label.exists():
                label.write_text("")
            FAULTS[(i // 20) % len(FAULTS)](label, image)
            faulty += 1
    return ds.yaml_path, faulty


def check(argv):
    """One run of the checker as the console script runs it, its output dropped; (seconds, exit status)."""
    with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
        start = time.perf_counter()
        status = yolo_txt_cli.main(argv)
        return time.perf_counter() - start, status


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workers", type=int, default=None, help="--workers of the check (default: its own)")
    args = parser.parse_args(argv)
    cores = os.process_cpu_count()
    with tempfile.TemporaryDirectory() as tmp:
        yaml_path, faulty = make_export(Path(tmp) / "export", args.images)
        page = Path(tmp) / "report.html"
        plain = ["check", str(yaml_path)] + ([] if args.workers is None else ["--workers", str(args.workers)])
        with_page = plain + ["--html", str(page)]
        print(
            f"{args.images} images 640x640, {faulty} with a fault; {cores} cores this process may use; "
            f"load average {os.getloadavg()[0]:.1f}; {args.rounds} rounds after a warm-up, medians",
            flush=True,
        )
        status = {check(plain)[1], check(with_page)[1]}
        assert status == {1}, f"the check should find the faults, exit status {status}"
        times = {"plain": [], "html": []}
        for r in range(args.rounds):
            order = (("plain", plain), ("html", with_page))
            for name, command in order if r % 2 == 0 else order[::-1]:
                times[name].append(check(command)[0])
        size = page.stat().st_size
        pictures = page.read_text(encoding="utf-8").count("<image id=")
    diffs = [h - p for p, h in zip(times["plain"], times["html"], strict=True)]
    ratios = [h / p for p, h in zip(times["plain"], times["html"], strict=True)]
    plain_s, html_s = statistics.median(times["plain"]), statistics.median(times["html"])
    added = statistics.median(diffs)
    bound = max(0.10 * plain_s, 2.0)
    print(f"check alone      {plain_s:8.3f} s   rounds: {' '.join(f'{t:.3f}' for t in times['plain'])}")
    print(f"check with page  {html_s:8.3f} s   rounds: {' '.join(f'{t:.3f}' for t in times['html'])}")
    print(f"the page adds    {added:8.3f} s   (ratio {statistics.median(ratios):.3f}); bound {bound:.3f} s: ", end="")
    print("within" if added <= bound else "OVER")
    print(f"page size        {size / 2**20:8.2f} MB  bound 20 MB: {'within' if size < 20 * 2**20 else 'OVER'}")
    print(f"pictures         {pictures:8d}     embedded in it, the placeholder included")
    return 0 if added <= bound and size < 20 * 2**20 else 1


if __name__ == "__main__":
    sys.exit(main())
