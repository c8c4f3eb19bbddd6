"""`yolo-txt check`, by the names it has always had: the checker itself is the
package `yolo_txt_check`; this module keeps `python -m ...yolo_txt_cli` and the
names scripts import from here."""

import sys

from velmor_rt.data.parsers.yolo_txt_check.check import check
from velmor_rt.data.parsers.yolo_txt_check.cli import main
from velmor_rt.data.parsers.yolo_txt_check.findings import REGISTRY as KINDS
from velmor_rt.data.parsers.yolo_txt_check.walk import SplitData, image_facts

__all__ = ["KINDS", "SplitData", "check", "image_facts", "main"]

if __name__ == "__main__":
    sys.exit(main())
