"""Values drawn from fuzzer bytes: odd numbers, tokens of every accepted and
refused kind, plain data for pickles, and objects that misbehave while the
library converts them."""

import itertools
import math
import struct
import sys
from pathlib import Path

from common import PHYS

NAN_PAYLOAD = struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\x7f")[0]
FLOATS = [
    0.0,
    -0.0,
    1.0,
    1.5,
    0.75,
    -1.0,
    1e-300,
    5e-324,
    1e308,
    -1e308,
    sys.float_info.max,
    math.inf,
    -math.inf,
    math.nan,
    NAN_PAYLOAD,
    2.0**53 + 1,
]
BIG = [
    2**31 - 1,
    2**31,
    2**32 - 1,
    2**32,
    2**32 + 1,
    2**53,
    2**63 - 1,
    2**63,
    2**64 - 1,
    2**64,
    10**12,
    10**18,
    10**100,
    -1,
    -(2**31),
    -(2**63),
    -(2**64),
]
# Pieces of 16 bytes, in three groups: a term of one piece of each group has
# the same std::hash as every other such term under 64-bit libstdc++
# (tests/cpp/collide.cpp writes them).
PIECES = [
    group.splitlines()
    for group in (
        Path(__file__).resolve().parent.parent / "tests" / "data" / "colliding_pieces.txt"
    )
    .read_text("ascii")
    .strip()
    .split("\n\n")
]
TOKENS = [
    "a",
    "b",
    "c",
    "d",
    "",
    "é",
    "日本",
    "a b",
    "\x00",
    b"a",
    b"b",
    b"\xff",
    b"\xc3",
    bytearray(b"c"),
    bytearray(b"\xfe"),
    "\ud800",
    "x" * 300,
]


def colliding(n):
    """n distinct terms that an unkeyed hash sends to one slot chain."""
    return ["".join(p) for p in itertools.islice(itertools.product(*PIECES), n)]


class Gen:
    def __init__(self, fdp):
        self.fdp = fdp

    def left(self):
        return self.fdp.remaining_bytes()

    def int(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi) if self.left() else lo

    def bool(self):
        return self.fdp.ConsumeBool() if self.left() else False

    def pick(self, seq):
        return seq[self.int(0, len(seq) - 1)]

    def float(self):
        kind = self.int(0, 3)
        if kind == 3 and self.left() >= 8:
            return self.fdp.ConsumeRegularFloat() if self.bool() else self.fdp.ConsumeFloat()
        return self.pick(FLOATS)

    def count(self):
        """A non-negative count: mostly small, sometimes a boundary, a share of
        physical memory, or beyond anything that fits."""
        kind = self.int(0, 9)
        if kind <= 5:
            return self.int(0, 40)
        if kind == 6:
            return self.int(0, 2**20)
        if kind == 7:
            return max(0, PHYS // self.int(1, 128))
        return self.pick([b for b in BIG if b >= 0])

    def number(self):
        """Any int: a count, or negative, or huge."""
        return self.pick(BIG) if self.int(0, 3) == 0 else self.count()

    def text(self):
        return self.pick(["a", "b", "c", "é", "", "日本 x", "\ud800", "x" * 50])

    def token(self):
        if self.int(0, 15) == 0:
            return self.pick([None, 1, 1.5, ["a"], Evil(self, "a")])
        t = self.pick(TOKENS)
        return bytearray(t) if isinstance(t, bytearray) else t

    def seq(self, items, outer=True):
        """A sequence of the items in one of the forms Python may pass."""
        form = self.int(0, 12)
        if form <= 7:
            return list(items)
        if form == 8:
            return tuple(items)
        if form == 9:
            return Lying(self, list(items))
        if form == 10:
            return iter(items)  # not a sequence
        if form == 11:
            return "ab" if outer else b"ab"  # a str is not a list of tokens
        return ListSub(self, items)

    def tokens(self):
        return self.seq([self.token() for _ in range(self.int(0, 6))], outer=False)

    def corpus(self):
        docs = [self.tokens() if self.int(0, 7) else [] for _ in range(self.int(0, 8))]
        if self.int(0, 20) == 0:  # one document repeated many times
            docs = [docs[0] if docs else ["a"]] * self.int(0, 2**17)
        return self.seq(docs)

    def key(self):
        return self.pick(["k", "b", "dl", "doc_n", "corpus", "a", b"a", 1, 1.5, None, (1,)])

    def plain(self, depth=0):
        """Plain data of the kinds a pickle can hold without a global."""
        kind = self.int(0, 11 if depth < 3 else 6)
        if kind == 0:
            return None
        if kind == 1:
            return self.bool()
        if kind == 2:
            return self.number()
        if kind == 3:
            return self.float()
        if kind == 4:
            return self.text()
        if kind == 5:
            return self.pick([b"a", b"\xff", bytearray(b"x")])
        if kind == 6:
            return self.count() % 1000
        if kind == 7:
            return [self.plain(depth + 1) for _ in range(self.int(0, 4))]
        if kind == 8:
            return tuple(self.plain(depth + 1) for _ in range(self.int(0, 3)))
        if kind == 9:
            return {self.key(): self.plain(depth + 1) for _ in range(self.int(0, 3))}
        if kind == 10:
            return self.pick([set(), {1, 2}, frozenset({"a"})])
        return [self.plain(depth + 1)] * self.int(0, 5)


class Evil:
    """A number or token whose conversion runs code: __float__ and __index__
    may raise, mutate a container the library is reading, or lie."""

    def __init__(self, gen, value, victim=None):
        self.mode = gen.int(0, 6)
        self.value = value
        self.victim = victim
        self.budget = 64  # bounded, so that a harness run always ends
        self.calls = 0

    def act(self):
        self.calls += 1
        v = self.victim
        if self.mode == 1:
            raise ValueError("evil")
        if self.mode == 2 and v is not None and self.budget > 0:
            self.budget -= 1
            if isinstance(v, dict):
                v[f"evil{len(v)}"] = self  # converted in turn, if the loop follows
            elif isinstance(v, list):
                v.append(1.0)
        if self.mode == 3 and v is not None:
            v.clear()
        if self.mode == 4 and isinstance(v, list):
            del v[:1]
        if self.mode == 5:
            raise MemoryError

    def __float__(self):
        self.act()
        return float(self.value) if isinstance(self.value, (int, float)) else 1.0

    def __index__(self):
        self.act()
        return self.value if isinstance(self.value, int) else 3


class Lying:
    """A sequence whose __len__ disagrees with its items, or raises."""

    def __init__(self, gen, items):
        self.items = items
        self.lie = gen.pick(
            [None, 0, 1, len(items) + 1, len(items) * 2 + 3, -1, 2**62, 2**40, "raise"]
        )
        self.mutate = gen.int(0, 3)

    def __len__(self):
        if self.lie == "raise":
            raise RuntimeError("no length")
        return len(self.items) if self.lie is None else self.lie

    def __getitem__(self, i):
        if self.mutate == 1:
            self.items.append(self.items[0] if self.items else "z")
        elif self.mutate == 2 and self.items:
            self.items.pop()
        if isinstance(i, int) and i >= 1000:
            raise IndexError(i)
        return self.items[i % len(self.items)] if self.items and self.lie else self.items[i]


class ListSub(list):
    """A list whose __getitem__ is Python code that edits the list."""

    def __init__(self, gen, items):
        super().__init__(items)
        self.mode = gen.int(0, 2)

    def __getitem__(self, i):
        if self.mode == 1 and len(self) > 0:
            super().pop()
        elif self.mode == 2 and len(self) < 100:
            super().append("a")
        return super().__getitem__(i)
