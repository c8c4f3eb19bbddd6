"""Time and size `yolo-txt check` on a Dask cluster against the local check.

Speed: on a generated export (5,000 photos of 640x640, and 200,000 small
images of 16x16 without a finding, the profile "clean"; "many" has one or two
per image), the local `--workers 1` check, then the same check on a LocalCluster
of one single-threaded worker and on one of N = min(4, cores - 2), both started
before any timing and left with Dask's default settings; the whole run pinned
to N + 2 cores. Each round runs the three in rotating order, each in a fresh
driver process; it prints the medians, the one-worker cluster against the local
check, and the efficiency (one-worker time / N-worker time / N).

Memory: the driver's peak RSS checking 10,000 and 200,000 small images on the
N-worker cluster, the cluster in processes of its own, so that (peak at 200,000
- peak at 10,000) / 190,000 is what the driver holds per image. Before timing,
each cluster check's report must be the local check's, word for word.

    python bench/cluster.py [--rounds 3] [--photos 5000] [--small 200000] [--profile clean]
                            [--skip-speed] [--skip-memory]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import generate

HERE = Path(__file__).resolve()


def pin(cores):
    """This process and every child on `cores` of the ones it may use."""
    mine = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, mine[:cores])
    return mine[:cores]


def start_cluster(workers):
    """A LocalCluster of `workers` single-threaded worker processes in a process of
    its own: (the process, its scheduler's address)."""
    proc = subprocess.Popen(
        [sys.executable, str(HERE), "--serve", str(workers)], stdout=subprocess.PIPE, text=True, stdin=subprocess.PIPE
    )
    return proc, proc.stdout.readline().strip()


def serve(workers):
    import distributed

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True) as cluster:
        print(cluster.scheduler_address, flush=True)
        sys.stdin.read()  # until the bench closes its end


def driver(yaml_path, address):
    """One check in this process: its wall time, peak RSS and report, as JSON on stdout."""
    from velmor_rt.data.parsers.yolo_txt_check.check import check

    client = None
    if address != "local":
        import distributed

        client = distributed.Client(address)
    t0, c0 = time.perf_counter(), time.process_time()
    report, _ = check(yaml_path, workers=1 if client is None else None, client=client)
    took, cpu = time.perf_counter() - t0, time.process_time() - c0
    print(json.dumps({"seconds": took, "cpu": cpu, "peak": peak_rss(), "report": report}))


def peak_rss():
    """This process's peak resident set in bytes, since its exec: the kernel's
    VmHWM (getrusage's maxrss carries a forking parent's peak across exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def run_driver(yaml_path, address):
    out = subprocess.run(
        [sys.executable, str(HERE), "--driver", str(yaml_path), address], capture_output=True, text=True, check=True
    )
    return json.loads(out.stdout.splitlines()[-1])


def speed(name, yaml_path, addresses, rounds, n):
    expected = run_driver(yaml_path, "local")["report"]
    for address in addresses.values():
        if run_driver(yaml_path, address)["report"] != expected:
            sys.exit(f"{name}: the check on {address} reported otherwise than the local check")
    times = {which: [] for which in ("local", "one", "n")}
    for r in range(rounds):
        order = list(times)[r % 3 :] + list(times)[: r % 3]
        for which in order:
            times[which].append(run_driver(yaml_path, addresses.get(which, "local"))["seconds"])
    med = {which: statistics.median(ts) for which, ts in times.items()}
    print(f"{name}: local --workers 1 {med['local']:.2f} s, 1 worker {med['one']:.2f} s, {n} workers {med['n']:.2f} s")
    print(f"  1 worker / local: {med['one'] / med['local']:.3f}   efficiency: {med['one'] / med['n'] / n:.3f}")
    print(f"  per round: {json.dumps({k: [round(t, 2) for t in ts] for k, ts in times.items()})}")
    return med


def memory(small, address, tmp, profile):
    peaks = {}
    for images in (10_000, small):
        ds = generate.generate(profile, Path(tmp) / f"{profile}-{images}", images)
        run = run_driver(ds.yaml_path, address)
        peaks[images] = run["peak"]
        found = sum(len(s["findings"]) for s in run["report"]["splits"].values())
        print(
            f"driver, {images} small images ({profile}, {found} findings): peak RSS {run['peak'] / 1e6:.1f} MB, "
            f"{run['seconds']:.1f} s, CPU {run['cpu'] / images * 1e6:.1f} us per image"
        )
    per_image = (peaks[small] - peaks[10_000]) / (small - 10_000)
    print(f"driver memory per image ({profile}): {per_image:.0f} bytes")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--photos", type=int, default=5000)
    ap.add_argument("--small", type=int, default=200_000)
    ap.add_argument("--profile", default="clean", help="the small images' profile in generate.py (many: with findings)")
    ap.add_argument("--skip-speed", action="store_true")
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--driver", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.serve is not None:
        return serve(args.serve)
    if args.driver is not None:
        return driver(*args.driver)
    n = max(1, min(4, len(os.sched_getaffinity(0)) - 2))
    cores = pin(n + 2)
    print(f"{n} workers, pinned to cores {cores}, load {os.getloadavg()}")
    clusters = {"one": start_cluster(1), "n": start_cluster(n)}
    addresses = {which: address for which, (_, address) in clusters.items()}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            if not args.skip_speed:
                photos = generate.generate("export", Path(tmp) / "photos", args.photos)
                speed(f"{args.photos} photos", photos.yaml_path, addresses, args.rounds, n)
                small = generate.generate(args.profile, Path(tmp) / "small", args.small)
                speed(f"{args.small} small images", small.yaml_path, addresses, args.rounds, n)
            if not args.skip_memory:
                memory(args.small, addresses["n"], tmp, args.profile)
    finally:
        for proc, _ in clusters.values():
            proc.stdin.close()
            proc.wait(timeout=60)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
