"""The check on a Dask cluster: the report is the local check's word for word,
however the splits fall into shards, with a worker killed mid-check too; what
stops it before the first shard, and a shard's failure, as one line each."""

import errno
import os
import random
import re
import signal
import time
import warnings
from types import SimpleNamespace

import cv2
import numpy as np
import pytest
from conftest import SANITIZED, make_dataset, write_image
from report_cases import make_export
from test_cli import SAMPLE, SCRIPT, run
from test_executor import die_once
from test_interrupts import start
from test_report import class_samples
from test_similar import export, flat, reencoded, scene, shifted

from velmor_rt.data.parsers.yolo_txt_check import cli, cluster
from velmor_rt.data.parsers.yolo_txt_check.check import check
from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY
from velmor_rt.data.parsers.yolo_txt_check.model import CheckFailed

pytestmark = [
    pytest.mark.skipif(SANITIZED, reason="Dask workers would inherit the sanitizer runtime"),
    # One cluster for the module's tests, on one test process.
    pytest.mark.xdist_group("cluster"),
]
distributed = pytest.importorskip("distributed")


def new_cluster():
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"Port \d+ is already in use", UserWarning)
        return distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None, silence_logs=40
        )


@pytest.fixture(scope="module")
def user_cluster():
    """A cluster as a user starts one, its scheduler's address given to the checker."""
    with new_cluster() as started, distributed.Client(started) as client:
        yield started, client


@pytest.fixture
def client(user_cluster):
    return user_cluster[1]


# ------------------------------------------------------------------ datasets


def many_images(root):
    """Thirty images over two splits, so that each split falls into several shards:
    a fault of each per-image kind, copies within and across splits, and files
    that cannot be read, each of them in some shard other than the first."""
    files = {}
    for n in range(24):
        files[f"train/images/t{n:02}.png"] = (20 + n, 16 + n % 5)
        files[f"train/labels/t{n:02}.txt"] = f"{n % 3} 0.5 0.5 0.5 0.5\n"
    files["train/labels/t03.txt"] = "0 0.5 0.5 0.5 0.5\n0 0.5 0.5 0.5 0.5\n"  # duplicate-line
    files["train/labels/t07.txt"] = "1 0.5 0.5 0.01 0.5\n"  # tiny-box
    files["train/labels/t11.txt"] = "2 0.95 0.5 0.3 0.3\n"  # clamped-box
    files["train/labels/t13.txt"] = b"\xff\xfe not text\n"  # a label that does not decode
    files["train/labels/t15.txt"] = "0 0.5 0.5\nx 1 1 1 1\n"  # line problems
    files["train/labels/t17.txt"] = "4 0.5 0.5 0.2 0.2\n"  # a class data.yaml does not name
    files["train/images/t19.png"] = b"not an image"
    del files["train/labels/t09.txt"]  # made a directory below: it cannot be read
    files["train/labels/orphan.txt"] = "0 0.5 0.5 0.5 0.5\n"
    files["train/labels/zz.txt"] = "0 0.5 0.5 0.5 0.5\n"
    for n in range(6):
        files[f"val/images/v{n}.png"] = (30 + n, 30)
        files[f"val/labels/v{n}.txt"] = "3 0.5 0.5 0.5 0.5\n"
    data_yaml = {"train": "train/images", "val": "val/images", "names": ["a", "b", "c", "d", "e"], "nc": 4}
    yaml_path = make_dataset(root, files, data_yaml)
    images = os.path.join(root, "train", "images")
    for copy in ("t21.png", "t22.png"):  # copies of t01 within train, one of t05 in val
        with open(os.path.join(images, "t01.png"), "rb") as src, open(os.path.join(images, copy), "wb") as dst:
            dst.write(src.read())
    with open(os.path.join(images, "t05.png"), "rb") as src, open(os.path.join(root, "val/images/v4.png"), "wb") as dst:
        dst.write(src.read())
    os.mkdir(os.path.join(root, "train/labels/t09.txt"))
    write_image(os.path.join(root, "cut.jpg"), 40, 30)
    with open(os.path.join(root, "cut.jpg"), "rb") as src, open(os.path.join(images, "t23.jpg"), "wb") as dst:
        dst.write(src.read()[:-2])  # truncated-image
    return yaml_path


def unusable_names(root):
    """names a string: every shard's lines stop at it, listed once for the check."""
    files = {f"{s}/images/{s}{n}.png": (8, 8) for s in ("train", "val") for n in range(5)}
    files |= {f"{s}/labels/{s}{n}.txt": "0 0.5 0.5 0.5 0.5\n" for s in ("train", "val") for n in range(5)}
    return make_dataset(root, files, {"train": "train/images", "val": "val/images", "names": "cat"})


def split_problems(root):
    """A split whose images directory is missing, one with no image, one data.yaml lacks."""
    files = {"train/images/a.png": (8, 8), "train/labels/a.txt": "0 0.5 0.5 0.5 0.5\n", "test/images/x.txt": ""}
    files["test/labels/x.txt"] = ""
    data_yaml = {"train": "train/images", "val": "gone/images", "test": "test/images", "names": ["a"]}
    return make_dataset(root, files, data_yaml)


def near_twins(root):
    """Near twins within a split, across splits and through a mirror, a copy that
    joins a group, plain images, a split that is another's directory and a path
    key that names another folder: the kinds run over every image's hash, each
    group's members in shards of their own; every image with a box of its class."""
    images = {f"train/a{n}.png": scene(10 + n) for n in range(10)}
    images |= {"train/b.jpg": reencoded(shifted(scene(10))), "train/c.png": scene(11)[:, ::-1]}
    images |= {"train/flat0.png": flat(40), "train/flat1.png": flat(200), "val/v0.jpg": reencoded(scene(12))}
    images |= {"val/v1.png": scene(30), "val/v2.png": scene(31)[:, ::-1], "val/v3.png": reencoded(scene(31))}
    yaml_path = export(root, images)
    (root / "train/images/copy.png").write_bytes((root / "train/images/a2.png").read_bytes())
    for image in root.glob("*/images/*"):  # a box each, for the page's class sample
        (root / image.parts[-3] / "labels" / f"{image.stem}.txt").write_text("0 0.5 0.5 0.5 0.5\n")
    yaml_path.write_text(
        "path: /elsewhere/ds\ntrain: train/images\nval: val/images\ntest: val/images\nnames: [thing]\n",
        encoding="utf-8",
    )
    return yaml_path


def broken_yaml(root):
    return make_dataset(root, {"train/images/a.png": (8, 8)}, "train: [unclosed\n")


DATASETS = {
    "every_kind": (make_export, None),
    "many_images": (many_images, None),
    "unusable_names": (unusable_names, None),
    "split_problems": (split_problems, ["train", "val", "test", "valid"]),
    "broken_yaml": (broken_yaml, None),
    "near_twins": (near_twins, None),
    "sample": (lambda root: SAMPLE, None),
}
SELECTIONS = {
    "every_kind": None,
    "per_image_only": {"tiny-box", "truncated-image"},
    "copies_only": {"duplicate-image", "cross-split-duplicate"},
    "classes_only": {"unused-class", "class-missing-from-train", "orphan-label"},
    "near_twins_only": {"similar-image", "cross-split-similar"},
}


@pytest.mark.parametrize("select", SELECTIONS.values(), ids=SELECTIONS.keys())
@pytest.mark.parametrize("name", DATASETS)
def test_the_report_on_a_cluster_is_the_local_one(client, tmp_path, name, select):
    make, splits = DATASETS[name]
    yaml_path = make(tmp_path / "ds")
    local, _ = check(yaml_path, splits, workers=1, select=select)
    sharded, data = check(yaml_path, splits, select=select, client=client)
    assert sharded == local
    assert all(not split.records for split in data.values())


def test_orphans_on_a_cluster_are_told_apart_by_the_stems_themselves(client, tmp_path, monkeypatch):
    """The stems the shards hand back, looked up on the driver with every hash one,
    the label files listed and looked up three at a time."""
    from velmor_rt.data.parsers.yolo_txt_check import stems
    from velmor_rt.data.parsers.yolo_txt_check.findings import orphan_label

    monkeypatch.setattr(stems, "hash", lambda stem: 7, raising=False)
    monkeypatch.setattr(stems, "BATCH", 3)
    monkeypatch.setattr(orphan_label, "BATCH", 3)
    yaml_path = many_images(tmp_path / "ds")
    select = {"orphan-label"}
    sharded, _ = check(yaml_path, select=select, client=client)
    assert sharded == check(yaml_path, workers=1, select=select)[0]
    assert [os.path.basename(f["path"]) for f in sharded["splits"]["train"]["findings"]] == ["orphan.txt", "zz.txt"]


@pytest.mark.parametrize("entries", [0, 5], ids=["at_its_start", "partway"])
def test_a_labels_listing_that_fails_on_the_driver_fails_the_check_as_locally(client, tmp_path, monkeypatch, entries):
    """orphan-label's listing, taken on the driver while the shards are checked:
    failing after `entries` entries, the check ends with the local check's line."""
    from velmor_rt.data.parsers.yolo_txt_check.findings import orphan_label

    yaml_path = many_images(tmp_path / "ds")
    labels = str(tmp_path / "ds" / "train" / "labels")
    real = os.scandir

    class Failing:
        def __init__(self, path):
            self.listing = real(path)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.listing.close()

        def __iter__(self):
            for n, entry in enumerate(self.listing):
                if n == entries:
                    raise OSError(errno.EIO, os.strerror(errno.EIO), labels)
                yield entry

    listing = lambda path: Failing(path) if os.fspath(path) == labels else real(path)  # noqa: E731
    monkeypatch.setattr(orphan_label.os, "scandir", listing)
    monkeypatch.setattr(orphan_label, "BATCH", 2)
    lines = []
    for where in ({"workers": 1}, {"client": client}):
        with pytest.raises(CheckFailed) as failed:
            check(yaml_path, select={"orphan-label"}, **where)
        lines.append(str(failed.value))
    assert lines == [f"cannot list {labels} for label files of no image: Input/output error"] * 2


def decoder_lines(err):
    return [line for line in err.splitlines() if "JPEG" in line]


@pytest.mark.parametrize(
    "make, status, said",
    [(make_export, 1, ["h.jpg"]), (many_images, 1, ["t23.jpg"]), (near_twins, 0, [])],
    ids=["every_kind", "many_images", "near_twins"],
)
@pytest.mark.parametrize("form", [(), ("--json",)], ids=["text", "json"])
def test_scheduler_local_prints_the_local_report(tmp_path, make, status, said, form):
    """The report, and the decoder's own lines named with their images as the workers decoded them."""
    yaml_path = make(tmp_path / "ds")
    local = run("check", yaml_path, *form)
    sharded = run("check", yaml_path, "--scheduler", "local:2", *form)
    assert sharded[:2] == local[:2]
    assert local[0] == status and local[1]
    assert decoder_lines(sharded[2]) == decoder_lines(local[2])
    assert [line.split(": ")[0].rsplit("/", 1)[-1] for line in decoder_lines(local[2])] == said


def fails(fn, *args):
    raise RuntimeError("the worker's disk went away")


class Swapping:
    """A client whose `nth` submitted task runs as wrap(*args, fn, ...), and whose
    versions seen on the workers are `versions(seen)`; submits counted."""

    def __init__(self, client, wrap=None, nth=2, versions=None):
        self.client, self.wrap, self.nth, self.versions, self.submitted = client, wrap, nth, versions, 0

    def submit(self, fn, *args, **kwargs):
        self.submitted += 1
        if self.submitted == self.nth:
            self.swapped = args
            return self.client.submit(self.wrap[0], *self.wrap[1:], fn, *args, **kwargs)
        return self.client.submit(fn, *args, **kwargs)

    def run(self, fn):
        seen = self.client.run(fn)
        return seen if self.versions is None else self.versions(seen)

    def __getattr__(self, name):
        return getattr(self.client, name)


def test_a_worker_killed_mid_check_leaves_the_report_unchanged(client, tmp_path):
    yaml_path = many_images(tmp_path / "ds")
    marker = tmp_path / "killed"
    local, _ = check(yaml_path, workers=1)
    sharded, _ = check(yaml_path, client=Swapping(client, (die_once, str(marker)), nth=3))
    assert marker.exists() and sharded == local


def test_a_shard_that_fails_fails_the_check_naming_its_first_image(client, tmp_path):
    yaml_path = many_images(tmp_path / "ds")
    swapping = Swapping(client, (fails,), nth=2)
    with pytest.raises(CheckFailed) as failed:
        check(yaml_path, client=swapping)
    names = swapping.swapped[3].split("/")  # check_range's, joined
    first = os.path.join(os.path.dirname(yaml_path), "train", "images", names[0])
    assert names[0] != "t00.png"
    assert str(failed.value) == (
        f"cannot check the shard of {len(names)} images from {first} on a worker: "
        "RuntimeError: the worker's disk went away"
    )


def test_workers_and_a_client_exclude_each_other(client):
    with pytest.raises(ValueError, match="workers and client exclude each other"):
        check(SAMPLE, workers=2, client=client)


def test_other_versions_on_a_worker_stop_the_check_before_any_shard(client, tmp_path):
    older = []  # the worker given the older NumPy, among those the check asked

    def older_numpy(seen):
        older.append(min(seen))
        return {**seen, older[0]: {**seen[older[0]], "NumPy": "1.0.0"}}

    swapping = Swapping(client, versions=older_numpy)
    with pytest.raises(cluster.ClusterUnusable) as refused:
        check(many_images(tmp_path / "ds"), client=swapping)
    here = cluster.versions()["NumPy"]
    differs = f"{older[0]} runs NumPy 1.0.0, this process {here}"
    assert str(refused.value) == f"the workers run other versions: {differs}"
    assert swapping.submitted == 0


def main(*args):
    try:
        return cli.main(["check", *map(str, args)])
    except SystemExit as exit:
        return exit.code


def test_an_unreachable_scheduler_is_one_line_and_status_2(monkeypatch, capsys):
    monkeypatch.setattr(cluster, "CONNECT_SECONDS", 0.5)
    assert main(SAMPLE, "--scheduler", "tcp://127.0.0.1:9") == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.startswith("yolo-txt: cannot reach the Dask scheduler at tcp://127.0.0.1:9 in 0.5 s: ")
    assert err.count("\n") == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (("--scheduler", "local:0"), "local:N takes a whole number of workers, 1 or more, not 'local:0'"),
        (("--scheduler", "local:x"), "local:N takes a whole number of workers, 1 or more, not 'local:x'"),
        (("--scheduler", "local:"), "local:N takes a whole number of workers, 1 or more, not 'local:'"),
        (("--scheduler", "local:1", "--workers", "2"), "--workers and --scheduler exclude each other"),
    ],
    ids=["none", "not_a_number", "empty", "with_workers"],
)
def test_scheduler_usage_errors(tmp_path, args, message):
    code, out, err = run("check", SAMPLE, *args, cwd=tmp_path)
    assert (code, out) == (2, "")
    assert message in err and "Traceback" not in err


def test_scheduler_without_distributed_names_the_extra(tmp_path):
    blocker = tmp_path / "blocker" / "distributed"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = {**os.environ, "PYTHONPATH": str(blocker.parent)}
    code, out, err = run("check", SAMPLE, "--scheduler", "local:1", env=env)
    assert (code, out) == (2, "")
    assert "pip install '.[distributed]'" in err


def slow_export(root, images=1000):
    """Images slow enough to decode that two workers take some seconds over them."""
    pixels = np.zeros((2000, 2000, 3), np.uint8)
    pixels[:] = np.arange(2000, dtype=np.uint8)[None, :, None]
    png = cv2.imencode(".png", pixels)[1].tobytes()
    yaml_path = make_dataset(root, {"train/labels/none.txt": ""}, {"train": "train/images", "names": ["a"]})
    os.makedirs(os.path.join(root, "train", "images"))
    for n in range(images):
        with open(os.path.join(root, "train", "images", f"p{n:03}.png"), "wb") as f:
            f.write(png)
    return yaml_path


def busy(client):
    return any(client.processing().values())


@pytest.mark.parametrize("scheduler", ["user", "local"])
def test_ctrl_c_cancels_the_shards_and_leaves_the_users_cluster_running(user_cluster, tmp_path, scheduler):
    started, client = user_cluster
    address = started.scheduler_address if scheduler == "user" else "local:2"
    proc = start([SCRIPT, "check", slow_export(tmp_path / "ds"), "--scheduler", address])
    if scheduler == "user":
        deadline = time.monotonic() + 60
        while not busy(client):
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.01)
    time.sleep(1.0 if scheduler == "user" else 4.0)
    assert proc.poll() is None
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=30)
    took = time.monotonic() - sent
    assert (proc.returncode, err.decode().splitlines()[-1]) == (130, "yolo-txt: interrupted"), err.decode()
    # Long before the check would have ended: its 1,000 images take two workers some 25 s.
    assert took < 10, took
    if scheduler == "user":
        # The pending shards cancelled, and the cluster still takes work.
        deadline = time.monotonic() + 10
        while busy(client):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert client.submit(sum, [1, 2], pure=False).result(timeout=10) == 3


def test_a_split_falls_into_about_four_shards_per_worker_thread(client, tmp_path):
    yaml_path = many_images(tmp_path / "ds")
    client.wait_for_workers(2, timeout=30)
    counting = Swapping(client, nth=0)
    # Without the kinds that compare the copies' bytes on the workers (the near twins' leave copies out).
    copies = {"duplicate-image", "cross-split-duplicate", "similar-image", "cross-split-similar"}
    check(yaml_path, select=set(REGISTRY) - copies, client=counting)
    assert counting.submitted == 7 + 6  # train's 25 images in shards of 4, val's 6 in shards of 1


def drawn_box_charts(checked):
    import matplotlib

    from velmor_rt.data.parsers.yolo_txt_check.output import plot

    matplotlib.use("Agg")
    fig = plot.figure(checked)
    return [
        (ax.get_title(), [p.get_path().vertices.tolist() for p in ax.patches], ax.get_xlim())
        for ax in fig.findobj(matplotlib.axes.Axes)
    ]


def test_the_plot_on_a_cluster_is_the_local_one(client, tmp_path):
    from velmor_rt.data.parsers.yolo_txt_check.check import Options, run_check

    yaml_path = many_images(tmp_path / "ds")
    options = Options(workers=1, select=frozenset(REGISTRY), box_sizes=True)
    local = run_check(yaml_path, None, options)
    sharded = run_check(yaml_path, None, options._replace(workers=None), client=client)
    assert all(data.boxes is not None and not data.records for data in sharded.data.values())
    assert drawn_box_charts(sharded) == drawn_box_charts(local)


def test_scheduler_local_draws_the_local_plot(tmp_path):
    yaml_path = many_images(tmp_path / "ds")
    local, sharded = tmp_path / "local.png", tmp_path / "sharded.png"
    assert run("check", yaml_path, "--plot", local)[0] == 1
    assert run("check", yaml_path, "--plot", sharded, "--scheduler", "local:2")[0] == 1
    assert sharded.read_bytes() == local.read_bytes()


def test_progress_counts_each_splits_images_as_their_shards_come_back(client, tmp_path, capsys):
    check(many_images(tmp_path / "ds"), progress=True, client=client)
    err = capsys.readouterr().err
    assert "train: 100%" in err and "25/25" in err
    assert "val: 100%" in err and "6/6" in err


def chained(root):
    """Sixteen images, in shards of two on two worker threads. Class `chain`: the
    second image, and the third and fourth in the next shard, blends of one scene
    into another; the third a near twin of the second, the fourth of the third
    alone. Its sample is the second and the fourth: the third, taken first in its
    own shard, is held out by the second, which lets the fourth in."""
    first, last = scene(70).astype(float), scene(71).astype(float)
    chain = {1: 0.0, 2: 0.3, 3: 0.45}
    files = {}
    for n in range(16):
        pixels = ((1 - chain[n]) * first + chain[n] * last).round().astype(np.uint8) if n in chain else scene(100 + n)
        files[f"train/images/i{n:02}.png"] = cv2.imencode(".png", pixels)[1].tobytes()
        files[f"train/labels/i{n:02}.txt"] = f"{0 if n in chain else 1} 0.5 0.5 0.4 0.4\n"
    return make_dataset(root, files, {"train": "train/images", "names": ["chain", "other"]})


PAGES = {name: DATASETS[name] for name in ("every_kind", "many_images", "split_problems", "near_twins", "sample")}
PAGES["chained"] = (chained, None)


@pytest.mark.parametrize("name", PAGES)
def test_the_page_on_a_cluster_is_the_local_one(client, tmp_path, monkeypatch, name):
    from velmor_rt.data.parsers.yolo_txt_check import page_facts
    from velmor_rt.data.parsers.yolo_txt_check.check import Options, run_check
    from velmor_rt.data.parsers.yolo_txt_check.output.page import render

    client.wait_for_workers(2, timeout=30)
    make, splits = PAGES[name]
    yaml_path = make(tmp_path / "ds")
    options = Options(workers=1, select=frozenset(REGISTRY), outputs_need=frozenset({"image:phash"}), page=True)
    local = render(run_check(yaml_path, splits, options), frozenset(REGISTRY), workers=1)
    read, walk = [], page_facts.walk_split
    monkeypatch.setattr(page_facts, "walk_split", lambda *args: read.extend(args[-1]) or walk(*args))
    checked = run_check(yaml_path, splits, options._replace(workers=None), client=client)
    assert all(not data.records for data in checked.data.values())
    sharded = render(checked, frozenset(REGISTRY), workers=1)
    assert '<figure class="heat">' in local and class_samples(local)
    assert sharded == local
    # The driver read the records of the images the page shows, and of no other.
    shown = {os.path.basename(path) for path in re.findall(r'data-path="([^"]+)"', local)}
    assert read and set(read) <= shown and len(read) == len(set(read))
    if name == "chained":
        assert class_samples(local)["chain"] == ["i01.png", "i03.png"]


def test_scheduler_local_writes_the_local_page(tmp_path):
    yaml_path = many_images(tmp_path / "ds")
    local, sharded = tmp_path / "local.html", tmp_path / "sharded.html"
    assert run("check", yaml_path, "--html", local, "--all")[0] == 1
    assert run("check", yaml_path, "--html", sharded, "--all", "--scheduler", "local:2")[0] == 1
    assert sharded.read_bytes() == local.read_bytes()


def hashed_walk(rng):
    """Records of images whose hashes lie near a few points, of class a, b or both,
    a third of them walked again as a second split of the same directory; their facts."""
    centres = [rng.getrandbits(64) for _ in range(8)]

    def near():
        flips = rng.sample(range(64), rng.randint(0, 14))
        return rng.choice(centres) ^ sum(1 << bit for bit in flips)

    records, facts = [], {}
    for k in range(rng.randint(1, 80)):
        path = f"/d/{k}.png"
        facts[path] = SimpleNamespace(phash=near(), mirror=near(), informative=rng.random() < 0.9)
        classes = rng.sample("ab", rng.randint(1, 2))
        instances = [SimpleNamespace(category_id=c) for c in classes]
        records.append(SimpleNamespace(image_path=path, instances=instances))
    return records + rng.sample(records, len(records) // 3), facts


def test_the_samples_picked_range_by_range_are_the_whole_walks():
    """Near twins chain across the cuts: the pick from each range's candidates is
    the first SAMPLES of each class, none a near twin of one taken before, over
    the whole walk."""
    from velmor_rt.data.parsers.yolo_txt_check.samples import SAMPLES, Pick, candidates, twin_hashes, twins

    rng = random.Random(5)
    for _ in range(1500):
        walk, facts = hashed_walk(rng)
        whole = {}
        for rec in walk:
            own = twin_hashes(facts[rec.image_path])
            for name in dict.fromkeys(inst.category_id for inst in rec.instances):
                held = whole.setdefault(name, [])
                if len(held) < SAMPLES and all(rec.image_path != p and not twins(own, h) for p, h in held):
                    held.append((rec.image_path, own))
        cuts = sorted(rng.sample(range(1, len(walk)), min(len(walk) - 1, rng.randint(0, 12))))
        pick = Pick(str)
        for first, last in zip([0, *cuts], [*cuts, len(walk)], strict=True):
            pick.add(candidates(walk[first:last], facts))
        assert pick.samples() == [(name, [p for p, _ in whole[name]]) for name in sorted(whole)]
