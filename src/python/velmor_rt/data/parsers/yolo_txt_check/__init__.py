"""`yolo-txt check`: every problem of a YOLO export in one pass, the findings that
would not stop the parse but spoil training, and a summary per split.

Each split is walked by parse_yolo's own walk (`walk`), which records every
problem with its place and goes on, under a label space that keeps every class.
So the first problem of a split is the very error parse_yolo raises on it, and
the places come from the walk, never from the messages. The same walk hands over
each boxed line's facts and the split's layout, and each image's facts are
computed right after its decode, on the thread that decoded it: the files are
read once. Every kind of finding is a module of `findings`, listed in its one
registry; `check` runs them over the walks into one `model.Report`, and the
writers of `output` show it. On a Dask cluster (`cluster`), each split is walked
in ranges on the workers (`shard`), the kinds about one image run there, and
the merged ranges feed the others here, for the same report.
"""
