"""Host code calling the parser, as a type checker sees it.

The test suite checks this file with `mypy --strict`: the parser's stub gives
`parse_yolo` its parameter and result types, so a wrong call or a misread
record is caught before it runs.
"""

from velmor_rt.data.labelspace import LabelSpace
from velmor_rt.data.parsers.yolo_txt import parse_yolo
from velmor_rt.data.schema import ImageRecord


def load_split(yaml_path: str, class_names: list[str], split: str = "train") -> list[ImageRecord]:
    """Parse one split, mapping every class name to its position in `class_names`."""
    labelspace = LabelSpace({name: index for index, name in enumerate(class_names)})
    # `images_root` is part of the parsers' shared signature; this parser ignores it.
    return parse_yolo(yaml_path, labelspace, images_root="", split=split)


def boxes_per_category(records: list[ImageRecord]) -> dict[int, int]:
    """Count the instances of each category id over a split."""
    counts: dict[int, int] = {}
    for record in records:
        for instance in record.instances:
            counts[instance.category_id] = counts.get(instance.category_id, 0) + 1
    return counts


def pixel_area(record: ImageRecord) -> int:
    """The image's area in pixels, which a YOLO label file cannot give before parsing."""
    return record.width * record.height
