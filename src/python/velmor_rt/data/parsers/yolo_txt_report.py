"""`yolo-txt check --html`: the check's results as one page to open in a browser.

The page stands alone: every picture is embedded (each image once, as an SVG
<image> that every place showing it <use>s), the boxes are SVG drawn over the
picture in the image's own pixel coordinates, and nothing is fetched from
anywhere. It reads without JavaScript. Only the images the page shows are
decoded, and they are decoded again here, at the reduced size OpenCV's JPEG
decoder offers, on a pool of threads (the decoder releases the interpreter lock).
"""

import base64
import os
from concurrent.futures import ThreadPoolExecutor

import cv2
import jinja2
import numpy as np

from velmor_rt.data.parsers import yolo_txt

THUMB = 320  # longest side of a thumbnail, in pixels
SHOWN = 160  # smaller images are drawn this large, so that their boxes can be told apart
PER_KIND = 50  # gallery entries of one kind, unless every one is asked for
SAMPLES = 4  # images shown for each class
BINS = 24  # cells along each axis of the 2-D histograms
JPEG_QUALITY = 80
# Kinds whose place is an image and whose related places are the same picture's copies.
GROUP_KINDS = ("duplicate-image", "cross-split-duplicate", "similar-image")
GROUP_SHOWN = 8  # copies of one group drawn side by side; the rest are counted


def _is_image(path):
    return os.path.splitext(path)[1].lower() in yolo_txt.IMAGE_EXTS


def _norm(path):
    return os.path.normpath(os.path.abspath(path))


def _label_of(image_path):
    """The label file the walk reads for an image: labels/<stem>.txt beside its directory."""
    images_dir, name = os.path.split(image_path)
    return os.path.join(os.path.dirname(images_dir), "labels", os.path.splitext(name)[0] + ".txt")


def problem_shape(entry):
    """A problem's message without its place, so that problems of one kind group together."""
    place = entry["path"] if entry["line"] is None else f"{entry['path']}:{entry['line']}"
    text = entry["message"]
    if text.startswith(place + ": "):
        text = text[len(place) + 2 :]
    return text if entry["type"] == "ValueError" else f"{entry['type']}: {text}"


class Pictures:
    """Every image the page shows, by path: its size, kept boxes and split, and its thumbnail once made."""

    def __init__(self, records):
        self.records = {}  # image path -> (split, record)
        self.by_label = {}  # label path -> image paths of that stem, in walk order
        for split, recs in records.items():
            for rec in recs or ():
                path = _norm(rec.image_path)
                self.records[path] = (split, rec)
                self.by_label.setdefault(_label_of(path), []).append(path)
        self.wanted = {}  # image path -> id in the page, in the order first asked for

    def note_unreadable(self, path):
        """An image the walk could not read: its label's lines are still placed on it."""
        path = _norm(path)
        images = self.by_label.setdefault(_label_of(path), [])
        if path not in images:
            images.append(path)

    def images_of(self, path):
        """The images a place concerns: the image itself, or the images of a label file."""
        path = _norm(path)
        if _is_image(path):
            return [path]
        return list(self.by_label.get(path, ()))

    def ref(self, path):
        return self.wanted.setdefault(path, f"i{len(self.wanted)}")

    def figure(self, path, highlight=(), caption=None):
        """One picture as the template draws it: the image used by id, every kept box, the ones to highlight."""
        ref = self.ref(path)
        entry = self.records.get(path)
        if entry is None:
            return {"ref": ref, "path": path, "boxes": [], "caption": caption}
        _, rec = entry
        longest = max(rec.width, rec.height)
        scale = min(THUMB, max(SHOWN, longest)) / longest
        boxes = []
        marked = {tuple(np.float32(v).item() for v in box) for box in highlight}
        for inst in rec.instances:
            box = [float(v) for v in np.asarray(inst.box).tolist()]
            boxes.append({"box": box, "name": str(inst.category_id), "marked": tuple(box) in marked})
        return {
            "ref": ref,
            "path": path,
            "width": rec.width,
            "height": rec.height,
            "shown_width": round(rec.width * scale, 2),
            "shown_height": round(rec.height * scale, 2),
            "boxes": boxes,
            "caption": caption,
        }

    def thumbnails(self, workers):
        """id -> (data URI, width, height) of every image asked for; None where it cannot be read now."""

        def one(path):
            entry = self.records.get(path)
            if entry is None:
                return None
            return _thumbnail(path, entry[1].width, entry[1].height)

        paths = list(self.wanted)
        with ThreadPoolExecutor(max(1, min(workers, len(paths) or 1))) as pool:
            made = list(pool.map(one, paths))
        return {self.wanted[p]: t for p, t in zip(paths, made, strict=True)}


def _reduced_flag(width, height):
    """The largest reduction the decoder offers that still leaves the longest side at THUMB or more."""
    for factor, flag in ((8, cv2.IMREAD_REDUCED_COLOR_8), (4, cv2.IMREAD_REDUCED_COLOR_4)):
        if max(width, height) >= THUMB * factor:
            return flag
    if max(width, height) >= THUMB * 2:
        return cv2.IMREAD_REDUCED_COLOR_2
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
                pixels = cv2.imdecode(np.frombuffer(f.read(), np.uint8), flag)
        except (OSError, cv2.error):
            return None
    else:
        pixels = cv2.imread(path, flag)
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


def _placeholder():
    """A grey picture with a cross, for an image that cannot be read."""
    pixels = np.full((120, 160, 3), 200, np.uint8)
    cv2.line(pixels, (0, 0), (159, 119), (90, 90, 90), 2)
    cv2.line(pixels, (0, 119), (159, 0), (90, 90, 90), 2)
    ok, data = cv2.imencode(".jpg", pixels, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
    return "data:image/jpeg;base64," + base64.b64encode(data.tobytes()).decode("ascii")


def _entries(report, pictures):
    """Every problem and finding as an entry of the page, with the pictures it concerns, in walk order."""
    splits = list(report["splits"])
    order = {split: k for k, split in enumerate(splits)}
    split_of_image = {path: split for path, (split, _) in pictures.records.items()}
    entries = []

    def add(split, kind, title, text, item, images, highlight=(), group=False, more=0):
        name = os.path.basename(images[0]) if images else os.path.basename(item["path"])
        line = item.get("line")
        key = (order.get(split, len(splits)), name, 0 if line is None else 1, line or 0, len(entries))
        entries.append(
            {
                "split": split,
                "kind": kind,
                "title": title,
                "text": text,
                "images": images,
                "highlight": highlight,
                "group": group,
                "shown": False,
                "more": more,
                "key": key,
                "id": f"e{len(entries)}",
            }
        )

    for summary in report["splits"].values():
        for problem in summary["problems"]:
            if problem["line"] is None and _is_image(problem["path"]):
                pictures.note_unreadable(problem["path"])
    for problem in report["problems"]:
        add(None, "problem", problem_shape(problem), _place_text(problem, problem_shape(problem)), problem, [])
    for split, summary in report["splits"].items():
        for problem in summary["problems"]:
            images = pictures.images_of(problem["path"]) if _is_image(problem["path"]) or problem["line"] else []
            shape = problem_shape(problem)
            add(split, "problem", shape, _place_text(problem, shape), problem, images)
    top_findings = [(None, f) for f in report.get("findings", ())]
    split_findings = [(s, f) for s, summary in report["splits"].items() for f in summary.get("findings", ())]
    for split, finding in split_findings + top_findings:
        kind = finding["kind"]
        images = pictures.images_of(finding["path"]) if finding.get("path") else []
        group = kind in GROUP_KINDS
        if group:
            images += [_norm(r["path"]) for r in finding.get("related", ()) if _is_image(r["path"])]
        more = max(0, len(images) - GROUP_SHOWN)
        images = images[:GROUP_SHOWN]
        if split is None and images:
            split = split_of_image.get(images[0])
        highlight = [finding["box"]] if finding.get("box") is not None else []
        add(split, kind, kind, _place_text(finding, finding["message"]), finding, images, highlight, group, more)
    entries.sort(key=lambda e: e["key"])
    return entries


def _place_text(item, message):
    place = item["path"] if item.get("line") is None else f"{item['path']}:{item['line']}"
    return f"{place}: {message}"


def _gallery(entries, pictures, every):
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
        entry["figures"] = [pictures.figure(path, entry["highlight"]) for path in entry["images"]]
        entry["shown"] = True
        shown.append(entry)
    return shown, left_out


def _groups(entries):
    """Problems grouped by shape, findings by kind: (title, entries) in order of first appearance."""
    groups = {}
    for entry in entries:
        groups.setdefault((entry["kind"] == "problem", entry["title"]), []).append(entry)
    problems = [(title, items) for (is_problem, title), items in groups.items() if is_problem]
    findings = [(title, items) for (is_problem, title), items in groups.items() if not is_problem]
    return problems, findings


def _class_samples(records, pictures):
    """For every class, the first SAMPLES images in walk order that hold it, with its boxes highlighted."""
    samples = {}
    for recs in records.values():
        for rec in recs or ():
            for inst in rec.instances:
                name = str(inst.category_id)
                held = samples.setdefault(name, [])
                path = _norm(rec.image_path)
                if len(held) < SAMPLES and path not in held:
                    held.append(path)
    out = []
    for name in sorted(samples):
        figures = []
        for path in samples[name]:
            _, rec = pictures.records[path]
            marked = [np.asarray(i.box).tolist() for i in rec.instances if str(i.category_id) == name]
            figures.append(pictures.figure(path, marked, caption=os.path.basename(path)))
        out.append((name, figures))
    return out


def _class_shares(report):
    """Per class, per split: the share of that split's instances, and the count."""
    splits = report["splits"]
    classes = sorted({name for s in splits.values() for name in s["classes"]})
    rows = []
    for name in classes:
        cells = []
        for summary in splits.values():
            count = summary["classes"].get(name, 0)
            share = count / summary["instances"] if summary["instances"] else 0.0
            cells.append({"count": count, "share": share})
        rows.append((name, cells))
    return rows


def _heat(counts, width, height, xlabel, ylabel, xmax, ytop, ybottom):
    """A 2-D histogram as SVG cells: darker where more boxes fall, on a log scale so single boxes show."""
    rows, cols = counts.shape
    peak = counts.max()
    cw, ch = width / cols, height / rows
    cells = []
    if peak > 0:
        level = np.log1p(counts) / np.log1p(peak)
        for r in range(rows):
            for c in range(cols):
                if counts[r, c]:
                    cells.append(
                        {
                            "x": round(c * cw, 2),
                            "y": round(height - (r + 1) * ch, 2),
                            "w": round(cw, 2),
                            "h": round(ch, 2),
                            "opacity": round(0.15 + 0.85 * float(level[r, c]), 3),
                            "count": int(counts[r, c]),
                        }
                    )
    return {
        "width": width,
        "height": height,
        "cells": cells,
        "xlabel": xlabel,
        "ylabel": ylabel,
        "xmax": xmax,
        "ytop": ytop,
        "ybottom": ybottom,
        "boxes": int(counts.sum()),
    }


def _plots(records):
    """Per split: box width against height in pixels, and box centres over the image area."""
    out = []
    for split, recs in records.items():
        boxes, sizes = [], []
        for rec in recs or ():
            for inst in rec.instances:
                boxes.append(np.asarray(inst.box, dtype=np.float64))
                sizes.append((rec.width, rec.height))
        if not boxes:
            continue
        b = np.array(boxes).reshape(-1, 4)
        wh = np.array(sizes, dtype=np.float64).reshape(-1, 2)
        w, h = b[:, 2] - b[:, 0], b[:, 3] - b[:, 1]
        wmax, hmax = max(float(w.max()), 1.0), max(float(h.max()), 1.0)
        sizes_hist, _, _ = np.histogram2d(h, w, bins=BINS, range=[[0, hmax], [0, wmax]])
        cx = (b[:, 0] + b[:, 2]) / 2 / wh[:, 0]
        cy = (b[:, 1] + b[:, 3]) / 2 / wh[:, 1]
        # Image rows grow downwards: flip so the top of the map is the top of the image.
        centres, _, _ = np.histogram2d(1 - cy, cx, bins=BINS, range=[[0, 1], [0, 1]])
        out.append(
            (
                split,
                _heat(sizes_hist, 240, 240, "box width, px", "box height, px", f"{wmax:g}", f"{hmax:g}", "0"),
                _heat(centres, 240, 240, "centre x, image width", "centre y, image height", "1", "0", "1"),
            )
        )
    return out


_ENV = jinja2.Environment(autoescape=True, trim_blocks=True, lstrip_blocks=True, undefined=jinja2.StrictUndefined)
_TEMPLATE = _ENV.from_string(
    r"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>yolo-txt check: {{ data_yaml }}</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { margin-top: 1.6em; border-bottom: 1px solid #ccc; }
pre { background: #f6f6f6; padding: .6em; overflow-x: auto; }
table.shares { border-collapse: collapse; }
table.shares td, table.shares th { padding: 1px 6px; text-align: left; white-space: nowrap; }
.bar { display: inline-block; height: .8em; background: #4a7ab0; vertical-align: middle; }
.gallery, .samples { display: flex; flex-wrap: wrap; gap: 14px; align-items: flex-start; }
.entry { border: 1px solid #ccc; padding: 6px; max-width: 680px; }
.entry .pics { display: flex; gap: 6px; flex-wrap: wrap; }
.entry figcaption, figure figcaption { font-size: 12px; word-break: break-all; max-width: 660px; }
figure { margin: 0; }
svg.pic { display: block; background: #eee; }
svg.pic rect { fill: none; stroke: #27c; stroke-width: 1.5; }
svg.pic rect.marked { stroke: #e22; stroke-width: 3; }
.plots { display: flex; flex-wrap: wrap; gap: 24px; }
.heat rect.cell { fill: #b03a2e; }
.heat rect.frame { fill: none; stroke: #888; }
.heat text { font-size: 11px; }
.kind { font-weight: bold; }
.omitted { color: #a33; }
</style>
</head>
<body>
<svg width="0" height="0" style="position:absolute" aria-hidden="true"><defs>
{% for ref, thumb in thumbs.items() %}
{% if thumb %}
<image id="{{ ref }}" href="{{ thumb[0] }}" width="{{ thumb[1] }}" height="{{ thumb[2] }}" preserveAspectRatio="none"/>
{% endif %}
{% endfor %}
<image id="placeholder" href="{{ placeholder }}" width="160" height="120" preserveAspectRatio="none"/>
</defs></svg>
{% macro picture(f) %}
{% if thumbs[f.ref] %}
<svg class="pic" width="{{ f.shown_width }}" height="{{ f.shown_height }}" viewBox="0 0 {{ f.width }} {{ f.height }}" data-path="{{ f.path }}"><title>{{ f.path }}</title><use href="#{{ f.ref }}"/>
{% for b in f.boxes %}<rect{% if b.marked %} class="marked"{% endif %} x="{{ b.box[0] }}" y="{{ b.box[1] }}" width="{{ b.box[2] - b.box[0] }}" height="{{ b.box[3] - b.box[1] }}" vector-effect="non-scaling-stroke" data-box="{{ b.box | join(',') }}"><title>{{ b.name }}</title></rect>{% endfor %}
</svg>
{% else %}
<svg class="pic placeholder" width="160" height="120" viewBox="0 0 160 120" data-path="{{ f.path }}"><title>{{ f.path }}: cannot be read</title><use href="#placeholder"/></svg>
{% endif %}
{% endmacro %}
<h1>yolo-txt check: {{ data_yaml }}</h1>
<p>{{ verdict }}</p>

<h2 id="summary">Summary</h2>
<pre>{{ table }}</pre>

<h2 id="problems">Problems</h2>
{% if not problem_groups %}<p>None.</p>{% endif %}
{% for title, items in problem_groups %}
<h3><span class="count">{{ items | length }}</span> &times; {{ title }}</h3>
<ul>
{% for e in items[:list_limit] %}
<li>{% if e.shown %}<a href="#{{ e.id }}">{{ e.text }}</a>{% else %}{{ e.text }}{% endif %} <small>({{ e.split or "data.yaml" }})</small></li>
{% endfor %}
{% if items | length > list_limit %}<li class="omitted">and {{ items | length - list_limit }} more (--all lists every one)</li>{% endif %}
</ul>
{% endfor %}

<h2 id="findings">Findings</h2>
{% if not finding_groups %}<p>None.</p>{% endif %}
{% for title, items in finding_groups %}
<h3><span class="kind">{{ title }}</span>: <span class="count">{{ items | length }}</span></h3>
<ul>
{% for e in items[:list_limit] %}
<li>{% if e.shown %}<a href="#{{ e.id }}">{{ e.text }}</a>{% else %}{{ e.text }}{% endif %}</li>
{% endfor %}
{% if items | length > list_limit %}<li class="omitted">and {{ items | length - list_limit }} more (--all lists every one)</li>{% endif %}
</ul>
{% endfor %}

<h2 id="classes">Instances per class</h2>
{% if shares %}
<table class="shares">
<tr><th>class</th>{% for split in splits %}<th>{{ split }} (share of its instances)</th>{% endfor %}</tr>
{% for name, cells in shares %}
<tr><td>{{ name }}</td>{% for c in cells %}<td title="{{ name }}: {{ c.count }} instances"><span class="bar" style="width: {{ (c.share * 200) | round(1) }}px"></span> {{ "%.1f" | format(c.share * 100) }}% ({{ c.count }})</td>{% endfor %}</tr>
{% endfor %}
</table>
{% else %}<p>No instances.</p>{% endif %}

<h2 id="boxes">Box sizes and centres</h2>
<div class="plots">
{% for split, sizes, centres in plots %}
{% for h in (sizes, centres) %}
<figure class="heat"><svg width="{{ h.width + 60 }}" height="{{ h.height + 40 }}" viewBox="-50 -10 {{ h.width + 60 }} {{ h.height + 40 }}">
<rect class="frame" x="0" y="0" width="{{ h.width }}" height="{{ h.height }}"/>
{% for c in h.cells %}<rect class="cell" x="{{ c.x }}" y="{{ c.y }}" width="{{ c.w }}" height="{{ c.h }}" fill-opacity="{{ c.opacity }}"><title>{{ c.count }} boxes</title></rect>{% endfor %}
<text x="0" y="{{ h.height + 14 }}">0</text><text x="{{ h.width }}" y="{{ h.height + 14 }}" text-anchor="end">{{ h.xmax }}</text>
<text x="{{ h.width / 2 }}" y="{{ h.height + 28 }}" text-anchor="middle">{{ h.xlabel }}</text>
<text x="-4" y="{{ h.height }}" text-anchor="end">{{ h.ybottom }}</text><text x="-4" y="10" text-anchor="end">{{ h.ytop }}</text>
<text transform="translate(-30 {{ h.height / 2 }}) rotate(-90)" text-anchor="middle">{{ h.ylabel }}</text>
</svg><figcaption>{{ split }}: {{ h.boxes }} boxes, {{ h.ylabel.split(",")[0] }} against {{ h.xlabel.split(",")[0] }}</figcaption></figure>
{% endfor %}
{% endfor %}
</div>

<h2 id="gallery">Gallery</h2>
<p>Every problem or finding that concerns an image, in walk order; the boxes it concerns are drawn in red, the other kept boxes in blue.</p>
{% for kind, n in left_out.items() %}<p class="omitted">{{ kind }}: {{ n }} more not shown (--all shows every one).</p>{% endfor %}
<div class="gallery">
{% for e in gallery %}
<figure class="entry{% if e.group %} group{% endif %}" id="{{ e.id }}" data-kind="{{ e.kind }}" data-split="{{ e.split or '' }}">
<div class="pics">{% for f in e.figures %}{{ picture(f) }}{% endfor %}</div>
<figcaption><span class="kind">{{ e.kind }}</span> ({{ e.split or "data.yaml" }}): {{ e.text }}{% if e.more %} <span class="omitted">({{ e.more }} more copies not drawn)</span>{% endif %}</figcaption>
</figure>
{% endfor %}
</div>

<h2 id="samples">A sample of each class</h2>
{% for name, figures in samples %}
<h3>{{ name }}</h3>
<div class="samples">
{% for f in figures %}<figure>{{ picture(f) }}<figcaption>{{ f.caption }}</figcaption></figure>{% endfor %}
</div>
{% endfor %}
<script>
// Choosers of kind and split for the gallery, added by the script itself: without
// it the page shows every entry and no chooser that would do nothing.
(function () {
  const gallery = document.querySelector(".gallery");
  const entries = Array.from(gallery.querySelectorAll("figure.entry"));
  if (!entries.length) return;
  const bar = document.createElement("p");
  const choosers = ["kind", "split"].map(function (attr) {
    const select = document.createElement("select");
    select.add(new Option("every " + attr, ""));
    new Set(entries.map(function (e) { return e.dataset[attr]; })).forEach(function (v) {
      if (v) select.add(new Option(v, v));
    });
    select.dataset.attr = attr;
    select.addEventListener("change", apply);
    bar.append(select, " ");
    return select;
  });
  function apply() {
    entries.forEach(function (e) {
      e.hidden = choosers.some(function (s) { return s.value && e.dataset[s.dataset.attr] !== s.value; });
    });
  }
  gallery.before(bar);
})();
</script>
</body>
</html>
"""
)


def render(report, records, table, verdict, every=False, workers=None):
    """The page as text. `records` maps each split to its ImageRecords in walk order."""
    records = {split: records.get(split) or [] for split in report["splits"]}
    pictures = Pictures(records)
    entries = _entries(report, pictures)
    gallery, left_out = _gallery(entries, pictures, every)
    problem_groups, finding_groups = _groups(entries)
    samples = _class_samples(records, pictures)
    thumbs = pictures.thumbnails(workers or os.process_cpu_count() or 1)
    # Copies with identical bytes give identical thumbnails: embedded once, used by all.
    first = {}
    canonical = {ref: first.setdefault(thumb, ref) for ref, thumb in thumbs.items() if thumb is not None}
    for figure in [f for e in gallery for f in e["figures"]] + [f for _, figures in samples for f in figures]:
        figure["ref"] = canonical.get(figure["ref"], figure["ref"])
    thumbs = {ref: thumb for ref, thumb in thumbs.items() if thumb is None or canonical[ref] == ref}
    return _TEMPLATE.render(
        data_yaml=report["data_yaml"],
        verdict=verdict,
        table=table,
        problem_groups=problem_groups,
        finding_groups=finding_groups,
        list_limit=len(entries) if every else PER_KIND,
        splits=list(report["splits"]),
        shares=_class_shares(report),
        plots=_plots(records),
        gallery=gallery,
        left_out=left_out,
        samples=samples,
        thumbs=thumbs,
        placeholder=_placeholder(),
    )


def write(path, report, records, table, verdict, every=False, workers=None):
    """Write the page to `path`, whole or not at all: a failed write leaves no half page behind."""
    text = render(report, records, table, verdict, every, workers)
    tmp = f"{path}.{os.getpid()}.tmp"
    try:
        # A file name whose bytes are not text shows escaped, as the text report prints it.
        with open(tmp, "w", encoding="utf-8", errors="backslashreplace") as f:
            f.write(text)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)
