/*
 * Checks which log events and spans reach a sink, what they carry, and that rejected ones cost no
 * formatting. The macros report to one sink shared by the whole program, so a test installs its
 * own with set_sink and takes it out again before it ends. Spans nest through the guard returned
 * by enter(): a new span or event attaches to whichever span is current at that moment.
 */
#include "tev_helper/log.hpp"

#include <gtest/gtest.h>

using namespace tev_helper::log;

namespace {
// Goes up by one whenever a Counted value is formatted, which shows whether a log macro turned its
// fields into text. Tests that use it set it to zero first, since it outlives each of them.
int g_formatted = 0;
struct Counted {};
} // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    // The method is const, so the count is kept in a global rather than in the formatter.
    auto format(const Counted&, fmt::format_context& ctx) const {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

TEST(Log, DiscardedWithoutSinkAndNothingFormatted) {
    set_sink(nullptr);
    g_formatted = 0;
    TEV_WARN("tev3_api::common", "nobody listens", field("x", Counted{}));
    EXPECT_EQ(g_formatted, 0);
}

TEST(Log, CaptureSinkKeepsLevelTargetAndFields) {
    auto sink = std::make_shared<CaptureSink>(Level::Info);
    set_sink(sink);
    g_formatted = 0;
    // Debug is below the sink's Info minimum, so the event has to be dropped before its field is
    // formatted.
    TEV_DEBUG("t", "below the level", field("x", Counted{}));
    TEV_WARN("tev3_api::feature_class_api::types", "Unknown enum variant for TargetType", field("value", 2));
    // The local shared_ptr keeps the sink alive, so its events can still be read once it is no
    // longer installed.
    set_sink(nullptr);
    EXPECT_EQ(g_formatted, 0);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "tev3_api::feature_class_api::types");
    ASSERT_NE(events[0].field("value"), nullptr);
    EXPECT_EQ(*events[0].field("value"), "2");
}

// ------------------------------------------------------------------- spans

namespace {

// Records what a sink is told about spans, in order.
class SpanLog final : public Sink {
public:
    explicit SpanLog(Level min = Level::Trace) : min_(min) {}
    [[nodiscard]] bool enabled(Level level, std::string_view) const override { return level >= min_; }
    void write(const Event& event) override {
        std::lock_guard g(mutex_);
        // event.span is null for an event logged outside any span, which is recorded as "-".
        std::string where = event.span ? event.span->name : "-";
        lines_.push_back("event " + event.message + " in " + where);
    }
    [[nodiscard]] Level min_level() const override { return min_; }
    void span_opened(SpanState& span) override {
        std::lock_guard g(mutex_);
        lines_.push_back("open " + span.name + (span.parent ? " under " + span.parent->name : ""));
    }
    void span_closed(SpanState& span) override {
        std::lock_guard g(mutex_);
        // A span that ends before it starts gets extra text, so a comparison with the expected
        // lines fails.
        lines_.push_back("close " + span.name + (span.end >= span.start ? "" : " BEFORE ITS START"));
    }
    std::vector<std::string> lines() const {
        std::lock_guard g(mutex_);
        return lines_;
    }

private:
    Level min_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct SinkScope {
    // set_sink returns the sink it replaces, and the destructor puts that one back, even when a
    // failed ASSERT leaves the test early.
    explicit SinkScope(std::shared_ptr<Sink> sink) : previous(set_sink(std::move(sink))) {}
    ~SinkScope() { set_sink(previous); }
    std::shared_ptr<Sink> previous;
};

} // namespace

TEST(LogSpan, NestedSpansCarryEventsAndCloseChildFirst) {
    auto sink = std::make_shared<SpanLog>();
    {
        // Declared before outer and therefore destroyed after it, so "close add_feature" is still
        // recorded while this sink is installed.
        SinkScope scope(sink);
        auto outer = TEV_INFO_SPAN("tev3_api::common", "add_feature", field("a", 1));
        {
            auto in_outer = outer.enter();
            auto inner = TEV_DEBUG_SPAN("tev_parsers::sfs", "parse_file");
            {
                // The guard makes inner current only until the end of this block. After that outer
                // is current again although inner still exists, which is why "middle" is logged in
                // add_feature.
                auto in_inner = inner.enter();
                EXPECT_EQ(Span::current().state(), inner.state());
                TEV_INFO("tev_parsers::sfs", "deep");
            }
            TEV_INFO("tev3_api::common", "middle");
            // The outer span is still referenced by the inner one.
        }
        EXPECT_TRUE(Span::current().is_none());
        TEV_INFO("t", "outside");
        ASSERT_EQ(outer.state()->fields.size(), 1u);
        EXPECT_EQ(outer.state()->fields[0].kind, FieldKind::Int);
    }
    // parse_file closes when inner goes out of scope, ahead of "outside"; add_feature closes last,
    // at the end of the outer block.
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"open add_feature", "open parse_file under add_feature",
                                                       "event deep in parse_file", "event middle in add_feature",
                                                       "close parse_file", "event outside in -", "close add_feature"}));
}

TEST(LogSpan, RejectedSpanIsEmptyAndFormatsNothing) {
    g_formatted = 0;
    {
        set_sink(nullptr);
        auto none = TEV_INFO_SPAN("t", "nobody", field("x", Counted{}));
        EXPECT_TRUE(none.is_none());
        // Entering an empty span is allowed and leaves no span current.
        auto entered = none.enter();
        EXPECT_TRUE(Span::current().is_none());
    }
    {
        SinkScope scope(std::make_shared<SpanLog>(Level::Info));
        auto below = TEV_DEBUG_SPAN("t", "below", field("x", Counted{}));
        EXPECT_TRUE(below.is_none());
        auto kept = TEV_INFO_SPAN("t", "kept", field("x", Counted{}));
        EXPECT_FALSE(kept.is_none());
    }
    // Three spans carried a Counted field, but only "kept" was accepted, so exactly one value was
    // formatted.
    EXPECT_EQ(g_formatted, 1);
}

TEST(LogSpan, FieldsKeepTheirKind) {
    struct Case {
        Field f;
        FieldKind kind;
        std::string_view text;
    };
    // Values are held as text, and the kind remembers what they were: true stays Bool rather than
    // Int, and the largest unsigned 64-bit number is still Int with all its digits.
    for (const auto& c : std::vector<Case>{{field("a", 1), FieldKind::Int, "1"},
                                           {field("b", std::uint64_t{18446744073709551615u}), FieldKind::Int,
                                            "18446744073709551615"},
                                           {field("c", 1.5), FieldKind::Double, "1.5"},
                                           {field("d", true), FieldKind::Bool, "true"},
                                           {field("e", std::string("x y")), FieldKind::Text, "x y"},
                                           {field("f", "lit"), FieldKind::Text, "lit"}}) {
        EXPECT_EQ(c.f.kind, c.kind) << c.f.name;
        EXPECT_EQ(c.f.value, c.text) << c.f.name;
    }
}

TEST(LogSpan, CaptureSinkKeepsOpenedSpansWithTheirParents) {
    auto sink = std::make_shared<CaptureSink>(Level::Info);
    {
        SinkScope scope(sink);
        auto outer = TEV_INFO_SPAN("tev_geometry::buffered_geometry::mesh", "extract_hull_surface",
                                   field("dedup_points", true));
        auto in_outer = outer.enter();
        auto below = TEV_DEBUG_SPAN("t", "not kept");
        // The rejected Debug span was never entered and outer's guard is still alive, so the only
        // parent is extract_hull_surface.
        auto inner = TEV_INFO_SPAN("tev_geometry::buffered_geometry::property", "copy_value_to_other");
    }
    // Both spans have closed by now; the sink keeps its record of them regardless.
    const auto spans = sink->opened_spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "extract_hull_surface");
    EXPECT_EQ(spans[0].target, "tev_geometry::buffered_geometry::mesh");
    ASSERT_EQ(spans[0].fields.size(), 1u);
    EXPECT_EQ(spans[0].fields[0].value, "true");
    EXPECT_TRUE(spans[0].parents.empty());
    EXPECT_EQ(spans[1].name, "copy_value_to_other");
    EXPECT_EQ(spans[1].parents, std::vector<std::string>{"extract_hull_surface"});
}
