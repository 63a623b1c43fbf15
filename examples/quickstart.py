"""Build a BM25 model on a small corpus and rank a few queries."""

import tallyrank

texts = [
    "the quick brown fox jumps over the lazy dog",
    "a fast brown fox leaps over a sleeping dog",
    "lazy afternoons by the river",
    "the dog barks at the mail carrier",
    "foxes are wild animals related to dogs",
    "a quick guide to brewing coffee",
]
corpus = [text.split() for text in texts]

model = tallyrank.BM25()
model.set_model(corpus, k=1.5, b=0.75)

queries = [["quick", "fox"], ["lazy", "dog"], ["coffee"]]
scores, numbers = model.get_topk(queries, n=3)
for query, best_scores, best_numbers in zip(queries, scores, numbers):
    print("query:", " ".join(query))
    for rank, (score, number) in enumerate(zip(best_scores, best_numbers), start=1):
        print(f"  {rank}. [{score:.4f}] doc {number}: {texts[number]}")

print("top document per query:", model.get_topk_docs(queries, texts, n=1))
