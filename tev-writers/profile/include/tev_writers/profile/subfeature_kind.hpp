#pragma once

// The key of the profile writer's registry of per-kind writers.

#include <compare>
#include <string>
#include <variant>

namespace tev_writers::profile {

// The registry key: a sub-feature kind by its text, or the entry of the
// additional lines. A kind whose text happens to be "additional_lines" is
// still a named kind and never meets the additional-lines writer.
class SubfeatureKindName {
public:
    struct AdditionalLines {
        friend auto operator<=>(const AdditionalLines&, const AdditionalLines&) = default;
    };
    SubfeatureKindName() = default;
    SubfeatureKindName(std::string named) : value_(std::move(named)) {}  // NOLINT: a text is the short form
    SubfeatureKindName(const char* named) : value_(std::string(named)) {}  // NOLINT
    static SubfeatureKindName additional_lines() { return SubfeatureKindName(AdditionalLines{}); }

    [[nodiscard]] bool is_additional_lines() const { return value_.index() == 1; }
    // The kind text; null for the additional lines.
    [[nodiscard]] const std::string* named() const { return std::get_if<std::string>(&value_); }

    friend bool operator==(const SubfeatureKindName&, const SubfeatureKindName&) = default;
    friend bool operator<(const SubfeatureKindName& a, const SubfeatureKindName& b) { return a.value_ < b.value_; }

private:
    explicit SubfeatureKindName(AdditionalLines a) : value_(a) {}
    std::variant<std::string, AdditionalLines> value_;
};

} // namespace tev_writers::profile
