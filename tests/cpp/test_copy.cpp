// Copying and moving arrays and models: every object keeps a document count
// and a use of its own, views stay views until written, and nothing is freed
// twice or leaked (run under AddressSanitizer).

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "check.hpp"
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

// Reads through a const reference: a write (even v[i] on a non-const array)
// moves a view into owned memory.
static bool views(const Array<int>& a, const int* at, std::size_t n) {
    return a.is_view() && a.data() == at && a.size() == n;
}

static int item(const Array<int>& a, std::size_t i) { return a[i]; }

static void arrays() {
    auto backing = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4});
    std::shared_ptr<const void> keep = backing;
    const int* at = backing->data();
    Array<int> v = Array<int>::view(at + 1, 2, keep);
    CHECK(views(v, at + 1, 2) && item(v, 0) == 2);

    Array<int> copy(v);  // a copy views the same elements
    CHECK(views(copy, at + 1, 2));
    Array<int> moved(std::move(copy));
    CHECK(views(moved, at + 1, 2) && !copy.is_view() && copy.empty());
    copy.push_back(7);  // a moved-from array is an empty owned one
    CHECK(copy.size() == 1 && item(copy, 0) == 7);

    moved.push_back(5);  // a write moves a view into owned memory, the backing untouched
    CHECK(!moved.is_view() && moved.size() == 3 && item(moved, 2) == 5 && (*backing)[3] == 4);
    Array<int> read(v);  // a read through a non-const array stays a view
    Array<int>& plain = read;
    CHECK(plain[0] == 2 && *plain.begin() == 2 && plain.data() == at + 1 && views(read, at + 1, 2));
    Array<int> written(v);
    written.mutable_data()[0] = 8;
    CHECK(!written.is_view() && item(written, 0) == 8 && (*backing)[1] == 2 && views(v, at + 1, 2));

    Array<int> owned{9, 8};
    owned = v;  // owned to view
    CHECK(views(owned, at + 1, 2));
    owned = std::vector<int>{6};  // view to owned
    CHECK(!owned.is_view() && owned.size() == 1);
    Array<int>& same = v;
    v = same;  // self-assignment keeps the view
    CHECK(views(v, at + 1, 2));
    v = std::move(owned);
    CHECK(!v.is_view() && v.size() == 1 && item(v, 0) == 6 && owned.empty());

    Array<int> self = Array<int>::view(at, 4, keep);
    const Array<int>& in = self;
    self.assign(in.begin() + 1, in.end());  // from its own viewed elements
    CHECK(!self.is_view() && self.size() == 3 && item(self, 0) == 2);
    Array<int> cleared = Array<int>::view(at, 4, keep);
    cleared.clear();
    CHECK(!cleared.is_view() && cleared.empty());
    Array<int> unkept = Array<int>::view(at, 2, nullptr);  // nothing keeps it: copied
    CHECK(!unkept.is_view() && unkept.size() == 2 && item(unkept, 1) == 2);

    Array<int> last = Array<int>::view(at, 4, keep);
    backing.reset();
    keep.reset();  // only the view keeps the elements now
    CHECK(item(last, 3) == 4);
}

int main() {
    arrays();
    {
        BM25 a;
        a.set_model(corpus({{"x", "y"}, {"y"}}), 1.5, 0.75);
        BM25 b(a);  // copy
        CHECK(b.doc_n == 2 && b.k == 1.5 && b.dl == a.dl);
        a.doc_n = 9;
        CHECK(b.doc_n == 2);  // each its own count

        BM25 c;
        c = a;  // copy assignment
        CHECK(c.doc_n == 9);
        a.doc_n = 2;
        CHECK(c.doc_n == 9);
        c = c;  // self-assignment
        CHECK(c.doc_n == 9 && c.dl == a.dl && c.k == 1.5);

        BM25 d(std::move(b));  // a move takes the fields: b keeps its count
        CHECK(d.doc_n == 2 && b.doc_n == 2 && d.dl.size() == 2 && d.df.derived());
        d.doc_n = 7;
        CHECK(b.doc_n == 2);
        BM25 e;
        e = std::move(d);
        CHECK(e.doc_n == 7 && e.dl.size() == 2);
        e.doc_n = 3;
        CHECK(d.doc_n == 7);

        // A build replaces the model by assignment while the binding holds it
        // as changing: assignments keep the use of the model assigned to, a
        // copy is not in use.
        BM25 held;
        held.use.begin_change();
        held = a;
        CHECK(held.use.changing() && held.doc_n == 2);
        held = std::move(e);
        CHECK(held.use.changing() && held.doc_n == 3);
        held.set_model(corpus({{"x"}, {"x", "y"}, {"z"}}), 1.2, 0.5);
        CHECK(held.use.changing() && held.doc_n == 3);
        BM25 copied(held);
        CHECK(!copied.use.changing() && copied.doc_n == 3);
        copied.use.begin_change();
        BM25 moved(std::move(copied));
        CHECK(!moved.use.changing());
        copied.use.end_change();
        held.use.end_change();
        CHECK(!held.use.changing());

        BM25T t;
        t.set_model(corpus({{"p", "q"}, {"q"}}), 1.5, 0.75, 0.05, 100);
        for (const Base* m : {static_cast<const Base*>(&a), static_cast<const Base*>(&t)}) {
            // a build's rows follow from its documents: no row of their own
            CHECK(m->tf.derived() && m->tf.rows().size() == 0 && m->df.derived());
        }
        BM25T u(t);
        CHECK(u.optk_set.size() == 2 && u.terms.size() == t.terms.size());
        Base& base = u;
        base.set_tf(1.0, 1.0);  // not overridden by BM25T: changes nothing
        CHECK(u.optk_set.size() == 2);
    }
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
