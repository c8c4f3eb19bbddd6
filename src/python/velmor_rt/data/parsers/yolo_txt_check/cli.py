"""`yolo-txt`: its arguments, its help, and the run of `yolo-txt check`."""

import argparse
import importlib
import io
import os
import sys
import textwrap
from contextlib import nullcontext

from .check import Options, run_check
from .cluster import ClusterUnusable, connected
from .decoder_lines import named_lines
from .findings import REGISTRY, kinds
from .findings.similar import SIMILAR_DISTANCE
from .host import engine
from .model import CheckFailed, escaped
from .output import files
from .output.json import print_json
from .output.text import print_report

PROG = "yolo-txt"
PURPOSE = (
    "Check a YOLO export: every problem parse_yolo would stop at, in walk order, the findings "
    "that would not stop it but spoil training, and a summary per split."
)
USAGE = (
    "%(prog)s check DATA_YAML [SPLIT ...] [--workers N | --scheduler ADDRESS] [--json] [--plot FILE.png] "
    "[--html FILE.html] "
    "[--select KIND,...] [--ignore KIND,...] [--strict] [--min-box PX] [--similar-distance N] [--all]"
)
EXIT_STATUSES = (
    ("0", "no problems (findings alone included, unless --strict)"),
    ("1", "any problem, or under --strict any finding reported"),
    ("2", "a usage error"),
    ("130", "interrupted (Ctrl-C)"),
)
# The extras install from the checkout; quoted, the brackets are no pattern in any shell.
PLOT_HINT = "--plot needs matplotlib: pip install '.[plot]' from the checkout"
HTML_HINT = "--html needs jinja2: pip install '.[report]' from the checkout"
LIBRARIES = {"--plot": ("matplotlib", PLOT_HINT), "--html": ("jinja2", HTML_HINT)}
# The facts an output draws on whatever kinds are selected: the page's class
# samples tell near twins apart by the images' perceptual hashes.
OUTPUT_NEEDS = {"--html": frozenset({"image:phash"})}
SCHEDULER_HINT = "--scheduler needs distributed: pip install '.[distributed]' from the checkout"


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of 1 or more, not {text!r}")
    return value


def scheduler(text):
    """A Dask scheduler's address, or local:N for a cluster of N workers started here."""
    if text.startswith("local:"):
        count = text[len("local:") :]
        if not count.isdecimal() or int(count) < 1:
            raise argparse.ArgumentTypeError(f"local:N takes a whole number of workers, 1 or more, not {text!r}")
    elif not text:
        raise argparse.ArgumentTypeError("must be a scheduler's address, or local:N")
    return text


def pixels(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"must be a number of pixels, 0 or more, not {text!r}")
    return value


def hash_bits(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= engine.PHASH_BITS:
        raise argparse.ArgumentTypeError(f"must be a whole number of bits from 0 to {engine.PHASH_BITS}, not {text!r}")
    return value


def kind_list(text):
    names = [k.strip() for k in text.split(",") if k.strip()]
    unknown = [k for k in names if k not in REGISTRY]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown kind {', '.join(map(repr, unknown)) or repr(text)}; the kinds are: {', '.join(REGISTRY)}"
        )
    return names


def outputs(args):
    """(option, path) of every output file asked for."""
    return [(option, path) for option, path in (("--plot", args.plot), ("--html", args.html)) if path is not None]


def outputs_need(args):
    """The facts the outputs asked for draw on, beyond the selected kinds'."""
    return frozenset().union(*(OUTPUT_NEEDS.get(option, ()) for option, _ in outputs(args)))


def clash(option, path, args):
    """Why the output file at `path` would overwrite a file the run reads or
    writes besides, or None; data.yaml's directories are asked once it loads."""
    here = files.identity(path)
    if here == files.identity(args.data_yaml):
        return "it is the data.yaml checked"
    for other, other_path in outputs(args):
        if other != option and here == files.identity(other_path):
            return f"it is the {other} file too"
    try:
        st = os.fstat(1)
    except OSError:  # closed
        return None
    if here == (st.st_dev, st.st_ino):
        return "it is the standard output, which the report is printed to"
    return None


def refuse_outputs_in(args):
    """What the check calls with each split's directories before it walks them:
    a usage error for an output file inside one."""

    def refuse(dirs):
        for option, path in outputs(args):
            for split, pair in dirs.items():
                for what, directory in zip(("images", "labels"), pair, strict=True):
                    if directory is not None and files.within(path, directory):
                        build_parser().error(
                            f"{option} {path}: cannot be written: it is inside the {what} directory of split "
                            f"{split!r}, which the check reads"
                        )

    return refuse


def check_epilog():
    """The kinds of finding, from the registry, and the exit statuses."""
    width = max(len(kind.name) for kind in kinds())
    lines = ["kinds of finding (--select, --ignore):"]
    lines += [f"  {kind.name:<{width}}  {kind.summary}" for kind in kinds()]
    lines += ["", "exit status:"]
    lines += [f"  {status:<3}  {meaning}" for status, meaning in EXIT_STATUSES]
    return "\n".join(lines)


class Parser(argparse.ArgumentParser):
    """Its usage errors, which may quote any argument, shown escaped as every message is."""

    def error(self, message):
        super().error(escaped(message))


def build_parser():
    parser = Parser(
        prog=PROG,
        usage=USAGE,
        description=PURPOSE,
        epilog=check_epilog(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        add_help=False,
    )
    parser.add_argument("-h", "--help", action="store_true", help="show this help and exit")
    parser.add_argument("command", choices=["check"], help="the one command")
    parser.add_argument("data_yaml", metavar="DATA_YAML", help="the export's data.yaml")
    # A default keeps argparse from listing SPLIT among the missing arguments.
    parser.add_argument(
        "splits", nargs="*", default=[], metavar="SPLIT", help="splits to check (default: all data.yaml fills in)"
    )
    parser.add_argument(
        "--workers", type=positive_int, metavar="N", help="images decoded at once (default: one fewer than the cores)"
    )
    parser.add_argument(
        "--scheduler",
        type=scheduler,
        metavar="ADDRESS",
        help="check the images on the workers of the Dask scheduler at ADDRESS; local:N starts N workers here",
    )
    parser.add_argument("--json", action="store_true", help="print one JSON object in place of the table")
    parser.add_argument("--plot", metavar="FILE.png", help="draw instances per class and box sizes in pixels")
    parser.add_argument("--html", metavar="FILE.html", help="write a page of the results with pictures")
    parser.add_argument("--select", type=kind_list, metavar="KIND,...", help="report only these kinds of finding")
    parser.add_argument("--ignore", type=kind_list, metavar="KIND,...", help="never report these kinds of finding")
    parser.add_argument("--strict", action="store_true", help="exit 1 on any reported finding, as on a problem")
    parser.add_argument(
        "--min-box", type=pixels, default=2.0, metavar="PX", help="a kept box under PX pixels wide or high is tiny"
    )
    parser.add_argument(
        "--similar-distance",
        type=hash_bits,
        default=SIMILAR_DISTANCE,
        metavar="N",
        help=f"images whose perceptual hashes differ in N bits or fewer are near twins (default {SIMILAR_DISTANCE})",
    )
    parser.add_argument(
        "--all",
        action="store_true",
        help="list every place, not the first 20 of each kind, and show every entry in the page, not the first 50",
    )
    return parser


def top_help():
    return "\n".join(
        [
            f"usage: {PROG} check DATA_YAML [SPLIT ...] [options]",
            "",
            f"{PROG}: the YOLO export checker of velmor_rt's yolo_txt parser.",
            "",
            "commands:",
            textwrap.fill(PURPOSE, 79, initial_indent="  check  ", subsequent_indent=" " * 9),
            "",
            f"'{PROG} check --help' lists its options, the kinds of finding and the exit statuses.",
            "",
        ]
    )


def help_asked(argv):
    """The help text asked for, or None: the check's own after `check`, else the command's."""
    if not any(arg in ("-h", "--help") for arg in argv):
        return None
    words = [arg for arg in argv if not arg.startswith("-")]
    return build_parser().format_help() if words[:1] == ["check"] else top_help()


def parse_args(argv):
    argv = sys.argv[1:] if argv is None else list(argv)
    text = help_asked(argv)
    if text is not None:
        sys.stdout.write(text)
        sys.exit(0)
    parser = build_parser()
    args = parser.parse_intermixed_args(argv)
    for option, path in outputs(args):
        library, hint = LIBRARIES[option]
        try:
            importlib.import_module(library)
        except ImportError:
            parser.error(hint)
        reason = files.unwritable(path) or clash(option, path, args)
        if reason:
            parser.error(f"{option} {path}: cannot be written: {reason}")
    if args.scheduler is not None:
        refuse_with_scheduler(parser, args)
    selected = set(args.select or REGISTRY) - set(args.ignore or ())
    args.kinds = frozenset(selected)
    return args


def refuse_with_scheduler(parser, args):
    """Usage errors of --scheduler: the options it excludes, and no distributed to run it."""
    if args.workers is not None:
        parser.error("--workers and --scheduler exclude each other: the cluster's workers check the images")
    try:
        importlib.import_module("distributed")
    except ImportError:
        parser.error(SCHEDULER_HINT)


def main(argv=None):
    args = parse_args(argv)
    try:
        # One hold for the walks and the page's thumbnails: an image's line is shown once.
        with named_lines():
            return run(args)
    except CheckFailed as exc:
        print(escaped(f"yolo-txt: {exc}"), file=sys.stderr)
        return 1
    except ClusterUnusable as exc:
        print(escaped(f"yolo-txt: {exc}"), file=sys.stderr)
        return 2
    except MemoryError:
        # A dataset too large for this machine: one line, and no traceback.
        print(escaped(f"yolo-txt: {args.data_yaml}: ran out of memory checking it"), file=sys.stderr)
        return 1


def run(args):
    # A character stdout's encoding lacks (a letter beyond ASCII, under an ASCII
    # locale) is printed as a backslash escape, where a strict encoder would end
    # the report with a traceback.
    if isinstance(sys.stdout, io.TextIOWrapper) and sys.stdout.errors == "strict":
        sys.stdout.reconfigure(errors="backslashreplace")
    options = Options(
        args.workers,
        sys.stderr.isatty(),
        args.kinds,
        args.min_box,
        similar_distance=args.similar_distance,
        outputs_need=outputs_need(args),
        box_sizes=args.plot is not None,
        page=args.html is not None,
    )
    guard = refuse_outputs_in(args) if outputs(args) else None
    with on_cluster(args.scheduler) as client:
        checked = run_check(args.data_yaml, args.splits, options, before_walks=guard, client=client)
    report = checked.report
    try:
        if args.json:
            print_json(report)
        else:
            print_report(report, args.kinds, args.all)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader stopped reading (`| head`): the rest of the report, and the
        # flush at exit, go nowhere. The status is still the check's.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    if args.plot is not None and report.splits and write_output("plot", write_plot_file, args, checked):
        return 2
    if args.html is not None and write_output("page", write_page_file, args, checked):
        return 2
    failed = report.problem_count() or (args.strict and report.finding_count())
    return 1 if failed else 0


def on_cluster(scheduler):
    """The Dask client the check runs on (None: this process's threads)."""
    return nullcontext() if scheduler is None else connected(scheduler)


def write_plot_file(args, checked):
    from .output.plot import write_plot

    write_plot(args.plot, checked)


def write_page_file(args, checked):
    from .output.page import write_page

    write_page(args.html, checked, args.kinds, args.all, args.workers)


def write_output(what, writer, args, checked):
    """An output file written; True when it could not be."""
    try:
        writer(args, checked)
    except OSError as exc:
        print(escaped(f"yolo-txt: cannot write the {what}: {exc}"), file=sys.stderr)
        return True
    return False


if __name__ == "__main__":
    sys.exit(main())
