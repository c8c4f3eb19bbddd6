"""The page: a check's results as one file to open in a browser.

The page stands alone: every picture is embedded (each image once, as an SVG
<image> that every place showing it <use>s), the boxes are SVG drawn over the
picture in the image's own pixel coordinates, and nothing is fetched from
anywhere. It reads without JavaScript. Only the images the page shows are
decoded, and they are decoded again here, at the reduced size OpenCV's JPEG
decoder offers, on a pool of threads (the decoder releases the interpreter lock).
What it draws beyond the report (page_facts.py) is counted where the images were
walked: here, or on a cluster's workers.
"""

import base64
import errno
import os
from concurrent.futures import ThreadPoolExecutor

import cv2
import jinja2
import numpy as np

from ..boxes import CELLS, binned_pairs
from ..decoder_lines import named_lines
from ..findings import REGISTRY
from ..host import engine, yolo_txt
from ..model import escaped, place_text
from ..page_facts import local_page
from ..page_facts import norm as _norm
from .files import write_file
from .text import SHOWN as LISTED
from .text import summary_table

THUMB = 320  # longest side of a thumbnail, in pixels
SHOWN = 160  # smaller images are drawn this large, so that their boxes can be told apart
PER_KIND = 50  # gallery entries of one kind, unless every one is asked for
JPEG_QUALITY = 80
GROUP_SHOWN = 8  # copies of one group drawn side by side; the rest are counted
BOXES_DRAWN = 200  # boxes drawn on one picture: the ones its entry is about, then an even sample of the rest


def _is_image(path):
    return os.path.splitext(path)[1].lower() in yolo_txt.IMAGE_EXTS


class Pictures:
    """Every image the page shows, by path: its size, kept boxes and split, and its thumbnail once made."""

    def __init__(self, read_for):
        self.records = {}  # image path -> (split, record), of the images shown, once read
        # label path -> the images the walk read it for, in walk order (those it
        # could not read included: their label's lines are still placed on them),
        # each once though two splits of one directory both read it
        self.by_label = {}
        for label, path in read_for:
            images = self.by_label.setdefault(_norm(label), [])
            if _norm(path) not in images:
                images.append(_norm(path))
        self.wanted = {}  # image path -> id in the page, in the order first asked for
        self._boxes = {}  # image path -> its distinct kept boxes, worked out once

    def images_of(self, path):
        """The images a place concerns: the image itself, or the images of a label file."""
        path = _norm(path)
        if _is_image(path):
            return [path]
        return list(self.by_label.get(path, ()))

    def ref(self, path):
        return self.wanted.setdefault(path, f"i{len(self.wanted)}")

    def figure(self, path, highlight=(), caption=None):
        """One picture as the template draws it: the image used by id, at most
        BOXES_DRAWN of its kept boxes (the ones to highlight first), and how many
        are left out."""
        ref = self.ref(path)
        entry = self.records.get(path)
        if entry is None:
            return {"ref": ref, "path": path, "boxes": [], "left_out": 0, "caption": caption}
        _, rec = entry
        longest = max(rec.width, rec.height)
        scale = min(THUMB, max(SHOWN, longest)) / longest
        boxes, at = self._distinct_boxes(path, rec)
        marked = {tuple(np.float32(v).item() for v in box) for box in highlight}
        hit = sorted({k for box in marked for k in at.get(box, ())})
        drawn = _drawn(len(boxes), hit)
        return {
            "ref": ref,
            "path": path,
            "name": os.path.basename(path),
            "width": rec.width,
            "height": rec.height,
            "shown_width": round(rec.width * scale, 2),
            "shown_height": round(rec.height * scale, 2),
            "boxes": [{**boxes[k], "marked": k in hit} for k in drawn],
            "left_out": len(boxes) - len(drawn),
            "caption": caption,
        }

    def _distinct_boxes(self, path, rec):
        """The image's kept boxes in line order, a box of a class drawn by several
        lines once, with their count (boxes drawn over each other show as one);
        and where each box is among them."""
        if path not in self._boxes:
            lines = {}
            for inst in rec.instances:
                key = (tuple(float(v) for v in np.asarray(inst.box).tolist()), str(inst.category_id))
                lines[key] = lines.get(key, 0) + 1
            boxes, at = [], {}
            for (box, name), count in lines.items():
                at.setdefault(box, []).append(len(boxes))
                boxes.append({"box": list(box), "name": name, "lines": count})
            self._boxes[path] = boxes, at
        return self._boxes[path]

    def thumbnails(self, workers):
        """id -> (data URI, width, height) of every image asked for; None where it cannot be read now.

        An image the threads made nothing of is made again once they are done: one
        thread out of descriptors while the others held theirs proves nothing about
        the image. Alone, nothing for want of a descriptor is that OSError."""

        def one(path):
            entry = self.records.get(path)
            if entry is None:
                return None
            return _thumbnail(path, entry[1].width, entry[1].height)

        paths = list(self.wanted)
        with named_lines():
            with ThreadPoolExecutor(max(1, min(workers, len(paths) or 1))) as pool:
                made = list(pool.map(one, paths))
            for k, path in enumerate(paths):
                if made[k] is None and path in self.records:
                    made[k] = one(path)
                    if made[k] is None:
                        _raise_if_no_descriptor(path)
        return {self.wanted[p]: t for p, t in zip(paths, made, strict=True)}


def _spread(n, k):
    """k of the positions 0..n-1, evenly spaced from the first; all of them when k >= n."""
    return range(n) if k >= n else [i * n // k for i in range(k)]


def _drawn(count, hit):
    """Which of `count` boxes to draw, in line order: the `hit` ones (sorted), an
    even sample of them if there are more than BOXES_DRAWN, and the room left
    filled with an even sample of the others."""
    chosen = [hit[i] for i in _spread(len(hit), BOXES_DRAWN)]
    others, skipped = [], 0
    for p in _spread(count - len(hit), BOXES_DRAWN - len(chosen)):
        # The p-th box that is not hit: p plus the hit ones at or before it.
        while skipped < len(hit) and hit[skipped] <= p + skipped:
            skipped += 1
        others.append(p + skipped)
    return sorted(chosen + others)


# The reductions the decoder offers, the largest first.
REDUCTIONS = ((8, cv2.IMREAD_REDUCED_COLOR_8), (4, cv2.IMREAD_REDUCED_COLOR_4), (2, cv2.IMREAD_REDUCED_COLOR_2))


def _reduced_flag(width, height):
    """The largest reduction that still leaves the longest side at THUMB or more and the
    shortest at a pixel or more: but for a JPEG's, a reduction divides each side rounding
    down, and a side of none fails inside the decode."""
    for factor, flag in REDUCTIONS:
        if max(width, height) >= THUMB * factor and min(width, height) >= factor:
            return flag
    return cv2.IMREAD_COLOR


def _thumbnail(path, width, height):
    flag = _reduced_flag(width, height)
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        # A file name that is not text (kept as surrogate escapes) crashes
        # OpenCV's conversion of the path: its bytes are decoded instead.
        try:
            with open(path, "rb") as f:
                pixels = engine.named(path, cv2.imdecode, np.frombuffer(f.read(), np.uint8), flag)
        except (OSError, cv2.error):
            return None
    else:
        pixels = engine.named(path, cv2.imread, path, flag)
    if pixels is None or pixels.size == 0:
        return None
    scale = min(1.0, THUMB / max(pixels.shape[:2]))
    if scale < 1.0:
        size = (max(1, round(pixels.shape[1] * scale)), max(1, round(pixels.shape[0] * scale)))
        pixels = cv2.resize(pixels, size, interpolation=cv2.INTER_AREA)
    ok, data = cv2.imencode(".jpg", pixels, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
    if not ok:
        return None
    return "data:image/jpeg;base64," + base64.b64encode(data.tobytes()).decode("ascii"), width, height


def _raise_if_no_descriptor(path):
    """The OSError of a process with no descriptor left to open `path` with, if so."""
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
    except OSError as exc:
        if exc.errno in (errno.EMFILE, errno.ENFILE):
            raise


def _placeholder():
    """A grey picture with a cross, for an image that cannot be read."""
    pixels = np.full((120, 160, 3), 200, np.uint8)
    cv2.line(pixels, (0, 0), (159, 119), (90, 90, 90), 2)
    cv2.line(pixels, (0, 119), (159, 0), (90, 90, 90), 2)
    ok, data = cv2.imencode(".jpg", pixels, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
    return "data:image/jpeg;base64," + base64.b64encode(data.tobytes()).decode("ascii")


def _entries(report, pictures):
    """Every problem and finding as an entry of the page, with the pictures it concerns, in walk order."""
    splits = list(report.splits)
    order = {split: k for k, split in enumerate(splits)}
    shown_place = _place_shower(report.data_yaml)
    entries = []

    def add(
        tags, kind, title, item, rest, images, highlight=(), group=False, more=0, detail=None, related=(), captions=()
    ):
        name = os.path.basename(images[0]) if images else os.path.basename(item.path)
        line = item.line
        first = order.get(tags[0], len(splits)) if tags else len(splits)
        key = (first, name, 0 if line is None else 1, line or 0, len(entries))
        entries.append(
            {
                "splits": tags,
                "kind": kind,
                "title": title,
                "place": shown_place(item.path, line),
                "rest": rest,
                "related": [{**shown_place(p.path, p.line), "split": p.split} for p in related],
                "detail": detail,
                "images": images,
                "captions": list(captions) or [None] * len(images),
                "highlight": highlight,
                "group": group,
                "shown": False,
                "more": more,
                "key": key,
                "id": f"e{len(entries)}",
            }
        )

    for problem in report.problems:
        add([], "problem", problem.shape(), problem, problem.shape(), [], detail=problem.detail)
    for split, summary in report.splits.items():
        for problem in summary.problems:
            images = pictures.images_of(problem.path) if _is_image(problem.path) or problem.line else []
            add([split], "problem", problem.shape(), problem, problem.shape(), images, detail=problem.detail)
    top_findings = [(None, f) for f in report.findings]
    split_findings = [(s, f) for s, summary in report.splits.items() for f in summary.findings]
    for split, finding in split_findings + top_findings:
        kind = REGISTRY.get(finding.kind)
        images = pictures.images_of(finding.path) if finding.path else []
        group = kind is not None and kind.copies
        captions = [None] * len(images)
        if group:
            shown = [r for r in finding.related if _is_image(r.path)]
            images += [_norm(r.path) for r in shown]
            captions = _twin_captions(images, captions, shown)
        more = max(0, len(images) - GROUP_SHOWN)
        images, captions = images[:GROUP_SHOWN], captions[:GROUP_SHOWN]
        tags = [split] if split is not None else _splits_counting(finding, kind, splits)
        highlight = [finding.box] if finding.box is not None else []
        entry = (tags, finding.kind, finding.kind, finding, finding.message, images, highlight, group, more)
        add(*entry, related=finding.related, captions=captions)
    entries.sort(key=lambda e: e["key"])
    return entries


def _splits_counting(finding, kind, splits):
    """The splits whose row of the summary table counts a finding about data.yaml or
    across splits: the page's split filter shows it under each of them."""
    if kind is None:
        return [finding.split] if finding.split is not None else []
    return [split for split in splits if kind.counts_in(finding, split)]


def _place_shower(data_yaml):
    """place(path, line) -> the place as the page shows it: relative to data.yaml's
    folder when inside it (the walk's paths have their links followed, the caller's
    data.yaml may not), with the full place for its tooltip."""
    folder = os.path.dirname(os.path.abspath(data_yaml))
    roots = [os.path.join(root, "") for root in dict.fromkeys((os.path.realpath(folder), folder))]

    def place(path, line):
        full = os.path.abspath(path)
        inside = next((full[len(root) :] for root in roots if full.startswith(root)), None)
        return {"shown": place_text(inside or path, line), "full": place_text(path, line)}

    return place


def _twin_captions(images, captions, related):
    """A near-twin group's captions: each picture's name, and under each twin its distance."""
    if not any(r.distance is not None for r in related):
        return captions + [None] * len(related)
    name = os.path.basename
    return [name(p) for p in images[: len(captions)]] + [f"{name(r.path)}: {r.twin_text(name=name)}" for r in related]


def _gallery(entries, every):
    """The entries with a picture, at most PER_KIND of each kind (a problem's kind is its
    shape) unless every one is asked for."""
    shown, left_out = [], {}
    counts = {}
    for entry in entries:
        if not entry["images"]:
            continue
        kind = entry["title"]
        counts[kind] = counts.get(kind, 0) + 1
        if not every and counts[kind] > PER_KIND:
            left_out[kind] = left_out.get(kind, 0) + 1
            continue
        entry["shown"] = True
        shown.append(entry)
    return shown, left_out


def _with_figures(gallery, pictures):
    """The gallery's entries with their pictures."""
    for entry in gallery:
        entry["figures"] = [
            pictures.figure(path, entry["highlight"], caption)
            for path, caption in zip(entry["images"], entry["captions"], strict=True)
        ]


def _groups(entries):
    """Problems grouped by shape, in order of first appearance; findings by kind, in
    the registry's order as the text report lists them: (title, entries) each."""
    groups = {}
    for entry in entries:
        groups.setdefault((entry["kind"] == "problem", entry["title"]), []).append(entry)
    problems = [(title, items) for (is_problem, title), items in groups.items() if is_problem]
    rank = {name: k for k, name in enumerate(REGISTRY)}
    findings = [(title, items) for (is_problem, title), items in groups.items() if not is_problem]
    findings.sort(key=lambda group: rank.get(group[0], len(rank)))
    return problems, findings


def _class_samples(picked, pictures):
    """For every class, its sample's pictures (samples.py), its boxes highlighted."""
    out = []
    for name, paths in picked:
        figures = []
        for path in paths:
            _, rec = pictures.records.get(path, (None, None))
            instances = rec.instances if rec is not None else ()
            marked = [np.asarray(i.box).tolist() for i in instances if str(i.category_id) == name]
            figures.append(pictures.figure(path, marked, caption=os.path.basename(path)))
        out.append((name, figures))
    return out


def _class_shares(report, loaded):
    """Per class, per split that loaded: the share of that split's instances, and the count."""
    columns = [report.splits[split] for split in loaded]
    classes = sorted({name for s in columns for name in s.classes})
    rows = []
    for name in classes:
        cells = []
        for summary in columns:
            count = summary.classes.get(name, 0)
            share = count / summary.instances if summary.instances else 0.0
            cells.append({"count": count, "share": share})
        rows.append((name, cells))
    return rows


def _round_ticks(top, most=5):
    """Ticks from 0 to `top` or just past it, at the smallest step of 1, 2 or 5 times a
    power of ten that gets there in `most` steps or fewer: (values, the last one)."""
    step = 10.0 ** np.floor(np.log10(top / most))
    step = next(m * step for m in (1, 2, 5, 10) if m * step * most >= top)
    last = float(np.ceil(top / step - 1e-9) * step)
    count = round(last / step)
    return [float(f"{k * step:.12g}") for k in range(count + 1)], last


def _axis(values, last):
    """Ticks as (fraction of the axis, label)."""
    return [(v / last, f"{v:g}") for v in values]


def _level(count, peak):
    """A cell's opacity: darker where more boxes fall, on a log scale so single boxes show."""
    return round(0.15 + 0.85 * float(np.log1p(count) / np.log1p(peak)), 3)


def _key_counts(peak):
    """The counts the colour key shows: 1 and round counts below the peak (1, 2, 5
    times powers of ten, only the powers of ten when there are many), and the peak."""
    below = [m * 10**e for e in range(len(str(peak))) for m in (1, 2, 5) if m * 10**e < peak]
    if len(below) > 4:
        below = [v for v in below if str(v)[0] == "1"]
    return [below[i] for i in _spread(len(below), 4)] + [peak]


def _heat(counts, size, xlabel, ylabel, xticks, yticks, edges=None):
    """A 2-D histogram as SVG cells, with its ticks and a key of the cells' counts;
    `edges`, the cells' edges along both axes as fractions of it (even by default)."""
    rows, cols = counts.shape
    peak = int(counts.max())
    at = np.linspace(0, 1, cols + 1) * size if edges is None else np.asarray(edges) * size
    cells = [
        {
            "x": round(at[c], 2),
            "y": round(size - at[r + 1], 2),
            "w": round(at[c + 1] - at[c], 2),
            "h": round(at[r + 1] - at[r], 2),
            "opacity": _level(counts[r, c], peak),
            "count": int(counts[r, c]),
        }
        for r in range(rows)
        for c in range(cols)
        if counts[r, c]
    ]
    return {
        "size": size,
        "cells": cells,
        "xlabel": xlabel,
        "ylabel": ylabel,
        "xticks": [(round(f * size, 2), label) for f, label in xticks],
        "yticks": [(round(size - f * size, 2), label) for f, label in yticks],
        "key": [(n, _level(n, peak)) for n in _key_counts(peak)] if peak else [],
        "boxes": int(counts.sum()),
    }


def _plots(maps):
    """Per split: box width against height in pixels, and box centres over the image
    area. The sizes share one scale, both axes and every split alike, so that the
    maps compare; their cells' edges fall on whole pixels, as the boxes are counted."""
    maps = {split: m for split, m in maps.items() if m.counts.sum()}
    if not maps:
        return []
    top = max(max(m.high, 1.0) for m in maps.values())
    values, last = _round_ticks(top)
    pixels = _axis(values, last)
    # A scale under CELLS pixels has fewer cells than CELLS: one a pixel at least.
    edges = np.unique(np.rint(np.linspace(0, last, CELLS + 1)))
    edges[-1] = last
    centre_x = [(f, f"{f:g}") for f in (0, 0.5, 1)]
    centre_y = [(f, f"{1 - f:g}") for f in (0, 0.5, 1)]  # image rows grow downwards
    return [
        (
            split,
            _heat(binned_pairs(m, edges), 240, "box width, px", "box height, px", pixels, pixels, edges / last),
            _heat(m.centres, 240, "centre x, image width", "centre y, image height", centre_x, centre_y),
        )
        for split, m in maps.items()
    ]


def _shown(value):
    """A value the page shows, its text escaped as the terminal shows it (then
    HTML-escaped); markup, such as a macro's, is the page's own."""
    return escaped(value) if isinstance(value, str) and not hasattr(value, "__html__") else value


# The page's markup, style and script, shipped beside this module.
_ENV = jinja2.Environment(
    loader=jinja2.FileSystemLoader(os.path.join(os.path.dirname(__file__), "templates")),
    autoescape=True,
    trim_blocks=True,
    lstrip_blocks=True,
    undefined=jinja2.StrictUndefined,
    finalize=_shown,
)
# A value for the script, such as a split name in a gallery entry's tags, as the page shows it.
_ENV.filters["shown"] = _shown


def render(checked, selected, every=False, workers=None):
    """The page of a Checked result as text, with the kinds `selected` in its summary and filter."""
    report = checked.report
    drawn = checked.page if checked.page is not None else local_page(checked)
    pictures = Pictures(drawn.read_for)
    entries = _entries(report, pictures)
    gallery, left_out = _gallery(entries, every)
    problem_groups, finding_groups = _groups(entries)
    picked = drawn.pick.samples()
    shown = [path for entry in gallery for path in entry["images"]] + [path for _, paths in picked for path in paths]
    pictures.records = drawn.records(shown)
    _with_figures(gallery, pictures)
    samples = _class_samples(picked, pictures)
    thumbs = pictures.thumbnails(workers or os.process_cpu_count() or 1)
    # Copies with identical bytes give identical thumbnails: embedded once, used by all.
    first = {}
    canonical = {ref: first.setdefault(thumb, ref) for ref, thumb in thumbs.items() if thumb is not None}
    for figure in [f for e in gallery for f in e["figures"]] + [f for _, figures in samples for f in figures]:
        figure["ref"] = canonical.get(figure["ref"], figure["ref"])
    thumbs = {ref: thumb for ref, thumb in thumbs.items() if thumb is None or canonical[ref] == ref}
    return _ENV.get_template("page.html.j2").render(
        data_yaml=report.data_yaml,
        verdict=report.verdict(),
        table=summary_table(report, selected) if report.splits else [],
        problem_groups=problem_groups,
        finding_groups=finding_groups,
        listed=LISTED,
        list_limit=len(entries) if every else PER_KIND,
        loaded=checked.loaded,
        shares=_class_shares(report, checked.loaded),
        plots=_plots(drawn.maps),
        gallery=gallery,
        left_out=left_out,
        samples=samples,
        thumbs=thumbs,
        placeholder=_placeholder(),
    )


def write_page(path, checked, selected, every=False, workers=None):
    """Write the page to `path`, whole or not at all: a failed write leaves no half page behind."""
    write_file(path, render(checked, selected, every, workers).encode("utf-8"))
