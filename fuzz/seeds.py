"""Write the hand-made seeds of fuzz/corpus: one input per scenario worth
starting from, in the byte encoding fuzz/targets.py reads (first byte: target;
then the target's choices; then the free text). Run: python fuzz/seeds.py"""

from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"
LABEL, YAML, IMAGE, HELPER, REBOUND = range(5)
IGNORE, ERROR, RECORD = range(3)
NAMES_LIST, NAMES_MAP, NAMES_EMPTY, NAMES_NULL, NAMES_NUMBER = range(5)
SPLITS = ["train", "val", "valid", "test", "", "extra", "Val"]

LABELS = {
    "box-polygon-degenerate": b"0 0.5 0.5 0.5 0.5\n\n1 0.1 0.1 0.6 0.1 0.6 0.7\n0 1.5 0.5 0.2 0.2\r\n",
    "field-count": b"0 0.5 0.5 0.5 0.5\n\n0 0.5 0.5 0.5\n",
    "even-fields": b"0 0.1 0.1 0.2 0.2 0.3\n",
    "class-ids": b"007 0.5 0.5 0.2 0.2\n+1 0.5 0.5 0.2 0.2\n-1 0.5 0.5 0.2 0.2\n",
    "class-float": b"3.0 0.5 0.5 0.2 0.2\n",
    "class-unicode-digits": "\u0662 0.5 0.5 0.2 0.2\n".encode(),
    "numbers": b"0 1_0e-1 +.5 5E-1 0.5\n0 1e39 0.5 0.5 0.5\n",
    "non-finite": b"0 nan 0.5 0.5 0.5\n0 -Infinity 0.5 0.5 0.5\n",
    "not-a-number": b"0 0x1 0.5 0.5 0.5\n",
    "unicode-whitespace": "0\u00a00.5\u20030.5 0.5 0.5\u20281 0.5 0.5 0.5 0.5\u0085".encode(),
    "not-utf8": b"0 0.5 0.5 0.5 0.5\n\xff\xfe\n",
    "long-polygon": b"2 " + b" ".join(b"0.%d 0.%d" % (i, 9 - i) for i in range(10)) + b" 0.5\n",
    "negative-size": b"0 0.5 0.5 -0.2 0.2\n",
    "only-breaks": b"\n\r\n\r\n   \n",
}

YAMLS = {
    "empty": (0, b""),
    "list-top": (0, b"- train\n- val\n"),
    "map-names": (0, b"names: {0: person, 2: car}\ntrain: train/images\n"),
    "text-keys": (0, b"names: {'0': person}\ntrain: train/images\n"),
    "parent-dir": (0, b"names: [a]\ntrain: ../" + b"x/train/images\n"),
    "absolute": (0, b"names: [a]\ntrain: /nonexistent/images\n"),
    "number-entry": (0, b"names: [a]\ntrain: 5\n"),
    "null-entry": (0, b"names: [a]\ntrain:\nval: train/images\n"),
    "valid-alias": (2, b"names: [a, b]\nval: train/images\n"),
    "val-alias": (1, b"names: [a, b]\nvalid: train/images\n"),
    "case-sensitive": (6, b"names: [a]\nval: train/images\n"),
    "empty-split-name": (4, b"names: [a]\n'': train/images\n"),
    "syntax-error": (0, b"names: [a\ntrain: train/images\n"),
    "unsafe-tag": (0, b"!!python/object/apply:os.getcwd []\n"),
    "not-utf8": (0, b"names: [\xff]\ntrain: train/images\n"),
    "aliases": (0, b"a: &a [x, x, x]\nb: &b [*a, *a, *a]\nnames: [*b, *b]\ntrain: train/images\n"),
    "labels-file": (0, b"names: [a]\ntrain: train/labels/a.txt\n"),
}

# ext, w-1, h-1, channels, dtype (png/tif only), shape (0 valid, 1 truncated, 2 empty, 3 raw, 4 tail), ...
IMAGES = {
    "png-valid": bytes([0, 11, 7, 1, 0, 0, 0]),
    "png16-gray": bytes([0, 3, 3, 0, 1, 0, 0]),
    "jpg-truncated": bytes([1, 15, 15, 1, 1, 128, 0]),
    "bmp-empty": bytes([2, 4, 4, 1, 2, 0]),
    "tif-rgba-upper": bytes([3, 2, 2, 2, 0, 0, 1]),
    "webp-tail": bytes([4, 5, 5, 1, 4, 8]) + b"trailing",
    "raw-bytes": bytes([0, 0, 0, 1, 0, 3]) + b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR",
}


def write(name, data):
    (CORPUS / name).write_bytes(data)


def main():
    CORPUS.mkdir(exist_ok=True)
    for name, text in LABELS.items():
        write(f"label-{name}", bytes([LABEL, IGNORE, NAMES_LIST]) + text)
    write("label-warning-error", bytes([LABEL, ERROR, NAMES_LIST]) + LABELS["box-polygon-degenerate"])
    write("label-warning-record", bytes([LABEL, RECORD, NAMES_MAP]) + LABELS["box-polygon-degenerate"])
    for names in (NAMES_MAP, NAMES_EMPTY, NAMES_NULL, NAMES_NUMBER):
        write(f"label-names-{names}", bytes([LABEL, IGNORE, names]) + b"2 0.5 0.5 0.5 0.5\n")
    for name, (split, text) in YAMLS.items():
        write(f"yaml-{name}", bytes([YAML, IGNORE, split]) + text)
    for name, choices in IMAGES.items():
        write(f"image-{name}", bytes([IMAGE, IGNORE]) + choices)
    # helper: function, positional count, values..., keyword count
    write("helper-clip-array", bytes([HELPER, 6, 3, 27, 4] + [0, 0, 0, 63] * 4 + [0, 4, 4, 0]))
    write("helper-class-name", bytes([HELPER, 3, 3, 33, 2, 12, 14, 13, 3, 0]))
    write("helper-parse-reentrant-labelspace", bytes([HELPER, 2, 0, 0, 1, 2, 2, 0, 0, 3, 0]))
    write("helper-find-image", bytes([HELPER, 1, 2, 35, 12, 0]))
    write("helper-keywords", bytes([HELPER, 4, 1, 27, 4] + [0, 0, 0, 63] * 4 + [0, 2, 11, 5, 12, 6]))
    # rebound: count, (name, how, ...)...
    write("rebound-image-size", bytes([REBOUND, 0, 12, 2, 0, 0, 0, 0]))
    write("rebound-clip-later", bytes([REBOUND, 1, 18, 1, 1, 11, 3, 0, 9, 0, 0]))
    write("rebound-np-and-instance", bytes([REBOUND, 2, 5, 2, 1, 9, 0, 3, 0, 0, 0, 0]))
    write("rebound-reentrant-labelspace", bytes([REBOUND, 0, 20, 2, 0, 0, 1, 2, 0, 0, 0, 0]))
    # Path fails later with Returns(OddInt(n)): data.yaml opened as descriptor n (stdin, stdout, stderr).
    for fd in range(3):
        write(f"rebound-path-returns-descriptor-{fd}", bytes([REBOUND, 0, 3, 1, 0, 30, fd, 1, 0, 0, 0]))


if __name__ == "__main__":
    main()
