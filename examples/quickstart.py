"""Rank six sentences for three queries with tallyrank.counts.Lucene: BM25 as
Lucene, bm25s and tantivy compute it. Needs NumPy (the arrays extra)."""

import tallyrank.arrays
import tallyrank.counts
from tallyrank.text import Tokenizer

texts = [
    "the quick brown fox jumps over the lazy dog",
    "a fast brown fox leaps over a sleeping dog",
    "lazy afternoons by the river",
    "the dog barks at the mail carrier",
    "foxes are wild animals related to dogs",
    "a quick guide to brewing coffee",
]
tokenize = Tokenizer()  # lower-case, split on anything that is not a letter or digit

model = tallyrank.counts.Lucene()
model.set_model([tokenize(text) for text in texts])  # k=1.5, b=0.75

queries = ["quick fox", "lazy dog", "coffee"]
# matching_only: only documents that hold a query term are ranked; the places
# left over hold UNMATCHED
scores, numbers = tallyrank.arrays.get_topk(
    model, [tokenize(q) for q in queries], n=3, matching_only=True
)
for query, best_scores, best_numbers in zip(queries, scores, numbers):
    print("query:", query)
    for rank, (score, number) in enumerate(zip(best_scores, best_numbers), start=1):
        if number != tallyrank.arrays.UNMATCHED:
            print(f"  {rank}. [{score:.4f}] doc {number}: {texts[number]}")
