"""Time the parallel parse with its decoding sent to an executor.

For each profile the runner generates a dataset (bench/generate.py) and times,
interleaved round by round after a warm-up round, in one process:

  serial      yolo_txt.parse_yolo;
  workers=1   yolo_txt_parallel.parse_yolo(workers=1), the in-process parse
              with no threads;
  pool N      yolo_txt_parallel.parse_yolo(executor=a process pool of N workers);
  dask N      the same with the executor of a local Dask cluster of N worker
              processes of one thread each (loopback only), started without
              the MALLOC_TRIM_THRESHOLD_ that Dask puts in its workers'
              environment (--dask-defaults keeps it): with it, glibc keeps a
              fixed allocation threshold, and the decoder's own buffers are
              mapped afresh for every image.

Every configuration's result is checked against the generator's ground truth
before timing and its record count after every timed call. It prints each
median, the speed-up over serial and the efficiency (speed-up / min(N, cores)),
and the overhead per image of sending the decoding out: (median with a
one-worker executor - median of workers=1) / images, at the shard size given
(the default one unless --shard-size).

Then the pieces of a paper estimate for a large split, per profile: the
driver's own time per image (the walk with every size ready: listing, label
reads, host callbacks, records), the decode per image on one core (the shard
function in this process), the memory the records keep per image, and what one
Dask task costs (a round trip on its own, and the scheduler's rate on many
empty shards at once).

    python bench/executor.py [--rounds 5] [--profiles photo,many] [--workers 1,2,4]
"""

import argparse
import contextlib
import multiprocessing
import multiprocessing.forkserver
import os
import statistics
import sys
import tempfile
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import generate
from run import BenchError, check_records, freeze, prepare, rounds_of, timed, traced

from velmor_rt.data.parsers import _yolo_txt_executor, yolo_txt, yolo_txt_parallel
from velmor_rt.data.parsers._yolo_txt_core import engine


class Ready:
    """A size source with every size known: the walk's own cost, without decoding."""

    def __init__(self, sizes):
        self.sizes = sizes

    def start(self, paths):
        pass

    def take(self, i):
        return self.sizes[i]

    def stop(self):
        pass


def configurations(stack, workers, dask_defaults):
    """name -> (executor, workers) for every pool and cluster, all started; and the
    client of the last cluster."""
    import dask
    import distributed

    # The pools' workers come from the fork server: started now, it keeps this
    # process's environment, which starting a Dask cluster changes.
    multiprocessing.forkserver.ensure_running()
    if not dask_defaults:
        environ = dask.config.get("distributed.nanny.pre-spawn-environ")
        environ = {k: v for k, v in environ.items() if k != "MALLOC_TRIM_THRESHOLD_"}
        stack.enter_context(dask.config.set({"distributed.nanny.pre-spawn-environ": environ}))
    out = {}
    for n in workers:
        # Forking beside Dask's event-loop thread can deadlock.
        pool = ProcessPoolExecutor(n, mp_context=multiprocessing.get_context("forkserver"))
        out[f"pool {n}"] = (stack.enter_context(pool), n)
    for n in workers:
        cluster = distributed.LocalCluster(
            n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None, silence_logs=40
        )
        client = stack.enter_context(distributed.Client(stack.enter_context(cluster)))
        out[f"dask {n}"] = (client.get_executor(), n)
    return out, client


def calls_for(p, executors, shard_size):
    def parallel(**kwargs):
        return lambda: yolo_txt_parallel.parse_yolo(p.yaml_path, p.labelspace, "", "train", **kwargs)

    calls = {
        "serial": lambda: yolo_txt.parse_yolo(p.yaml_path, p.labelspace, "", "train"),
        "workers=1": parallel(workers=1),
    }
    for name, (executor, _) in executors.items():
        calls[name] = parallel(executor=executor, shard_size=shard_size)
    return calls


def run_profile(profile, images, tmp, executors, args):
    t0 = time.perf_counter()
    ds = generate.generate(profile, os.path.join(tmp, profile), images)
    print(f"  {generate.describe(ds)}  [{time.perf_counter() - t0:.1f}s]")
    p = prepare(ds)
    calls = calls_for(p, executors, args.shard_size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, call in calls.items():
            check_records(call(), p, f"{profile}/{name}")
    freeze()

    def after(name, records):
        check_records(records, p, f"{profile}/{name}", full=False)

    times = rounds_of(calls, args.rounds, after)
    return {name: statistics.median(ts) for name, ts in times.items()}, len(ds.images), pieces(p, args.rounds)


def pieces(p, rounds):
    """(driver s/image, decode s/image on one core, bytes the records keep per image)."""
    n = len(p.expected)
    ready = Ready([(w, h) for _, w, h, _, _ in p.expected])
    paths = [path for path, *_ in p.expected]

    def driver():
        return engine.walk(p.yaml_path, p.labelspace, "train", sizes=ready, warn=False)

    drive = statistics.median(timed(driver)[0] for _ in range(rounds))
    decode = statistics.median(timed(lambda: _yolo_txt_executor.decode_shard(paths))[0] for _ in range(rounds))
    _, kept, _ = traced(driver)
    return drive / n, decode / n, kept / n


def dask_task_cost(client, tasks=400):
    """(s per round trip of one empty shard, s per empty shard when many are submitted at once)."""
    t0 = time.perf_counter()
    for k in range(tasks // 4):
        client.submit(_yolo_txt_executor.decode_shard, [], k).result()
    trip = (time.perf_counter() - t0) / (tasks // 4)
    t0 = time.perf_counter()
    client.gather([client.submit(_yolo_txt_executor.decode_shard, [], -k - 1) for k in range(tasks)])
    return trip, (time.perf_counter() - t0) / tasks


def report(results, executors, cores):
    print("| profile | images | executor | workers | median s | speed-up | efficiency |")
    print("|---|---|---|---|---|---|---|")
    for profile, (med, images, _) in results.items():
        serial = med["serial"]
        for kind, t in (("serial", serial), ("in process, workers=1", med["workers=1"])):
            print(f"| {profile} | {images} | {kind} | 1 | {t:.3f} | {serial / t:.2f} | |")
        for name, (_, n) in executors.items():
            kind = "process pool" if name.startswith("pool") else "Dask LocalCluster"
            t = med[name]
            efficiency = serial / t / min(n, cores)
            print(f"| {profile} | {images} | {kind} | {n} | {t:.3f} | {serial / t:.2f} | {efficiency:.2f} |")
    print()
    print("Overhead per image of a one-worker executor over the in-process workers=1 parse (µs):")
    for profile, (med, images, _) in results.items():
        parts = [
            f"{kind} {(med[f'{kind} 1'] - med['workers=1']) / images * 1e6:+.1f}"
            for kind in ("pool", "dask")
            if f"{kind} 1" in med
        ]
        print(f"  {profile}: " + ", ".join(parts))
    print()
    print("Pieces of the estimate (medians, this machine):")
    for profile, (_, _, (drive, decode, kept)) in results.items():
        print(
            f"  {profile}: driver {drive * 1e6:.1f} µs/image, decode {decode * 1e6:.1f} µs/image/core, "
            f"records keep {kept / 1024:.2f} KiB/image"
        )


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5, help="timed rounds after the warm-up")
    ap.add_argument("--profiles", default="photo,many", help="comma-separated profiles")
    ap.add_argument("--workers", default="1,2,4", help="comma-separated executor sizes")
    ap.add_argument("--photo-images", type=int, default=2048, help="images of the photo profile")
    ap.add_argument(
        "--shard-size", type=int, default=_yolo_txt_executor.SHARD_SIZE, help="images per shard (default: the default)"
    )
    ap.add_argument(
        "--dask-defaults", action="store_true", help="keep the environment Dask gives its workers (a fixed malloc trim)"
    )
    ap.add_argument("--tmp", help="directory for the datasets (default: the system's temporary one)")
    args = ap.parse_args(argv)
    workers = [int(n) for n in args.workers.split(",")]
    cores = os.process_cpu_count() or 1
    environ = "Dask's default worker environment" if args.dask_defaults else "Dask workers without the malloc trim"
    print(f"{cores} cores this process may use; shard size {args.shard_size}; {args.rounds} rounds, medians; {environ}")
    results = {}
    with contextlib.ExitStack() as stack, tempfile.TemporaryDirectory(dir=args.tmp) as tmp:
        executors, client = configurations(stack, workers, args.dask_defaults)
        for profile in args.profiles.split(","):
            images = args.photo_images if profile == "photo" else None
            results[profile] = run_profile(profile, images, tmp, executors, args)
        trip, each = dask_task_cost(client)
    print()
    report(results, executors, cores)
    print(
        f"  Dask task: {trip * 1e3:.2f} ms a round trip alone, {each * 1e6:.0f} µs each when many are "
        f"in flight ({workers[-1]} workers)"
    )


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        sys.exit(f"bench: {e}")
