"""atheris harness for the Python surface: one object of a random class, then a
random sequence of calls on it (assignments, builds, queries, saves, loads)
with arguments of random types and values.

    python fuzz/fuzz_api.py DIR -max_total_time=600 -timeout=10
"""

import copy
import os
import pickle
import sys

import atheris

with atheris.instrument_imports():
    import common
    import gen
import tallyrank
from common import GUARD, MODELS, PHYS, SAFE_BYTES, WORK, Finding, call, guarded, watched_load

CLASSES = [tallyrank.Base] + MODELS
FIELDS = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
OWN = {"k", "b", "delta", "eps", "max_iter", "optk_set"}
PATH = os.path.join(WORK, "api.pkl")
recorder = common.Recorder("api")


class Run:
    def __init__(self, data):
        self.g = gen.Gen(atheris.FuzzedDataProvider(data))
        self.cls = self.g.pick(CLASSES)
        self.m = self.cls()
        # Evil objects make any conversion fail or loop in their own way; with
        # them the guard only keeps the machine safe.
        self.tainted = False
        self.evils = []
        self.big_done = False
        self.reentered = False

    # -------------------------------------------------------------- values

    def value_for(self, name):
        g = self.g
        kind = g.int(0, 9)
        if kind == 0:
            self.tainted = True
            return gen.Evil(g, g.number() if name in ("doc_n", "max_iter") else g.float())
        if kind == 1:
            return g.plain()
        if name in ("doc_n", "max_iter"):
            return g.number()
        if name in ("avgdl", "k", "b", "delta", "eps"):
            return g.float() if g.int(0, 5) else g.number()
        if name == "dl":
            return self.seq(
                [g.number() if g.int(0, 5) == 0 else g.int(0, 9) for _ in range(g.int(0, 12))]
            )
        if name == "freq":
            return self.seq(
                [
                    self.mapping(lambda: g.number() if g.int(0, 5) == 0 else g.int(0, 4))
                    for _ in range(g.int(0, 8))
                ]
            )
        if name == "tf":
            return self.mapping(lambda: self.seq([g.float() for _ in range(g.int(0, 10))]))
        return self.mapping(g.float)  # df, idf, optk_set

    def seq(self, items):
        s = self.g.seq(items)
        self.tainted |= isinstance(s, (gen.Lying, gen.ListSub))
        return s

    def mapping(self, value):
        g = self.g
        d = {}
        for _ in range(g.int(0, 5)):
            key = g.pick(["a", "b", "c", "é", b"a", b"\xff", bytearray(b"b"), "\ud800", 1, None])
            try:
                d[key] = value()
            except TypeError:  # bytearray keys are unhashable
                pass
        if g.int(0, 8) == 0:
            self.tainted = True
            evil = gen.Evil(g, g.float(), victim=d)
            self.evils.append(evil)
            d["evil"] = evil
        return d

    def corpus(self):
        c = self.g.corpus()
        self.tainted = True  # Lying, ListSub and Evil tokens may be anywhere
        return c

    def queries(self):
        q = self.g.corpus()
        # a lying length makes the harness's own estimate of the request a lie too
        self.tainted |= (
            odd(q)
            or isinstance(q, (list, tuple))
            and any(odd(d) or isinstance(d, (list, tuple)) and any(map(odd, d)) for d in q)
        )
        if self.g.int(0, 7) == 0 and isinstance(q, list) and len(q) <= 8:
            q *= min(self.g.count(), 2**20)
        return q

    # -------------------------------------------------------------- checks

    def do(self, where, fn, *args, expect_refusal=False):
        # now and then, finalizers that use the model run in the middle of the call
        self.reentered = not expect_refusal and self.g.int(0, 5) == 0
        if self.reentered:
            self.tainted = False
            reentry = common.Reentry(common.model_actions(self.m, PATH), first=self.g.int(0, 7))
            again = (lambda: fn(*args)) if where.startswith("read ") else None
            out = common.reentrant(where, reentry, fn, *args, again=again)
        elif self.tainted:
            self.tainted = False
            out = call(where, fn, *args)
        else:
            out = guarded(where, fn, *args, expect_refusal=expect_refusal)
        for evil in self.evils:
            # Python stops a loop over a dict that changes size; a conversion
            # that follows the new entries never ends if each adds another.
            # (A failed conversion may be tried again: a few calls are fine.)
            if evil.mode == 2 and evil.calls > 3 and isinstance(evil.victim, dict):
                raise Finding(
                    f"{where}: a dict conversion followed {evil.calls - 1} "
                    "entries added during the conversion"
                )
        self.evils.clear()
        return out

    def docs(self):
        """doc_n, or None when the model's state is not what it reports."""
        n = call("read doc_n", getattr, self.m, "doc_n")
        return n if isinstance(n, int) else None

    def sized(self, where, fn, *args, q=1, top=0):
        """A query: run it when it is small, insist on a refusal when it
        cannot fit in memory, skip it in between."""
        n = self.docs()
        if n is None:
            return
        if "scores" in where:
            least = q * n * 32
        else:
            least = n * 12 + q * top * 48 if q else 0
        most = n * 100 + q * n * 48 + q * top * 100
        if most <= SAFE_BYTES and q <= 4096:
            self.do(where, fn, *args)
        elif least > PHYS and GUARD.active:
            self.do(where, fn, *args, expect_refusal=True)

    # -------------------------------------------------------------- steps

    def step(self):
        g, m = self.g, self.m
        op = g.int(0, 15)
        if op == 0:
            name = g.pick(FIELDS + sorted(OWN))
            if name in OWN and not hasattr(m, name):
                return
            self.do(f"assign {name}", setattr, m, name, self.value_for(name))
        elif op == 1:
            name = g.pick(FIELDS + sorted(OWN))
            if not hasattr(type(m), name):
                return
            if name in ("tf", "freq", "dl"):
                n = self.docs() or 0
                if n >= 10**4:  # rows of doc_n weights: see big_rows
                    return
            self.do(f"read {name}", getattr, m, name)
        elif op == 2:
            self.do("init", m.init, self.corpus())
        elif op == 3:
            self.do("set_idf", m.set_idf)
        elif op == 4:
            self.set_tf()
        elif op == 5:
            self.set_model()
        elif op == 6:
            q = self.queries()
            self.sized("get_scores", m.get_scores, q, q=self.length(q))
        elif op in (7, 8):
            q, top = self.queries(), self.top()
            args = (q, top) if g.bool() else (q,)
            self.sized("get_topk", m.get_topk, *args, q=self.length(q), top=self.topint(args))
        elif op == 9:
            q, top = self.queries(), self.top()
            docs = self.seq([g.token() for _ in range(g.int(0, 8))])
            self.sized(
                "get_topk_docs",
                m.get_topk_docs,
                q,
                docs,
                top,
                q=self.length(q),
                top=self.topint((q, top)),
            )
        elif op == 10:
            n = self.docs()
            if n is not None and n <= 10**5:
                out = self.do("save_model", m.save_model, PATH)
                if self.reentered and not isinstance(out, BaseException):
                    common.same_save(m, PATH, "save_model with finalizers")
                if not isinstance(out, BaseException) and os.path.exists(PATH):
                    watched_load("load_model", self.cls().load_model, PATH, os.path.getsize(PATH))
        elif op == 11:
            if os.path.exists(PATH):
                watched_load("load_model", m.load_model, PATH, os.path.getsize(PATH))
        elif op == 12:
            texts = self.seq([g.token() for _ in range(g.int(0, 6))])
            out = self.do("save_corpus", m.save_corpus, g.pick([PATH, WORK, "", "\0"]), texts)
            if not isinstance(out, BaseException):
                watched_load("load_corpus", m.load_corpus, PATH, os.path.getsize(PATH))
        elif op == 13:
            self.misc() if g.int(0, 3) else self.many_results()
        elif op == 14:
            self.big_rows()
        else:
            self.do(
                "Base.set_model", tallyrank.Base.set_model, m, self.corpus(), g.float(), g.float()
            )

    def length(self, q):
        try:
            return max(len(q), 0)
        except Exception:
            return 0

    def top(self):
        g = self.g
        n = self.docs() or 0
        return g.pick(
            [0, 1, 5, n, n + 1, max(n - 1, 0), g.number(), gen.Evil(g, g.int(0, 5)), -1, 1.5, None]
        )

    def topint(self, args):
        top = args[1] if len(args) > 1 else 5
        if isinstance(top, gen.Evil):
            self.tainted = True
            return 5
        return top if isinstance(top, int) and top >= 0 else 0

    def params(self):
        g = self.g
        names = {
            tallyrank.BM25: 2,
            tallyrank.BM11: 1,
            tallyrank.BM15: 1,
            tallyrank.BM25L: 3,
            tallyrank.BM25Plus: 3,
            tallyrank.BM25T: 4,
            tallyrank.TFIDF: 0,
            tallyrank.Base: 2,
        }[self.cls]
        out = [g.float() if g.int(0, 7) else g.pick([1, "x", None]) for _ in range(names)]
        if self.cls is tallyrank.BM25T:
            out[3] = g.pick([g.int(0, 200), 0, -1, 2**32, 1.5])
        if g.int(0, 10) == 0:
            out.append(g.float())  # one argument too many
        return out

    def set_tf(self):
        n = self.docs()
        if n is None or n > 10**6:
            return  # needs dl and freq of doc_n entries: only a big build gets there
        self.do("set_tf", self.m.set_tf, *self.params())
        if self.g.bool():
            self.do("Base.set_tf", tallyrank.Base.set_tf, self.m, self.g.float(), self.g.float())

    def set_model(self):
        args = self.params()
        if self.cls is tallyrank.BM25T:
            args[3:4] = [min(a, 200) if isinstance(a, int) else a for a in args[3:4]]
        self.do("set_model", self.m.set_model, self.corpus(), *args)

    def misc(self):
        g, m = self.g, self.m
        op = g.int(0, 4)
        if op == 0 and self.cls is tallyrank.BM25T:
            self.do(
                "compute_optimal_k",
                m.compute_optimal_k,
                g.pick(["a", "zz", b"a", "\ud800", 1]),
                g.float(),
                g.float(),
                g.float(),
                g.pick([0, 1, 50, 200, -1, 2**32]),
            )
        elif op == 1:
            for f in (copy.copy, copy.deepcopy, pickle.dumps):
                out = call(f"{f.__name__} of a model", f, m)
                if not isinstance(out, BaseException):
                    raise Finding(f"{f.__name__} of a model succeeded")
        elif op == 2:
            self.do("init([])", m.init, [])
        elif op == 3:
            for name in FIELDS:  # every field into a fresh object of the same class
                value = call("read", getattr, m, name) if name not in ("tf", "freq") else None
                if value is not None and not isinstance(value, BaseException):
                    self.do(f"assign {name}", setattr, self.cls(), name, value)
        else:
            self.do(
                "base method on the model",
                g.pick([tallyrank.Base.save_model, tallyrank.Base.load_model]),
                m,
                PATH,
            )

    def big_rows(self):
        """A model whose tf rows each hold doc_n weights, built cheaply: read
        whole, they may not fit in memory, and reading them must say so."""
        g, m = self.g, self.m
        if self.cls in (tallyrank.Base, tallyrank.BM25T) or self.big_done:
            return
        self.big_done = True  # a second one adds time, not cases
        n = g.pick([10**5, 10**6, 2**20])
        terms = g.int(1, 2**12)
        m.doc_n = n
        m.dl = [1] * n
        m.freq = [{}] * n
        m.df = {f"t{i}": 1.0 for i in range(terms)}
        self.do("set_tf of many rows", m.set_tf, *[1.5, 0.75, 1.0][: self.params_count()])
        if self.docs() != n or call("read df", lambda: len(m.df)) != terms:
            self.m = self.cls()  # a finalizer changed the model once set_tf was done
            return
        weights = terms * n
        if weights * 100 <= SAFE_BYTES:
            self.do("read tf", getattr, m, "tf")
            self.do("save_model", m.save_model, PATH)
            if os.path.exists(PATH):  # loading millions of weights is the files harness's job
                os.remove(PATH)
        elif weights * 32 > PHYS and GUARD.active:
            self.do(
                "read tf of more weights than memory holds", getattr, m, "tf", expect_refusal=True
            )
            self.do(
                "save_model of more weights than memory holds",
                m.save_model,
                PATH,
                expect_refusal=True,
            )
        self.sized("get_scores", m.get_scores, [[f"t{i}" for i in range(4)]])
        self.m = self.cls()  # the next steps start small again

    def many_results(self):
        """A small corpus and many queries: the results alone may not fit."""
        g, m = self.g, self.m
        n = g.pick([10**3, 10**4, 10**5, 10**6])
        m.doc_n = n
        queries = [[g.pick(["a", "zz"])] if g.bool() else []] * g.pick([1, 100, 10**4, 10**6])
        top = g.pick([1, n // 2, n])
        docs = ["d"] * n
        which = g.int(0, 1)
        if which:
            self.sized("get_topk", m.get_topk, queries, top, q=len(queries), top=top)
        else:
            self.sized(
                "get_topk_docs", m.get_topk_docs, queries, docs, top, q=len(queries), top=top
            )
        self.m = self.cls()

    def params_count(self):
        return {
            tallyrank.TFIDF: 0,
            tallyrank.BM11: 1,
            tallyrank.BM15: 1,
            tallyrank.BM25: 2,
            tallyrank.BM25L: 3,
            tallyrank.BM25Plus: 3,
        }[self.cls]


def odd(x):
    """An object that lies about its length, edits itself, or breaks conversions."""
    return isinstance(x, (gen.Lying, gen.ListSub, gen.Evil))


@atheris.instrument_func
def steps(data):
    # A file left by an earlier input would make this one depend on it (and a
    # large one slow to load): every input starts without one.
    if os.path.exists(PATH):
        os.remove(PATH)
    r = Run(data)
    for _ in range(r.g.int(1, 12)):
        r.step()
        if not r.g.left():
            break


def one_input(data):
    recorder.run(steps, data)


def main():
    common.warm_up()
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
