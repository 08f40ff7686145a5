/*
 * Checks the storage of per-vertex and per-primitive values, from the shared copy-on-write handle
 * through the typed columns up to named property records. Most column tests drive a column and a
 * plain model, or two ways of filling a column, side by side and compare them afterwards. Copies
 * share one block until one of them changes, so many tests keep a second holder and check that it
 * still has its old rows. Missing rows are kept apart from zero and from empty text throughout.
 * The packed text tests also look at the inner layout, and one of them at the memory charged to a
 * read.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/common/property.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"

using namespace tev_geometry;

namespace {
// Copies a column into a plain list for comparison. The type V must match the column held,
// otherwise std::get throws std::bad_variant_access.
template <typename V>
std::vector<std::optional<V>> rows_of(const PropertyData& d) {
    std::vector<std::optional<V>> out;
    const auto& col = std::get<CachedPropertyContainer<V>>(d).get();
    for (std::size_t i = 0; i < col.len(); ++i) out.push_back(col.get_owned(i));
    return out;
}
Property int_prop(const char* name, std::vector<std::optional<std::int64_t>> v,
                  MeshPropertyAlignment a = MeshPropertyAlignment::Vertex) {
    Property p{RawProperty::new_empty(PropertyType::Integer, name), a};
    // An empty optional adds a missing row. The result is dropped because an integer value always
    // fits the integer column made above.
    for (auto x : v) (void)p.raw.push_value(PropertyValue::of<PropertyType::Integer>(x));
    return p;
}
} // namespace

TEST(SharedHandle, CopyOnWriteAndTheUniquenessFlag) {
    SharedList<int> a(std::vector<int>{1, 2});
    EXPECT_TRUE(a.known_unique());
    SharedList<int> b = a;  // shares, clears the flag on both sides
    EXPECT_FALSE(a.known_unique());
    EXPECT_FALSE(b.known_unique());
    EXPECT_TRUE(a.same_block(b));
    // The push returns the index of the new element, here 2.
    EXPECT_EQ(b.push(3), 2U);  // copies first
    EXPECT_FALSE(a.same_block(b));
    EXPECT_EQ(a.size(), 2U);
    EXPECT_EQ(b.size(), 3U);
    // `a` is alone again: found exclusive by the test, changed in place.
    const auto* before = a.span().data();
    a.push(9);
    EXPECT_TRUE(a.known_unique());
    EXPECT_EQ(a[2], 9);
    (void)before;
    {
        // The short-lived copy clears the flag on `a` as well. After it is gone the flag is out of
        // date, and the next change has to find out by itself that the block has one holder again.
        SharedList<int> c = a;
        (void)c;
    }
    // The copy is gone: no deep copy needed.
    const int* data = a.span().data();
    a.mut()[0] = 7;
    EXPECT_EQ(a.span().data(), data);
    // A weak observer counts as sharing.
    auto weak = a.downgrade();
    a.mut()[0] = 8;
    EXPECT_NE(a.span().data(), data);
    EXPECT_TRUE(weak.upgrade() == std::nullopt);  // the old block lost its holder
}

TEST(SharedHandle, ConcurrentCopiesAndDropsNeverLoseTheValue) {
    SharedList<int> base(std::vector<int>(1000, 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The copy is made here, before the thread starts, so no worker touches `base` itself.
        // What is contended is the shared holder count, as workers copy and drop handles to one
        // block at the same time.
        SharedList<int> mine = base;
        threads.emplace_back([mine]() mutable {
            for (int i = 0; i < 1000; ++i) {
                SharedList<int> copy = mine;
                copy.push(i);
                // A failed assertion leaves this lambda, not the test, and the join below still
                // takes place.
                ASSERT_EQ(copy.size(), 1001U);
            }
            // `base` still holds the block at this point, so the write has to go to a private
            // copy. Written in place, it would show up as base[0] == 2 after the joins.
            mine.mut()[0] = 2;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(base[0], 1);
    EXPECT_EQ(base.size(), 1000U);
}

TEST(PropertyColumns, MaskedAndOptionalLayoutsKeepMissingRows) {
    auto ints = new_column<std::int64_t>();
    ints->push(5);
    ints->push(std::nullopt);
    ASSERT_EQ(ints->len(), 2U);
    EXPECT_EQ(ints->get(1), std::nullopt);
    // A missing row still takes up a slot in the values, filled with 0, so values and mask keep
    // the same row numbers.
    EXPECT_EQ(ints->masked()->values[1], 0);

    auto f = new_column<float>();
    f->push(1.0F);
    // Setting a row to nothing and back must update the mark both ways, or the later value would
    // stay hidden.
    f->set(0, std::nullopt);
    EXPECT_EQ(f->get(0), std::nullopt);
    f->set(0, 1.5F);
    EXPECT_EQ(f->get(0), std::optional<float>(1.5F));

    auto b = new_column<bool>();
    b->push(false);
    b->push(true);
    b->push(std::nullopt);
    EXPECT_EQ(b->get(0), std::optional<bool>(false));
    EXPECT_EQ(b->get(2), std::nullopt);
    auto s = new_column<std::string>();
    // Empty text is a present value. The two rows have the same zero length, so the difference
    // must come from the missing mark.
    s->push(std::string());
    s->push(std::nullopt);
    ASSERT_TRUE(s->get(0).has_value());
    EXPECT_EQ(*s->get(0), "");
    EXPECT_FALSE(s->get(1).has_value());

    // swap with itself, truncate, append leaves the source empty.
    ints->swap(0, 0);
    EXPECT_EQ(ints->get(0), std::optional<std::int64_t>(5));
    auto more = new_column<std::int64_t>();
    // The 130 rows go behind two existing ones, so their marks shift by two places in the mask:
    // row 0 of `more` is missing and becomes row 2, row 1 holds 1 and becomes row 3.
    for (int i = 0; i < 130; ++i) more->push(i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(i));
    ints->append(*more);
    EXPECT_EQ(more->len(), 0U);
    ASSERT_EQ(ints->len(), 132U);
    EXPECT_EQ(ints->get(2), std::nullopt);       // row 0 of `more`
    EXPECT_EQ(ints->get(3), std::optional<std::int64_t>(1));
    ints->truncate(3);
    EXPECT_EQ(ints->len(), 3U);
    ints->push(4);
    EXPECT_EQ(ints->get(3), std::optional<std::int64_t>(4));  // bits above the cut were cleared

    // Another storage type stops the task.
    auto strings = new_column<std::string>();
    auto bools = new_column<bool>();
    // Appending across storage types and reading past the end count as programming errors. They
    // throw, unlike a wrong value type in a record's push, which comes back as an error result.
    EXPECT_THROW(bools->append(*strings), tev_helper::InvariantError);
    EXPECT_THROW((void)ints->get(99), tev_helper::InvariantError);
}

// The packed text column against a plain list of optional texts under
// every change it offers: the rows read back equal after each step, also
// through the row cursor, a clone and an append that shifts the starts.
// Long texts set again and again into a few rows must not let the byte
// buffer grow with the number of changes.
TEST(PropertyColumns, PackedTextsFollowEveryChange) {
    using Texts = std::vector<std::optional<std::string>>;
    auto column = new_column<std::string>();
    Texts model;
    // Compares the column with the model by three routes: single reads, the row cursor and a
    // clone. The cursor must also stop exactly at the model's length. A failed assertion in here
    // ends this check but not the test.
    auto same = [&](const char* step) {
        ASSERT_EQ(column->len(), model.size()) << step;
        for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(column->get_owned(i), model[i]) << step << " row " << i;
        auto rows = column->iter();
        Row<std::string> row;
        std::size_t i = 0;
        while (rows->next(row)) {
            ASSERT_LT(i, model.size()) << step;
            EXPECT_EQ(row.has_value(), model[i].has_value()) << step << " row " << i;
            if (row && model[i]) {
                EXPECT_EQ(*row, *model[i]) << step << " row " << i;
            }
            ++i;
        }
        EXPECT_EQ(i, model.size()) << step;
        auto clone = column->box_clone();
        for (std::size_t k = 0; k < model.size(); ++k) EXPECT_EQ(clone->get_owned(k), model[k]) << step << " clone " << k;
    };
    // The rows cover plain text, a missing row, empty text, text with a two-byte character, quotes
    // and a newline, and a longer text.
    const Texts first{std::string("alpha"), std::nullopt, std::string(), std::string("ä,\"b\"\n"), std::string(40, 'x')};
    for (const auto& t : first) {
        column->push(t);
        model.push_back(t);
    }
    same("push");
    struct Set {
        std::size_t row;
        std::optional<std::string> text;
    };
    for (const auto& [row, text] : std::vector<Set>{{0, std::string("al")},          // shorter: in place
                                                    {1, std::string("now present")},  // was missing
                                                    {2, std::nullopt},                // present empty → missing
                                                    {4, std::string(60, 'y')}}) {     // longer: moved to the end
        column->set(row, text);
        model[row] = text;
        same("set");
    }
    column->swap(0, 4);
    std::swap(model[0], model[4]);
    column->swap(1, 1);
    same("swap");
    auto more = new_column<std::string>();
    // The tail begins with a missing row, which becomes row 5. The later cut to 6 rows keeps it as
    // the last one, so the push that follows lands right behind a missing row.
    const Texts tail{std::nullopt, std::string("tail"), std::string("end")};
    for (const auto& t : tail) more->push(t);
    column->append(*more);
    model.insert(model.end(), tail.begin(), tail.end());
    EXPECT_EQ(more->len(), 0U);
    same("append");
    column->truncate(6);
    model.resize(6);
    same("truncate");
    column->push(std::string("after"));
    model.push_back(std::string("after"));
    same("push after truncate");

    // The reference is taken once and read again after many changes, so it relies on the column
    // keeping the same storage object through sets and shrinking.
    const auto& packed = *static_cast<const PackedTexts*>(column->storage());
    for (int round = 0; round < 2000; ++round) {
        const std::size_t row = static_cast<std::size_t>(round) % 3;
        // Lengths run from 100 to 149, so a row's new text seldom fits the old place exactly. The
        // 2000 sets write 249,000 bytes in total.
        std::optional<std::string> text = std::string(100 + static_cast<std::size_t>(round % 50), char('a' + round % 26));
        column->set(row, text);
        model[row] = std::move(text);
    }
    same("many sets");
    // The live texts add up to less than 500 bytes at this point, so the rest of the bound is room
    // for dead bytes awaiting removal.
    EXPECT_LT(packed.bytes.size(), 4096U + 1024U) << "dead bytes are dropped as they pile up";
    column->shrink_to_fit();
    EXPECT_EQ(packed.dead, 0U);
    same("shrink");
}

// Pushed rows keep the ordered layout (an end per row) through the changes
// that leave every row's bytes in row order (a text of the row's own
// length, the last row, a cut, another column's rows appended); a swap or a
// text of another length in an inner row scatters it, and compaction orders
// it again. Each case reads back equal to a plain list of optional texts.
TEST(PropertyColumns, PackedTextsKeepTheirRowOrderWhereChangesAllow) {
    using Texts = std::vector<std::optional<std::string>>;
    using Column = PropertyContainer<std::string>;
    const Texts first{std::string("alpha"), std::nullopt, std::string(), std::string("beta"), std::string("gamma")};
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each one must
        // make the same change to the column and to the model.
        void (*change)(Column&, Texts&);
        bool scattered;  // after the change
    };
    const Case cases[] = {
        {"a text of the row's length", [](Column& c, Texts& m) { c.set(0, m[0] = "ALPHA"); }, false},
        {"empty to missing and back", [](Column& c, Texts& m) {
             // A missing row and an empty text both take zero bytes, so just the mark changes and
             // no text moves.
             c.set(2, m[2] = std::nullopt);
             c.set(1, m[1] = std::string());
         }, false},
        {"the last row, longer and shorter", [](Column& c, Texts& m) {
             // The last row's text ends the buffer, so it can grow or shrink without moving
             // another row. The push then checks that the next text starts at the new end.
             c.set(4, m[4] = "gamma-ray burst");
             c.set(4, m[4] = "g");
             c.push(m.emplace_back("delta"));
         }, false},
        {"a cut, then a push", [](Column& c, Texts& m) {
             c.truncate(3);
             m.resize(3);
             c.push(m.emplace_back("epsilon"));
         }, false},
        {"an ordered column appended", [](Column& c, Texts& m) {
             auto more = new_column<std::string>();
             more->push(std::nullopt);
             more->push(std::string("four"));
             c.append(*more);
             m.insert(m.end(), {std::nullopt, std::string("four")});
         }, false},
        {"a scattered column appended", [](Column& c, Texts& m) {
             auto more = new_column<std::string>();
             for (const char* t : {"one", "two", "three"}) more->push(std::string(t));
             // The source now holds "three", a longer second text and "one", with its bytes out of
             // row order. Appending must take the rows in row order, so the target, which was
             // ordered, stays so.
             more->swap(0, 2);
             more->set(1, std::string("a longer second"));
             c.append(*more);
             m.insert(m.end(), {std::string("three"), std::string("a longer second"), std::string("one")});
         }, false},
        {"an inner row longer", [](Column& c, Texts& m) { c.set(0, m[0] = "alphabet"); }, true},
        {"a swap", [](Column& c, Texts& m) {
             c.swap(0, 3);
             std::swap(m[0], m[3]);
         }, true},
        {"a swap, then rows appended and pushed", [](Column& c, Texts& m) {
             // Once scattered, a column stays scattered: rows added later do not bring the order
             // back.
             c.swap(0, 3);
             std::swap(m[0], m[3]);
             auto more = new_column<std::string>();
             more->push(std::string("four"));
             c.append(*more);
             c.push(std::nullopt);
             m.insert(m.end(), {std::string("four"), std::nullopt});
         }, true},
        {"scattered, then compacted", [](Column& c, Texts& m) {
             c.swap(0, 3);
             std::swap(m[0], m[3]);
             // The 5000-byte text is replaced at once by a short one and leaves a large stretch of
             // dead bytes. Shrinking must both drop them and restore the row order.
             c.set(3, m[3] = std::string(5000, 'z'));
             c.set(3, m[3] = "short");
             c.shrink_to_fit();
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto column = new_column<std::string>();
        Texts model = first;
        for (const auto& t : first) column->push(t);
        c.change(*column, model);
        const auto& packed = *static_cast<const PackedTexts*>(column->storage());
        EXPECT_EQ(packed.scattered, c.scattered);
        ASSERT_EQ(column->len(), model.size());
        for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(column->get_owned(i), model[i]) << "row " << i;
        if (!packed.scattered) {
            // An ordered column keeps no dead bytes, so the buffer's size must equal the sum of
            // the present texts. Missing rows count as zero.
            std::size_t live = 0;
            for (const auto& t : model) live += t ? t->size() : 0;
            EXPECT_EQ(packed.bytes.size(), live) << "an ordered column holds its rows' bytes only";
        }
    }
}

// Ends kept modulo 4 GiB: the rows listed as wrapping carry the higher
// part, so starts and lengths past 4 GiB come out whole, also scattered.
TEST(PropertyColumns, PackedTextEndsPastFourGibibytes) {
    PackedTexts t;
    // Row 1 ends at 4 GiB + 0x10, stored as 0x10, and is listed in `wraps`. It starts at
    // 0xFFFFFFF0, so its size is 0x20. Rows 2 and 3 follow past 4 GiB without a new wrap. No text
    // bytes are stored, so the test needs no such memory.
    t.ends = {0xFFFF'FFF0U, 0x10U, 0x20U, 0x20U};
    t.wraps = {1};
    for (int i = 0; i < 4; ++i) t.missing.push(false);
    const std::uint64_t g = std::uint64_t{1} << 32;
    const std::uint64_t starts[] = {0, 0xFFFF'FFF0U, g + 0x10, g + 0x20};
    const std::uint64_t sizes[] = {0xFFFF'FFF0U, 0x20, 0x10, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t.start_of(i), starts[i]) << i;
        EXPECT_EQ(t.size_of(i), sizes[i]) << i;
    }
    // Scattering turns the wrapped ends into a start and a size per row. The starts must then hold
    // the full offset, since the list of wraps applies to ends in row order.
    t.scatter();
    ASSERT_TRUE(t.scattered);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(t.starts[i], starts[i]) << i;
        EXPECT_EQ(t.sizes[i], sizes[i]) << i;
    }
}

// A text column of tens of megabytes grows its mapped buffer several times
// after its free part was marked for huge pages, and keeps every row.
TEST(PropertyColumns, LargeTextColumnsGrowPastMarkedRoom) {
    constexpr std::size_t kRows = 40000;
    const auto text_of = [](std::size_t i) {
        // The row number overwrites the front of the text, so no two rows are equal and a row read
        // from the wrong place is noticed.
        std::string s(1000, static_cast<char>('a' + i % 26));
        const std::string n = std::to_string(i);
        s.replace(0, n.size(), n);
        return s;
    };
    PackedTexts t;
    for (std::size_t i = 0; i < kRows; ++i) t.push(text_of(i));
    ASSERT_EQ(t.rows(), kRows);
    EXPECT_GE(t.bytes.capacity(), kRows * 1000);
    // The stride samples 41 rows across the buffer and ends at row 39880, so the last row is
    // checked separately.
    for (std::size_t i = 0; i < kRows; i += 997) EXPECT_EQ(t.text(i), text_of(i)) << i;
    EXPECT_EQ(t.text(kRows - 1), text_of(kRows - 1));
}

// A large text column keeps its bytes in pages it maps itself, which no
// allocator sees: the read that grows it is charged for them before they
// are taken, so large texts past the read's budget are refused with the
// budget's text (the column keeps the rows it had), and the read is
// credited when the column goes, on this thread or another, outside the
// read or not; once the read's account has closed, a column it left
// credits no later read.
TEST(PropertyColumns, LargeTextColumnsAreChargedToTheReadThatGrowsThem) {
    // The 64 texts of 256 KiB come to 16 MiB, twice the budget of 8 MiB, so a push has to be
    // refused on the way. At most 32 rows could fit.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::string text(256 * 1024, 'x');
    for (const bool on_another_thread : {false, true}) {
        auto account = std::make_shared<tev_helper::MemoryAccount>("t.csv", 8 * kMiB, true);
        // Declared outside the scope so that the column outlives it and is dropped when the
        // account is no longer the current one.
        std::unique_ptr<PackedTexts> t;
        std::uint64_t before = 0;
        std::uint64_t while_held = 0;
        std::string refusal;
        {
            const tev_helper::MemoryAccountScope scope(account);
            // The starting level is taken inside the scope but before the column exists, so the
            // later comparison covers the column's own memory.
            before = account->allocated();
            t = std::make_unique<PackedTexts>();
            try {
                for (int i = 0; i < 64; ++i) t->push(text);
            } catch (const tev_helper::MemoryBudgetExceeded& e) {
                refusal = e.error().full();
            }
            while_held = account->allocated();
        }
        const std::size_t rows = t->rows();
        EXPECT_TRUE(refusal.starts_with("t.csv needs ")) << on_another_thread << ": " << refusal;
        EXPECT_TRUE(refusal.ends_with(" bytes while it is read, more than the memory budget of 8388608 bytes"))
            << refusal;
        // The message was built while the account was in force. Its buffer is freed here so that
        // it cannot be left in the balance when that is compared with `before`.
        std::string().swap(refusal);
        EXPECT_GE(rows, 4U);
        EXPECT_LE(rows * text.size(), 8 * kMiB);
        // The refused push must leave no partial text behind: the buffer holds exactly the rows
        // that were accepted.
        EXPECT_EQ(t->bytes.size(), rows * text.size());
        EXPECT_EQ(t->text(rows - 1), text);
        EXPECT_GE(while_held, before + rows * text.size());
        if (on_another_thread) {
            // The join comes before the balance is read, so the pages have been given back by
            // then.
            std::thread([&] { t.reset(); }).join();
        } else {
            t.reset();
        }
        EXPECT_EQ(account->allocated(), before) << on_another_thread;
    }
    // Grown in a read that has ended: its pages credit no later read.
    std::unique_ptr<PackedTexts> left;
    {
        // The account and its scope end with this block, while the 4 MiB of text in `left` live
        // on.
        auto ended = std::make_shared<tev_helper::MemoryAccount>("ended.csv", 64 * kMiB, true);
        const tev_helper::MemoryAccountScope scope(ended);
        left = std::make_unique<PackedTexts>();
        for (int i = 0; i < 16; ++i) left->push(text);
    }
    auto next = std::make_shared<tev_helper::MemoryAccount>("next.csv", 64 * kMiB, true);
    {
        const tev_helper::MemoryAccountScope scope(next);
        // Gives the new account a balance of its own, so that a wrong credit from the old column
        // would have something to lower.
        std::vector<char> held(2 * kMiB, 'n');
        const std::uint64_t with_held = next->allocated();
        left.reset();
        EXPECT_EQ(next->allocated(), with_held);
    }
}

// A batch of rows, with or without a bound, ends as the same rows pushed
// one by one, and never changes a copy sharing the column or the list.
TEST(PropertyColumns, BatchesEqualSinglePushesAndLeaveCopiesAlone) {
    std::vector<std::optional<double>> numbers;
    std::vector<std::optional<std::string>> texts;
    for (int i = 0; i < 200000; ++i) {
        numbers.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(i * 0.5));
        texts.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)));
    }
    const std::span<const std::optional<double>> ns(numbers);
    const std::span<const std::optional<std::string>> ts(texts);
    // Bound 0 and a bound above the row count must give the same rows, since the bound is about
    // room and not about content.
    for (const std::size_t bound : {std::size_t{0}, std::size_t{1} << 20}) {
        RawProperty one = RawProperty::new_f64("a");
        RawProperty text_one = RawProperty::new_string("t");
        for (const auto& v : numbers) ASSERT_TRUE(one.push_value(PropertyValue::of<PropertyType::Float64>(v)));
        for (const auto& v : texts) ASSERT_TRUE(text_one.push_value(PropertyValue::of<PropertyType::String>(v)));
        RawProperty batched = RawProperty::new_f64("a");
        RawProperty text_batched = RawProperty::new_string("t");
        ASSERT_TRUE(batched.push_rows(ns.first(5), bound));
        // The copy shares the column after five rows. The next batch must therefore move `batched`
        // to its own block and leave the copy at five.
        const RawProperty copy = batched;
        for (std::size_t at = 5; at < numbers.size(); at += 4096) {
            const auto n = std::min<std::size_t>(4096, numbers.size() - at);
            auto first = batched.push_rows(ns.subspan(at, n), bound);
            ASSERT_TRUE(first);
            // A batch returns the index of its first new row, which equals the length before the
            // push.
            EXPECT_EQ(*first, at);
            // The text column did not get the first five rows above. Its first batch therefore
            // starts at 0 and takes five more, and from then on both columns take the same ranges.
            ASSERT_TRUE(text_batched.push_rows(ts.subspan(at == 5 ? 0 : at, at == 5 ? n + 5 : n), bound));
        }
        EXPECT_EQ(copy.len(), 5U);
        EXPECT_EQ(batched.debug(), one.debug());
        EXPECT_EQ(text_batched.debug(), text_one.debug());
        // Texts do not fit a Float64 column: the batch is refused as a whole and the length stays
        // the same.
        EXPECT_FALSE(batched.push_rows(ts.first(1)));
        EXPECT_EQ(batched.len(), numbers.size());
    }
    SharedList<Point> list;
    list.push(Point{1, 2, 3});
    const SharedList<Point> other = list;
    const std::vector<Point> more(100000, Point{4, 5, 6});
    // The list had one element, so the added ones start at index 1, which is the value returned.
    // `other` still holds the old block and keeps its size of 1.
    EXPECT_EQ(list.extend(more, 1U << 22), 1U);
    EXPECT_EQ(list.size(), 100001U);
    EXPECT_EQ(other.size(), 1U);
    EXPECT_EQ(list[100000].z, 6);
}

// Blocks of values with their marks give the column row pushes give, at
// any alignment of the mask: blocks without marks (nothing missing) and
// blocks marked where they miss rows.
TEST(PropertyColumns, ValueBlocksWithMarksEqualRowPushes) {
    struct Case {
        std::size_t block;
        int missing_every;  // 0: no row missing
    };
    // Sizes just below, at and above 64 make the blocks start at different bit positions: blocks
    // of 63 rows start at 0, 63, 126 and so on. The pair of 64 and 64 makes the first row of each
    // block missing.
    const Case cases[] = {{1, 0}, {63, 0}, {64, 0}, {100, 0}, {4096, 0}, {1, 3}, {63, 5}, {64, 64}, {100, 7}, {4096, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", missing every " << c.missing_every);
        BufferedPropertyValues<double> rows;
        BufferedPropertyValues<double> blocks;
        std::vector<double> values;
        MissingBits marks;
        std::size_t row = 0;
        for (int b = 0; b < 9; ++b) {
            values.clear();
            marks.clear();
            bool any = false;
            for (std::size_t i = 0; i < c.block; ++i, ++row) {
                // Counted over all rows and not per block, so the pattern runs across block
                // borders and some blocks may have no missing row, as with block 1 and every third
                // row.
                const bool gone = c.missing_every != 0 && row % static_cast<std::size_t>(c.missing_every) == 0;
                rows.push(gone ? std::nullopt : std::optional<double>(static_cast<double>(row) + 0.5));
                // A missing row must carry 0.0 here, because a pushed missing row leaves zero in
                // its slot and the two value lists are compared slot by slot.
                values.push_back(gone ? 0.0 : static_cast<double>(row) + 0.5);
                marks.push(gone);
                any = any || gone;
            }
            // A block without gaps passes an empty run instead of marks that are all clear, and
            // the result must be the same. The last argument is the row count after all nine
            // blocks.
            blocks.append(values, any ? MissingRun::of(marks) : MissingRun{}, 9 * c.block);
        }
        EXPECT_EQ(blocks.values, rows.values);
        EXPECT_EQ(blocks.missing, rows.missing);
    }
}

// A caller that reserves room for each batch before pushing it must not
// make the column copy itself at every batch: values, mask and optional rows
// are reallocated a logarithmic number of times, not once per batch.
TEST(PropertyColumns, ReservingPerBatchGrowsGeometrically) {
    constexpr std::size_t kBatches = 2000;
    constexpr std::size_t kBatch = 37;  // not a multiple of the mask's word
    auto numbers = new_column<double>();
    auto texts = new_column<std::string>();
    auto appended = new_column<double>();
    std::size_t value_moves = 0;
    std::size_t mask_moves = 0;
    std::size_t text_moves = 0;
    std::size_t appended_mask_moves = 0;
    // These references look into the live columns, so the capacities can be read before and after
    // each batch without copying anything.
    const auto& masked = *numbers->masked();
    const auto& rows = *static_cast<PackedTexts*>(texts->storage());
    const auto& appended_masked = *appended->masked();
    for (std::size_t b = 0; b < kBatches; ++b) {
        const std::size_t values_cap = masked.values.capacity();
        const std::size_t mask_cap = masked.missing.words().capacity();
        const std::size_t rows_cap = rows.ends.capacity();
        const std::size_t appended_cap = appended_masked.missing.words().capacity();
        // Asking for exactly 37 more rows each time is the risky pattern: if the column grew to
        // just that size, it would be reallocated in nearly all of the 2000 batches.
        numbers->reserve(kBatch);
        texts->reserve(kBatch);
        auto batch = new_column<double>();
        for (std::size_t i = 0; i < kBatch; ++i) {
            const bool gap = (b + i) % 3 == 0;
            numbers->push(gap ? std::nullopt : std::optional<double>(double(b * kBatch + i)));
            texts->push(gap ? std::nullopt : std::optional<std::string>("t"));
            batch->push(gap ? std::nullopt : std::optional<double>(1.0));
        }
        // No room is reserved for this column, so the append has to grow its mask geometrically by
        // itself.
        appended->append(*batch);
        value_moves += masked.values.capacity() != values_cap ? 1 : 0;
        mask_moves += masked.missing.words().capacity() != mask_cap ? 1 : 0;
        text_moves += rows.ends.capacity() != rows_cap ? 1 : 0;
        appended_mask_moves += appended_masked.missing.words().capacity() != appended_cap ? 1 : 0;
    }
    ASSERT_EQ(numbers->len(), kBatches * kBatch);
    ASSERT_EQ(appended->len(), kBatches * kBatch);
    // The pattern of gaps is worked out again from the row number: row 40 is place 3 of batch 1,
    // and (1 + 3) % 3 is 1, so it is present. Row 0 is a gap, and row 73,999 is the last one.
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{40}, kBatches * kBatch - 1}) {
        const std::size_t b = i / kBatch;
        const bool gap = (b + i % kBatch) % 3 == 0;
        EXPECT_EQ(numbers->get(i), gap ? std::nullopt : std::optional<double>(double(i))) << i;
        EXPECT_EQ(!texts->get(i), gap) << i;
        EXPECT_EQ(appended->get(i), gap ? std::nullopt : std::optional<double>(1.0)) << i;
    }
    // 74,000 rows: doubling from one batch takes about 11 steps.
    EXPECT_LE(value_moves, 20U);
    EXPECT_LE(mask_moves, 20U);
    EXPECT_LE(text_moves, 20U);
    EXPECT_LE(appended_mask_moves, 20U);
}

TEST(PropertyColumns, TimestampsAreMillisecondsWithFloorDivision) {
    struct Case {
        Timestamp in;
        std::int64_t ms;
        Timestamp out;
    };
    // The last two fields are seconds of the day and nanoseconds. One millisecond before 1970
    // gives -1. Half a millisecond after it rounds down to 0, and 123,456,789 ns keeps 123 ms, so
    // a value read back may have lost its finer part.
    const std::vector<Case> cases{
        {{1969, 12, 31, 86399, 999'000'000}, -1, {1969, 12, 31, 86399, 999'000'000}},
        {{1970, 1, 1, 0, 500'000}, 0, {1970, 1, 1, 0, 0}},
        {{2024, 2, 29, 3600, 123'456'789}, 1709168400123, {2024, 2, 29, 3600, 123'000'000}},
    };
    for (const auto& c : cases) {
        auto col = new_column<Timestamp>();
        col->push(c.in);
        EXPECT_EQ(timestamp_to_millis(c.in), c.ms);
        EXPECT_EQ(col->get(0), std::optional<Timestamp>(c.out));
    }
    // Integer and millisecond timestamps share a storage; date-times do not.
    auto ms = new_column<Timestamp>();
    ms->push(Timestamp{1970, 1, 1, 1, 0});
    auto ints = new_column<std::int64_t>();
    // The append is allowed because both columns store 64-bit integers: one second after 1970
    // arrives as the plain number 1000.
    ints->append(*ms);
    EXPECT_EQ(ints->get(0), std::optional<std::int64_t>(1000));
    auto dt = new_datetime_timestamp_column();
    dt->push(Timestamp{});
    EXPECT_THROW(ms->append(*dt), tev_helper::InvariantError);
}

TEST(PropertyRecords, CloneSharesPushesCopyAndTextForms) {
    RawProperty a = RawProperty::new_f64("depth");
    EXPECT_TRUE(std::get<1>(a.data).known_unique());
    (void)a.push_value(PropertyValue::of<PropertyType::Float64>(1.0));
    RawProperty b = a;
    EXPECT_FALSE(std::get<1>(a.data).known_unique());
    EXPECT_TRUE(std::get<1>(a.data).same_column(std::get<1>(b.data)));
    // The shared column is copied before the push, so `a` keeps one row. The push to `a`
    // afterwards also returns 1, since the two columns have separate second rows from here on.
    ASSERT_EQ(*b.push_value(PropertyValue::of<PropertyType::Float64>(2.0)), 1U);
    EXPECT_EQ(a.len(), 1U);
    ASSERT_EQ(*a.push_value(PropertyValue::of<PropertyType::Float64>(3.0)), 1U);
    EXPECT_EQ(rows_of<double>(b.data), (std::vector<std::optional<double>>{1.0, 2.0}));
    EXPECT_EQ(rows_of<double>(a.data), (std::vector<std::optional<double>>{1.0, 3.0}));

    // A Float32 value onto a Float64 column: refused, unchanged.
    auto bad = a.push_value(PropertyValue::of<PropertyType::Float32>(1.0F));
    // The value is not converted, although a 32-bit float would fit without loss.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Property type mismatch");
    EXPECT_EQ(a.len(), 2U);
    // Missing content adds a missing row.
    EXPECT_EQ(*a.push_value(PropertyValue::missing(PropertyType::Float64)), 2U);
    EXPECT_FALSE(value_at(a.data, 2).has_value());

    EXPECT_EQ(display(PropertyType::VecFloat64), "List of Float (64-bit)");
    EXPECT_EQ(RawProperty::new_vec_f32("t").debug(),
              "RawProperty { name: \"t\", data: VecFloat32(CachedPropertyContainer<list<float32>>) }");
    // Missing text and empty text are different values, as they are in the columns.
    EXPECT_NE(PropertyValue::missing(PropertyType::String), PropertyValue::of<PropertyType::String>(std::string()));
}

TEST(PropertyRecords, EmptyLikeAndSelection) {
    PropertyList list;
    Property depth{RawProperty::new_empty(PropertyType::Float32, "depth"), MeshPropertyAlignment::Primitive};
    for (float x : {1.0F, 2.0F, 3.0F}) (void)depth.raw.push_value(PropertyValue::of<PropertyType::Float32>(x));
    list.push_back(depth);
    list.push_back(Property::vertex(RawProperty::new_string("label")));
    for (bool as_vertex : {false, true}) {
        const PropertyList e = as_vertex ? empty_like_as_vertex(list) : empty_like(list);
        ASSERT_EQ(e.size(), 2U);
        EXPECT_EQ(e[0].name(), "depth");
        EXPECT_EQ(e[0].type(), PropertyType::Float32);
        EXPECT_EQ(e[0].alignment, as_vertex ? MeshPropertyAlignment::Vertex : MeshPropertyAlignment::Primitive);
        EXPECT_EQ(e[0].len(), 0U);
        // The empty column must be a new one. A column shared with the source would not be known
        // as unique.
        EXPECT_TRUE(std::get<2>(e[0].data()).known_unique());
        EXPECT_EQ(e[1].type(), PropertyType::String);
    }
    EXPECT_EQ(list[0].len(), 3U);

    Property p = int_prop("x", {10, std::nullopt, 30});
    // Indices may repeat and come in any order, and the result follows them: rows 2, 0, 2, 1 give
    // 30, 10, 30 and missing. Index 3 is one past the end and throws.
    const std::vector<std::uint64_t> idx{2, 0, 2, 1};
    const PropertyData sel = select(p.data(), idx);
    EXPECT_EQ(rows_of<std::int64_t>(sel), (std::vector<std::optional<std::int64_t>>{30, 10, 30, std::nullopt}));
    EXPECT_EQ(column_of(select(p.data(), {})).len(), 0U);
    const std::vector<std::uint64_t> out_of_range{3};
    EXPECT_THROW((void)select(p.data(), out_of_range), tev_helper::InvariantError);

    const std::vector<bool> keep{true, false, true};
    // Filtering changes the property itself and drops row 1, leaving two rows. The three flags
    // used next no longer match the length, which gives an error result and not an exception.
    ASSERT_TRUE(filter(p, keep).has_value());
    EXPECT_EQ(rows_of<std::int64_t>(p.data()), (std::vector<std::optional<std::int64_t>>{10, 30}));
    const std::vector<bool> three{true, false, true};
    EXPECT_EQ(filter(p, three).error().message(), "Property length and filter list mismatch");

    const std::vector<std::optional<double>> seq{1.5, std::nullopt};
    EXPECT_EQ(rows_of<double>(collect<double>(seq)), seq);
}

TEST(PropertyRecords, ValueAtEqualityAndCopies) {
    Property f = Property::vertex(RawProperty::new_f64("f"));
    // Rows 0 to 3 are NaN, +0, -0 and missing. The comparisons below refer to these numbers, and
    // rows from 4 on are past the end.
    for (auto x : {std::optional<double>(std::nan("")), std::optional<double>(0.0), std::optional<double>(-0.0),
                   std::optional<double>()}) {
        (void)f.raw.push_value(PropertyValue::of<PropertyType::Float64>(x));
    }
    // Empty here means that the row does not exist, which differs from a row that exists and is
    // missing, as the comparison of rows 3 and 9 shows.
    EXPECT_EQ(value_at_checked(f.data(), 4), std::nullopt);
    EXPECT_TRUE(values_equal(f.data(), 9, 10));   // both past the end
    EXPECT_FALSE(values_equal(f.data(), 0, 0));   // NaN equals nothing
    EXPECT_TRUE(values_equal(f.data(), 1, 2));    // +0 == -0
    EXPECT_FALSE(values_equal(f.data(), 3, 9));   // missing vs past the end
    EXPECT_TRUE(values_equal(f.data(), 3, 3));

    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    tev_helper::log::set_sink(capture);
    Property f32 = Property::vertex(RawProperty::new_empty(PropertyType::Float32, "g"));
    // The source is empty, so row 0 does not exist in it. The mismatch is still what gets
    // reported, so the types are compared before the row is read.
    auto r = copy_value_to_other(f32, 0, f);
    // The sink is global, so it is reset before the first assertion, which could leave the test
    // early and keep the capture in place for later tests.
    tev_helper::log::set_sink(nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(geometry_cause(r.error())->is<geometry_error::PropertyTypeMismatch>());
    ASSERT_EQ(capture->events().size(), 1U);
    EXPECT_EQ(capture->events()[0].message, "Mismatched property types");
    EXPECT_EQ(*capture->events()[0].field("merged_container"), "Float (32-bit)");
    EXPECT_EQ(f.len(), 4U);

    Property dst = Property::vertex(RawProperty::new_f64("d"));
    // Copying a missing row adds a missing row to the target and does not skip it, so row counts
    // stay in step.
    ASSERT_TRUE(copy_value_to_other(f, 3, dst).has_value());
    ASSERT_EQ(dst.len(), 1U);
    EXPECT_FALSE(value_at(dst, 0).has_value());
}

TEST(PropertyRecords, AppendAndMergeOfPartLists) {
    Property a = int_prop("a", {1, 2});
    Property shared = a;  // second holder
    Property b = int_prop("a", {3});
    // The rows of `b` are taken over and `b` ends up empty. `a` shared its block with `shared`, so
    // it has to be copied first.
    ASSERT_TRUE(append_from(a, b).has_value());
    EXPECT_EQ(b.len(), 0U);
    EXPECT_EQ(rows_of<std::int64_t>(a.data()), (std::vector<std::optional<std::int64_t>>{1, 2, 3}));
    EXPECT_EQ(shared.len(), 2U);

    // Columns by name, whatever their order; a column one side lacks is
    // kept, with missing rows on the other side, and named as filled.
    struct Case {
        const char* name;
        std::vector<const char*> first;
        std::vector<const char*> second;
        std::vector<const char*> merged;
        std::vector<std::string> filled;
    };
    // The merged columns come out in name order in these cases, not in the order of the first
    // part. A column found in both parts is not named as filled.
    const std::vector<Case> cases{
        {"reordered", {"b", "a"}, {"a", "b"}, {"a", "b"}, {}},
        {"count", {"a"}, {"a", "c"}, {"a", "c"}, {"c"}},
        {"names", {"a", "b"}, {"a", "c"}, {"a", "b", "c"}, {"b", "c"}},
    };
    for (const auto& c : cases) {
        MergePropertiesState st;
        PropertyList p1, p2;
        std::int64_t v = 0;
        // Values are numbered through both parts, so a value tells which part and column it came
        // from. For "names", the first part has a=0, b=1 and the second a=2, c=3.
        for (auto* n : c.first) p1.push_back(int_prop(n, {v++}));
        for (auto* n : c.second) p2.push_back(int_prop(n, {v++}));
        // The state gathers the parts one after the other. The first meets an empty state, and its
        // columns are not named as filled for that.
        ASSERT_TRUE(merge_part_properties(st, std::move(p1), 1, 0).has_value());
        auto r = merge_part_properties(st, std::move(p2), 1, 0);
        ASSERT_TRUE(r.has_value()) << c.name;
        ASSERT_EQ(st.merged.size(), c.merged.size()) << c.name;
        for (std::size_t k = 0; k < c.merged.size(); ++k) {
            EXPECT_EQ(st.merged[k].name(), c.merged[k]) << c.name;
            EXPECT_EQ(st.merged[k].len(), 2U) << c.name;
        }
        EXPECT_EQ(st.filled, c.filled) << c.name;
        if (std::string_view(c.name) == "reordered") {
            // first part's b=0, a=1; second's a=2, b=3
            EXPECT_EQ(rows_of<std::int64_t>(st.merged[0].data()), (std::vector<std::optional<std::int64_t>>{1, 2}));
            EXPECT_EQ(rows_of<std::int64_t>(st.merged[1].data()), (std::vector<std::optional<std::int64_t>>{0, 3}));
        }
        if (std::string_view(c.name) == "names") {
            // Column b has 1 from the first part and a missing row for the second, and column c
            // the other way round, so rows of one part stay in line across columns.
            EXPECT_EQ(rows_of<std::int64_t>(st.merged[1].data()),
                      (std::vector<std::optional<std::int64_t>>{1, std::nullopt}));
            EXPECT_EQ(rows_of<std::int64_t>(st.merged[2].data()),
                      (std::vector<std::optional<std::int64_t>>{std::nullopt, 3}));
        }
    }
    MergePropertiesState st;
    PropertyList p1, p2;
    p1.push_back(int_prop("a", {1}));
    // Equal names with different types cannot be joined. The merge returns an error and does not
    // convert values or keep two columns of that name.
    p2.push_back(Property::vertex(RawProperty::new_f64("a")));
    ASSERT_TRUE(merge_part_properties(st, std::move(p1), 1, 0).has_value());
    auto r = merge_part_properties(st, std::move(p2), 1, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(geometry_cause(r.error())->is<geometry_error::PropertyTypeMismatch>());
}
