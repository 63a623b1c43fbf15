#include "shard/shard.hpp"

#include <map>
#include <memory>
#include <numeric>

#include "model/registry.hpp"
#include "model/weights.hpp"
#include "query/score.hpp"
#include "util/memory.hpp"
#include "util/value_index.hpp"

namespace tallyrank {
namespace shard {

namespace {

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
    for (auto& e : terms.end) {
        at += r.varint();
        e = at;
    }
    terms.bytes = std::string(r.raw(at));
    return terms;
}

Vocab get_terms(Reader& r) {
    const TermList list = get_term_list(r);
    Vocab terms;
    for (std::size_t t = 0; t < list.size(); ++t) {
        terms.intern(list.term(t));
    }
    if (terms.size() != list.size()) {
        throw std::invalid_argument("shard data: a term is listed twice");
    }
    return terms;
}

/// Calls f with the model as its own class; a Base is refused.
template <class F>
void as_model(Base& m, F f) {
    visit_model(m, [&](auto& model) {
        using M = std::decay_t<decltype(model)>;
        if constexpr (std::is_same_v<M, Base>) {
            throw std::invalid_argument("a shard must be one of the model classes, not Base");
        } else {
            f(model);
        }
    });
}

/// Sets *doc_n for a scope.
class DocCount {
public:
    DocCount(Base& m, std::size_t n) : m_(m), kept_(*m.doc_n) { *m_.doc_n = n; }
    ~DocCount() { *m_.doc_n = kept_; }
    DocCount(const DocCount&) = delete;
    DocCount& operator=(const DocCount&) = delete;

private:
    Base& m_;
    std::size_t kept_;
};

/// BM25T's weight (model/BM25T.cpp), for rows written from global sums.
double bm25t_weight(double x, double k, double norm) { return x * (k + 1) / (x + k * norm); }

void bm25t_set_tf(BM25T& m, const std::vector<double>& sums) {
    const std::size_t n = *m.doc_n;
    const LengthClasses lengths = length_classes(m.dl, n);
    const std::vector<TermId> keys = m.df.edit(m.terms).keys();  // global order
    if (keys.size() != sums.size()) {
        throw std::invalid_argument("BM25T sums: one per term of df needed");
    }
    if (m.freq.docs() < n) {
        throw std::invalid_argument("shard: freq and dl must cover doc_n");
    }
    TermMap<Row> rows = listed_rows(m.freq, n, m.terms, keys);
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(m.b, m.dl[i], m.avgdl); });
    auto norm_of = [&](std::size_t i) { return norm[lengths.of_doc[i]]; };
    std::map<std::vector<std::uint64_t>, Fill> fills;
    std::vector<double> scratch;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const TermId t = keys[g];
        // the model's own solver; the term is in df, so this adds no term
        const double optk =
            m.compute_optimal_k(std::string(m.terms.term(t)), m.k, sums[g], m.eps, m.max_iter);
        m.optk_set.edit(m.terms)[t] = optk;
        std::vector<double> absent(norm.size());
        std::vector<std::uint64_t> pattern(norm.size());
        for (std::size_t c = 0; c < norm.size(); ++c) {
            absent[c] = bm25t_weight(0.0, optk, norm[c]);
            pattern[c] = bits(absent[c]);
        }
        auto fill = fills.find(pattern);
        if (fill == fills.end()) {
            fill = fills.emplace(std::move(pattern), fill_of(lengths, absent)).first;
        }
        Row& row = *rows.find(t);
        set_weights(
            row, [&](std::size_t i) { return bm25t_weight(1.0, optk, norm_of(i)); }, fill->second,
            scratch);
        m.tf.edit(m.terms)[t] = std::move(row);
    }
}

bool adds_nothing(const Row& row) {
    if (!row.doc.empty()) {
        return false;
    }
    if (row.fill.by_doc) {
        return std::all_of(row.fill.by_doc->begin(), row.fill.by_doc->end(),
                           [](double x) { return x == 0.0; });
    }
    return row.fill.value == 0.0;
}

/// BM25T's tf as the rule a build derives (rule 2), with the global sums:
/// each term's k from the model's own solver, the norms with the global
/// avgdl. A term the shard lacks keeps a row where its fill adds to scores.
/// optk_set holds every global term, as the rows would leave it.
void bm25t_derive(BM25T& m, const std::vector<double>& sums) {
    const std::size_t n = *m.doc_n;
    const std::vector<TermId> keys = m.df.map().keys();  // global order
    if (keys.size() != sums.size()) {
        throw std::invalid_argument("BM25T sums: one per term of df needed");
    }
    std::vector<double> optk(keys.size());
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const TermId t = keys[g];
        // the term is in df, so this adds no term
        optk[g] =
            m.compute_optimal_k(std::string(m.terms.term(t)), m.k, sums[g], m.eps, m.max_iter);
        m.optk_set.edit(m.terms)[t] = optk[g];
    }
    std::vector<std::uint32_t> at(m.terms.size(), UINT32_MAX);
    for (std::size_t g = 0; g < keys.size(); ++g) {
        at[keys[g]] = static_cast<std::uint32_t>(g);
    }
    auto rule = std::make_shared<RowRule>();
    rule->kind = RowRule::Kind::by_term_k;
    rule->weight = &BM25T::weight_of;
    const auto& segments = m.freq.segments();
    std::vector<std::vector<double>> columns;
    for (const auto& segment : segments) {
        const std::uint32_t* lengths = segment->class_lengths();
        auto& norm = rule->norm.emplace_back(segment->classes());
        for (std::uint32_t c = 0; c < segment->classes(); ++c) {
            norm[c] = length_norm(m.b, lengths[c], m.avgdl);
        }
        columns.emplace_back(segment->terms());
    }
    std::vector<unsigned char> own(keys.size(), 0);
    Corpus::Walk walk(m.freq);
    std::string term;
    std::vector<const LexiconEntry*> held;
    InterruptPoll poll;
    while (walk.next(term, held)) {
        const TermId id = m.terms.find(term);
        const std::uint32_t g = id == no_term ? UINT32_MAX : at[id];
        if (g == UINT32_MAX) {
            throw std::invalid_argument("shard data: a term of the shard is not in df");
        }
        own[g] = 1;
        for (std::size_t s = 0; s < segments.size(); ++s) {
            if (held[s] != nullptr) {
                columns[s][held[s]->number] = optk[g];
            }
        }
        poll(8);
    }
    auto held_columns = std::make_shared<std::vector<Array<double>>>();
    for (auto& c : columns) {
        held_columns->emplace_back(std::move(c));
    }
    rule->term_k = TermField::column_of(m.freq, std::move(held_columns));

    const LengthClasses lengths = length_classes(m.dl, n);
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(m.b, m.dl[i], m.avgdl); });
    std::map<std::vector<std::uint64_t>, Fill> fills;
    TermMap<Row> others;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        if (own[g]) {
            continue;
        }
        std::vector<double> absent(norm.size());
        std::vector<std::uint64_t> pattern(norm.size());
        for (std::size_t c = 0; c < norm.size(); ++c) {
            absent[c] = bm25t_weight(0.0, optk[g], norm[c]);
            pattern[c] = bits(absent[c]);
        }
        auto fill = fills.find(pattern);
        if (fill == fills.end()) {
            fill = fills.emplace(std::move(pattern), fill_of(lengths, absent)).first;
        }
        Row row{n, fill->second, {}, {}};
        if (!adds_nothing(row)) {
            others[keys[g]] = std::move(row);
        }
    }
    m.tf = TfField::derived_from(m.freq, std::move(rule));
    m.tf.rows() = std::move(others);
}

/// df as the shard's own documents give it, for a scope: rules 1 and 3
/// read no df, so with it the model's set_tf derives its rows.
class OwnDf {
public:
    explicit OwnDf(Base& m) : m_(m), kept_(TermField::df_of(m.freq)) { std::swap(m_.df, kept_); }
    ~OwnDf() { m_.df = std::move(kept_); }
    OwnDf(const OwnDf&) = delete;
    OwnDf& operator=(const OwnDf&) = delete;

private:
    Base& m_;
    TermField kept_;
};

template <class M, std::size_t... I>
void set_tf_with(M& model, std::index_sequence<I...>) {
    model.set_tf(model.*(std::get<I>(M::parameters()).field)...);
}

/// The model's own set_tf with its parameters (not BM25T's).
void set_tf(Base& m) {
    as_model(m, [&](auto& model) {
        using M = std::decay_t<decltype(model)>;
        if constexpr (!std::is_same_v<M, BM25T>) {
            set_tf_with(model, std::make_index_sequence<TfArity<M>::value>{});
        }
    });
}

/// Drops the rows that hold no document and a zero fill: they add nothing
/// to any score.
void drop_empty_rows(Base& m) {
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
    if (s.df.size() != s.terms.size()) {
        throw std::invalid_argument("shard statistics: malformed");
    }
    return s;
}

/// Every global term in df, in global order (with the terms' ids).
void intern_all(Base& m, const Statistics& global) {
    TermMap<double> df;
    for (std::size_t g = 0; g < global.terms.size(); ++g) {
        df[m.terms.intern(global.terms.term(g))] = global.df[g];
    }
    m.df.clear();
    m.df.map() = std::move(df);
}

void set_global_idf(Base& m, const Statistics& global) {
    m.idf.clear();
    DocCount all(m, global.docs);
    if (auto* okapi = dynamic_cast<counts::Okapi*>(&m)) {
        // its floor is a mean over the whole corpus's terms, in byte order
        std::vector<std::size_t> order(global.terms.size());
        for (std::size_t g = 0; g < order.size(); ++g) {
            order[g] = g;
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return global.terms.term(a) < global.terms.term(b);
        });
        std::vector<double> df_in_order;
        for (const std::size_t g : order) {
            df_in_order.push_back(global.df[g]);
        }
        okapi->set_idf_over(df_in_order);
        return;
    }
    as_model(m, [](auto& model) { model.set_idf(); });
}

/// The rest of installing the whole's statistics, once df is the whole's:
/// its idf and avgdl.
void settle(Base& m, const Statistics& global) {
    set_global_idf(m, global);
    m.avgdl = global.docs > 0
                  ? static_cast<double>(global.length) / static_cast<double>(global.docs)
                  : 0.0;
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
    w.raw(pack(m.global));
    w.put<std::uint64_t>(m.index.size());
    for (const auto& index : m.index) {
        w.array(index);
    }
    return std::move(w.out);
}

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
            r.items<std::uint32_t>(r.get<std::uint64_t>());
        } else {
            std::vector<std::uint32_t> index = r.array<std::uint32_t>();
            for (std::uint32_t g : index) {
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
    s.docs = *m.doc_n;
    if (m.dl.size() < *m.doc_n) {
        throw std::invalid_argument("shard statistics: dl does not cover doc_n");
    }
    for (std::size_t i = 0; i < *m.doc_n; ++i) {
        s.length += m.dl[i];
    }
    m.df.each(m.terms, [&](std::string_view term, double value) {
        s.terms.push_back(term);
        s.df.push_back(value);
    });
    return s;
}

Merged merge(const std::vector<Statistics>& parts) {
    Merged out;
    Statistics& g = out.global;
    Vocab terms;
    for (const auto& p : parts) {
        g.docs += p.docs;
        g.length += p.length;
        out.index.emplace_back(p.terms.size());
        for (std::size_t t = 0; t < p.terms.size(); ++t) {
            const TermId id = terms.intern(p.terms.term(t));
            if (id == g.df.size()) {
                g.df.push_back(0.0);
                g.terms.push_back(p.terms.term(t));
            }
            g.df[id] += p.df[t];
            out.index.back()[t] = id;
        }
    }
    return out;
}

void install(Base& m, const Statistics& global, const std::vector<std::uint32_t>& index) {
    if (global.docs > UINT32_MAX + std::uint64_t{1}) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    if (index.size() != m.df.size()) {
        throw std::invalid_argument("shard data: the term index does not match the shard's terms");
    }
    m.tf.clear();
    if (dynamic_cast<BM25T*>(&m) != nullptr) {
        intern_all(m, global);  // its sums run over the global order
    } else {
        TermMap<double> df;
        std::size_t j = 0;
        m.df.each(m.terms, [&](std::string_view term, double) {
            df[m.terms.intern(term)] = global.df[index[j++]];
        });
        m.df.clear();
        m.df.map() = std::move(df);
    }
    settle(m, global);
}

std::vector<double> bm25t_sums(const Base& base, std::vector<double> sums) {
    const auto* m = dynamic_cast<const BM25T*>(&base);
    if (m == nullptr) {
        throw std::invalid_argument("running sums are BM25T's");
    }
    const std::vector<TermId>& keys = m->df.map().keys();  // df is a map once installed
    if (m->df.derived() || sums.size() != keys.size()) {
        throw std::invalid_argument("BM25T sums: one per term of df needed");
    }
    std::vector<std::uint32_t> at(m->terms.size(), UINT32_MAX);
    for (std::size_t g = 0; g < keys.size(); ++g) {
        at[keys[g]] = static_cast<std::uint32_t>(g);
    }
    const std::size_t n = *m->doc_n;
    if (m->freq.docs() < n || m->dl.size() < n) {
        throw std::invalid_argument("shard: freq and dl must cover doc_n");
    }
    const LengthClasses lengths = length_classes(m->dl, n);
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(m->b, m->dl[i], m->avgdl); });
    // ln(c) per class, where c > 0; each term's sum runs over its documents in order
    std::vector<double> log_c(norm.size());
    std::vector<unsigned char> counted(norm.size());
    for (std::size_t c = 0; c < norm.size(); ++c) {
        const double x = 1.0 / norm[c];
        counted[c] = x > 0;
        log_c[c] = counted[c] ? std::log(x) : 0.0;
    }
    std::string last;
    bool started = false;
    std::uint32_t g = UINT32_MAX;  // the term's place in the global order, or none
    m->freq.each_posting(n, [&](std::string_view term, const std::uint32_t* doc,
                                const std::uint32_t*, std::size_t k) {
        if (!started || term != last) {
            started = true;
            last.assign(term);
            const TermId id = m->terms.find(term);
            g = id == no_term ? UINT32_MAX : at[id];
        }
        if (g == UINT32_MAX) {
            return;
        }
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint32_t c = lengths.of_doc[doc[j]];
            if (counted[c]) {
                sums[g] += log_c[c];
            }
        }
    });
    return sums;
}

namespace {

/// What finish does; `full()` gives the global statistics and the shard's
/// index into them, asked for only where terms the shard lacks are added.
template <class Full>
void finish_with(Base& m, const std::vector<double>* sums, Full full) {
    if (dynamic_cast<BM25T*>(&m) != nullptr) {
        if (sums == nullptr) {
            throw std::invalid_argument("BM25T needs the global sums");
        }
        if (m.follows_documents(false)) {
            bm25t_derive(dynamic_cast<BM25T&>(m), *sums);
            return;
        }
        bm25t_set_tf(dynamic_cast<BM25T&>(m), *sums);
        drop_empty_rows(m);
        return;
    }
    // The other models give every row one fill: the shard's own terms are
    // written first, and the others join only if that fill adds something.
    auto add_others = [&]() {
        const auto [global_of, index_of] = full();
        const Statistics& global = *global_of;
        const std::vector<std::uint32_t>& index = *index_of;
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
        set_global_idf(m, global);
        return added;
    };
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
            OwnDf own(m);
            set_tf(m);
        }
        if (m.tf.derived()) {
            const Row* row = nullptr;
            DerivedTerm first;
            m.tf.find(m.terms, m.terms.term(m.df.map().keys().front()), row, first);
            const Row absent{*m.doc_n, row != nullptr ? row->fill : first.fill, {}, {}};
            if (!adds_nothing(absent)) {
                for (TermId t : add_others()) {
                    m.tf.rows()[t] = absent;
                }
            }
            return;
        }
        m.tf.clear();
    }
    set_tf(m);
    const TermMap<Row>& rows = m.tf.edit(m.terms);
    const Row absent{*m.doc_n, rows.find(m.df.edit(m.terms).keys().front())->fill, {}, {}};
    if (!adds_nothing(absent)) {
        for (TermId t : add_others()) {
            m.tf.edit(m.terms)[t] = absent;
        }
    }
}

/// Whether the terms are in strictly ascending byte order.
bool ascending(const TermList& terms) {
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
    for (std::size_t s = 0; s < stats.size(); ++s) {
        const Statistics& p = stats[s];
        if (s == shard) {
            for (std::size_t j = 0; j < out.size(); ++j) {
                out[j] += own.df[j];
            }
            continue;
        }
        std::size_t k = 0;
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
    if (m.terms.size() == 0) {
        // ids in the order of own, as interning them one by one gives
        if (m.terms.adopt(own.bytes, own.end) != no_term) {
            throw std::invalid_argument("shard data: a term is listed twice");
        }
        std::vector<TermId> keys(own.size());
        std::iota(keys.begin(), keys.end(), TermId{0});
        map.assign(keys.data(), keys.size(), [&](std::size_t i, double& v) { v = df[i]; });
    } else {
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
    finish_with(m, sums, [&]() { return std::make_pair(&global, &index); });
}

std::pair<std::uint64_t, std::uint64_t> settle(Base& m, std::vector<Statistics> stats,
                                               std::size_t shard) {
    if (dynamic_cast<BM25T*>(&m) != nullptr) {
        throw std::invalid_argument("BM25T's shards take the merged statistics");
    }
    if (shard >= stats.size()) {
        throw std::invalid_argument("shard data: no such shard among the statistics");
    }
    const Statistics& own = stats[shard];
    if (own.docs != *m.doc_n || own.terms.size() != m.df.size()) {
        throw std::invalid_argument("shard data: the statistics are not the shard's own");
    }
    Statistics totals;
    for (const auto& p : stats) {
        totals.docs += p.docs;
        totals.length += p.length;
    }
    std::unique_ptr<Merged> merged;
    auto full = [&]() {
        if (!merged) {
            merged = std::make_unique<Merged>(merge(stats));
        }
        return std::make_pair(&merged->global, &merged->index[shard]);
    };
    std::vector<double> df;
    if (dynamic_cast<counts::Okapi*>(&m) != nullptr || !own_global_df(stats, shard, df)) {
        const auto [global, index] = full();
        install(m, *global, *index);
    } else {
        install_own(m, totals, own.terms, df);
    }
    finish_with(m, nullptr, full);
    return {totals.docs, totals.length};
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
    Writer w;
    put_terms(w, q.vocab);
    w.put<std::uint64_t>(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        w.varint(q.length(i));
        for (const TermId* t = q.begin(i); t != q.end(i); ++t) {
            w.varint(*t);
        }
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
            if (t >= q.vocab.size()) {
                throw std::invalid_argument("shard data: malformed queries");
            }
            q.ids.push_back(static_cast<TermId>(t));
        }
        q.ends.push_back(q.ids.size());
    }
    if (!r.done()) {
        throw std::invalid_argument("shard data: malformed queries");
    }
    return q;
}

std::string top_candidates(Base& m, const TokenLists& queries, std::size_t k) {
    // Any k best will do: the client uses them only where no tie decides.
    const std::size_t n = *m.doc_n;
    k = std::min(k, n);
    const QueryPlan plan = m.plan(queries);
    const auto& query = plan.queries;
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
        if (qs.doc.size() < n) {  // some documents at the fill score: the first k of them
            listed = qs.doc;
            std::sort(listed.begin(), listed.end());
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

std::string sparse_scores(Base& m, const TokenLists& queries) {
    const std::size_t n = *m.doc_n;
    const QueryPlan plan = m.plan(queries);
    const auto& query = plan.queries;
    Scorer scorer(n);
    QueryScores qs;
    std::vector<std::pair<std::uint32_t, double>> listed;
    ValueIndex index_of;  // keyed: scores follow from the model's weights, which a file gives
    std::vector<double> table;
    std::vector<std::uint32_t> index;
    Writer w;
    w.put<std::uint64_t>(query.size());
    for (const auto& q : query) {
        scorer.score(q, qs);
        listed.clear();
        for (std::size_t e = 0; e < qs.doc.size(); ++e) {
            listed.emplace_back(qs.doc[e], qs.score[e]);
        }
        std::sort(listed.begin(), listed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        const bool dense = listed.size() == n;
        index_of.clear();
        table.clear();
        index.clear();
        for (const auto& [doc, s] : listed) {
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
                w.varint(e.first - last);
                last = e.first;
            }
        }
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
    const std::size_t n = *m.doc_n;
    const QueryPlan plan = m.plan(queries);
    const auto& query = plan.queries;
    Scorer scorer(n);
    QueryScores qs;
    std::vector<double> all;
    Writer w;
    w.put<std::uint64_t>(query.size());
    for (const auto& q : query) {
        scorer.score(q, qs);
        qs.dense(n, all);
        w.array(all);
    }
    return std::move(w.out);
}

}  // namespace shard
}  // namespace tallyrank
