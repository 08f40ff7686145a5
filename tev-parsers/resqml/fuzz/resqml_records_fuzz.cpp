// Fuzz target: one RESQML part through the record mapper. The first byte
// chooses what the rest is read as: 0 to 20 an object part of that kind,
// 21 "[Content_Types].xml" (every content type parsed too), 22 a
// relationships part (every Id resolved).
//
// Checked besides "no crash, no sanitizer report, no leak": an object that
// reads has a UUID whose text reads back to it and the kind it was read
// as; a kind with a Citation keeps it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../../../fuzz/fuzz_target.hpp"
#include "tev_parsers/resqml/epc.hpp"

namespace resqml_records_fuzz {

namespace {

using namespace tev_parsers::resqml;

// A broken property of what was read: stop where a debugger shows it.
[[noreturn]] void records_fault(const char* /*what*/) { __builtin_trap(); }

bool schema_has_citation(ResqmlKind kind) {
    for (const auto& f : schema_of(kind).fields) {
        if (f.name == "Citation") return true;
    }
    return false;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned choice = data[0] % (kResqmlKindCount + 2);
    const std::string_view xml(reinterpret_cast<const char*>(data + 1), size - 1);
    if (choice == kResqmlKindCount) {
        if (auto types = read_types(xml, "[Content_Types].xml")) {
            for (const auto& o : *types) (void)parse_content_type(o.content_type);
        }
        return 0;
    }
    if (choice == kResqmlKindCount + 1) {
        if (auto rels = read_relationships(xml, "r.rels")) {
            for (const auto& r : *rels) {
                const auto id = parse_relationship_id(r.id, r.target, r.type);
                if (id.kind == RelationshipId::Kind::Object && !id.uuid) records_fault("object id without a UUID");
            }
        }
        return 0;
    }
    const auto kind = static_cast<ResqmlKind>(choice);
    auto object = read_object(kind, xml, "part.xml");
    if (!object) return 0;
    if (object->kind != kind) records_fault("another kind");
    const auto back = tev_helper::parse_uuid(tev_helper::to_string(object->uuid()));
    if (!back || *back != object->uuid()) records_fault("UUID text does not read back");
    if (schema_has_citation(kind) && !object->citation()) records_fault("no Citation");
    return 0;
}

} // namespace resqml_records_fuzz

FERROX_FUZZ_TARGET(resqml_records, resqml_records_fuzz::test_one_input);
