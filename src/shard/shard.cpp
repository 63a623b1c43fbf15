/*
 * Lets the documents of one ranking model be spread over shards whose scores use the statistics of
 * the whole collection. A shard's counts leave through local_statistics and pack, and the merged
 * ones come back through unpack_merged. install then puts the global df, idf and avgdl into the
 * model, and finish derives the term rows from them, so it has to run after install; settle does
 * both steps in one call when the shard has all the shards' statistics at hand. After that the
 * query functions plan and score packed queries against the shard's own documents and return
 * bytes. Each packer and its unpacker read and write the same fields in the same order, so a
 * change to one needs the same change to the other.
 */
#include "shard/shard.hpp"

#include <map>
#include <memory>
#include <numeric>

#include "model/registry.hpp"
#include "model/weights.hpp"
#include "query/pruned.hpp"
#include "query/score.hpp"
#include "query/top_queue.hpp"
#include "util/memory.hpp"
#include "util/value_index.hpp"

namespace tallyrank {
namespace shard {

namespace {

// Writes the number of terms, then all their lengths, then all their bytes in one run. With the
// lengths in front, get_term_list knows the total before it reaches the bytes and can take them in
// one piece.
template <class Terms>
void put_terms(Writer& w, const Terms& terms) {
    w.put<std::uint64_t>(terms.size());
    for (TermId t = 0; t < terms.size(); ++t) {
        w.varint(terms.term(t).size());
    }
    for (TermId t = 0; t < terms.size(); ++t) {
        w.raw(terms.term(t));
    }
}

TermList get_term_list(Reader& r) {
    const auto n = r.get<std::uint64_t>();
    TermList terms;
    terms.end.resize(n);
    std::size_t at = 0;
    // Turns lengths into running end offsets: lengths 3, 2, 4 give ends 3, 5, 9, and the 9 bytes
    // that follow are the terms back to back.
    for (auto& e : terms.end) {
        at += r.varint();
        e = at;
    }
    terms.bytes = std::string(r.raw(at));
    return terms;
}

// Interns the terms in list order, so that a term's id is its place in the list. Packed queries
// refer to terms by that number.
Vocab get_terms(Reader& r) {
    const TermList list = get_term_list(r);
    Vocab terms;
    for (std::size_t t = 0; t < list.size(); ++t) {
        terms.intern(list.term(t));
    }
    // A repeated term gets no new id, so the vocabulary comes out shorter than the list and the
    // ids after it no longer match their places.
    if (terms.size() != list.size()) {
        throw std::invalid_argument("shard data: a term is listed twice");
    }
    return terms;
}

/// Refuses a Base: a shard is a model of one of the classes.
void require_class(const Base& m) {
    if (!is_model_class(m)) {
        throw std::invalid_argument("a shard must be one of the model classes, not Base");
    }
}

/// Sets doc_n for a scope.
class DocCount {
public:
    // kept_ takes the old count before the body overwrites it. The destructor puts it back on
    // every way out of the scope, a return or an exception included.
    DocCount(Base& m, std::size_t n) : m_(m), kept_(m.doc_n) { m_.doc_n = n; }
    ~DocCount() { m_.doc_n = kept_; }
    DocCount(const DocCount&) = delete;
    DocCount& operator=(const DocCount&) = delete;

private:
    Base& m_;
    std::size_t kept_;
};

/// df as the shard's own documents give it, for a scope: rules 1 and 3
/// read no df, so with it the model's set_tf derives its rows.
class OwnDf {
public:
    // kept_ first holds the df counted from the shard's postings; the swap puts that into the
    // model and leaves the model's own df in kept_ until the destructor returns it. Changes made
    // to m.df inside the scope are therefore lost.
    explicit OwnDf(Base& m) : m_(m), kept_(TermField::df_of(m.freq)) { std::swap(m_.df, kept_); }
    ~OwnDf() { m_.df = std::move(kept_); }
    OwnDf(const OwnDf&) = delete;
    OwnDf& operator=(const OwnDf&) = delete;

private:
    Base& m_;
    TermField kept_;
};

/// The model's own set_tf with its parameters.
void set_tf(Base& m) {
    require_class(m);
    m.set_own_tf();
}

/// Drops the rows that hold no document and a zero fill: they add nothing
/// to any score.
void drop_empty_rows(Base& m) {
    // Moves the rows worth keeping into a new map and then replaces the old one, so nothing is
    // erased while the keys are being walked.
    TermMap<Row>& rows = m.tf.edit(m.terms);
    TermMap<Row> kept;
    for (TermId t : rows.keys()) {
        Row& row = *rows.find(t);
        if (!adds_nothing(row)) {
            kept[t] = std::move(row);
        }
    }
    rows = std::move(kept);
}

}  // namespace

// --- statistics ----------------------------------------------------------------

std::string pack(const Statistics& s) {
    // The layout is documents, total length, terms, df. The df values carry no term numbers: value
    // g belongs to term g.
    Writer w;
    w.put<std::uint64_t>(s.docs);
    w.put<std::uint64_t>(s.length);
    put_terms(w, s.terms);
    w.array(s.df);
    return std::move(w.out);
}

namespace {

Statistics get_statistics(Reader& r) {
    Statistics s;
    s.docs = r.get<std::uint64_t>();
    s.length = r.get<std::uint64_t>();
    s.terms = get_term_list(r);
    s.df = r.array<double>();
    // The two lists are paired by position, and later code indexes df with term numbers, so
    // unequal lengths are refused here.
    if (s.df.size() != s.terms.size()) {
        throw std::invalid_argument("shard statistics: malformed");
    }
    return s;
}

/// Every global term in df, in global order (with the terms' ids).
void intern_all(Base& m, const Statistics& global) {
    // The map is filled in global order, which fixes the order of its keys; the old df is dropped
    // only once the new map is complete.
    TermMap<double> df;
    for (std::size_t g = 0; g < global.terms.size(); ++g) {
        df[m.terms.intern(global.terms.term(g))] = global.df[g];
    }
    m.df.clear();
    m.df.map() = std::move(df);
}

void set_global_idf(Base& m, const Statistics& global) {
    m.idf.clear();
    // The idf has to see the whole collection's document count, while doc_n must remain the
    // shard's own for scoring. The guard covers both ways out below.
    DocCount all(m, global.docs);
    require_class(m);
    if (!m.needs().every_df) {
        m.set_own_idf(nullptr);
        return;
    }
    // every term's df, the terms in byte order
    std::vector<std::size_t> order(global.terms.size());
    for (std::size_t g = 0; g < order.size(); ++g) {
        order[g] = g;
    }
    // Sorts positions rather than terms, so that df can follow. Terms "pear", "fig" with df 4, 7
    // give the order 1, 0 and the list 7, 4.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return global.terms.term(a) < global.terms.term(b);
    });
    std::vector<double> df_in_order;
    for (const std::size_t g : order) {
        df_in_order.push_back(global.df[g]);
    }
    m.set_own_idf(&df_in_order);
}

/// The rest of installing the whole's statistics, once df is the whole's:
/// its idf and avgdl.
void settle(Base& m, const Statistics& global) {
    // The idf is computed from m.df, so the caller replaces that first. The average length comes
    // from the global totals, not from the shard's dl.
    set_global_idf(m, global);
    m.avgdl = mean_length(global.length, global.docs);
    m.compact_terms();
}

}  // namespace

Statistics unpack_statistics(std::string_view bytes) {
    Reader r(bytes);
    Statistics s = get_statistics(r);
    if (!r.done()) {
        throw std::invalid_argument("shard statistics: malformed");
    }
    return s;
}

std::string pack(const Merged& m) {
    Writer w;
    // The statistics go in without a length prefix, because get_statistics finds their end from
    // their own counts. The shards' index arrays follow, in shard order.
    w.raw(pack(m.global));
    w.put<std::uint64_t>(m.index.size());
    for (const auto& index : m.index) {
        w.array(index);
    }
    return std::move(w.out);
}

// With SIZE_MAX as `shard` all the indexes are kept, in shard order. With a shard number only that
// one is kept, so it is found at index[0] and not at index[shard].
Merged unpack_merged(std::string_view bytes, std::size_t shard) {
    Reader r(bytes);
    Merged m;
    m.global = get_statistics(r);
    const auto shards = r.get<std::uint64_t>();
    if (shard != SIZE_MAX && shard >= shards) {
        throw std::invalid_argument("shard data: no such shard in the merged statistics");
    }
    for (std::uint64_t s = 0; s < shards; ++s) {
        if (shard != SIZE_MAX && shard != s) {
            // Reads past another shard's index without storing it, which leaves the reader at the
            // start of the next one.
            r.items<std::uint32_t>(r.get<std::uint64_t>());
        } else {
            std::vector<std::uint32_t> index = r.array<std::uint32_t>();
            for (std::uint32_t g : index) {
                // The entries are used directly as subscripts into the global df and into
                // finish_with's flags, so one past the end must not get through.
                if (g >= m.global.terms.size()) {
                    throw std::invalid_argument("shard data: malformed term index");
                }
            }
            m.index.push_back(std::move(index));
        }
    }
    if (!r.done()) {
        throw std::invalid_argument("shard data: malformed merged statistics");
    }
    return m;
}

Statistics local_statistics(const Base& m) {
    Statistics s;
    s.docs = m.doc_n;
    // The loop below reads dl[i] for each document, so dl has to reach doc_n.
    if (m.dl.size() < m.doc_n) {
        throw std::invalid_argument("shard statistics: dl does not cover doc_n");
    }
    for (std::size_t i = 0; i < m.doc_n; ++i) {
        s.length += m.dl[i];
    }
    // The shortcut holds only if df is still the one counted from these very segments and they
    // cover exactly the model's documents. After an install df is a map of global values, and the
    // walk below is used.
    if (m.df.kind() == TermField::Kind::df && m.df.corpus().segments() == m.freq.segments() &&
        m.freq.docs() == m.doc_n) {
        // df is the documents' own: the provider's, terms in byte order
        Statistics own = Statistics::of(m.freq, m.doc_n);
        s.terms = std::move(own.terms);
        s.df = std::move(own.df);
        return s;
    }
    // Order matters here: install and install_own match values to terms by their place in this
    // same walk over df.
    m.df.each(m.terms, [&](std::string_view term, double value) {
        s.terms.push_back(term);
        s.df.push_back(value);
    });
    return s;
}

void install(Base& m, const Statistics& global, const std::vector<std::uint32_t>& index) {
    // Document numbers are 32 bits and start at 0, so 4294967296 documents still fit: the last one
    // is number 4294967295.
    if (global.docs > UINT32_MAX + std::uint64_t{1}) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    if (index.size() != m.df.size()) {
        throw std::invalid_argument("shard data: the term index does not match the shard's terms");
    }
    // Existing rows were derived from the earlier statistics and cannot be kept next to the new
    // ones.
    m.tf.clear();
    if (m.needs().term_parameter) {
        intern_all(m, global);  // its sums run over the global order
    } else {
        TermMap<double> df;
        std::size_t j = 0;
        // Entry j of the index names the global term that is the shard's j-th. With the index {2,
        // 0} the first term gets global.df[2] and the second global.df[0]; the shard's old value
        // is ignored.
        m.df.each(m.terms, [&](std::string_view term, double) {
            df[m.terms.intern(term)] = global.df[index[j++]];
        });
        m.df.clear();
        m.df.map() = std::move(df);
    }
    settle(m, global);
}

std::vector<double> term_sums(const Base& m, std::vector<double> starts) {
    return m.term_sums(std::move(starts));
}

namespace {

/// What finish does; `full()` gives the global statistics and the shard's
/// index into them, asked for only where terms the shard lacks are added.
template <class Full>
void finish_with(Base& m, const std::vector<double>* sums, Full full) {
    // For these models install has already put all the global terms into df. Their fills depend on
    // sums over the whole collection, which a shard cannot compute alone, so the caller must pass
    // them in.
    if (m.needs().term_parameter) {
        if (sums == nullptr) {
            throw std::invalid_argument(std::string(model_name(m)) + " needs the global sums");
        }
        const bool derive = m.follows_documents(false);
        m.set_tf_from_sums(*sums, derive);
        if (!derive) {
            drop_empty_rows(m);
        }
        return;
    }
    // The other models give every row one fill: the shard's own terms are
    // written first, and the others join only if that fill adds something.
    auto add_others = [&]() {
        const auto [global_of, index_of] = full();
        const Statistics& global = *global_of;
        const std::vector<std::uint32_t>& index = *index_of;
        // Flags the global terms the shard has; the rest are the ones to add. With 5 global terms
        // and the index {1, 3}, terms 0, 2 and 4 are added.
        std::vector<unsigned char> own(global.terms.size(), 0);
        for (std::uint32_t g : index) {
            own[g] = 1;
        }
        std::vector<TermId> added;
        for (std::size_t g = 0; g < global.terms.size(); ++g) {
            if (!own[g]) {
                const TermId t = m.terms.intern(global.terms.term(g));
                m.df.edit(m.terms)[t] = global.df[g];
                added.push_back(t);
            }
        }
        // df has just grown, so the idf is computed again to cover the added terms as well.
        set_global_idf(m, global);
        return added;
    };
    // All the global terms are added first so that set_tf has something to work on. Rows that then
    // turn out to hold no document and a zero fill are dropped again.
    if (m.df.size() == 0) {  // no row to take the fill from
        add_others();
        set_tf(m);
        drop_empty_rows(m);
        return;
    }
    if (m.follows_documents(false)) {
        // the rule a build derives, with the global avgdl: the shard's own
        // terms need no rows
        {
            // The inner braces end this guard before add_others can run. If it were still alive
            // there, its destructor would overwrite the global df and the terms just added.
            OwnDf own(m);
            set_tf(m);
        }
        if (m.tf.derived()) {
            // The lookup answers either with an explicit row or with a derived term in `first`,
            // and the fill is taken from whichever came back. One own term is enough, since these
            // models give all rows the same fill.
            const Row* row = nullptr;
            DerivedTerm first;
            m.tf.find(m.terms, m.terms.term(m.df.map().keys().front()), row, first);
            // The row for a term that no document of this shard holds: no listed entries, just the
            // common fill for all doc_n documents.
            const Row absent{m.doc_n, row != nullptr ? row->fill : first.fill, {}, {}};
            if (!adds_nothing(absent)) {
                for (TermId t : add_others()) {
                    m.tf.rows()[t] = absent;
                }
            }
            return;
        }
        // set_tf did not end in a derived rule, so what it built from the shard's own df is
        // discarded and rebuilt below with the global df, which is back in place.
        m.tf.clear();
    }
    set_tf(m);
    const TermMap<Row>& rows = m.tf.edit(m.terms);
    // The fill is copied into `absent` before add_others changes df and the rows are added to.
    const Row absent{m.doc_n, rows.find(m.df.edit(m.terms).keys().front())->fill, {}, {}};
    if (!adds_nothing(absent)) {
        for (TermId t : add_others()) {
            m.tf.edit(m.terms)[t] = absent;
        }
    }
}

/// Whether the terms are in strictly ascending byte order.
bool ascending(const TermList& terms) {
    // The comparison is strict, so a list with a repeated term fails too. An empty list and a list
    // of one term pass.
    for (std::size_t t = 1; t < terms.size(); ++t) {
        if (!(terms.term(t - 1) < terms.term(t))) {
            return false;
        }
    }
    return true;
}

/// Each own term's df summed over the shards in order, as merge sums it,
/// where every list is in ascending byte order (a merge of sorted lists);
/// false where one is not.
bool own_global_df(const std::vector<Statistics>& stats, std::size_t shard,
                   std::vector<double>& out) {
    for (const auto& p : stats) {
        if (!ascending(p.terms)) {
            return false;
        }
    }
    const Statistics& own = stats[shard];
    out.assign(own.df.size(), 0.0);
    InterruptPoll poll;
    // The shards are added in order, the own one at its own place, because sums of doubles can
    // round differently in another order and the result must equal what merge gives.
    for (std::size_t s = 0; s < stats.size(); ++s) {
        const Statistics& p = stats[s];
        if (s == shard) {
            for (std::size_t j = 0; j < out.size(); ++j) {
                out[j] += own.df[j];
            }
            continue;
        }
        std::size_t k = 0;
        // Both lists ascend, so k only moves forward and one pass is enough. Own terms b, d with
        // df 1, 2 against a, b, c with 5, 6, 7: a is skipped, b adds 6, c is skipped, and the sums
        // are 7 and 2.
        for (std::size_t j = 0; j < own.terms.size() && k < p.terms.size(); ++j) {
            const std::string_view t = own.terms.term(j);
            while (k < p.terms.size() && p.terms.term(k) < t) {
                ++k;
            }
            if (k < p.terms.size() && p.terms.term(k) == t) {
                out[j] += p.df[k++];
            }
            poll(8);
        }
    }
    return true;
}

/// install with the global df of the shard's own terms (`df`, in the order
/// of `own`, its statistics): the same model, without the global list.
void install_own(Base& m, const Statistics& totals, const TermList& own,
                 const std::vector<double>& df) {
    if (totals.docs > UINT32_MAX + std::uint64_t{1}) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    m.tf.clear();
    TermMap<double> map;
    // An empty vocabulary can take over the whole list at once. The ids are then 0 to size - 1 in
    // list order, which is why the keys are a plain count and df[i] goes to key i.
    if (m.terms.size() == 0) {
        // ids in the order of own, as interning them one by one gives
        if (m.terms.adopt(own.bytes, own.end) != no_term) {
            throw std::invalid_argument("shard data: a term is listed twice");
        }
        std::vector<TermId> keys(own.size());
        std::iota(keys.begin(), keys.end(), TermId{0});
        map.assign(keys.data(), keys.size(), [&](std::size_t i, double& v) { v = df[i]; });
    } else {
        // Here the terms already have ids, so df is matched by place: the walk over m.df has to
        // visit the terms in the order of `own`.
        std::size_t j = 0;
        m.df.each(m.terms,
                  [&](std::string_view term, double) { map[m.terms.intern(term)] = df[j++]; });
    }
    m.df.clear();
    m.df.map() = std::move(map);
    settle(m, totals);
}

}  // namespace

void finish(Base& m, const std::vector<double>* sums, const Statistics& global,
            const std::vector<std::uint32_t>& index) {
    // The caller already has the merged statistics, so `full` just points at the arguments. The
    // pointers are used only during this call.
    finish_with(m, sums, [&]() { return std::make_pair(&global, &index); });
}

std::pair<std::uint64_t, std::uint64_t> settle(Base& m, std::vector<Statistics> stats,
                                               std::size_t shard) {
    // finish_with is called below without sums, which such a model cannot do without.
    if (m.needs().term_parameter) {
        throw std::invalid_argument(std::string(model_name(m)) +
                                    "'s shards take the merged statistics");
    }
    if (shard >= stats.size()) {
        throw std::invalid_argument("shard data: no such shard among the statistics");
    }
    const Statistics& own = stats[shard];
    // The shard's entry must describe this very model, because df is handed out by position. The
    // check compares the counts of documents and terms.
    if (own.docs != m.doc_n || own.terms.size() != m.df.size()) {
        throw std::invalid_argument("shard data: the statistics are not the shard's own");
    }
    const Statistics all = totals(stats);
    std::unique_ptr<Merged> merged;
    // Merges the lists on first use and keeps the result, so the merge runs at most once, and not
    // at all if no step asks for it. The pointers stay valid until settle returns.
    auto full = [&]() {
        if (!merged) {
            merged = std::make_unique<Merged>(merge(stats));
        }
        return std::make_pair(&merged->global, &merged->index[shard]);
    };
    std::vector<double> df;
    // A model that needs every df has to see the full list. For the others the sums over the
    // shard's own terms are enough, provided that the lists are sorted; if one is not, the full
    // merge is used as well.
    if (m.needs().every_df || !own_global_df(stats, shard, df)) {
        const auto [global, index] = full();
        install(m, *global, *index);
    } else {
        install_own(m, all, own.terms, df);
    }
    finish_with(m, nullptr, full);
    return {all.docs, all.length};
}

std::string pack_doubles(const std::vector<double>& v) {
    Writer w;
    w.array(v);
    return std::move(w.out);
}

std::vector<double> unpack_doubles(std::string_view bytes) {
    Reader r(bytes);
    auto v = r.array<double>();
    if (!r.done()) {
        throw std::invalid_argument("shard data: malformed numbers");
    }
    return v;
}

// --- queries -------------------------------------------------------------------

std::string pack(const TokenLists& q) {
    // The layout is the vocabulary, the number of queries, each query's length and term ids, a
    // flag, then the weights. No count of weights is written: the reader expects one per token, so
    // q.weights must be empty or that long.
    Writer w;
    put_terms(w, q.vocab);
    w.put<std::uint64_t>(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        w.varint(q.length(i));
        for (const TermId* t = q.begin(i); t != q.end(i); ++t) {
            w.varint(*t);
        }
    }
    w.put<std::uint8_t>(q.weights.empty() ? 0 : 1);
    for (const double x : q.weights) {
        w.put<double>(x);
    }
    return std::move(w.out);
}

TokenLists unpack_queries(std::string_view bytes) {
    Reader r(bytes);
    TokenLists q;
    q.vocab = get_terms(r);
    const auto n = r.get<std::uint64_t>();
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto len = r.varint();
        for (std::uint64_t j = 0; j < len; ++j) {
            const auto t = r.varint();
            // Ids index the vocabulary that came with the queries, so one at or past its size is
            // refused.
            if (t >= q.vocab.size()) {
                throw std::invalid_argument("shard data: malformed queries");
            }
            q.ids.push_back(static_cast<TermId>(t));
        }
        // Ends are running totals over all queries: lengths 2, 0, 3 give 2, 2, 5, and an empty
        // query repeats the end before it.
        q.ends.push_back(q.ids.size());
    }
    if (r.get<std::uint8_t>() != 0) {
        q.weights.reserve(q.ids.size());
        for (std::size_t i = 0; i < q.ids.size(); ++i) {
            q.weights.push_back(r.get<double>());
        }
    }
    if (!r.done()) {
        throw std::invalid_argument("shard data: malformed queries");
    }
    return q;
}

std::string top_candidates(Base& m, const TokenLists& queries, std::size_t k) {
    // Any k best will do: the client uses them only where no tie decides.
    const std::size_t n = m.doc_n;
    // No more than n documents can be returned, and the loops below count on k being at most n.
    k = std::min(k, n);
    const QueryPlan plan = m.plan(queries);
    const auto& query = plan.queries;
    // Asks before any of the large buffers are allocated. The products are formed in double, so
    // large counts do not wrap around.
    memory::check_fits("get_topk", Scorer::working_bytes(n, query, false) +
                                       static_cast<double>(n) * memory::top_n_per_document +
                                       static_cast<double>(queries.size()) *
                                           static_cast<double>(k) * memory::top_n_per_result());
    Scorer scorer(n);
    QueryScores qs;
    std::vector<std::pair<double, std::uint32_t>> best, nan;
    std::vector<std::uint32_t> listed;
    auto better = [](const auto& a, const auto& b) { return a.first > b.first; };
    Writer w;
    w.put<std::uint64_t>(query.size());
    for (const auto& q : query) {
        scorer.score(q, qs);
        best.clear();
        nan.clear();
        for (std::size_t e = 0; e < qs.doc.size(); ++e) {
            (std::isnan(qs.score[e]) ? nan : best).emplace_back(qs.score[e], qs.doc[e]);
        }
        // Unlisted documents share one score, so k of them are as many as could be needed. With n
        // = 6, k = 2 and documents 0 and 2 listed, 1 and 3 are added.
        if (qs.doc.size() < n) {  // some documents at the fill score: the first k of them
            listed = qs.doc;
            std::sort(listed.begin(), listed.end());
            // The fill itself can be NaN, and those documents must then stay out of the sort,
            // whose comparison needs real numbers.
            auto& to = std::isnan(qs.fill_score) ? nan : best;
            std::size_t e = 0, taken = 0;
            for (std::uint32_t d = 0; d < n && taken < k; ++d) {
                if (e < listed.size() && listed[e] == d) {
                    ++e;
                } else {
                    to.emplace_back(qs.fill_score, d);
                    ++taken;
                }
            }
        }
        const std::size_t top = std::min(k, best.size());
        std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(top), best.end(),
                          better);
        best.resize(top);
        // NaN documents fill the places left over. There are enough: the two lists together hold
        // all the listed documents and up to k others, so at least k in total.
        for (std::size_t i = 0; best.size() < k; ++i) {
            best.push_back(nan[i]);
        }
        w.put<std::uint64_t>(best.size());
        for (const auto& [score, doc] : best) {
            w.put<std::uint32_t>(doc);
            w.put<double>(score);
        }
    }
    return std::move(w.out);
}

// Unlike top_candidates, equal scores are settled by the lower document number, so the k results
// and their order are fully determined.
std::string top_by_number(Base& m, const TokenLists& queries, std::size_t k) {
    const std::size_t n = m.doc_n;
    k = std::min(k, n);
    const QueryPlan plan = m.plan(queries);
    const auto& query = plan.queries;
    memory::check_fits("get_topk", Scorer::working_bytes(n, query, false) +
                                       static_cast<double>(queries.size()) *
                                           static_cast<double>(k) * memory::top_n_per_result());
    // The test for n > 0 comes first because n - 1 would wrap around to the largest value for an
    // empty shard.
    if (n > 0 && n - 1 > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    Scorer scorer(n);
    QueryScores qs;
    TopQueue queue;
    std::vector<double> score(k);
    std::vector<std::uint32_t> doc(k);
    Writer w;
    w.put<std::uint64_t>(query.size());
    for (const auto& q : query) {
        // Where pruning applies, the queue is filled without scoring through the Scorer. The
        // members are copied out in place order, so pruned_top has to leave k of them, sorted best
        // first.
        if (prunable(q, k)) {
            pruned_top(q, n, k, false, queue);
            for (std::size_t i = 0; i < k; ++i) {
                score[i] = queue.members()[i].score;
                doc[i] = queue.members()[i].doc;
            }
        } else {
            scorer.score(q, qs);
            // select_by_number walks the listed documents alongside 0 to n - 1, which needs them
            // ascending, as the scorer gives them. It writes k places, the size of both buffers.
            select_by_number(
                Listed{qs.doc.data(), qs.score.data(), qs.doc.size(), n, qs.fill_score}, k, queue,
                score.data(), doc.data());
        }
        w.put<std::uint64_t>(k);
        for (std::size_t i = 0; i < k; ++i) {
            w.put<std::uint32_t>(doc[i]);
            w.put<double>(score[i]);
        }
    }
    return std::move(w.out);
}

std::string sparse_scores(Base& m, const TokenLists& queries) {
    const std::size_t n = m.doc_n;
    const QueryPlan plan = m.plan(queries);
    const auto& query = plan.queries;
    Scorer scorer(n);
    QueryScores qs;
    std::vector<std::pair<std::uint32_t, double>> listed;
    ValueIndex index_of;  // keyed: scores follow from the model's weights, which a file gives
    std::vector<double> table;
    std::vector<std::uint32_t> index;
    Writer w;
    // Each query is written as a dense flag, the fill score, the number of listed documents, a
    // table of distinct scores, the document numbers unless dense, and one table index per listed
    // document.
    w.put<std::uint64_t>(query.size());
    for (const auto& q : query) {
        scorer.score(q, qs);
        listed.clear();
        for (std::size_t e = 0; e < qs.doc.size(); ++e) {
            listed.emplace_back(qs.doc[e], qs.score[e]);
        }
        std::sort(listed.begin(), listed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        // When all documents are listed their numbers are simply 0 to n - 1, so they are left out.
        // This relies on the sort just above.
        const bool dense = listed.size() == n;
        index_of.clear();
        table.clear();
        index.clear();
        for (const auto& [doc, s] : listed) {
            // A score already seen reuses its number, and a new one is appended, so the numbers
            // must match places in the table. Scores 1.5, 0.7, 1.5 give the table 1.5, 0.7 and the
            // indexes 0, 1, 0.
            const auto [number, fresh] = index_of.insert(bits(s));
            if (fresh) {
                table.push_back(s);
            }
            index.push_back(number);
        }
        w.put<std::uint8_t>(dense ? 1 : 0);
        w.put<double>(qs.fill_score);
        w.put<std::uint64_t>(listed.size());
        w.array(table);
        if (!dense) {
            std::uint32_t last = 0;
            for (const auto& e : listed) {
                // Stores gaps instead of numbers, which keeps the varints short: documents 3, 7,
                // 12 become 3, 4, 5. The subtraction is unsigned, so the ascending order is
                // required.
                w.varint(e.first - last);
                last = e.first;
            }
        }
        // The narrowest width that holds the largest index: 256 scores need indexes up to 255 and
        // fit one byte, 257 need two. The width is not written, so a reader must derive it from
        // the table's size by the same rule.
        const int width = table.size() <= 0x100 ? 1 : table.size() <= 0x10000 ? 2 : 4;
        for (std::uint32_t i : index) {
            if (width == 1) {
                w.put<std::uint8_t>(static_cast<std::uint8_t>(i));
            } else if (width == 2) {
                w.put<std::uint16_t>(static_cast<std::uint16_t>(i));
            } else {
                w.put<std::uint32_t>(i);
            }
        }
    }
    return std::move(w.out);
}

std::string dense_scores(Base& m, const TokenLists& queries) {
    const std::size_t n = m.doc_n;
    const QueryPlan plan = m.plan(queries);
    const auto& query = plan.queries;
    Scorer scorer(n);
    QueryScores qs;
    std::vector<double> all;
    Writer w;
    w.put<std::uint64_t>(query.size());
    for (const auto& q : query) {
        scorer.score(q, qs);
        // Spreads the listed scores and the fill over all n documents, so place i holds document
        // i's score and no numbers need to be sent.
        qs.dense(n, all);
        w.array(all);
    }
    return std::move(w.out);
}

}  // namespace shard
}  // namespace tallyrank
