// Copying and moving models: every object keeps a document count of its own,
// and nothing is freed twice or leaked (run under AddressSanitizer).

#include <cstdio>
#include <utility>

#include "engine_alone.hpp"
#include "model/BM25.hpp"
#include "model/BM25T.hpp"

using namespace tallyrank;

static TokenLists corpus(std::initializer_list<std::initializer_list<const char*>> docs) {
    TokenLists out;
    for (const auto& doc : docs) {
        for (const char* token : doc) {
            out.ids.push_back(out.vocab.intern(token));
        }
        out.ends.push_back(out.ids.size());
    }
    return out;
}

int main() {
    {
        BM25 a;
        a.set_model(corpus({{"x", "y"}, {"y"}}), 1.5, 0.75);
        BM25 b(a);  // copy
        CHECK(b.doc_n != a.doc_n);
        CHECK(*b.doc_n == 2 && b.k == 1.5 && b.dl == a.dl);
        *a.doc_n = 9;
        CHECK(*b.doc_n == 2);

        BM25 c;
        c = a;  // copy assignment keeps c's own count
        CHECK(c.doc_n != a.doc_n && *c.doc_n == 9);
        c = c;  // self-assignment
        CHECK(*c.doc_n == 9);

        BM25 d(std::move(b));  // a move takes the fields: b keeps its count
        CHECK(*d.doc_n == 2 && *b.doc_n == 2 && d.doc_n != b.doc_n);
        BM25 e;
        e = std::move(d);
        CHECK(*e.doc_n == 2 && e.doc_n != d.doc_n);

        BM25T t;
        t.set_model(corpus({{"p", "q"}, {"q"}}), 1.5, 0.75, 0.05, 100);
        BM25T u(t);
        CHECK(u.optk_set.size() == 2 && u.terms.size() == t.terms.size());
        Base& base = u;
        base.set_tf(1.0, 1.0);  // not overridden by BM25T: changes nothing
        CHECK(u.optk_set.size() == 2);
    }
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
