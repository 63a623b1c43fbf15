/*
 * Fits a separate saturation k to each term and weighs the term with it. The logs of 1 / norm are
 * summed over the documents holding a term, solve turns that sum and the term's df into k, and the
 * weights follow from k and the norms. set_tf does all this at once, as stored rows or as a
 * derived rule. For shards, term_sums adds one shard's part to a running vector and
 * set_tf_from_sums takes the finished one. That vector follows the key order of df, so df and
 * avgdl must be in place first.
 */
#include "model/BM25T.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace tallyrank {

namespace {

// With x = 1 and k = 2, a norm of 1 gives 3 / 3 = 1 and a norm of 0.5 gives 3 / 2 = 1.5. With x =
// 0 the result is zero as long as k * norm is not.
double weight(double x, double k, double norm) { return x * (k + 1) / (x + k * norm); }

using Fills = std::map<std::vector<std::uint64_t>, Fill>;

/// The fill of a term of saturation k given the norm of each length class:
/// one shared by every term whose fills agree to the bit.
const Fill& shared_fill(Fills& fills, const LengthClasses& lengths, const std::vector<double>& norm,
                        double k) {
    std::vector<double> absent(norm.size());
    std::vector<std::uint64_t> pattern(norm.size());
    for (std::size_t c = 0; c < norm.size(); ++c) {
        absent[c] = weight(0.0, k, norm[c]);
        // Keys made of bit patterns have a strict order even for NaN, which a map keyed on doubles
        // would lack.
        pattern[c] = bits(absent[c]);
    }
    auto fill = fills.find(pattern);
    if (fill == fills.end()) {
        fill = fills.emplace(std::move(pattern), fill_of(lengths, absent)).first;
    }
    // A map keeps its elements in place on insertion, so this reference lasts as long as fills
    // does. The key leaves out lengths, so one Fills must serve one set of length classes.
    return fill->second;
}

}  // namespace

// Gives the formula an address that a RowRule can hold, so derived rules and stored rows weigh
// alike.
double BM25T::weight_of(double x, double k, double norm) { return weight(x, k, norm); }

// Newton's method on f(k) = (g(k) - target)^2, where g(k) = k ln(k) / (k - 1) above 1. With k = 2,
// sum_log_c = 0 and a df of 1, target is 1, g is 1.386 and g' is 0.307, so the step is 0.629 and k
// becomes 1.371. With a positive eps, k can only fall from its starting value. When max_iter runs
// out, the latest k is returned.
template <class DocFreq>
double BM25T::solve(DocFreq df_of_word, double k, double sum_log_c, double eps,
                    std::uint32_t max_iter) {
    double alpha = 1.0;
    double upper_bound = k;
    for (std::uint32_t iteration = 0; iteration < max_iter; ++iteration) {
        double g_value = k;
        // For k of 1 or less the slope stays 0, so with a positive eps the test below returns k
        // unchanged, before df_of_word is called.
        double g_prime = 0.0;
        if (k > 1) {
            g_value = std::log(k) * (k / (k - 1));
            g_prime = ((k - 1) - std::log(k)) / ((k - 1) * (k - 1));
        }
        if (std::abs(g_prime) < eps) {
            return k;
        }
        const double target = (sum_log_c + 1) / df_of_word();
        const double f_value = (g_value - target) * (g_value - target);
        const double f_prime = 2 * (g_value - target) * g_prime;
        // g' is positive above 1, so f_prime is negative when g is below target: this stops there
        // as well as at a flat f. A df of 0 with sum_log_c above -1 also ends here, as target is
        // then infinite.
        if (f_prime < eps) {
            return k;
        }
        const double k_new = k - f_value / f_prime;
        const double step = std::abs(k_new - k);
        if (step < eps) {
            return k_new;
        }
        // A full step is taken only if it is shorter than the last full one, or than the starting
        // k at first. Otherwise alpha is halved for good and a damped step is taken: a first step
        // of 3 against a bound of 2 moves k by 1.5.
        if (step < upper_bound) {
            upper_bound = step;
            k = k_new;
        } else {
            alpha = alpha * 0.5;
            k = k - alpha * (f_value / f_prime);
        }
    }
    return k;
}

double BM25T::compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                                std::uint32_t max_iter) {
    // The lookup runs once for each iteration that gets as far as target. A word missing from df
    // is added by the first lookup, so this call can change df.
    const double optk = solve(
        [&]() {
            double value = 0.0;
            if (df.find(terms, word, value)) {
                return value;
            }
            return df.edit(terms)[terms.intern(word)];  // added as 0.0
        },
        k, sum_log_c, eps, max_iter);
    compact_terms();
    return optk;
}

void BM25T::set_tf(double k, double b, double eps, std::uint32_t max_iter) {
    // The derived form keeps norms and one k per term; the code below instead works out a weight
    // for each listed document.
    if (derivable(false)) {
        set_derived(k, b, eps, max_iter);
        return;
    }
    const LengthClasses lengths = length_classes();
    TermMap<Row> rows = listed_rows();
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(b, dl[i], avgdl); });
    auto norm_of = [&](std::size_t i) { return norm[lengths.of_doc[i]]; };
    Fills fills;  // shared by terms whose rule agrees

    // written aside, stored at the end
    std::vector<TermId> keys;
    // keys and df_of run in parallel, and i below indexes both, so the loops over keys must keep
    // this order.
    std::vector<double> df_of;
    df.each(terms, [&](std::string_view term, double value) {
        keys.push_back(terms.intern(term));
        df_of.push_back(value);
    });
    std::vector<double> optk_of(keys.size());
    std::vector<double> scratch;
    BytePool pool;
    std::size_t i = 0;
    InterruptPoll poll;
    for (TermId t : keys) {
        double sum_log_c = 0.0;
        // The result is dereferenced at once, so rows must hold a row for each term of df.
        Row& row = *rows.find(t);
        for (const std::uint32_t d : std::as_const(row.doc)) {  // read only: a view stays one
            const double c = 1.0 / norm_of(d);
            // A c of zero or below has no finite logarithm and is left out. A norm of 0.5 adds ln
            // 2 = 0.693, and a norm of 2 takes the same amount away.
            if (c > 0) {
                sum_log_c += std::log(c);
            }
        }
        const double optk = solve([&]() { return df_of[i]; }, k, sum_log_c, eps, max_iter);
        optk_of[i] = optk;

        // Listed documents get the x = 1 weight, and the shared fill supplies the x = 0 weight of
        // the others.
        set_weights(
            row, [&](std::size_t d) { return weight(1.0, optk, norm_of(d)); },
            shared_fill(fills, lengths, norm, optk), scratch, &pool);
        poll(16 + norm.size() + 2 * row.doc.size());
        ++i;
    }
    i = 0;
    // optk_set is changed only after each term has been solved, so an exception in the loop above
    // leaves it as it was.
    TermMap<double>& optk = optk_set.edit(terms);
    for (TermId t : keys) {
        optk[t] = optk_of[i++];
    }
    store_rows(std::move(rows));
}

// Builds the same k per term as the row path, but reads postings segment by segment and stores no
// weight per document.
void BM25T::set_derived(double k, double b, double eps, std::uint32_t max_iter) {
    auto rule = std::make_shared<RowRule>();
    rule->kind = RowRule::Kind::by_term_k;
    rule->weight = &weight_of;
    const auto& segments = freq.segments();
    // per segment and length class: norm, and ln(1 / norm) where 1 / norm > 0
    std::vector<std::vector<double>> log_c(segments.size());
    std::vector<std::vector<unsigned char>> counted(segments.size());
    std::vector<std::vector<double>> columns;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const std::uint32_t* lengths = segments[s]->class_lengths();
        // This reference is good for the current pass only, since the next emplace_back may move
        // the vectors.
        auto& norm = rule->norm.emplace_back(segments[s]->classes());
        log_c[s].resize(norm.size());
        counted[s].resize(norm.size());
        for (std::size_t c = 0; c < norm.size(); ++c) {
            norm[c] = length_norm(b, lengths[c], avgdl);
            const double x = 1.0 / norm[c];
            counted[s][c] = x > 0;
            // Taking the logarithm once per class leaves the postings loop below with only a table
            // lookup and an addition.
            log_c[s][c] = counted[s][c] ? std::log(x) : 0.0;
        }
        columns.emplace_back(segments[s]->terms());
    }
    // each term's sum over its documents in order, then its k
    Corpus::Walk walk(freq);
    std::string term;
    std::vector<const LexiconEntry*> held;
    std::uint32_t d[codec::block];
    InterruptPoll poll;
    while (walk.next(term, held)) {
        double sum_log_c = 0.0;
        for (std::size_t s = 0; s < segments.size(); ++s) {
            // A null entry means that this segment does not hold the term.
            if (held[s] == nullptr) {
                continue;
            }
            const unsigned char* codes = segments[s]->class_codes();
            const unsigned width = segments[s]->code_width();
            PostingsReader r = segments[s]->postings(*held[s]);
            for (std::size_t n; (n = r.next(d, nullptr)) != 0;) {
                for (std::size_t e = 0; e < n; ++e) {
                    const std::uint32_t c = Segment::code_at(codes, width, d[e]);
                    if (counted[s][c]) {
                        // The sum runs on across segments, so k reflects the whole corpus and not
                        // one segment. Rounding depends on the order of additions, so that order
                        // should stay fixed.
                        sum_log_c += log_c[s][c];
                    }
                }
                poll(n);
            }
        }
        const double df_of = df.derived_value(held);
        const double optk = solve([&]() { return df_of; }, k, sum_log_c, eps, max_iter);
        for (std::size_t s = 0; s < segments.size(); ++s) {
            if (held[s] != nullptr) {
                // The same k goes into each segment holding the term, at the term's number there.
                columns[s][held[s]->number] = optk;
            }
        }
        poll(16);
    }
    auto held_columns = std::make_shared<std::vector<Array<double>>>();
    for (auto& c : columns) {
        held_columns->emplace_back(std::move(c));
    }
    TermField column = TermField::column_of(freq, std::move(held_columns));
    // This must copy the column, because optk_set may take it by move below.
    rule->term_k = column;
    // optk_set: the column, unless it holds terms of other documents
    const bool same = optk_set.derived() && optk_set.corpus().segments() == segments;
    if (optk_set.size() == 0 || same) {
        optk_set = std::move(column);
    } else {
        TermMap<double>& optk = optk_set.edit(terms);
        // Terms of the column overwrite their old k, and other terms in optk_set keep theirs.
        column.each(terms, [&](std::string_view t, double v) { optk[terms.intern(t)] = v; });
    }
    store_derived(std::move(rule));
}

// Takes the running sums by value and returns them with this shard's logarithms added, so one
// shard's result can be passed to the next. The model itself is not changed.
std::vector<double> BM25T::term_sums(std::vector<double> sums) const {
    const std::vector<TermId>& keys = df.map().keys();  // df is a map once installed
    if (df.derived() || sums.size() != keys.size()) {
        throw std::invalid_argument("BM25T sums: one per term of df needed");
    }
    // Maps a term id to its place in sums, with UINT32_MAX for ids that are not in df.
    std::vector<std::uint32_t> at(terms.size(), UINT32_MAX);
    for (std::size_t g = 0; g < keys.size(); ++g) {
        at[keys[g]] = static_cast<std::uint32_t>(g);
    }
    const std::size_t n = doc_n;
    // Checked before the norms and postings below index by document number up to n.
    if (freq.docs() < n || dl.size() < n) {
        throw std::invalid_argument("shard: freq and dl must cover doc_n");
    }
    const LengthClasses lengths = tallyrank::length_classes(dl, n);
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(b, dl[i], avgdl); });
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
    freq.each_posting(n, [&](std::string_view term, const std::uint32_t* doc, const std::uint32_t*,
                             std::size_t postings) {
        // A term may arrive in several runs of postings, so its place is looked up only when the
        // term changes. The name is copied because the view may not outlive the call.
        if (!started || term != last) {
            started = true;
            last.assign(term);
            const TermId id = terms.find(term);
            g = id == no_term ? UINT32_MAX : at[id];
        }
        // A term outside df has no slot and is skipped here, whereas derive_from_sums throws for
        // one.
        if (g == UINT32_MAX) {
            return;
        }
        for (std::size_t j = 0; j < postings; ++j) {
            const std::uint32_t c = lengths.of_doc[doc[j]];
            if (counted[c]) {
                sums[g] += log_c[c];
            }
        }
    });
    return sums;
}

// Stores full rows from finished sums. k, b, eps and max_iter are read from the model, so they
// must be set before this runs.
void BM25T::set_rows_from_sums(const std::vector<double>& sums) {
    const std::size_t n = doc_n;
    const LengthClasses lengths = tallyrank::length_classes(dl, n);
    // This is a copy, so the loop below does not depend on df's own key list while
    // compute_optimal_k works on df and the terms.
    const std::vector<TermId> keys = df.edit(terms).keys();  // global order
    if (keys.size() != sums.size()) {
        throw std::invalid_argument("BM25T sums: one per term of df needed");
    }
    if (freq.docs() < n) {
        throw std::invalid_argument("shard: freq and dl must cover doc_n");
    }
    TermMap<Row> rows = tallyrank::listed_rows(freq, n, terms, keys);
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(b, dl[i], avgdl); });
    auto norm_of = [&](std::size_t i) { return norm[lengths.of_doc[i]]; };
    Fills fills;
    std::vector<double> scratch;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const TermId t = keys[g];
        // the model's own solver; the term is in df, so this adds no term
        const double optk =
            compute_optimal_k(std::string(terms.term(t)), k, sums[g], eps, max_iter);
        optk_set.edit(terms)[t] = optk;
        const Fill& fill = shared_fill(fills, lengths, norm, optk);
        Row& row = *rows.find(t);
        set_weights(
            row, [&](std::size_t i) { return weight(1.0, optk, norm_of(i)); }, fill, scratch);
        // Keys of a map are distinct, so no later pass needs the row that is moved out here.
        tf.edit(terms)[t] = std::move(row);
    }
}

/// BM25T's tf as the rule a build derives (rule 2), with the global sums:
/// each term's k from the model's own solver, the norms with the global
/// avgdl. A term the shard lacks keeps a row where its fill adds to scores.
/// optk_set holds every global term, as the rows would leave it.
void BM25T::derive_from_sums(const std::vector<double>& sums) {
    const std::size_t n = doc_n;
    const std::vector<TermId> keys = df.map().keys();  // global order
    if (keys.size() != sums.size()) {
        throw std::invalid_argument("BM25T sums: one per term of df needed");
    }
    // Solved for global terms that the shard lacks too, because optk_set and the fills further
    // down need their k.
    std::vector<double> optk(keys.size());
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const TermId t = keys[g];
        // the term is in df, so this adds no term
        optk[g] = compute_optimal_k(std::string(terms.term(t)), k, sums[g], eps, max_iter);
        optk_set.edit(terms)[t] = optk[g];
    }
    std::vector<std::uint32_t> at(terms.size(), UINT32_MAX);
    for (std::size_t g = 0; g < keys.size(); ++g) {
        at[keys[g]] = static_cast<std::uint32_t>(g);
    }
    auto rule = std::make_shared<RowRule>();
    rule->kind = RowRule::Kind::by_term_k;
    rule->weight = &weight_of;
    const auto& segments = freq.segments();
    std::vector<std::vector<double>> columns;
    for (const auto& segment : segments) {
        const std::uint32_t* lengths = segment->class_lengths();
        auto& norm = rule->norm.emplace_back(segment->classes());
        for (std::uint32_t c = 0; c < segment->classes(); ++c) {
            norm[c] = length_norm(b, lengths[c], avgdl);
        }
        columns.emplace_back(segment->terms());
    }
    // Marks the terms found in the shard, which the rule covers, so that the last loop visits only
    // the rest.
    std::vector<unsigned char> own(keys.size(), 0);
    Corpus::Walk walk(freq);
    std::string term;
    std::vector<const LexiconEntry*> held;
    InterruptPoll poll;
    while (walk.next(term, held)) {
        const TermId id = terms.find(term);
        const std::uint32_t g = id == no_term ? UINT32_MAX : at[id];
        // Without a place in df the term has no sum, and so no k to put in its column.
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
    rule->term_k = TermField::column_of(freq, std::move(held_columns));

    const LengthClasses lengths = tallyrank::length_classes(dl, n);
    // The norms in the rule are per segment class, while shared_fill needs them per class over all
    // n documents.
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(b, dl[i], avgdl); });
    Fills fills;
    TermMap<Row> others;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        if (own[g]) {
            continue;
        }
        // Such a row lists no documents, so its fill stands for all n of them.
        Row row{n, shared_fill(fills, lengths, norm, optk[g]), {}, {}};
        if (!adds_nothing(row)) {
            others[keys[g]] = std::move(row);
        }
    }
    // The rows must follow this assignment, which replaces the whole of tf and would discard rows
    // set earlier.
    tf = TfField::derived_from(freq, std::move(rule));
    tf.rows() = std::move(others);
}

// Both branches need one sum per term of df, in key order, with each shard's part already added by
// term_sums. They throw if the count differs.
void BM25T::set_tf_from_sums(const std::vector<double>& sums, bool derive) {
    if (derive) {
        derive_from_sums(sums);
    } else {
        set_rows_from_sums(sums);
    }
}

}  // namespace tallyrank
