"""Model files written by an earlier build load and answer bit for bit as then
(tests/data/model_files: one file per class, with the answers it gave)."""

import json
from pathlib import Path

import pytest

import tallyrank

FILES = Path(__file__).parent / "data" / "model_files"
RECORD = json.loads((FILES / "expected.json").read_text())


def hexes(rows):
    return [[s.hex() for s in row] for row in rows]


@pytest.mark.parametrize("name", sorted(RECORD["expected"]))
def test_earlier_file_loads_and_answers_as_then(name, tmp_path):
    expected = RECORD["expected"][name]
    model = getattr(tallyrank, name)()
    model.load_model(str(FILES / f"{name}.pkl"))
    queries = RECORD["queries"]
    assert hexes(model.get_scores(queries)) == expected["scores"]
    scores, numbers = model.get_topk(queries, 3)
    assert hexes(scores) == expected["top_scores"]
    assert numbers == expected["top_numbers"]
    # Written again, it holds the same fields; each document's freq lists its
    # terms in byte order now. Written by this build, a file saves again to
    # the same bytes.
    model.save_model(str(tmp_path / "again.pkl"))
    again = getattr(tallyrank, name)()
    again.load_model(str(tmp_path / "again.pkl"))
    for field in ("doc_n", "dl", "freq", "df", "idf", "tf", "k", "b", "delta", "optk_set"):
        if hasattr(model, field):
            assert repr(getattr(again, field)) == repr(getattr(model, field)), field
    again.save_model(str(tmp_path / "third.pkl"))
    assert (tmp_path / "third.pkl").read_bytes() == (tmp_path / "again.pkl").read_bytes()
