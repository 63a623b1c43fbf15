/*
 * Turns a tokenized corpus into per-term statistics, IDFs and weight rows, and scores queries
 * against them. Documents enter through init or adopt_corpus, which replace df and the other
 * statistics; set_idf and the row setters then read those, so they have to run again after a
 * change of corpus. Where df still belongs to the very segments in freq, IDFs and rows are derived
 * from the segments, and otherwise they are written out term by term. Queries go through plan,
 * which resolves terms to rows and IDFs for the scoring and ranking calls. The maps are keyed by
 * ids from the shared vocabulary `terms`.
 */
#include "model/Base.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "query/rank.hpp"
#include "query/score.hpp"
#include "util/describe.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"
#include "util/threads.hpp"

namespace tallyrank {

Base::~Base() = default;

void Base::init(const TokenLists& corpus) {
    // Built aside; nothing of the model changes until the end.
    const std::size_t n = corpus.size();
    SegmentBuilder builder;
    // Maps the corpus's own term ids to the builder's, so that each distinct term is interned once
    // and a token costs one array lookup.
    std::vector<TermId> id_of(corpus.vocab.size());
    for (TermId local = 0; local < id_of.size(); ++local) {
        id_of[local] = builder.intern(corpus.vocab.term(local));
    }
    InterruptPoll poll;
    for (std::size_t d = 0; d < n; ++d) {
        for (const TermId* t = corpus.begin(d); t != corpus.end(d); ++t) {
            builder.token(id_of[*t]);
        }
        // Closes the document even when it has no tokens, so document d keeps the number d.
        builder.end();
        poll(1 + corpus.length(d));
    }
    // Swapping with an empty vector gives the memory back, which clear() would not, before the
    // segment is finished.
    std::vector<TermId>().swap(id_of);
    Corpus built({builder.finish()});
    adopt_corpus(std::move(built));
}

// Replaces the documents and their statistics but leaves idf and tf alone: these keep describing
// the former corpus until they are set again.
void Base::adopt_corpus(Corpus corpus) {
    // Statistics and df are computed while `corpus` is still whole, since it is moved into freq
    // below; a failure here leaves the old fields in place.
    CorpusStatistics statistics = CorpusStatistics::of(corpus);
    TermField new_df = TermField::df_of(corpus);
    // From here on nothing fails.
    static_cast<CorpusStatistics&>(*this) = std::move(statistics);
    freq = std::move(corpus);
    df = std::move(new_df);
    // Comes last, so that terms which just the replaced fields held no longer count as in use.
    compact_terms();
}

// With n = 3, df = 1 gives ln 4 - ln 1.5, about 0.981, and df = 3 gives ln 4 - ln 3.5, about
// 0.134: the result stays positive while df is at most n. The 0.5 keeps the logarithm finite at df
// = 0. The unnamed floor has no effect in this rule.
double Base::idf_of(std::size_t n, double df, double) {
    const double n1 = static_cast<double>(n + 1);
    return std::log(n1) - std::log(df + 0.5);
}

void Base::set_idf() { set_idf_by(base_idf); }

void Base::set_idf_by(IdfKind kind, double floor) {
    const bool same_corpus =
        idf.derived() && df.derived() && idf.corpus().segments() == df.corpus().segments();
    // Replacing idf whole loses no entries here: it is either empty or derived from the same
    // segments as df.
    if (df.kind() == TermField::Kind::df && (idf.size() == 0 || same_corpus)) {
        idf = TermField::idf_of(df.corpus(), kind, doc_n, floor);
        return;
    }
    // Entries one by one: idf keeps those of terms df lacks.
    const IdfRule rule = idf_rule(kind);
    const std::size_t n = doc_n;
    TermMap<double> values = std::move(idf.edit(terms));
    if (!df.derived()) {  // its keys are the terms' ids
        InterruptPoll poll;
        const TermMap<double>& map = df.map();
        for (const TermId t : map.keys()) {
            values[t] = rule(n, map.at(t), floor);
            poll(8);
        }
    } else {
        df.each(terms, [&](std::string_view term, double value) {
            // A derived df hands out term texts, so each one needs its id in `terms` before it can
            // key the map.
            values[terms.intern(term)] = rule(n, value, floor);
        });
    }
    idf.map() = std::move(values);
}

namespace {

/// What the model holds for one query term: its row (or derived row) and IDF.
struct TermLookup {
    bool found = false;
    // Null for a derived row, which `derived` then describes.
    const Row* row = nullptr;
    DerivedTerm derived;
    double idf = 0.0;
    // A failure met during a threaded lookup, kept so that it can be raised later in term order.
    std::exception_ptr error;
};

// Looking the terms up pays for helper threads from this many distinct
// terms; they take them in chunks of this many.
constexpr std::size_t parallel_terms = 128;
constexpr std::size_t terms_per_chunk = 32;

}  // namespace

// Looks each distinct term up once, then expands the result over the tokens, so a term repeated in
// a query gets an entry for each occurrence.
QueryPlan Base::plan(const TokenLists& queries, std::size_t threads) const {
    const std::size_t n = doc_n;
    const std::size_t terms_n = queries.vocab.size();
    QueryPlan plan;
    std::vector<const Row*> row_of(terms_n, nullptr);
    std::vector<const DerivedTerm*> derived_of(terms_n, nullptr);
    std::vector<double> idf_of(terms_n, 0.0);
    InterruptPoll poll;
    // a term short of the documents is refused before its IDF is looked up
    auto look = [&](TermId local, TermLookup& out) {
        const std::string_view term = queries.vocab.term(local);
        out.found = tf.find(terms, term, out.row, out.derived);
        const std::size_t size = out.row != nullptr ? out.row->size : out.derived.size;
        if (out.found && size >= n) {
            double value = 0.0;
            out.idf = idf.find(terms, term, value) ? value : 0.0;
        }
    };
    // then in term order, as one lookup after another: the first failure
    // is the one raised
    auto take = [&](TermId local, TermLookup& found) {
        // Both pointers of an unknown term stay null, and the last loop drops its tokens by that.
        if (!found.found) {
            return;
        }
        const std::size_t size = found.row != nullptr ? found.row->size : found.derived.size;
        // A row of size 3 in a model of 5 documents is refused here, since it says nothing about
        // the last two.
        if (size < n) {
            // the term is rendered where the error is raised: a shard's query runs
            // without the interpreter lock
            throw TooFew("tf", size, n, std::string(queries.vocab.term(local)), true);
        }
        if (found.row == nullptr) {
            plan.derived.push_back(std::move(found.derived));
            // The address is kept while later terms are appended, so plan.derived has to be a
            // container that leaves its elements in place as it grows.
            derived_of[local] = &plan.derived.back();
        }
        row_of[local] = found.row;
        idf_of[local] = found.idf;
    };
    if (threads <= 1 || terms_n < parallel_terms) {
        for (TermId local = 0; local < terms_n; ++local) {
            TermLookup found;
            look(local, found);
            take(local, found);
            poll(16);
        }
    } else {
        // the lookups only read the model; each slot is written by one thread
        std::vector<TermLookup> found(terms_n);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        // Rounds up: 130 terms make 5 chunks, the last of 2 terms, and no more threads than chunks
        // are asked for.
        const std::size_t chunks = (terms_n + terms_per_chunk - 1) / terms_per_chunk;
        run_threads(std::min(threads, chunks), stop, [&](bool caller) {
            for (;;) {
                // Relaxed order is enough, because the counter merely hands out separate ranges;
                // the slots are read after run_threads has returned.
                const std::size_t first =
                    next.fetch_add(terms_per_chunk, std::memory_order_relaxed);
                // `next` can run past terms_n, as each thread adds once more before it leaves.
                // `stop` is looked at between chunks, so a thread finishes the chunk it holds.
                if (first >= terms_n || stop.load(std::memory_order_relaxed)) {
                    return;
                }
                const std::size_t last = std::min(terms_n, first + terms_per_chunk);
                for (std::size_t local = first; local < last; ++local) {
                    try {
                        look(static_cast<TermId>(local), found[local]);
                    } catch (...) {
                        // Caught per term, so the rest of the chunk is still looked up and the
                        // loop below can pick the first failure in term order, whichever thread
                        // met it first.
                        found[local].error = std::current_exception();
                    }
                }
                // `poll` is one object captured by reference, so the helper threads must not touch
                // it.
                if (caller) {
                    poll(16 * (last - first));
                }
            }
        });
        // Runs on the calling thread alone, because take appends to the plan.
        for (TermId local = 0; local < terms_n; ++local) {
            if (found[local].error) {
                std::rethrow_exception(found[local].error);
            }
            take(local, found[local]);
        }
    }
    // A query whose terms are all unknown keeps an empty entry, so plan.queries lines up with
    // `queries` by index.
    plan.queries.resize(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (const TermId* t = queries.begin(q); t != queries.end(q); ++t) {
            if (row_of[*t] != nullptr || derived_of[*t] != nullptr) {
                // The weight is filed by the token's position over the whole batch, not within its
                // query, hence the offset from the start of ids.
                plan.queries[q].push_back(
                    {row_of[*t], idf_of[*t], derived_of[*t],
                     queries.weight(static_cast<std::size_t>(t - queries.ids.data()))});
            }
        }
        poll(1 + queries.length(q));
    }
    return plan;
}

std::vector<std::vector<double>> Base::get_scores(const TokenLists& queries) const {
    const std::size_t n = doc_n;
    const QueryPlan plan = this->plan(queries);
    const auto& query = plan.queries;
    // Checked before the result is allocated: 1,000 queries over 2,000,000 documents already make
    // 2,000,000,000 scores. The product is taken in double, where it cannot wrap around as an
    // integer would.
    memory::check_fits("get_scores", Scorer::working_bytes(n, query, false) +
                                         static_cast<double>(queries.size()) *
                                             static_cast<double>(n) * memory::score_per_document());
    Scorer scorer(n);
    QueryScores qs;
    std::vector<std::vector<double>> out;
    out.reserve(queries.size());
    InterruptPoll poll;
    for (const auto& q : query) {
        poll(64 + q.size());
        scorer.score(q, qs);
        out.emplace_back();
        // Writes this query's scores out at full length before the next round reuses `qs`.
        qs.dense(n, out.back());
        poll(qs.doc.size() + n);
    }
    return out;
}

TopK Base::get_topk(const TokenLists& queries, std::size_t n) const {
    TopK out;
    // The temporary plan lives until the full expression ends, so the entries' pointers into its
    // derived rows hold while rank runs. Scores go to the first half of the pair, document numbers
    // to the second.
    out.second = rank(plan(queries).queries, doc_n, n, &out.first, "get_topk");
    return out;
}

std::vector<std::vector<std::uint32_t>> Base::get_topk_numbers(const TokenLists& queries,
                                                               std::size_t n) const {
    return rank(plan(queries).queries, doc_n, n, nullptr, "get_topk_docs");
}

bool Base::query_lacks_idf(const TokenLists& queries) const {
    // Without documents no entry is ever reported as lacking, so add_query_idf leaves idf as it
    // is.
    if (doc_n == 0) {
        return false;
    }
    // Listed rows rule the shortcut out, since they may belong to terms that the segments, and so
    // a derived idf, do not have.
    if (tf.rows().size() == 0 && tf.derived() && idf.derived() &&
        idf.corpus().segments() == tf.corpus().segments()) {
        return false;  // every row's term has its IDF
    }
    const QueryPlan checked = plan(queries);  // the rows' checks first
    (void)checked;
    const Row* row = nullptr;
    DerivedTerm derived;
    double value = 0.0;
    for (TermId local = 0; local < queries.vocab.size(); ++local) {
        const std::string_view term = queries.vocab.term(local);
        if (tf.find(terms, term, row, derived) && !idf.find(terms, term, value)) {
            return true;
        }
    }
    return false;
}

void Base::add_query_idf(const TokenLists& queries) {
    if (!query_lacks_idf(queries)) {
        return;
    }
    const Row* row = nullptr;
    DerivedTerm derived;
    double value = 0.0;
    // Goes by token rather than by vocabulary, so new entries follow the order of first use in the
    // queries; a repeated token finds its entry already there. The stored 0.0 is what plan assumes
    // for a missing IDF, so scores do not change.
    for (const TermId local : queries.ids) {
        const std::string_view term = queries.vocab.term(local);
        if (tf.find(terms, term, row, derived) && !idf.find(terms, term, value)) {
            idf.edit(terms)[terms.intern(term)] = 0.0;
        }
    }
}

// `rows` must hold a row for each term of df, as listed_rows and count_rows provide: the merge
// below dereferences the lookup directly. Rows already held for terms outside df stay.
void Base::store_rows(TermMap<Row>&& rows) {
    TermMap<Row>& held = tf.edit(terms);
    if (held.size() == 0) {  // the rows in df's order, as they are
        held = std::move(rows);
        return;
    }
    df.each(terms, [&](std::string_view term, double) {
        const TermId t = terms.intern(term);
        held[t] = std::move(*rows.find(t));
    });
}

void Base::store_derived(std::shared_ptr<const RowRule> rule) {
    // Under rule_as_set the rule is handed over and tf is not touched.
    if (making_rule_ != nullptr) {
        *making_rule_ = std::move(rule);
        return;
    }
    // Rows of terms the documents lack stay as they are.
    if (tf.derived() && tf.corpus().segments() != freq.segments()) {
        // Rows derived from other segments are first written out as listed ones, so that the loop
        // below can pick out those whose terms freq lacks.
        tf.edit(terms);
    }
    TermMap<Row> kept;
    std::vector<LexiconEntry> entries;
    std::vector<const LexiconEntry*> held;
    for (const TermId t : tf.rows().keys()) {
        if (!freq.find(terms.term(t), entries, held)) {
            kept[t] = std::move(*tf.rows().find(t));
        }
    }
    // The assignment replaces tf together with its listed rows, which is why the kept ones are
    // moved out before it and put back after.
    tf = TfField::derived_from(freq, std::move(rule));
    tf.rows() = std::move(kept);
}

bool Base::derivable(bool any_length) const {
    return df.kind() == TermField::Kind::df && df.corpus().segments() == freq.segments() &&
           follows_documents(any_length);
}

bool Base::follows_documents(bool any_length) const {
    const std::size_t n = doc_n;
    // doc_n is a field of its own and can differ from the count of documents in freq; weights then
    // cannot follow the segments.
    if (n != freq.docs() || n == 0) {
        return false;
    }
    if (any_length) {
        return true;
    }
    if (dl.size() < n) {
        return false;
    }
    // Index in dl of the segment's first document: segments of 3 and 2 documents are compared with
    // dl[0..3) and dl[3..5).
    std::size_t at = 0;
    for (const auto& segment : freq.segments()) {
        const std::uint32_t* lengths = segment->lengths();
        // Where dl already points at the segment's own lengths, the comparison of values is
        // skipped.
        if (dl.data() + at != lengths &&
            !std::equal(lengths, lengths + segment->docs(), dl.begin() + at)) {
            return false;
        }
        at += segment->docs();
    }
    return true;
}

TermMap<Row> Base::count_rows(const std::function<double(std::uint32_t, std::size_t)>& weight,
                              const Fill& fill) {
    require_documents(freq.docs(), "freq");
    const std::size_t n = doc_n;
    std::vector<TermId> keys;
    df.each(terms, [&](std::string_view term, double) { keys.push_back(terms.intern(term)); });
    constexpr std::uint32_t none = UINT32_MAX;
    // Sized after the loop above has interned df's terms; the pass over the postings uses find,
    // which adds none, so the ids stay within range.
    std::vector<std::uint32_t> row_of(terms.size(), none);
    for (std::size_t r = 0; r < keys.size(); ++r) {
        row_of[keys[r]] = static_cast<std::uint32_t>(r);
    }
    std::vector<std::vector<std::uint32_t>> docs(keys.size());
    std::vector<std::vector<double>> weights(keys.size());
    freq.each_posting(n, [&](std::string_view term, const std::uint32_t* doc,
                             const std::uint32_t* count, std::size_t k) {
        const TermId id = terms.find(term);
        const std::uint32_t r = id == no_term ? none : row_of[id];
        // The documents hold this term but df does not, so it gets no row.
        if (r == none) {
            return;
        }
        for (std::size_t j = 0; j < k; ++j) {
            docs[r].push_back(doc[j]);
            weights[r].push_back(weight(count[j], doc[j]));
        }
    });
    TermMap<Row> rows;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        // Rows are created in df's order, which store_rows relies on when it takes the map as it
        // is.
        Row& row = rows[keys[r]];
        // The size counts the documents covered, not those listed: with n = 4 and the term in
        // documents 0 and 2, size is 4, doc is {0, 2} and the fill stands for 1 and 3.
        row.size = n;
        row.fill = fill;
        row.doc = std::move(docs[r]);
        row.weight = ListedWeights::encode(weights[r].data(), weights[r].size());
    }
    return rows;
}

void Base::set_rows_constant(double present, double absent) {
    // Lengths need not match dl here, as the weights do not depend on them.
    if (making_rule_ != nullptr || derivable(true)) {
        auto rule = std::make_shared<RowRule>();
        rule->kind = RowRule::Kind::by_length;
        for (const auto& segment : freq.segments()) {
            // A by_length rule with the same weight in each length class amounts to a constant.
            rule->present.emplace_back(segment->classes(), present);
            rule->absent.emplace_back(segment->classes(), absent);
        }
        store_derived(std::move(rule));
        return;
    }
    set_rows(listed_rows(), [present](std::size_t) { return present; }, Fill{absent, nullptr});
}

namespace {

constexpr const char* no_weights =
    "a Base has no weights to make: documents are added to and "
    "deleted from a model of a class (BM25, ...)";

}  // namespace

void Base::rebuild(Corpus) { throw std::invalid_argument(no_weights); }

// The argument is ignored, because the base rule reads no df but the term's own.
void Base::set_own_idf(const std::vector<double>*) { set_idf(); }

void Base::set_own_tf() { throw std::invalid_argument(no_weights); }

std::shared_ptr<const RowRule> Base::rule_as_set() {
    if (term_weight() != nullptr) {
        return nullptr;  // a k per term, solved over its documents: not cheap
    }
    std::shared_ptr<const RowRule> out;
    // Redirects store_derived into `out`, and makes the row setters build a rule without asking
    // whether tf is derivable.
    making_rule_ = &out;
    try {
        set_own_tf();
    } catch (const std::exception&) {
        // A plain Base ends up here, since its set_own_tf throws.
        out = nullptr;
    }
    // Has to be cleared before returning: `out` is a local, and a later set_tf would otherwise
    // store its rule through a dangling pointer.
    making_rule_ = nullptr;
    return out;
}

std::vector<double> Base::term_sums(std::vector<double>) const {
    throw std::invalid_argument("running sums are BM25T's");
}

void Base::set_tf_from_sums(const std::vector<double>&, bool) {
    throw std::invalid_argument("running sums are BM25T's");
}

void Base::add_documents(const std::vector<std::shared_ptr<const Segment>>& added) {
    rebuild(with_added(added));
}

void Base::delete_documents(const std::vector<std::uint64_t>& numbers, std::size_t threads) {
    rebuild(with_deleted(numbers, threads));
}

// Does nothing on a Base, and neither does set_model, whereas rebuild and set_own_tf throw.
void Base::set_tf(double, double) {}
void Base::set_model(TokenLists, double, double) {}

// Passes the class's own term fields along, such as BM25T's optk_set, so that their terms are
// counted and their ids kept in step.
void Base::compact_terms() { compact_terms_with(own_term_fields()); }

void Base::require_documents(std::size_t have, const char* what) const {
    // More entries than doc_n are accepted; fewer would let a weight read past the end.
    if (have < doc_n) {
        throw TooFew(what, have, doc_n);
    }
}

TermMap<Row> Base::listed_rows() {
    require_documents(freq.docs(), "freq");
    // Rows store document numbers in 32 bits.
    if (doc_n > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    std::vector<TermId> keys;
    df.each(terms, [&](std::string_view term, double) { keys.push_back(terms.intern(term)); });
    // Qualified, because the plain name would find this member instead of the free function;
    // length_classes below does the same.
    return tallyrank::listed_rows(freq, doc_n, terms, keys);
}

LengthClasses Base::length_classes() const {
    require_documents(dl.size(), "dl");
    return tallyrank::length_classes(dl, doc_n);
}

}  // namespace tallyrank
