#pragma once

// The coordinate system of each part of a downloaded feature. A part's
// header may name an SRS of its own (a part without one is in the
// feature's); two descriptions of one code are one system. A writer that
// places positions in a target system of its own (KML, GeoJSON, 3D Tiles,
// I3S, glTF) takes every part from its own SRS: each part is moved into the
// writer's target directly, never through another part's system, and the
// system the writer is built for does not depend on the order of the parts
// (a regular grid's, else the feature's). Every other writer writes the
// parts' own coordinates and refuses a feature whose parts are in different
// systems, naming the parts and their systems.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/feature_api/writer_options.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_helper/error.hpp"

namespace tev3_api::feature_api::part_srs {

using boxed_writer_helper::StreamHeader;
using writer_options::WriterOptions;

// Whether the writer of the options transforms positions into a target
// system of its own (or, glTF, into one frame of the first part's).
bool transforms_positions(const WriterOptions& options);

class PartSrsLedger {
public:
    // `feature`: the download's first header (the collection's, or the one
    // geometry's).
    PartSrsLedger(const WriterOptions& options, const StreamHeader& feature);

    // One part's header, in the order the parts are handed out (the
    // number counts from 1). A writer of the parts' own coordinates that
    // takes the parts as they arrive refuses the first part in another
    // system than an earlier part's (the others refuse in resolve, once
    // every part is known).
    tev_helper::Result<void> check(const StreamHeader& part, std::size_t number);
    // After check refused a part: the refusal naming every part checked so
    // far, where the refusal is for parts in several systems (the rest of
    // the download is then read for its headers, so the refusal names every
    // part); none for a refusal of another kind.
    [[nodiscard]] std::optional<tev_helper::Error> refusal_of_all() const;

    // After the whole feature was read (its parts in the order checked):
    // the parts in another system than the writer's (writer_header's)
    // moved into it, or, for a writer of the parts' own coordinates, the
    // refusal naming every part. A regular grid cannot be moved into
    // another projection without bending its axes: such a part is refused
    // with its name.
    tev_helper::Result<void> resolve(tev_geometry::BufferedGeometry& feature) const;

    // As resolve, for a writer built for `target` before the feature was
    // read (an archive of several features has one writer): where the
    // writer places positions itself, every part in another system than
    // `target` is moved into it from its own; a part without a system is
    // taken to be in `target`. A writer of the parts' own coordinates
    // keeps them as resolve does.
    tev_helper::Result<void> resolve_into(tev_geometry::BufferedGeometry& feature,
                                          const tev_geometry::transformator::srs::SrsDescription& target) const;

    // The header the writer is built from: the feature's, with the parts'
    // SRS where they name one that the feature's header does not (of
    // several, a regular grid's, else the feature's own).
    [[nodiscard]] StreamHeader writer_header(const StreamHeader& feature) const;
    // Whether writer_header names another system than the feature's
    // header (the writer is then built for the parts' system).
    [[nodiscard]] bool renames_system() const;

private:
    struct Part {
        std::string name;
        std::optional<boxed_writer_helper::WriterSrsDefinition> srs;
        ::ResponseSrs message;  // as the header named it (the feature's when the part named none)
        bool has_message = false;
        bool grid = false;        // a regular grid, which cannot be moved into another projection
        std::size_t system = 0;   // its system's index in systems_
    };
    std::string describe(const Part& p) const;
    // The index in systems_ of the part's system (added where it is new).
    std::size_t system_of(const Part& p);
    tev_helper::Result<void> refusal() const;
    // The part whose system the writer is built for; none: the feature's.
    std::optional<std::size_t> writer_part() const;
    // Moves the part `g` (the ledger's `p`) from its own system into
    // `target`, which `target_text` names in a refusal.
    tev_helper::Result<void> move_part(tev_geometry::BufferedGeometry& g, const Part& p,
                                       const tev_geometry::transformator::srs::SrsDescription& target,
                                       const std::string& target_text) const;
    // Every part in another system than `target` moved into it (`target_part`
    // is in it); a part without a system is taken to be in it or refused.
    tev_helper::Result<void> place_all(tev_geometry::BufferedGeometry& feature,
                                       const tev_geometry::transformator::srs::SrsDescription& target,
                                       const std::string& target_text, std::optional<std::size_t> target_part,
                                       bool unplaced_in_target) const;

    std::string writer_;
    std::string feature_name_;
    bool transforms_ = false;
    bool collection_ = false;
    bool refuse_early_ = false;
    // The system the writer turns positions into after its own (see
    // move_part); none where it writes the system it is built for.
    std::optional<tev_geometry::transformator::srs::SrsDescription> final_system_;
    std::optional<boxed_writer_helper::WriterSrsDefinition> feature_srs_;
    std::optional<::ResponseSrs> feature_message_;
    std::vector<Part> parts_;
    std::vector<std::size_t> systems_;  // the first part of each distinct system
    std::unordered_map<std::string, std::size_t> systems_by_words_;  // a system message's bytes: its system
};

} // namespace tev3_api::feature_api::part_srs
