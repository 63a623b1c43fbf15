# The classes in the order the core defines them: Base first, then each model.
from ._core import Base, TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T  # isort: skip
from ._version import __version__ as __version__

__all__ = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
