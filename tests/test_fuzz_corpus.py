"""The fuzz corpus, replayed through the installed module: every saved input
must still pass the fuzzer's oracle (no SystemError, no result returned with
an exception set, well-formed records from the genuine namespace)."""

import pytest
from conftest import CORPUS


def test_corpus_is_there():
    assert len(CORPUS) >= 20


@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
def test_replay(fuzz_targets, path):
    fuzz_targets.one_input(path.read_bytes())
    assert fuzz_targets.m.__dict__ == fuzz_targets.NAMESPACE
