"""Pure-Python reference of tallyrank's arithmetic, for bit-exact comparison.

Every formula is evaluated in IEEE double, in the same operation order as the
C++ module, so its results can be compared with the module's bit for bit.

Terms are keyed by ``bytes`` (a str token is encoded as UTF-8, so 'a' and
b'a' are one term).  Use ``keyed(table)`` to bring a table read from the
module to that form and ``bits_equal(a, b)`` to compare two results (floats
by bit pattern, any NaN equal to any NaN, dict keys normalised).  Tables
passed in (tf, idf, df) must be bytes-keyed; the functions that write to
them (get_scores, compute_optimal_k, bm25t_tf) change the dict given.
std_sort_order refuses NaN scores: their order is the module's own choice.

    st = stats(corpus)                  # doc_n, avgdl, dl, freq, df
    idf = base_idf_table(st)            # or tfidf_idf_table(st)
    tf = bm25_tf(st, k, b)              # one row of doc_n floats per term
    tf, optk = bm25t_tf(st, k, b, eps, max_iter)
    m = build("BM25", corpus, 1.2)      # what set_model leaves in a model
    get_scores(tf, idf, n_docs, queries)        # may add 0.0 entries to idf
    get_topk(tf, idf, n_docs, queries, n)       # -> (scores, doc numbers)
    get_topk_docs(tf, idf, n_docs, queries, docs, n)
    std_sort_order(scores)              # libstdc++ std::sort of 0..N-1
    ranked(scores)                      # the module's top-n order, NaN last
"""

import math
import struct

SIZE_MAX = 2**64 - 1
NOT_ENOUGH_DOCS = "Parameter 'n' exceeds the document length."


# --- IEEE helpers -----------------------------------------------------------


def div(a, b):
    """a / b with IEEE semantics for a zero divisor."""
    a, b = float(a), float(b)
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def ln(x):
    """Natural log as C's log(): -inf at zero, nan below zero."""
    x = float(x)
    if x != x or x < 0.0:
        return math.nan
    if x == 0.0:
        return -math.inf
    if x == math.inf:
        return math.inf
    return math.log(x)


def key(token):
    """A token as the byte string the module compares."""
    if isinstance(token, str):
        return token.encode("utf-8")
    return bytes(token)


def keyed(table):
    """Copy of a dict with its keys turned into byte strings."""
    return {key(t): v for t, v in table.items()}


def _float_bits_equal(x, y):
    if x != x and y != y:
        return True
    return struct.pack("<d", x) == struct.pack("<d", y)


def bits_equal(a, b):
    """Deep equality; floats by bit pattern (any NaN matches any NaN)."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, float) and isinstance(b, float) and _float_bits_equal(a, b)
    if isinstance(a, dict) and isinstance(b, dict):
        a, b = keyed(a), keyed(b)
        return a.keys() == b.keys() and all(bits_equal(a[t], b[t]) for t in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(map(bits_equal, a, b))
    if isinstance(a, (str, bytes, bytearray)):
        return isinstance(b, (str, bytes, bytearray)) and key(a) == key(b)
    return type(a) is type(b) and a == b


# --- corpus statistics ------------------------------------------------------


class Stats:
    """Statistics as Base.init leaves them on a new object."""

    def __init__(self, corpus):
        self.doc_n = len(corpus)
        self.dl = []
        self.freq = []
        self.df = {}
        self.avgdl = 0.0
        self.idf = {}
        self.tf = {}
        total = 0
        for doc in corpus:
            counts = {}
            for tok in doc:
                t = key(tok)
                counts[t] = counts.get(t, 0) + 1
            total += len(doc)
            self.dl.append(len(doc))
            self.freq.append(counts)
            for t in counts:
                self.df[t] = self.df.get(t, 0.0) + 1.0
        if self.doc_n > 0:
            self.avgdl = float(total) / float(self.doc_n)


def stats(corpus):
    return Stats(corpus)


def base_idf(df_t, n):
    """ln(N + 1) - ln(df + 0.5), N + 1 in size_t arithmetic."""
    return ln(float((n + 1) & SIZE_MAX)) - ln(df_t + 0.5)


def tfidf_idf(df_t, n):
    """ln(N) - ln(1 + df)."""
    return ln(float(n)) - ln(1.0 + df_t)


def base_idf_table(st):
    return {t: base_idf(d, st.doc_n) for t, d in st.df.items()}


def tfidf_idf_table(st):
    return {t: tfidf_idf(d, st.doc_n) for t, d in st.df.items()}


# --- per-document parts -----------------------------------------------------


def presence(st, t):
    """1.0 for each document holding term t, else 0.0."""
    return [1.0 if t in st.freq[i] else 0.0 for i in range(st.doc_n)]


def norm(st, b, i):
    """Length normalisation (1 - b) + b * dl / avgdl of document i."""
    return div(b * float(st.dl[i]), st.avgdl) + (1.0 - b)


def _rows(st, weight):
    """Apply weight(x, i) to the presence row of every term of df."""
    return {t: [weight(x, i) for i, x in enumerate(presence(st, t))] for t in st.df}


# --- model weights ----------------------------------------------------------


def bm25_weight(x, k, nrm):
    return div((k + 1.0) * x, x + k * nrm)


def bm25_tf(st, k, b):
    k, b = float(k), float(b)
    return _rows(st, lambda x, i: bm25_weight(x, k, norm(st, b, i)))


def bm11_tf(st, k):
    k = float(k)
    return _rows(st, lambda x, i: div((k + 1.0) * x, x + div(float(st.dl[i]), st.avgdl) * k))


def bm15_tf(st, k):
    k = float(k)
    return _rows(st, lambda x, i: div((k + 1.0) * x, x + k))


def tfidf_tf(st):
    return _rows(st, lambda x, i: div(x, float(st.dl[i])))


def bm25l_weight(x, k, delta, nrm):
    c = div(x, nrm)
    return div((c + delta) * (k + 1.0), (c + delta) + k)


def bm25l_tf(st, k, b, delta):
    k, b, delta = float(k), float(b), float(delta)
    return _rows(st, lambda x, i: bm25l_weight(x, k, delta, norm(st, b, i)))


def bm25plus_weight(x, k, delta, nrm):
    return div(x * (k + 1.0), x + k * nrm) + delta


def bm25plus_tf(st, k, b, delta):
    k, b, delta = float(k), float(b), float(delta)
    return _rows(st, lambda x, i: bm25plus_weight(x, k, delta, norm(st, b, i)))


# --- BM25T ------------------------------------------------------------------


def sum_log_c(st, t, b):
    """Sum of ln(x / norm) over the documents where that is positive."""
    total = 0.0
    for i, x in enumerate(presence(st, t)):
        c = div(x, norm(st, b, i))
        if c > 0.0:
            total = total + ln(c)
    return total


def g_and_slope(k):
    """g(k) = ln k * k/(k-1) and its derivative; k and 0 at or below 1."""
    if k > 1.0:
        g = ln(k) * div(k, k - 1.0)
        slope = div((k - 1.0) - ln(k), (k - 1.0) * (k - 1.0))
        return g, slope
    return k, 0.0


def compute_optimal_k(df, word, k, sum_log_c, eps, max_iter):
    """Damped Newton search for g(k) = (sum_log_c + 1) / df[word].

    Inserts word into df with 0.0 when the target is first needed.
    """
    word = key(word)
    k, sum_log_c, eps = float(k), float(sum_log_c), float(eps)
    alpha = 1.0
    upper_bound = k
    for _ in range(max_iter):
        g, g_prime = g_and_slope(k)
        if abs(g_prime) < eps:
            return k
        target = div(sum_log_c + 1.0, df.setdefault(word, 0.0))
        diff = g - target
        f_value = diff * diff
        f_prime = 2.0 * diff * g_prime
        if f_prime < eps:
            return k
        step = div(f_value, f_prime)
        k_new = k - step
        if abs(k_new - k) < eps:
            return k_new
        if abs(k_new - k) < upper_bound:
            upper_bound = abs(k_new - k)
            k = k_new
        else:
            alpha = alpha * 0.5
            k = k - alpha * step
    return k


def bm25t_weight(x, optk, nrm):
    return div(x * (optk + 1.0), x + optk * nrm)


def bm25t_tf(st, k, b, eps, max_iter):
    """Returns (tf, optk_set)."""
    k, b, eps = float(k), float(b), float(eps)
    tf, optk_set = {}, {}
    for t in list(st.df):
        optk = compute_optimal_k(st.df, t, k, sum_log_c(st, t, b), eps, max_iter)
        optk_set[t] = optk
        tf[t] = [bm25t_weight(x, optk, norm(st, b, i)) for i, x in enumerate(presence(st, t))]
    return tf, optk_set


# --- whole builds -----------------------------------------------------------

_DEFAULTS = {
    "BM25": (1.5, 0.75),
    "BM11": (1.5,),
    "BM15": (1.5,),
    "TFIDF": (),
    "BM25L": (1.5, 0.75, 1.0),
    "BM25Plus": (1.5, 0.75, 1.0),
    "BM25T": (1.5, 0.75, 0.05, 100),
}


def build(model, corpus, *params):
    """Stats with idf, tf (and optk_set for BM25T) as set_model leaves them.

    params are set_model's after the corpus, defaults filled in.
    """
    params = params + _DEFAULTS[model][len(params) :]
    st = stats(corpus)
    st.idf = tfidf_idf_table(st) if model == "TFIDF" else base_idf_table(st)
    if model == "BM25T":
        st.tf, st.optk_set = bm25t_tf(st, *params)
    else:
        rows = {
            "BM25": bm25_tf,
            "BM11": bm11_tf,
            "BM15": bm15_tf,
            "TFIDF": tfidf_tf,
            "BM25L": bm25l_tf,
            "BM25Plus": bm25plus_tf,
        }[model]
        st.tf = rows(st, *params)
    return st


# --- scoring ----------------------------------------------------------------


def get_scores(tf, idf, n, queries):
    """Score rows per query; a known token missing from idf gets 0.0 there."""
    result = []
    for query in queries:
        scores = [0.0] * n
        for tok in query:
            t = key(tok)
            if t not in tf:
                continue
            row = tf[t]
            for i in range(n):
                scores[i] = scores[i] + row[i] * idf.setdefault(t, 0.0)
        result.append(scores)
    return result


def _top(scores, n):
    return std_sort_order(scores)[:n]


def ranked(scores):
    """The documented top-n order: std::sort for numbers, NaN last by number."""
    kept = [i for i, s in enumerate(scores) if s == s]
    order = std_sort_order([scores[i] for i in kept])
    return [kept[j] for j in order] + [i for i, s in enumerate(scores) if s != s]


def get_topk(tf, idf, n_docs, queries, n):
    all_scores = get_scores(tf, idf, n_docs, queries)
    if n > n_docs:
        raise IndexError(NOT_ENOUGH_DOCS)
    top_scores, top_docs = [], []
    for scores in all_scores:
        order = _top(scores, n)
        top_scores.append([scores[i] for i in order])
        top_docs.append(order)
    return top_scores, top_docs


def get_topk_docs(tf, idf, n_docs, queries, docs, n):
    all_scores = get_scores(tf, idf, n_docs, queries)
    if n > n_docs:
        raise IndexError(NOT_ENOUGH_DOCS)
    return [[docs[i] for i in _top(scores, n)] for scores in all_scores]


# --- libstdc++ std::sort (GCC 12), ported step for step ---------------------
#
# The list `a` holds document numbers; comp(x, y) compares two of them.
# Positions are plain ints standing in for the iterators.

_THRESHOLD = 16


def std_sort_order(scores):
    """Document numbers 0..N-1 as std::sort orders them by descending score."""
    if any(s != s for s in scores):
        raise ValueError("NaN scores have no defined order")
    a = list(range(len(scores)))
    std_sort(a, lambda x, y: scores[x] > scores[y])
    return a


def std_sort(a, comp):
    n = len(a)
    if n != 0:
        _introsort_loop(a, 0, n, 2 * (n.bit_length() - 1), comp)
        _final_insertion_sort(a, 0, n, comp)


def _introsort_loop(a, first, last, depth_limit, comp):
    while last - first > _THRESHOLD:
        if depth_limit == 0:
            _partial_sort(a, first, last, last, comp)
            return
        depth_limit -= 1
        cut = _unguarded_partition_pivot(a, first, last, comp)
        _introsort_loop(a, cut, last, depth_limit, comp)
        last = cut


def _move_median_to_first(a, result, x, y, z, comp):
    if comp(a[x], a[y]):
        if comp(a[y], a[z]):
            m = y
        elif comp(a[x], a[z]):
            m = z
        else:
            m = x
    elif comp(a[x], a[z]):
        m = x
    elif comp(a[y], a[z]):
        m = z
    else:
        m = y
    a[result], a[m] = a[m], a[result]


def _unguarded_partition(a, first, last, pivot, comp):
    while True:
        while comp(a[first], a[pivot]):
            first += 1
        last -= 1
        while comp(a[pivot], a[last]):
            last -= 1
        if not first < last:
            return first
        a[first], a[last] = a[last], a[first]
        first += 1


def _unguarded_partition_pivot(a, first, last, comp):
    mid = first + (last - first) // 2
    _move_median_to_first(a, first, first + 1, mid, last - 1, comp)
    return _unguarded_partition(a, first + 1, last, first, comp)


def _push_heap(a, first, hole, top, value, comp):
    # parent is only used while hole > top >= 0, where // matches C's /
    parent = (hole - 1) // 2
    while hole > top and comp(a[first + parent], value):
        a[first + hole] = a[first + parent]
        hole = parent
        parent = (hole - 1) // 2
    a[first + hole] = value


def _adjust_heap(a, first, hole, length, value, comp):
    top = hole
    child = hole
    while child < (length - 1) // 2:
        child = 2 * (child + 1)
        if comp(a[first + child], a[first + child - 1]):
            child -= 1
        a[first + hole] = a[first + child]
        hole = child
    if length & 1 == 0 and child == (length - 2) // 2:
        child = 2 * (child + 1)
        a[first + hole] = a[first + child - 1]
        hole = child - 1
    _push_heap(a, first, hole, top, value, comp)


def _pop_heap(a, first, last, result, comp):
    value = a[result]
    a[result] = a[first]
    _adjust_heap(a, first, 0, last - first, value, comp)


def _make_heap(a, first, last, comp):
    length = last - first
    if length < 2:
        return
    parent = (length - 2) // 2
    while True:
        _adjust_heap(a, first, parent, length, a[first + parent], comp)
        if parent == 0:
            return
        parent -= 1


def _sort_heap(a, first, last, comp):
    while last - first > 1:
        last -= 1
        _pop_heap(a, first, last, last, comp)


def _heap_select(a, first, middle, last, comp):
    _make_heap(a, first, middle, comp)
    for i in range(middle, last):
        if comp(a[i], a[first]):
            _pop_heap(a, first, middle, i, comp)


def _partial_sort(a, first, middle, last, comp):
    _heap_select(a, first, middle, last, comp)
    _sort_heap(a, first, middle, comp)


def _unguarded_linear_insert(a, last, comp):
    value = a[last]
    prev = last - 1
    while comp(value, a[prev]):
        a[last] = a[prev]
        last = prev
        prev -= 1
    a[last] = value


def _insertion_sort(a, first, last, comp):
    if first == last:
        return
    for i in range(first + 1, last):
        if comp(a[i], a[first]):
            value = a[i]
            a[first + 1 : i + 1] = a[first:i]
            a[first] = value
        else:
            _unguarded_linear_insert(a, i, comp)


def _final_insertion_sort(a, first, last, comp):
    if last - first > _THRESHOLD:
        _insertion_sort(a, first, first + _THRESHOLD, comp)
        for i in range(first + _THRESHOLD, last):
            _unguarded_linear_insert(a, i, comp)
    else:
        _insertion_sort(a, first, last, comp)
