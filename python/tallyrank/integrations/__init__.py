"""Retrievers for LLM frameworks, each in a module of its own that imports
its framework only there:

    from tallyrank.integrations.langchain import TallyRankRetriever   # tallyrank[langchain]
    from tallyrank.integrations.llama_index import TallyRankRetriever # tallyrank[llama-index]
    from tallyrank.integrations.haystack import TallyRankBM25Retriever, TallyRankDocumentStore
                                                                       # tallyrank[haystack]

All rank with any tallyrank model class (tallyrank.counts.Lucene unless told
otherwise), tokenise with :class:`Tokenizer` unless given a function of the
caller's, answer batches on several threads through tallyrank.arrays, leave
out documents that score 0 (or NaN) unless asked, and filter by metadata inside
the ranking. The LangChain and LlamaIndex retrievers persist to a folder: the
model's index file and a JSON sidecar with the documents and settings.
"""

from ..text import ENGLISH_STOP_WORDS, Tokenizer

__all__ = ["ENGLISH_STOP_WORDS", "Tokenizer"]
