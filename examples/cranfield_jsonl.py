"""Write the bundled Cranfield collection as JSONL, for the command line.

    python examples/cranfield_jsonl.py OUT_FOLDER

writes OUT_FOLDER/cranfield.jsonl (one abstract a line: {"id": "1", "title":
..., "text": title and text}) and OUT_FOLDER/queries.jsonl ({"id": "1",
"text": ...}, numbered by position as cranqrel numbers them), read as
examples/cranfield_eval.py reads them. Then, for instance:

    tallyrank build OUT_FOLDER/cranfield.jsonl cranfield-store
    tallyrank search cranfield-store "laminar flow over a flat plate"
    tallyrank search cranfield-store --queries OUT_FOLDER/queries.jsonl --format trec
"""

import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cranfield_eval import DEFAULT_DATA, read_records  # noqa: E402


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "cranfield.jsonl", "w", encoding="utf-8") as f:
        for doc_id, parts in read_records(DEFAULT_DATA / "cran.all.1400", "TW"):
            title = parts.get("T", "")
            text = (title + " " + parts.get("W", "")).strip()
            f.write(json.dumps({"id": str(doc_id), "title": title, "text": text}) + "\n")
    with open(out / "queries.jsonl", "w", encoding="utf-8") as f:
        for position, (_, parts) in enumerate(read_records(DEFAULT_DATA / "cran.qry", "W"), 1):
            f.write(json.dumps({"id": str(position), "text": parts.get("W", "")}) + "\n")


if __name__ == "__main__":
    main()
