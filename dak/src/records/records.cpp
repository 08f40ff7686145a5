/*
 * Moves colormap and colour scale entries from one variant-based struct into another. Both
 * functions branch on which alternative is held: the first rebuilds the list in request form, the
 * second checks the alternative against the declared type before passing it on.
 */
#include "dak/records/colormap.hpp"
#include "dak/records/colorscale.hpp"
#include "dak/records/json_writer.hpp"

namespace dak {

ColormapRequestValues to_request_values(ColormapValues values) {
    ColormapRequestValues out;
    if (auto* intervals = std::get_if<0>(&values.entries)) {
        std::vector<ColormapRequestInterval> list;
        list.reserve(intervals->size());
        for (auto& entry : *intervals) {
            // The leading text field of a request interval stays empty; the entry supplies its
            // value and colour.
            list.push_back({std::string(), entry.to_value, entry.color});
        }
        out.entries = std::move(list);
    } else {
        auto& quanta = std::get<1>(values.entries);
        std::vector<ColormapRequestQuantum> list;
        list.reserve(quanta.size());
        for (auto& entry : quanta) {
            list.push_back({std::move(entry.label), std::move(entry.value), entry.order, entry.color});
        }
        out.entries = std::move(list);
    }
    return out;
}

namespace dynamic_colorscale {

tev_helper::Result<DynamicColorScaleValues> values_from_payload(DynamicColorScaleType type,
                                                                NewDynamicColorScaleValues values) {
    const bool intervals = values.entries.index() == 0;
    // Continuous must come with alternative 0. Continuous with quanta gives true != false and
    // fails before anything is moved.
    if ((type == DynamicColorScaleType::Continuous) != intervals) {
        return tev_helper::fail("Invalid colorscale payload. Type and values do not match.");
    }
    DynamicColorScaleValues out;
    out.entries = std::move(values.entries);
    return out;
}

} // namespace dynamic_colorscale

} // namespace dak
