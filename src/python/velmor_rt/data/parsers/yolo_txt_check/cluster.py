"""The check's walks sharded over a Dask cluster: each split's listing cut into
ranges of consecutive images, each range checked on a worker (shard.py), the
results merged here in walk order into the split's Walked, for the detectors
that run over every image."""

import importlib.metadata
import logging
import os
import signal
import sys
import warnings
from collections import deque
from contextlib import contextmanager, suppress

import numpy as np
from tqdm import tqdm

from .boxes import added
from .decoder_lines import shown
from .findings import orphan_label
from .findings.base import FACT_COLUMNS
from .host import engine
from .model import CheckFailed, escaped
from .page_facts import PageFacts, page_part, reader
from .shard import check_range, unpacked_paths
from .stems import Stems
from .walk import Walked, split_dirs, walk_split

CONNECT_SECONDS = 30
# Shards submitted and not yet merged, per worker thread: one running, one
# queued behind it, so that no worker waits for the driver.
IN_FLIGHT_PER_WORKER = 2
# A split is cut into about this many shards per worker thread, so that the
# last ones finish close together, of at most SHARD_MOST images.
SHARDS_PER_WORKER = 4
SHARD_MOST = 2000
PACKAGE = "velmor-rt-yolo-txt"


class ClusterUnusable(Exception):
    """The cluster cannot take the check (unreachable, no worker, other versions):
    one line, before any image is read."""


@contextmanager
def connected(scheduler):
    """A Client of the scheduler at `scheduler`, or of a LocalCluster of N
    single-threaded worker processes for "local:N", closed at the end; a cluster
    the user started is left running."""
    import distributed

    if scheduler.startswith("local:"):
        with warnings.catch_warnings():
            # Its HTTP server takes another port when 8787 is taken: no concern of the check's.
            warnings.filterwarnings("ignore", r"Port \d+ is already in use", UserWarning)
            cluster = distributed.LocalCluster(
                n_workers=int(scheduler[len("local:") :]),
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
                silence_logs=logging.ERROR,
            )
        with cluster, distributed.Client(cluster) as client:
            try:
                yield client
            except KeyboardInterrupt:
                _end_workers(cluster)
                raise
        return
    try:
        client = distributed.Client(scheduler, timeout=CONNECT_SECONDS)
    except (OSError, TimeoutError, ValueError) as exc:
        raise ClusterUnusable(f"cannot reach the Dask scheduler at {scheduler} in {CONNECT_SECONDS} s: {exc}") from exc
    with client:
        try:
            client.wait_for_workers(1, timeout=CONNECT_SECONDS)
        except TimeoutError as exc:
            raise ClusterUnusable(f"no worker joined the Dask scheduler at {scheduler} in {CONNECT_SECONDS} s") from exc
        yield client


def _end_workers(cluster):
    """Ends the worker processes of a cluster started here at once: on Ctrl-C
    the run is to end now, not once they have finished their shards. What the
    cluster then logs of the workers it lost is no news."""
    logging.getLogger("distributed").setLevel(logging.CRITICAL + 1)
    for nanny in list(cluster.workers.values()):
        process = getattr(getattr(nanny, "process", None), "process", None)
        if process is not None and process.pid is not None:
            with suppress(ProcessLookupError):
                os.kill(process.pid, signal.SIGKILL)


def versions():
    """The versions of what a shard's results depend on, in this process."""
    import cv2
    import numpy

    return {PACKAGE: importlib.metadata.version(PACKAGE), "NumPy": numpy.__version__, "OpenCV": cv2.__version__}


def check_versions(client):
    """ClusterUnusable naming each worker whose versions differ from this process's."""
    here = versions()
    try:
        seen = client.run(versions)
    except Exception as exc:
        raise ClusterUnusable(f"a worker cannot run the check: {type(exc).__name__}: {exc}") from exc
    differs = [
        f"{worker} runs {name} {theirs.get(name)}, this process {ours}"
        for worker, theirs in sorted(seen.items())
        for name, ours in here.items()
        if theirs.get(name) != ours
    ]
    if differs:
        raise ClusterUnusable("the workers run other versions: " + "; ".join(differs))


class Sharded:
    """The walks of a check on a client's workers."""

    def __init__(self, client):
        check_versions(client)
        self.client = client
        self.threads = max(1, sum(client.nthreads().values()))
        self.page = None  # the PageFacts of the walks so far, when the page is drawn

    def run(self, fn, tasks):
        """fn(*task) for each task on the workers, the results in order (Context.run)."""
        labelled = [(task, f"run {fn.__name__} on {task[0][0] if task and task[0] else task!r}") for task in tasks]
        return [result for _, result in self._in_order(fn, labelled)]

    def walk(self, yaml_path, spec, split, needs, options):
        """The split's Walked, its ranges checked on the workers and merged in walk
        order. A split whose listing ends at a problem, lists nothing, or is not
        listed natively is walked here: that walk records what the listing met."""
        try:
            names = engine.listing(yaml_path, split, spec=spec)
        except MemoryError:
            raise
        except Exception:
            names = None
        if not names:
            walked = walk_split(yaml_path, spec, split, needs, options)
            if options.page:
                part = page_part(walked.records, walked.facts, walked.layout)
                self._page(yaml_path, spec, options).add(split, part, records=walked.records)
            return walked
        count, size = len(names), min(SHARD_MOST, -(-len(names) // (SHARDS_PER_WORKER * self.threads)))
        worker_options = options._replace(workers=1, progress=False)
        images_dir, labels_dir = split_dirs(yaml_path, spec, split)
        # orphan-label's listing, taken a step at a time while the driver waits for a shard.
        listed = orphan_label.KIND.name in options.select and labels_dir
        labels = orphan_label.LabelFiles(labels_dir) if listed else None
        # The listing kept as one string (a name holds no "/") until its last shard
        # is cut, each shard sent as its slice of it: one object for Dask to pickle
        # and scan for futures, not a list of thousands.
        tasks = (
            (
                (yaml_path, spec, split, shard, options.select, worker_options),
                f"check the shard of {shard.count('/') + 1} images from "
                f"{os.path.join(images_dir, shard.partition('/')[0])}",
            )
            for shard in _cut("/".join(names), size)
        )
        del names
        merged = Merged(split, count)
        bar = tqdm(total=count, desc=escaped(split), unit="image", file=sys.stderr) if options.progress else None
        try:
            for (args, _), shard in self._in_order(check_range, tasks, labels and labels.steps):
                merged.add(shard)
                if shard.page is not None:
                    self._page(yaml_path, spec, options).add(split, shard.page, images_dir=images_dir)
                shown(shard.told)
                if bar is not None:
                    bar.update(args[3].count("/") + 1)
        finally:
            if bar is not None:
                bar.close()
        walked = merged.walked()
        if labels is not None and walked.loaded:
            walked.placed[orphan_label.KIND.name] = list(orphan_label.found(walked, labels))
        return walked

    def _page(self, yaml_path, spec, options):
        """The check's PageFacts: its images shown are read here, by name."""
        if self.page is None:
            self.page = PageFacts(reader(yaml_path, spec, options))
        return self.page

    def _in_order(self, fn, tasks, idle=None):
        """((args, doing), fn(*args)) for each (args, doing) of `tasks`, in order, at
        most IN_FLIGHT_PER_WORKER per worker thread submitted and not yet handed
        back; those still pending are cancelled however the caller stops. A task
        that fails is the check's failure, one line saying what it was doing.
        `idle`, an iterator, is stepped while the next result is not yet back."""
        pending = deque()
        tasks = iter(tasks)
        try:
            while True:
                while len(pending) < IN_FLIGHT_PER_WORKER * self.threads:
                    task = next(tasks, None)
                    if task is None:
                        break
                    pending.append((task, self.client.submit(fn, *task[0], pure=False)))
                if not pending:
                    return
                task, future = pending.popleft()
                for _ in () if idle is None else idle:
                    if future.done():
                        break
                yield task, _result(future, task[1])
        finally:
            if pending:
                self.client.cancel([future for _, future in pending])


def _cut(joined, size):
    """The names of `joined` (joined by "/") in runs of `size`, the last shorter,
    in order, each run a slice of `joined`."""
    start = 0
    while start <= len(joined):
        end = start
        for _ in range(size):
            end = joined.find("/", end) + 1
            if not end:
                end = len(joined) + 1
                break
        yield joined[start : end - 1]
        start = end


def _result(future, doing):
    try:
        return future.result()
    except CheckFailed:
        raise
    except Exception as exc:
        raise CheckFailed(f"{doing} on a worker", WorkerError(exc)) from exc


class WorkerError(Exception):
    """What a task raised on a worker, with its type."""

    def __init__(self, exc):
        super().__init__(f"{type(exc).__name__}: {exc}")


class PackedFacts:
    """A split's image facts in walk order, as its shards packed them: iterated,
    its records' paths, as a dict of path to facts is; `columns`, the facts'
    columns (FACT_COLUMNS), which the driver's kinds read in their place."""

    def __init__(self, count):
        self._paths = []
        self._columns = np.empty(count, FACT_COLUMNS)  # of the split's listed images: none has more records
        self._records = 0

    def add(self, facts):
        self._paths.append(facts[:3])
        columns = facts[3]
        self._columns[self._records : self._records + len(columns)] = columns
        self._records += len(columns)

    @property
    def columns(self):
        return self._columns[: self._records]

    def __iter__(self):
        return (path for facts in self._paths for path in unpacked_paths(*facts))


class Merged:
    """A split's Walked, built from its shards in walk order."""

    def __init__(self, split, count):
        self.split = split
        self.found, self.facts, self.first, self.placed = [], PackedFacts(count), {}, {}
        self.tally = {}
        self.dirs = None
        self.stems = Stems()
        self.records = 0  # the records of the shards merged so far
        self.boxes = None

    def add(self, shard):
        self.found += shard.found
        for key, value in shard.tally.items():
            if key == "categories":
                counts = self.tally.setdefault(key, {})
                for name, n in value.items():
                    counts[name] = counts.get(name, 0) + n
            else:
                self.tally[key] = self.tally.get(key, 0) + value
        if shard.facts is not None:
            self.facts.add(shard.facts)
        for cid, place in shard.first.items():
            self.first.setdefault(cid, place)
        for name, found in shard.placed.items():
            self.placed.setdefault(name, []).extend(((self.records + k, line), *rest) for (k, line), *rest in found)
        self.records += shard.records
        if shard.boxes is not None:
            self.boxes = shard.boxes if self.boxes is None else added(self.boxes, shard.boxes)
        self.dirs = shard.dirs or self.dirs
        self.stems.add(shard.stems)

    def walked(self):
        # The layout's images stay on the workers: the driver keeps their stems alone.
        layout = None if self.dirs is None else engine.SplitLayout((*self.dirs, ()))
        return Walked(
            self.split,
            self.found,
            self.tally,
            [],
            (),
            self.facts,
            layout,
            self.first,
            self.placed,
            self.boxes,
            self.stems,
        )
