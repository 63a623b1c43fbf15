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
    # written again, the file is the same to the byte
    model.save_model(str(tmp_path / "again.pkl"))
    assert (tmp_path / "again.pkl").read_bytes() == (FILES / f"{name}.pkl").read_bytes()
