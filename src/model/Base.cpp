#include "model/Base.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "select.hpp"

namespace tallyrank {

namespace {

/// A query token found in tf, with the IDF it is scored with.
struct QueryTerm {
    const Row* row;
    double idf;
};

/// One query's scores: `base` for every document not listed.
struct QueryScores {
    double base = 0.0;
    std::vector<std::uint32_t> doc;
    std::vector<double> score;

    void dense(std::size_t n, std::vector<double>& out) const {
        out.assign(n, base);
        for (std::size_t e = 0; e < doc.size(); ++e) {
            out[doc[e]] = score[e];
        }
    }
};

/// Sums weight x IDF over a query's tokens in token order. A document that
/// holds none of the listed entries of the rows gets the running sum of the
/// fills, so only listed documents are visited; a document first met at token
/// j starts from that sum, and catches up on the fills of the tokens it skips.
class Scorer {
public:
    explicit Scorer(std::size_t n) : n_(n) {}

    void score(const std::vector<QueryTerm>& query, QueryScores& out) {
        for (const auto& t : query) {
            if (t.row->fill.by_doc) {
                return score_dense(query, out);
            }
        }
        const std::size_t m = query.size();
        fill_.resize(m);
        prefix_.assign(m + 1, 0.0);
        nonzero_.assign(m + 1, 0);
        for (std::size_t j = 0; j < m; ++j) {
            const double p = query[j].row->fill.value * query[j].idf;
            fill_[j] = p;
            prefix_[j + 1] = prefix_[j] + p;
            nonzero_[j + 1] = nonzero_[j] + !(p == 0.0);
        }
        if (stamp_.size() != n_) {
            stamp_.assign(n_, 0);
            at_.resize(n_);
            acc_.resize(n_);
        }
        if (++query_id_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            query_id_ = 1;
        }
        out.doc.clear();
        for (std::size_t j = 0; j < m; ++j) {
            const Row& row = *query[j].row;
            const double idf = query[j].idf;
            for (std::size_t e = 0; e < row.doc.size() && row.doc[e] < n_; ++e) {
                const std::uint32_t i = row.doc[e];
                const double x = row.val[e] * idf;
                if (stamp_[i] != query_id_) {
                    stamp_[i] = query_id_;
                    acc_[i] = prefix_[j] + x;
                    out.doc.push_back(i);
                } else {
                    acc_[i] = catch_up(acc_[i], at_[i], j) + x;
                }
                at_[i] = static_cast<std::uint32_t>(j + 1);
            }
        }
        out.base = prefix_[m];
        out.score.resize(out.doc.size());
        for (std::size_t e = 0; e < out.doc.size(); ++e) {
            const std::uint32_t i = out.doc[e];
            out.score[e] = catch_up(acc_[i], at_[i], m);
        }
    }

private:
    /// acc plus the fills of tokens [from, to), added one by one. A sum that
    /// starts from +0.0 is never -0.0, so adding a zero of either sign leaves
    /// it as it is.
    double catch_up(double acc, std::size_t from, std::size_t to) const {
        if (nonzero_[to] == nonzero_[from]) {
            return acc;
        }
        for (std::size_t j = from; j < to; ++j) {
            acc += fill_[j];
        }
        return acc;
    }

    /// Rows whose fill differs by document: every document, every token.
    void score_dense(const std::vector<QueryTerm>& query, QueryScores& out) const {
        out.base = 0.0;
        out.doc.resize(n_);
        std::iota(out.doc.begin(), out.doc.end(), std::uint32_t{0});
        out.score.assign(n_, 0.0);
        for (const auto& t : query) {
            const Row& row = *t.row;
            std::size_t e = 0;
            for (std::size_t i = 0; i < n_; ++i) {
                const bool listed = e < row.doc.size() && row.doc[e] == i;
                const double w = listed ? row.val[e++] : row.fill.at(i);
                out.score[i] += w * t.idf;
            }
        }
    }

    std::size_t n_;
    std::vector<double> fill_, prefix_;
    std::vector<std::uint32_t> nonzero_;
    std::vector<std::uint32_t> stamp_, at_;
    std::vector<double> acc_;
    std::uint32_t query_id_ = 0;
};

std::string count_message(const std::string& what, std::size_t have, std::size_t n) {
    return "len(" + what + ") is " + std::to_string(have) + " but doc_n is " + std::to_string(n);
}

}  // namespace

Base::Base() : doc_n(new std::size_t(0)) {}

Base::Base(const Base& other) : Base() { *this = other; }

Base& Base::operator=(const Base& other) {
    *doc_n = *other.doc_n;  // each object keeps its own count
    avgdl = other.avgdl;
    dl = other.dl;
    terms = other.terms;
    df = other.df;
    idf = other.idf;
    tf = other.tf;
    freq = other.freq;
    compacted_size_ = other.compacted_size_;
    return *this;
}

Base::~Base() { delete doc_n; }

void Base::init(const TokenLists& corpus) {
    const std::size_t n = corpus.size();
    const bool fresh = terms.size() == 0;
    dl.clear();
    freq.clear();
    df.clear();
    avgdl = 0.0;
    *doc_n = n;

    std::vector<TermId> id_of(corpus.vocab.size());
    for (TermId local = 0; local < id_of.size(); ++local) {
        id_of[local] = terms.intern(corpus.vocab.term(local));
    }
    std::vector<std::size_t> last_doc(terms.size(), SIZE_MAX);
    std::vector<std::size_t> entry(terms.size());
    dl.reserve(n);
    freq.start.reserve(n + 1);
    freq.term.reserve(corpus.ids.size());
    freq.count.reserve(corpus.ids.size());
    std::size_t total = 0;
    for (std::size_t d = 0; d < n; ++d) {
        total += corpus.length(d);
        dl.push_back(static_cast<std::uint32_t>(corpus.length(d)));
        for (const TermId* t = corpus.begin(d); t != corpus.end(d); ++t) {
            const TermId id = id_of[*t];
            if (last_doc[id] != d) {
                last_doc[id] = d;
                entry[id] = freq.term.size();
                freq.term.push_back(id);
                freq.count.push_back(0);
                df[id] += 1.0;
            }
            ++freq.count[entry[id]];
        }
        freq.start.push_back(freq.term.size());
    }
    if (n > 0) {
        avgdl = static_cast<double>(total) / static_cast<double>(n);
    }
    if (fresh) {
        compacted_size_ = terms.size();  // every term is live
    } else {
        compact_terms();
    }
}

void Base::set_idf() {
    const double n1 = static_cast<double>(*doc_n + 1);
    for (TermId t : df.keys()) {
        idf[t] = std::log(n1) - std::log(df.at(t) + 0.5);
    }
}

namespace {

/// The tokens of each query that tf knows, with their IDF. A missing IDF is
/// 0.0 and is added to idf when there are documents. Every row a query uses
/// must cover the documents.
std::vector<std::vector<QueryTerm>> query_terms(Base& m, const TokenLists& queries) {
    const std::size_t n = *m.doc_n;
    std::vector<TermId> id_of(queries.vocab.size(), no_term);
    std::vector<const Row*> row_of(queries.vocab.size(), nullptr);
    for (TermId local = 0; local < id_of.size(); ++local) {
        const TermId id = m.terms.find(queries.vocab.term(local));
        const Row* row = id == no_term ? nullptr : m.tf.find(id);
        if (row != nullptr && row->size < n) {
            throw std::invalid_argument(
                count_message("tf[" + term_repr(m.terms.term(id)) + "]", row->size, n));
        }
        id_of[local] = id;
        row_of[local] = row;
    }
    std::vector<std::vector<QueryTerm>> out(queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (const TermId* t = queries.begin(q); t != queries.end(q); ++t) {
            if (row_of[*t] == nullptr) {
                continue;
            }
            const TermId id = id_of[*t];
            double weight = 0.0;
            if (const double* known = m.idf.find(id)) {
                weight = *known;
            } else if (n > 0) {
                m.idf[id] = 0.0;
            }
            out[q].push_back({row_of[*t], weight});
        }
    }
    return out;
}

/// The best n documents of each query, as numbers, and their scores if asked.
/// A top n free of ties is read off the documents that hold query terms;
/// otherwise the query's N scores are sorted as far as the first n places.
std::vector<std::vector<std::uint32_t>> rank(const std::vector<std::vector<QueryTerm>>& queries,
                                             std::size_t n_docs, std::size_t n,
                                             std::vector<std::vector<double>>* scores) {
    if (n > n_docs) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
    // working space per document (stamp, position, sum, dense score, order)
    // and the results, as native values and as Python objects
    check_fits(static_cast<double>(n_docs) * 32.0 +
               static_cast<double>(queries.size()) * static_cast<double>(n) * 96.0);
    if (n_docs > 0 && n_docs - 1 > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    Scorer scorer(n_docs);
    QueryScores qs;
    std::vector<double> all;
    std::vector<std::uint32_t> order;
    std::vector<std::pair<double, std::uint32_t>> best;
    SparseWork work;
    std::vector<std::vector<std::uint32_t>> out(queries.size());
    std::vector<double> top;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        scorer.score(queries[q], qs);
        if (top_n_without_ties(qs.doc, qs.score, n_docs, qs.base, n, best, out[q])) {
            top.clear();
            for (std::size_t i = 0; i < n; ++i) {
                top.push_back(best[i].first);
            }
        } else if (n <= qs.doc.size() && qs.doc.size() < n_docs / 24 && all_above(qs.score, qs.base)) {
            // Following the sort on the listed documents alone costs about
            // their number times the levels it takes to gather them, which
            // beats sorting all N while they are under about 4% of N.
            top_n_above_base(qs.doc, qs.score, n_docs, qs.base, n, work, out[q], top);
        } else {
            qs.dense(n_docs, all);
            top_n_dense(all, n, order, out[q]);
            top.clear();
            for (std::uint32_t i : out[q]) {
                top.push_back(all[i]);
            }
        }
        if (scores != nullptr) {
            scores->push_back(top);
        }
    }
    return out;
}

}  // namespace

std::vector<std::vector<double>> Base::get_scores(const TokenLists& queries) {
    const auto query = query_terms(*this, queries);
    const std::size_t n = *doc_n;
    // the result, as doubles here and as Python floats in a list
    check_fits(static_cast<double>(queries.size()) * static_cast<double>(n) * 40.0);
    Scorer scorer(n);
    QueryScores qs;
    std::vector<std::vector<double>> out;
    out.reserve(queries.size());
    for (const auto& q : query) {
        scorer.score(q, qs);
        out.emplace_back();
        qs.dense(n, out.back());
    }
    return out;
}

TopK Base::get_topk(const TokenLists& queries, std::size_t n) {
    TopK out;
    out.second = rank(query_terms(*this, queries), *doc_n, n, &out.first);
    return out;
}

std::vector<std::vector<py::str>> Base::get_topk_docs(const TokenLists& queries,
                                                      const TextList& docs, std::size_t n) {
    const auto numbers = rank(query_terms(*this, queries), *doc_n, n, nullptr);
    double bytes = 0;
    for (const auto& best : numbers) {
        for (std::uint32_t i : best) {
            bytes += 64.0 + (i < docs.size() ? static_cast<double>(docs.bytes(i).size()) : 0.0);
        }
    }
    check_fits(bytes);
    std::vector<std::vector<py::str>> out;
    out.reserve(numbers.size());
    for (const auto& best : numbers) {
        out.emplace_back();
        for (std::uint32_t i : best) {
            if (i >= docs.size()) {
                throw std::out_of_range("docs holds " + std::to_string(docs.size())
                                        + " strings but document " + std::to_string(i)
                                        + " is among the top n");
            }
            out.back().push_back(docs.text(i));
        }
    }
    return out;
}

void Base::save_corpus(const std::string& filepath, const TextList& corpus) const {
    write_dict(filepath, [&corpus](py::dict& d) {
        py::list texts = new_list(corpus.size());
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i), corpus.text(i).release().ptr());
        }
        d["corpus"] = texts;
    });
}

py::list Base::load_corpus(const std::string& filepath) const {
    py::dict d = read_dict(filepath);
    py::object texts = d["corpus"];
    if (py::isinstance<py::list>(texts)) {
        return texts;
    }
    return py::module_::import("builtins").attr("list")(texts);
}

void Base::set_tf(double, double) {}
void Base::set_model(const TokenLists&, double, double) {}
void Base::save_model(const std::string&) {}
void Base::load_model(const std::string&) {}

py::list Base::read_dl() const {
    py::list out = new_list(dl.size());
    for (std::size_t i = 0; i < dl.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::int_(dl[i]).release().ptr());
    }
    return out;
}

py::dict Base::read_tf() const {
    double entries = 0;
    for (TermId t : tf.keys()) {
        entries += static_cast<double>(tf.at(t).size);
    }
    check_fits(entries * 40.0);  // a float object and a list slot each, and the dense row
    py::dict out;
    for (TermId t : tf.keys()) {
        out[term_str(terms.term(t))] = to_py(tf.at(t).dense());
    }
    return out;
}

py::list Base::read_freq() const {
    check_fits(static_cast<double>(freq.term.size()) * 128.0 + static_cast<double>(freq.docs()) * 64.0);
    py::list out = new_list(freq.docs());
    for (std::size_t d = 0; d < freq.docs(); ++d) {
        py::dict counts;
        for (std::size_t e = freq.start[d]; e < freq.start[d + 1]; ++e) {
            counts[term_str(terms.term(freq.term[e]))] = py::int_(freq.count[e]);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(d), counts.release().ptr());
    }
    return out;
}

void Base::assign_df(const OrderedMap<double>& values) {
    df = from_py(terms, values);
    compact_terms();
}

void Base::assign_idf(const OrderedMap<double>& values) {
    idf = from_py(terms, values);
    compact_terms();
}

void Base::assign_tf(WeightRows rows) {
    TermMap<Row> out;
    for (auto& [local, row] : rows.rows) {
        const TermId id = terms.intern(rows.terms.term(local));
        if (!out.contains(id)) {  // the first of equal keys wins
            out[id] = std::move(row);
        }
    }
    tf = std::move(out);
    compact_terms();
}

void Base::assign_freq(const CountLists& docs) {
    std::vector<TermId> id_of(docs.terms.size());
    for (TermId local = 0; local < id_of.size(); ++local) {
        id_of[local] = terms.intern(docs.terms.term(local));
    }
    Occurrences out;
    out.term.reserve(docs.term.size());
    out.count.reserve(docs.count.size());
    std::vector<std::size_t> last_doc(terms.size(), SIZE_MAX);
    for (std::size_t d = 0; d + 1 < docs.ends.size(); ++d) {
        for (std::size_t e = docs.ends[d]; e < docs.ends[d + 1]; ++e) {
            const TermId id = id_of[docs.term[e]];
            if (last_doc[id] != d) {  // the first of equal keys wins
                last_doc[id] = d;
                out.term.push_back(id);
                out.count.push_back(docs.count[e]);
            }
        }
        out.start.push_back(out.term.size());
    }
    freq = std::move(out);
    compact_terms();
}

void Base::compact_terms() {
    if (terms.size() < 2 * compacted_size_ + 1024) {
        return;
    }
    auto maps = own_term_maps();
    maps.push_back(&df);
    maps.push_back(&idf);
    std::vector<TermId> new_id(terms.size(), no_term);
    Vocab kept;
    auto keep = [&](TermId t) {
        if (new_id[t] == no_term) {
            new_id[t] = kept.intern(terms.term(t));
        }
    };
    std::for_each(freq.term.begin(), freq.term.end(), keep);
    std::for_each(tf.keys().begin(), tf.keys().end(), keep);
    for (const auto* map : maps) {
        std::for_each(map->keys().begin(), map->keys().end(), keep);
    }
    for (auto& t : freq.term) {
        t = new_id[t];
    }
    tf = std::move(tf).remapped(new_id);
    for (auto* map : maps) {
        *map = std::move(*map).remapped(new_id);
    }
    terms = std::move(kept);
    compacted_size_ = terms.size();
}

void Base::clear_model() {
    compacted_size_ = 0;
    *doc_n = 0;
    avgdl = 0.0;
    dl.clear();
    terms.clear();
    df.clear();
    idf.clear();
    tf.clear();
    freq.clear();
}

void Base::require_documents(std::size_t have, const char* what) const {
    if (have < *doc_n) {
        throw std::invalid_argument(count_message(what, have, *doc_n));
    }
}

Postings Base::postings() const {
    require_documents(freq.docs(), "freq");
    const std::size_t n = *doc_n;
    if (n > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    const std::size_t end = freq.start[n];
    Postings p;
    p.start.assign(terms.size() + 1, 0);
    for (std::size_t e = 0; e < end; ++e) {
        ++p.start[freq.term[e] + 1];
    }
    std::partial_sum(p.start.begin(), p.start.end(), p.start.begin());
    p.doc.resize(end);
    std::vector<std::size_t> next(p.start.begin(), p.start.end() - 1);
    for (std::size_t d = 0; d < n; ++d) {
        for (std::size_t e = freq.start[d]; e < freq.start[d + 1]; ++e) {
            p.doc[next[freq.term[e]]++] = static_cast<std::uint32_t>(d);
        }
    }
    return p;
}

LengthClasses Base::length_classes() const {
    require_documents(dl.size(), "dl");
    const std::size_t n = *doc_n;
    LengthClasses c;
    c.of_doc.resize(n);
    std::unordered_map<std::uint32_t, std::uint32_t> class_of;
    for (std::size_t i = 0; i < n; ++i) {
        auto [it, fresh] = class_of.emplace(dl[i], static_cast<std::uint32_t>(c.first_doc.size()));
        if (fresh) {
            c.first_doc.push_back(i);
        }
        c.of_doc[i] = it->second;
    }
    return c;
}

Fill Base::fill_of(const LengthClasses& lengths, const std::vector<double>& by_class) {
    Fill fill;
    bool uniform = true;
    for (double w : by_class) {
        uniform = uniform && same_bits(w, by_class.front());
    }
    if (uniform) {
        fill.value = by_class.empty() ? 0.0 : by_class.front();
        return fill;
    }
    auto by_doc = std::make_shared<std::vector<double>>(lengths.of_doc.size());
    for (std::size_t i = 0; i < by_doc->size(); ++i) {
        (*by_doc)[i] = by_class[lengths.of_doc[i]];
    }
    fill.by_doc = std::move(by_doc);
    return fill;
}

std::vector<FileKey> Base::with_statistics(std::vector<FileKey> keys, bool with_avgdl) {
    keys.push_back({"dl", [this] { return py::object(read_dl()); },
                    [this](py::handle h) { assign_dl(py::cast<std::vector<std::uint32_t>>(h)); }});
    if (with_avgdl) {
        keys.push_back(field_key("avgdl", avgdl));
    }
    keys.push_back(field_key("doc_n", *doc_n));
    keys.push_back({"freq", [this] { return py::object(read_freq()); },
                    [this](py::handle h) { assign_freq(py::cast<CountLists>(h)); }});
    keys.push_back({"df", [this] { return py::object(read_df()); },
                    [this](py::handle h) { assign_df(py::cast<OrderedMap<double>>(h)); }});
    keys.push_back({"tf", [this] { return py::object(read_tf()); },
                    [this](py::handle h) { assign_tf(py::cast<WeightRows>(h)); }});
    keys.push_back({"idf", [this] { return py::object(read_idf()); },
                    [this](py::handle h) { assign_idf(py::cast<OrderedMap<double>>(h)); }});
    return keys;
}

}  // namespace tallyrank
