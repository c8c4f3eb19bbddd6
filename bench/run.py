"""Time parse_yolo against the floor: the work any conforming parser must pay.

For each profile the runner generates a dataset in a temporary directory, then
alternates, round by round after one warm-up round, between

  floor   loading data.yaml, listing the images directory, cv2.imread of every
          image, reading every label file's bytes, and for every label line the
          host calls with arguments built beforehand (category_id,
          require_finite, Instance, the appends) plus one ImageRecord per image;
  limit   the floor with every image decoded into a warm buffer, reused for
          every image of its shape (cv2.imread's dst form): the decode itself,
          without the cost of fresh memory for its output;
  bound   the limit as the two-argument cv2.imread pays it: the decode into a
          warm buffer aligned as OpenCV aligns the buffers it allocates, then
          one copy into a second warm buffer, as OpenCV copies its own buffer
          into the array it returns (the module's decode where the output
          form is not offered);
  module  parse_yolo(data.yaml, labelspace, "", "train") on the same files with
          the same host objects. It decodes in the output form, into a block
          of its warm memory that OpenCV asks NumPy for: the limit's decode,
          plus that allocation.

It checks the module's result against the generator's ground truth before
timing and after every timed call, measures peak memory with tracemalloc once
per profile outside timing, and with --scaling times `dense` at four sizes.

    python bench/run.py [--rounds 7] [--profiles photo,dense,many] [--scaling]
    python bench/run.py --floor-only      # without the module
"""

import argparse
import gc
import importlib
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import cv2
import generate
import numpy as np
import yaml

from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.parsers.dispatch import require_finite
from velmor_rt.data.schema import ImageRecord, Instance

MODULE = "velmor_rt.data.parsers.yolo_txt"
POLYGON = "polygon converted to axis-aligned box"
DEGENERATE = "degenerate box dropped"
REPO = Path(__file__).resolve().parent.parent


class BenchError(Exception):
    """The module's result or behaviour differs from what the dataset implies."""


# ---------------------------------------------------------------- expectations


def expected_box(vals, w, h):
    """The clamped pixel box of one line, with the contract's float32 rounding."""
    if len(vals) == 4:
        cx, cy, bw, bh = vals * np.array([w, h, w, h], dtype=np.float32)
        box = np.array([cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2], dtype=np.float32)
    else:
        pts = vals.reshape(-1, 2) * np.array([w, h], dtype=np.float32)
        box = np.array([pts[:, 0].min(), pts[:, 1].min(), pts[:, 0].max(), pts[:, 1].max()], dtype=np.float32)
    box[0::2] = np.clip(box[0::2], 0.0, float(w))
    box[1::2] = np.clip(box[1::2], 0.0, float(h))
    return box


@dataclass
class Prepared:
    """A generated dataset with the floor's arguments and the expected result."""

    ds: generate.Dataset
    yaml_path: str
    images_dir: str
    labelspace: LabelSpace
    # per image: (image path, width, height, stem, label path, line tuples or None
    # when the image has no label file);
    # a line tuple is (name, label path, vals, where, image name, box or None)
    items: list = field(default_factory=list)
    # per image: (image path, width, height, stem, [(category id, box), ...])
    expected: list = field(default_factory=list)
    buffers: list = field(default_factory=list)  # per image: the limit's warm output buffer
    # per image: the bound's warm buffers, (decoded into, copied into)
    copy_buffers: list = field(default_factory=list)
    lines: int = 0
    mapped: int = 0  # lines whose class the label space maps to a category
    instances: int = 0
    warnings: list = field(default_factory=list)


def prepare(ds):
    """Build every argument the floor passes, and the records parse_yolo must return."""
    images_dir = (ds.yaml_path.parent / "train" / "images").resolve()
    labels_dir = images_dir.parent / "labels"
    p = Prepared(ds, str(ds.yaml_path), str(images_dir), LabelSpace(ds.categories))
    tally = {POLYGON: 0, DEGENERATE: 0}
    for im in ds.images:
        path = os.path.abspath(str(images_dir / im.file))
        stem = Path(im.file).stem
        label = str(labels_dir / (stem + ".txt"))
        line_args, kept = [], []
        for lineno, ln in enumerate(im.lines or (), 1):
            name = str(ds.names[ln.cls])
            cid = ds.categories.get(name)
            vals = np.asarray([float(t) for t in ln.fields], dtype=np.float32)
            box = expected_box(vals, im.width, im.height)
            degenerate = bool(box[2] - box[0] <= 0 or box[3] - box[1] <= 0)
            if degenerate != ln.degenerate or ln.polygon != (len(vals) > 4):
                raise BenchError(f"generator and reference disagree on {label}:{lineno}")
            p.lines += 1
            if cid is not None:
                p.mapped += 1
                tally[POLYGON] += ln.polygon
                tally[DEGENERATE] += degenerate
                if not degenerate:
                    kept.append((cid, box))
            line_args.append((name, label, vals, f"{label}:{lineno}", im.file, None if degenerate else box))
        p.items.append((path, im.width, im.height, stem, label, None if im.lines is None else line_args))
        p.expected.append((path, im.width, im.height, stem, kept))
        p.instances += len(kept)
    p.warnings = [f"{p.yaml_path}: {kind} (x{n})" for kind, n in sorted(tally.items()) if n]
    p.buffers, p.copy_buffers = warm_buffers(p)
    return p


# OpenCV aligns every buffer it allocates to this many bytes, the one that a
# two-argument imread decodes into included.
CV_ALIGN = 64


def aligned_empty(shape, offset=0):
    """An uninitialised buffer of `shape` whose data starts `offset` bytes past a
    CV_ALIGN boundary."""
    size = int(np.prod(shape))
    raw = np.empty(size + CV_ALIGN, np.uint8)
    start = (offset - raw.ctypes.data) % CV_ALIGN
    return raw[start : start + size].reshape(shape)


def warm_buffers(p):
    """Buffers per image shape, from a first decode of every image: the limit's one
    output buffer, and the bound's aligned buffer with the buffer it is copied into."""
    by_shape, buffers, copy_buffers = {}, [], []
    for path, *_ in p.items:
        shape = cv2.imread(path, cv2.IMREAD_COLOR).shape
        if shape not in by_shape:
            by_shape[shape] = (np.empty(shape, np.uint8), (aligned_empty(shape), np.empty(shape, np.uint8)))
        buf, (src, out) = by_shape[shape]
        for into in (buf, src):
            if not np.shares_memory(cv2.imread(path, into, cv2.IMREAD_COLOR), into):
                raise BenchError(f"the warm decode of {path} does not land in its buffer")
        buffers.append(buf)
        copy_buffers.append((src, out))
    return buffers, copy_buffers


# ---------------------------------------------------------------- the calls


def floor(p, decode="fresh"):
    """What any implementation pays with these host objects; arguments are prebuilt.

    `decode`: "fresh", every image into a new array (the floor); "limit", into
    the image's warm buffer; "bound", into its aligned warm buffer, then copied.
    """
    category_id = p.labelspace.category_id
    with open(p.yaml_path, encoding="utf-8") as f:
        yaml.safe_load(f)
    os.listdir(p.images_dir)
    records = []
    for (path, w, h, stem, label, lines), buf, (src, out) in zip(p.items, p.buffers, p.copy_buffers, strict=True):
        if decode == "fresh":
            cv2.imread(path, cv2.IMREAD_COLOR)
        elif decode == "limit":
            cv2.imread(path, buf, cv2.IMREAD_COLOR)
        else:
            cv2.imread(path, src, cv2.IMREAD_COLOR)
            np.copyto(out, src)
        rec = ImageRecord(image_path=path, width=w, height=h, image_id=stem)
        if lines is None:
            os.path.exists(label)  # any parser must learn that there is no label file
        else:
            with open(label, "rb") as f:
                f.read()
            append = rec.instances.append
            for name, ctx, vals, where, image, box in lines:
                cid = category_id(name, context=ctx)
                if cid is None:
                    continue
                require_finite(vals, path=where, image=image, label=name, what="coordinates")
                if box is not None:
                    append(Instance(category_id=cid, box=box))
        records.append(rec)
    return records


def module_call(m, p):
    return m.parse_yolo(p.yaml_path, p.labelspace, "", "train")


# ---------------------------------------------------------------- checks


def check_records(records, p, who, full=True):
    """Raise BenchError unless `records` are the expected ones (`full`: every field and box)."""
    if not isinstance(records, list) or len(records) != len(p.expected):
        raise BenchError(
            f"{who}: expected a list of {len(p.expected)} records, got "
            f"{type(records).__name__} of {len(records) if hasattr(records, '__len__') else '?'}"
        )
    total = sum(len(r.instances) for r in records)
    if total != p.instances:
        raise BenchError(f"{who}: {total} instances, expected {p.instances}")
    if not full:
        return
    for rec, (path, w, h, stem, kept) in zip(records, p.expected, strict=True):
        got = (rec.image_path, rec.width, rec.height, rec.image_id)
        if got != (path, w, h, stem):
            raise BenchError(f"{who}: record {got} != expected {(path, w, h, stem)}")
        if len(rec.instances) != len(kept):
            raise BenchError(f"{who}: {stem}: {len(rec.instances)} instances, expected {len(kept)}")
        for k, (inst, (cid, box)) in enumerate(zip(rec.instances, kept, strict=True)):
            b = inst.box
            if (
                inst.category_id != cid
                or not isinstance(b, np.ndarray)
                or b.dtype != np.float32
                or b.shape != (4,)
                or not np.array_equal(b, box)
            ):
                raise BenchError(
                    f"{who}: {stem} instance {k}: category {inst.category_id!r} box {b!r}, expected {cid!r} {box!r}"
                )


class RecordingLabelSpace:
    """Delegates to the real label space and records each call's arguments."""

    def __init__(self, inner):
        self.inner, self.calls = inner, []

    def category_id(self, name, context=None):
        self.calls.append((name, context))
        return self.inner.category_id(name, context=context)


def check_module(m, p):
    """One untimed call: the result, the warnings, and that every host callback was made."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            records = module_call(m, p)
        except NotImplementedError:
            raise
        except Exception as exc:
            raise BenchError(f"module on {p.ds.profile}: {type(exc).__name__}: {exc}") from exc
    check_records(records, p, f"module on {p.ds.profile}")
    got = [(w.category, str(w.message)) for w in caught]
    want = [(UserWarning, msg) for msg in p.warnings]
    if got != want:
        raise BenchError(f"module on {p.ds.profile}: warnings {got}, expected {want}")
    del records

    # The same call with recording stand-ins: a parse that skipped or changed
    # host calls would be measuring something other than the contract.
    finite_calls = []

    def recording_require_finite(vals, **kwargs):
        finite_calls.append((vals, kwargs))
        return require_finite(vals, **kwargs)

    space = RecordingLabelSpace(p.labelspace)
    saved = m.require_finite
    m.require_finite = recording_require_finite
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            records = m.parse_yolo(p.yaml_path, space, "", "train")
    finally:
        m.require_finite = saved
    check_records(records, p, f"module on {p.ds.profile} (recording)", full=False)
    want_space = [(ln[0], ln[1]) for it in p.items for ln in it[5] or ()]
    want_finite = [ln for it in p.items for ln in it[5] or () if p.ds.categories.get(ln[0]) is not None]
    if space.calls != want_space:
        k = next(
            k
            for k in range(len(space.calls) + 1)
            if k == len(space.calls) or k == len(want_space) or space.calls[k] != want_space[k]
        )
        got, want = (s[k] if k < len(s) else "nothing" for s in (space.calls, want_space))
        raise BenchError(f"module on {p.ds.profile}: category_id call {k} was {got}, expected {want}")
    if len(finite_calls) != len(want_finite):
        raise BenchError(
            f"module on {p.ds.profile}: {len(finite_calls)} require_finite calls, expected {len(want_finite)}"
        )
    for k, ((vals, kwargs), (name, _, want_vals, where, image, _)) in enumerate(
        zip(finite_calls, want_finite, strict=True)
    ):
        want = {"path": where, "image": image, "label": name, "what": "coordinates"}
        if (
            kwargs != want
            or not isinstance(vals, np.ndarray)
            or vals.dtype != np.float32
            or not np.array_equal(vals, want_vals)
        ):
            raise BenchError(
                f"module on {p.ds.profile}: require_finite call {k} got {vals!r} "
                f"{kwargs}, expected {want_vals!r} {want}"
            )


# ---------------------------------------------------------------- measuring


def freeze():
    """Keep the prepared datasets out of the collector's sight, so that a collection
    during a timed call walks what the call made, not the benchmark's own data."""
    gc.collect()
    gc.freeze()


def timed(fn):
    """Seconds for one call, with garbage from earlier calls collected beforehand."""
    gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        result = fn()
        t1 = time.perf_counter()
    return t1 - t0, result


def traced(fn):
    """(peak beyond what the call keeps, bytes it keeps, bytes left once its result is dropped).

    tracemalloc sees the interpreter's allocators and NumPy's data buffers (so
    decoded images and boxes); memory a native library takes from malloc
    directly is invisible to it, for the floor and the module alike.
    """
    gc.collect()
    tracemalloc.start()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            base = tracemalloc.get_traced_memory()[0]
            tracemalloc.reset_peak()
            result = fn()
            current, peak = tracemalloc.get_traced_memory()
        del result
        gc.collect()
        left = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    return peak - current, current - base, left


def rounds_of(calls, rounds, after=None):
    """Time each named call once per round, after a warm-up round, rotating the order."""
    times = {name: [] for name in calls}
    names = list(calls)
    for r in range(rounds + 1):
        order = names[r % len(names) :] + names[: r % len(names)]
        for name in order:
            dt, result = timed(calls[name])
            if after is not None:
                after(name, result)
            del result
            if r:
                times[name].append(dt)
    return times


def ratio_of(times, base):
    return statistics.median(a / b for a, b in zip(times, base, strict=True))


def kib(n):
    return f"{n / 1024:,.1f}"


# ---------------------------------------------------------------- profiles


def run_profiles(args, tmp, m):
    preps = {}
    for prof in args.profiles:
        t0 = time.perf_counter()
        ds = generate.generate(prof, tmp / prof, _scaled(prof, args.scale))
        preps[prof] = prepare(ds)
        print(f"  {generate.describe(ds)}  [{time.perf_counter() - t0:.1f}s]")
        if m is not None:
            check_module(m, preps[prof])
    for p in preps.values():
        check_records(floor(p), p, f"floor on {p.ds.profile}")
        for decode in ("limit", "bound"):
            check_records(floor(p, decode), p, f"{decode} on {p.ds.profile}")

    calls = {}
    for prof, p in preps.items():
        calls[(prof, "floor")] = lambda p=p: floor(p)
        calls[(prof, "limit")] = lambda p=p: floor(p, "limit")
        calls[(prof, "bound")] = lambda p=p: floor(p, "bound")
        if m is not None:
            calls[(prof, "module")] = lambda p=p: module_call(m, p)

    freeze()

    def after(key, result):
        prof, who = key
        check_records(result, preps[prof], f"{who} on {prof}", full=False)

    t0 = time.perf_counter()
    times = rounds_of(calls, args.rounds, after)
    print(f"  timed {args.rounds} rounds after a warm-up in {time.perf_counter() - t0:.1f}s\n")

    hdr = f"{'profile':8} {'images':>7} {'lines':>7} {'floor ms':>9} {'limit ms':>9} {'bound ms':>9}"
    if m is not None:
        hdr += f" {'module ms':>10} {'module/floor':>13} {'module/limit':>13} {'module/bound':>13}"
        hdr += f" {'overhead us/line':>17}"
    else:
        hdr += f" {'limit/floor':>12} {'bound/floor':>12} {'floor us/line':>14}"
    print(hdr)
    for prof, p in preps.items():
        f_times, l_times, b_times = (times[(prof, who)] for who in ("floor", "limit", "bound"))
        f_med, l_med, b_med = (statistics.median(ts) for ts in (f_times, l_times, b_times))
        row = f"{prof:8} {len(p.items):7} {p.lines:7} {f_med * 1e3:9.2f} {l_med * 1e3:9.2f} {b_med * 1e3:9.2f}"
        if m is not None:
            m_times = times[(prof, "module")]
            m_med = statistics.median(m_times)
            row += (
                f" {m_med * 1e3:10.2f} {ratio_of(m_times, f_times):13.3f} {ratio_of(m_times, l_times):13.3f}"
                f" {ratio_of(m_times, b_times):13.3f} {(m_med - f_med) / p.lines * 1e6:17.3f}"
            )
        else:
            row += (
                f" {ratio_of(l_times, f_times):12.3f} {ratio_of(b_times, f_times):12.3f} {f_med / p.lines * 1e6:14.3f}"
            )
        print(row)
    print("ratios are medians of the per-round ratios; overhead is (module - floor) per label line.")
    if args.verbose:
        for key, ts in times.items():
            print(f"  {key[0]}/{key[1]} rounds ms: " + " ".join(f"{t * 1e3:.2f}" for t in ts))

    print("\nPeak memory of one call beyond what it keeps (KiB; tracemalloc, outside timing).")
    print("budget = the directory listing + the largest decoded image + the largest label file.")
    hdr = f"{'profile':8} {'floor':>9} {'budget':>9}"
    if m is not None:
        hdr += f" {'module':>9} {'module-floor':>13} {'in budget':>10} {'kept':>10} {'left':>8}"
    print(hdr)
    for prof, p in preps.items():
        listing = traced(lambda p=p: os.listdir(p.images_dir))[1]
        image = max(w * h * 3 for _, w, h, *_ in p.items)
        label = max((os.path.getsize(it[4]) for it in p.items if it[5] is not None), default=0)
        budget = listing + image + label
        f_extra = traced(lambda p=p: floor(p))[0]
        row = f"{prof:8} {kib(f_extra):>9} {kib(budget):>9}"
        if m is not None:
            m_extra, m_kept, m_left = traced(lambda p=p: module_call(m, p))
            row += (
                f" {kib(m_extra):>9} {kib(m_extra - f_extra):>13} "
                f"{'yes' if m_extra <= budget else 'NO':>10} {kib(m_kept):>10} {kib(m_left):>8}"
            )
        print(row)
    if m is not None:
        print("kept = what the module's result holds; left = traced bytes still alive after the result is dropped.")
    return preps


# ---------------------------------------------------------------- fresh processes

# Runs in a fresh interpreter: parse_yolo timed round by round after a warm-up.
# "plain" binds cv2 to a forwarding stand-in, which the module does not take for
# the genuine decoder: its decodes then go the plain way, as before warm memory.
# "two-arg" keeps the genuine decoder and its warm memory, but forces the
# two-argument call (OpenCV decodes into a buffer of its own and copies it).
FRESH_CHILD = """
import json, sys, threading, time, types, warnings
import cv2
from velmor_rt.data.labelspace import LabelSpace
import velmor_rt.data.parsers.yolo_txt as m
from velmor_rt.data.parsers._yolo_txt_core import engine

mode, yaml_path, categories = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
rounds, count, on_thread = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "thread"
if mode == "plain":
    class Forward(types.ModuleType):
        def __getattr__(self, name):
            return getattr(cv2, name)
    m.cv2 = Forward("cv2")
if mode == "two-arg" and engine.output_form(False):
    sys.exit("the two-argument call could not be forced")
if mode == "warm" and not engine.output_form():
    sys.exit("the genuine decoder offers no output form here")
space = LabelSpace(categories)
times = []
warnings.simplefilter("ignore")

def timed():
    for r in range(rounds + 1):
        t0 = time.perf_counter()
        records = m.parse_yolo(yaml_path, space, "", "train")
        times.append(time.perf_counter() - t0)
        if len(records) != count:
            sys.exit(f"{len(records)} records, expected {count}")

if on_thread:
    worker = threading.Thread(target=timed)
    worker.start()
    worker.join()
else:
    timed()
if len(times) != rounds + 1:
    sys.exit("the timed parses failed")
print(json.dumps(times[1:]))
"""
FRESH_PROFILES = ("photo", "export")
FRESH_MODES = ("plain", "two-arg", "warm")
# The C allocator's settings the fresh runs are timed under: its defaults; a
# top pad that keeps freed memory in the heap; and the fixed trim threshold
# that a Dask nanny gives its workers, which also fixes the mmap threshold, so
# that every large block is mapped afresh.
ALLOCATOR_SETTINGS = ((), (("MALLOC_TOP_PAD_", "67108864"),), (("MALLOC_TRIM_THRESHOLD_", "65536"),))


def fresh_times(p, mode, rounds, setting, on_thread):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    env.update(setting)
    argv = [sys.executable, "-c", FRESH_CHILD, mode, p.yaml_path, json.dumps(p.ds.categories), str(rounds)]
    argv += [str(len(p.items)), "thread" if on_thread else "main"]
    proc = subprocess.run(argv, env=env, capture_output=True, text=True)
    if proc.returncode:
        raise BenchError(f"fresh {mode} run on {p.ds.profile}: {proc.stderr.strip()}")
    return json.loads(proc.stdout)


def run_fresh(args, preps):
    """The photo-sized profiles in fresh processes, as a user's script meets them:
    the module as built against its decodes forced the plain way and forced to
    the two-argument call, under each of the allocator settings."""
    profiles = [prof for prof in FRESH_PROFILES if prof in preps]
    if not profiles:
        return
    print(f"\nFresh processes, {args.rounds} rounds after a warm-up each (ms per image; ratios of medians).")
    print("plain = every decode into a fresh array, as before warm memory; two-arg = warm memory with")
    print("imread(path, flags), which decodes into OpenCV's own buffer and copies; warm = the module as built.")
    print(
        f"{'profile':8} {'allocator setting':>30} {'plain':>8} {'two-arg':>8} {'warm':>8} {'warm/plain':>11}"
        f" {'warm/two-arg':>13} {'warm/default plain':>19}"
    )
    for prof in profiles:
        p = preps[prof]
        medians = {}
        for setting in ALLOCATOR_SETTINGS:
            for mode in FRESH_MODES:
                times = fresh_times(p, mode, args.rounds, setting, args.thread)
                medians[setting, mode] = statistics.median(times) / len(p.items)
        for setting in ALLOCATOR_SETTINGS:
            plain, two, warm = (medians[setting, mode] for mode in FRESH_MODES)
            name = " ".join(f"{k}={v}" for k, v in setting) or "defaults"
            print(
                f"{prof:8} {name:>30} {plain * 1e3:8.3f} {two * 1e3:8.3f} {warm * 1e3:8.3f} {warm / plain:11.3f}"
                f" {warm / two:13.3f} {warm / medians[(), 'plain']:19.3f}"
            )


def _scaled(profile, scale):
    return max(1, round(generate.PROFILES[profile][1] * scale))


# ---------------------------------------------------------------- scaling


def _link_prefix(big, root, n):
    """A dataset of the first `n` images of `big`: identical to generating `n` images."""
    for sub in ("images", "labels"):
        (root / "train" / sub).mkdir(parents=True)
    (root / "data.yaml").write_bytes(big.yaml_path.read_bytes())
    small = generate.Dataset(big.profile, root, root / "data.yaml", big.names, big.categories, big.images[:n])
    for im in small.images:
        pairs = [("images", im.file)]
        if im.lines is not None:
            pairs.append(("labels", Path(im.file).stem + ".txt"))
        for sub, name in pairs:
            os.link(big.root / "train" / sub / name, root / "train" / sub / name)
    return small


def run_scaling(args, tmp, m):
    sizes = [args.scaling_base * 2**k for k in range(4)]
    big = generate.generate("dense", tmp / f"scaling-{sizes[-1]}", sizes[-1])
    preps = [prepare(_link_prefix(big, tmp / f"scaling-{n}", n)) for n in sizes[:-1]]
    preps.append(prepare(big))
    calls = {}
    for p in preps:
        if m is not None:
            check_module(m, p)
            calls[(len(p.items), "module")] = lambda p=p: module_call(m, p)
        calls[(len(p.items), "floor")] = lambda p=p: floor(p)
    freeze()
    print(f"\nScaling: dense at {', '.join(map(str, sizes))} images, {args.rounds} rounds")
    times = rounds_of(calls, args.rounds)
    print(
        f"{'images':>7} {'lines':>8} {'floor us/line':>14}"
        + (f" {'module us/line':>15} {'ratio':>6}" if m is not None else "")
    )
    per_line, ratios = [], []
    for p in preps:
        n = len(p.items)
        f_line = statistics.median(times[(n, "floor")]) / p.lines * 1e6
        row = f"{n:7} {p.lines:8} {f_line:14.3f}"
        if m is not None:
            m_times = times[(n, "module")]
            m_line = statistics.median(m_times) / p.lines * 1e6
            ratio = ratio_of(m_times, times[(n, "floor")])
            row += f" {m_line:15.3f} {ratio:6.3f}"
            per_line.append(m_line)
            ratios.append(ratio)
        else:
            per_line.append(f_line)
        print(row)
    print(
        f"{'module' if m is not None else 'floor'} time per line, max/min over the sizes: "
        f"{max(per_line) / min(per_line):.3f}"
    )
    if ratios:  # the same spread with the machine's drift divided out
        print(f"ratio module/floor, max/min over the sizes: {max(ratios) / min(ratios):.3f}")


# ---------------------------------------------------------------- main


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7, help="timed rounds after the warm-up (>= 5)")
    ap.add_argument("--profiles", default="photo,dense,many", help="comma-separated profiles; empty for none")
    ap.add_argument("--scale", type=float, default=1.0, help="multiply each profile's image count")
    ap.add_argument("--scaling", action="store_true", help="also time dense at four sizes")
    ap.add_argument(
        "--scaling-base", type=int, default=64, help="images of the smallest scaling size (then x2, x4, x8)"
    )
    ap.add_argument("--floor-only", action="store_true", help="time the floor without the module")
    ap.add_argument("--tmp", help="directory for the datasets (default: the system's temporary one)")
    ap.add_argument(
        "--no-fresh", dest="fresh", action="store_false", help="skip the fresh-process runs of photo and export"
    )
    ap.add_argument(
        "--thread",
        action="store_true",
        help="time everything on a thread other than the main one, where the module decodes in the output form",
    )
    ap.add_argument("-v", "--verbose", action="store_true", help="print every round's times")
    args = ap.parse_args(argv)
    args.profiles = [s for s in args.profiles.split(",") if s]
    for prof in args.profiles:
        if prof not in generate.PROFILES:
            ap.error(f"unknown profile {prof!r}")
    if args.rounds < 5:
        ap.error("use at least 5 rounds")

    m = None if args.floor_only else importlib.import_module(MODULE)
    print(
        f"CPython {platform.python_version()}, NumPy {np.__version__}, OpenCV {cv2.__version__}, "
        f"{os.cpu_count()} CPUs; {args.rounds} rounds after a warm-up"
        + ("; floor only" if m is None else "")
        + ("; on a thread other than the main one" if args.thread else "; on the main thread")
    )
    # The C allocator's settings change what a fresh output array costs.
    for name in sorted(k for k in os.environ if k.startswith("MALLOC_") or k.startswith("GLIBC_TUNABLES")):
        print(f"{name}={os.environ[name]}")
    tmp_parent = args.tmp or tempfile.gettempdir()
    if Path(tmp_parent).resolve().is_relative_to(REPO):
        ap.error("the datasets must not be written into the repository")
    if not args.thread:
        return run(args, m, tmp_parent)
    status = []
    worker = threading.Thread(target=lambda: status.append(run(args, m, tmp_parent)))
    worker.start()
    worker.join()
    return status[0] if status else 1


def run(args, m, tmp_parent):
    with tempfile.TemporaryDirectory(prefix="yolo-bench-", dir=tmp_parent) as tmp:
        try:
            if args.profiles:
                preps = run_profiles(args, Path(tmp), m)
                if m is not None and args.fresh:
                    run_fresh(args, preps)
            if args.scaling:
                run_scaling(args, Path(tmp), m)
        except NotImplementedError as exc:
            print(
                f"\n{MODULE}.parse_yolo is not implemented here ({exc}); "
                "run with --floor-only to time the floor alone.",
                file=sys.stderr,
            )
            return 2
        except BenchError as exc:
            print(f"\nFAILED: {exc}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
