"""Peak memory and time of `yolo-txt check` over a million label lines, against
parse_yolo's own walk of the same split, each run in a fresh child process.

The dataset is generated: a few 640x640 PNGs whose label files hold the lines
between them, either every line of a file the same (`repeated`: each later line
a duplicate-line) or every box a different one (`distinct`: no line a finding
is about but the first of its class). Each round runs, in rotating order,
parse_yolo with a label space that keeps every class, the check with every kind
that reads line facts ignored, and the check with every kind (the text report,
and --json, which lists every finding). Each child reports its own peak
resident size (ru_maxrss) and the wall time of the call, its imports done
before; the parent prints the medians and the median of the per-round ratios to
parse_yolo's. The bounds aimed at: peak at most 1.1 times parse_yolo's with the
line kinds ignored and 1.5 times with every kind, time at most 1.3 times.

    python bench/lines.py [--lines 1000000] [--images 4] [--rounds 3] [--shapes repeated,distinct]
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np
import yaml

from velmor_rt.data.parsers.yolo_txt_check.findings import kinds

# Run in each child: the imports, then the timed call; its figures go to argv[3].
CHILD = r"""
import json, os, resource, sys, time
run, yaml_path, out = sys.argv[1], sys.argv[2], sys.argv[3]
from velmor_rt.data.parsers import yolo_txt
from velmor_rt.data.parsers.yolo_txt_check import cli
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
if run == "parse_yolo":
    class Keep:
        def category_id(self, name, context=None):
            return name
    t0 = time.perf_counter()
    records = yolo_txt.parse_yolo(yaml_path, Keep(), "", "train")
    seconds = time.perf_counter() - t0
    status = sum(len(r.instances) for r in records)
else:
    t0 = time.perf_counter()
    status = cli.main(["check", yaml_path, *json.loads(run)])
    seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with open(out, "w") as f:
    json.dump({"seconds": seconds, "peak_kib": peak, "imported_kib": before, "status": status}, f)
"""


def line_kinds():
    """The kinds that read the walk's line facts."""
    return [kind.name for kind in kinds() if any(need.startswith("line") for need in kind.needs)]


def generate(root, shape, lines, images):
    """The dataset on disk; returns its data.yaml."""
    (root / "train" / "images").mkdir(parents=True)
    (root / "train" / "labels").mkdir()
    ok, png = cv2.imencode(".png", np.zeros((640, 640, 3), np.uint8))
    per_image = lines // images
    for k in range(images):
        (root / "train" / "images" / f"{k}.png").write_bytes(png.tobytes())
        if shape == "repeated":
            text = "0 0.5 0.5 0.2 0.2\n" * per_image
        else:
            # 1000 x 1000 centres apart by more than a float32 pixel's step: no two boxes alike.
            n = np.arange(k * per_image, (k + 1) * per_image)
            cx, cy = 0.02 + 0.96 * (n % 1000) / 1000, 0.02 + 0.96 * (n // 1000 % 1000) / 1000
            text = "".join(f"{c % 3} {x:.6f} {y:.6f} 0.02 0.02\n" for c, x, y in zip(n, cx, cy, strict=True))
        (root / "train" / "labels" / f"{k}.txt").write_text(text)
    yaml_path = root / "data.yaml"
    yaml_path.write_text(yaml.safe_dump({"train": "train/images", "names": ["a", "b", "c"]}))
    return str(yaml_path)


def child(run, yaml_path, tmp):
    out = Path(tmp) / "child.json"
    proc = subprocess.run([sys.executable, "-c", CHILD, run, yaml_path, str(out)], capture_output=True, text=True)
    if proc.returncode != 0 or not out.exists():
        sys.exit(f"{run}: exit {proc.returncode}\n{proc.stderr}")
    return json.loads(out.read_text())


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--images", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--shapes", default="repeated,distinct")
    args = ap.parse_args(argv)
    runs = {
        "parse_yolo": "parse_yolo",
        "check, line kinds ignored": json.dumps(["--ignore", ",".join(line_kinds())]),
        "check, duplicate-line ignored": json.dumps(["--ignore", "duplicate-line"]),
        "check, every kind": json.dumps([]),
        "check --json, every kind": json.dumps(["--json"]),
    }
    print(f"{platform.python_implementation()} {platform.python_version()}, {os.process_cpu_count()} cores")
    print(f"{args.lines} lines over {args.images} images; line kinds: {', '.join(line_kinds())}")
    for shape in args.shapes.split(","):
        with tempfile.TemporaryDirectory() as tmp:
            yaml_path = generate(Path(tmp) / shape, shape, args.lines, args.images)
            got = {name: [] for name in runs}
            names = list(runs)
            for r in range(args.rounds):
                for name in names[r % len(names) :] + names[: r % len(names)]:
                    got[name].append(child(runs[name], yaml_path, tmp))
        base = got["parse_yolo"]
        kept, imported = base[0]["status"], base[0]["imported_kib"] >> 10
        print(f"\n{shape}: parse_yolo kept {kept} instances; imports alone {imported} MiB")
        print(f"  {'':28} {'peak MiB':>9} {'x parse_yolo':>12} {'seconds':>8} {'x parse_yolo':>12}")
        for name, results in got.items():
            peak = statistics.median(g["peak_kib"] for g in results) / 1024
            secs = statistics.median(g["seconds"] for g in results)
            mem = statistics.median(g["peak_kib"] / b["peak_kib"] for g, b in zip(results, base, strict=True))
            time = statistics.median(g["seconds"] / b["seconds"] for g, b in zip(results, base, strict=True))
            print(f"  {name:28} {peak:9.0f} {mem:12.3f} {secs:8.2f} {time:12.3f}")


if __name__ == "__main__":
    main()
