/*
 * Builds a RESQML package in memory as named XML parts and zips them into one byte string.
 * resolve_crs turns a code into a CrsInfo, begin_frame writes the local CRS and HDF proxy from it
 * and returns their ids in a Frame, and finish_representation adds the representation, its
 * properties and the relationships between them. The Package is the shared state: it holds the
 * part texts and the list of written objects, from which write_content_types makes its part, so
 * that call belongs after the last object and before archive(). Ids and times come from a
 * replaceable, process-wide source behind a mutex.
 */
#include "package.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <ogr_srs_api.h>
#include <zip.h>

#include "tev_helper/log.hpp"
#include "tev_helper/time.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_writers/resqml/resqml.hpp"

namespace tev_writers::resqml {

namespace {

// A function-local static is built on first use, in a thread-safe way, so the mutex and the source
// below also work when called from another file's static initializers.
std::mutex& identity_mutex() {
    static std::mutex m;
    return m;
}
// Returns a bare reference, so hold identity_mutex() for as long as the reference is read or
// assigned.
IdentitySource& identity() {
    static IdentitySource source;
    return source;
}

} // namespace

// Replaces the id source and the clock together. A member left empty falls back to the built-in
// behaviour, so passing a default IdentitySource brings back random ids and the system clock. A
// thread that has already copied the old function may still finish its call to it.
void set_identity_source(IdentitySource source) {
    std::lock_guard lock(identity_mutex());
    identity() = std::move(source);
}

} // namespace tev_writers::resqml

namespace tev_writers::resqml::package {

namespace {

constexpr std::string_view kTarget = "tev_writers::resqml";
constexpr std::string_view kFormat = "Brellworks:TEV RESQML Writer:3.18.1";
constexpr std::string_view kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
// A prefix, not a whole type: relation_text() or "externalResource" is appended, so the trailing
// slash has to stay.
constexpr std::string_view kRelationType = "http://schemas.energistics.org/package/2012/relationships/";

// The text names what the target is to the part that owns the .rels file. Links are therefore
// written from both ends with opposite values: a property lists its representation as Destination,
// and the representation lists the property as Source.
std::string_view relation_text(Relation r) {
    switch (r) {
    case Relation::Destination: return "destinationObject";
    case Relation::Source: return "sourceObject";
    case Relation::MlToProxy: return "mlToExternalPartProxy";
    case Relation::ProxyToMl: return "externalPartProxyToMl";
    }
    // Reached only by a value outside the enum. With no default label in the switch, compilers can
    // warn when a new Relation is not handled.
    return "destinationObject";
}

} // namespace

Result<Uuid> new_uuid() {
    // The function is copied under the lock and called after its release. std::mutex is not
    // recursive, so a source that itself calls set_identity_source would otherwise deadlock. The
    // price is that several threads may run the source at once, which it has to tolerate.
    std::function<Result<Uuid>()> source;
    {
        std::lock_guard lock(identity_mutex());
        source = identity().uuid;
    }
    return source ? source() : tev_helper::new_uuid_v4();
}

std::int64_t now_seconds() {
    // Same copy-then-call pattern as new_uuid, for the same reason.
    std::function<std::int64_t()> clock;
    {
        std::lock_guard lock(identity_mutex());
        clock = identity().clock;
    }
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Names are not checked for duplicates here. A repeated name shows up only in archive(), where
// libzip refuses the second entry and the whole archive fails.
void Package::add(std::string name, std::string text) { parts_.emplace_back(std::move(name), std::move(text)); }

Result<std::string> Package::archive() const {
    zip_error_t error;
    zip_error_init(&error);
    // An empty, growable memory source: libzip writes the finished archive into it instead of into
    // a file.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) return tev_helper::failf("Could not start the package: {}", zip_error_strerror(&error));
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        // A failed open does not take over the source, so it is still ours to free.
        zip_source_free(buffer);
        return tev_helper::failf("Could not start the package: {}", zip_error_strerror(&error));
    }
    // The archive releases its source when it closes; the bytes are read
    // from it afterwards.
    zip_source_keep(buffer);
    // For failures while the archive is open. The message is formatted first because zip_strerror
    // reads from `za`, which zip_discard destroys; the extra reference to the buffer is released
    // last.
    const auto fail_archive = [&](const char* what) {
        auto e = tev_helper::failf("{}: {}", what, zip_strerror(za));
        zip_discard(za);
        zip_source_free(buffer);
        return e;
    };
    // Every entry carries the package's creation time (the citations'
    // clock), so that the same package is the same bytes whenever written.
    const auto created = static_cast<time_t>(now_seconds());
    for (const auto& [name, text] : parts_) {
        // The final 0 means libzip neither copies nor frees the text. It reads it during
        // zip_close, so parts_ must stay unchanged until then.
        zip_source_t* s = zip_source_buffer(za, text.data(), text.size(), 0);
        if (s == nullptr) return fail_archive("Could not add a package part");
        const zip_int64_t index = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
        // zip_file_add owns the source only on success, so on failure it is freed here. After
        // success, freeing it would be a double free.
        if (index < 0) {
            zip_source_free(s);
            return fail_archive("Could not add a package part");
        }
        if (zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), created, 0) < 0) {
            return fail_archive("Could not date a package part");
        }
    }
    // Compression and writing happen here, not in the loop. On failure the archive stays open,
    // which is why fail_archive may still discard it.
    if (zip_close(za) < 0) return fail_archive("Could not finish the package");
    std::string bytes;
    if (zip_source_open(buffer) < 0) {
        zip_source_free(buffer);
        return tev_helper::fail("Could not read the finished package");
    }
    // The length is found by seeking to the end and asking for the position, then rewinding for
    // the read.
    zip_source_seek(buffer, 0, SEEK_END);
    const auto size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    // A failed tell gives -1: the string is sized 0, the read returns at most 0, and the
    // comparison with -1 below reports the failure.
    bytes.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
    const auto got = zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    if (got != size) return tev_helper::fail("Could not read the finished package");
    return bytes;
}

Citation citation_info(const std::optional<std::string>& originator) {
    Citation c;
    // The default applies only when no originator is given; an empty string is kept as it is.
    c.originator = originator.value_or("TEV User");
    auto t = tev_helper::utc_from_unix(now_seconds(), 0);
    // A clock value that cannot be converted gives the epoch instead of an error, so the creation
    // element always holds a valid dateTime.
    c.creation = t ? tev_helper::format_iso_utc(*t) + "Z" : std::string("1970-01-01T00:00:00Z");
    c.format = std::string(kFormat);
    return c;
}

// Never fails: a missing, malformed or unknown code returns the defaults, an unnamed CRS in metres
// without an EPSG code. The code is decimal digits with an optional leading plus, so "32631" and
// "+32631" are looked up alike, while "EPSG:32631" is not parsed.
CrsInfo resolve_crs(const std::optional<std::string>& srs_code) {
    CrsInfo info;
    if (!srs_code || srs_code->empty()) return info;
    std::string_view digits = *srs_code;
    if (digits.front() == '+') digits.remove_prefix(1);
    // Ten digits are at most 9999999999, so the sum below cannot overflow 64 bits. Leading zeros
    // count towards the limit.
    if (digits.empty() || digits.size() > 10) return info;
    std::uint64_t code = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return info;
        code = code * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The second bound protects the cast to int: 2147483647 goes on to the lookup, 2147483648
    // returns the defaults.
    if (code > 0xFFFFFFFFULL || code > 0x7FFFFFFFULL) return info;
    OGRSpatialReferenceH ref = OSRNewSpatialReference(nullptr);
    if (ref == nullptr) return info;
    if (OSRImportFromEPSG(ref, static_cast<int>(code)) != OGRERR_NONE) {
        OSRRelease(ref);
        return info;
    }
    const char* name = OSRGetName(ref);
    // Copied into a string because the returned pointer belongs to `ref`, which is released on
    // each path out of here.
    const std::string gdal_name = name != nullptr ? tev_helper::utf8_lossy(name) : std::string("Unnamed local CRS");
    // Set before the projection check on purpose. For a geographic CRS such as 4326, references
    // carry its name as their title, while the CRS object keeps the default name and gets no EPSG
    // code.
    info.reference_title = gdal_name;
    if (OSRIsProjected(ref) == 0) {
        TEV_INFO(kTarget, fmt::format("CRS {} (EPSG:{}) is not projected", gdal_name, *srs_code));
        OSRRelease(ref);
        return info;
    }
    info.name = gdal_name;
    // The caller's text is kept, not the parsed number, so a leading plus survives;
    // xsd:positiveInteger allows one.
    info.epsg_code = *srs_code;
    char* unit_name = nullptr;
    OSRGetLinearUnits(ref, &unit_name);
    // The unit name also points into `ref`, so it is copied before the release. An absent name
    // counts as metre below.
    const std::string unit = unit_name != nullptr ? std::string(unit_name) : std::string();
    if (unit.empty() || unit == "metre" || unit == "meter") {
        info.unit = "m";
    } else if (unit == "foot" || unit == "foot (International)") {
        info.unit = "ft";
    } else if (unit == "US survey foot" || unit == "Foot_US") {
        info.unit = "ftUS";
    } else {
        // The CRS object can name only a few units; the coordinates stay as
        // they are.
        TEV_WARN(kTarget, fmt::format("The linear unit {} of EPSG:{} cannot be named in the package; \"m\" is written",
                                      unit, *srs_code));
        info.unit = "m";
    }
    OSRRelease(ref);
    return info;
}

// The one place that forms object part names. Relationship targets and content type entries
// rebuild the name from kind and id, so a change here reaches them all, but the prefix test in
// finish_representation must follow it.
std::string part_name(ResqmlObjectKind kind, const Uuid& uuid) {
    return fmt::format("{}_{}.xml", text(kind), tev_helper::to_string(uuid));
}

std::string content_type(ResqmlObjectKind kind) {
    // The proxy is defined in the common (eml) schema, not in the RESQML one, hence its different
    // media type.
    if (kind == ResqmlObjectKind::EpcExternalPartReference) {
        return fmt::format("application/x-eml+xml;version=2.0;type={}", text(kind));
    }
    return fmt::format("application/x-resqml+xml;version=2.0;type={}", text(kind));
}

// The absolute path inside the HDF5 file. The array has to be stored under exactly this path, with
// the same owner id, or the reference in the XML leads nowhere.
std::string dataset_path(const Uuid& owner, std::string_view dataset) {
    return fmt::format("/RESQML/{}/{}", tev_helper::to_string(owner), dataset);
}

// Declares the xsd prefix on the element itself, so callers need not have it in scope. The xsi
// prefix is not declared and must come from the root element.
void text_xsd(XmlWriter& xml, std::string_view name, std::string_view type, std::string_view content) {
    xml.text(name, {{"xmlns:xsd", kXsdNs}, {"xsi:type", type}}, content);
}

void write_citation(XmlWriter& xml, std::string_view title, const Citation& c) {
    xml.open("eml:Citation", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:Citation"}});
    xml.text("eml:Title", {{"xsi:type", "eml:DescriptionString"}}, title);
    xml.text("eml:Originator", {{"xsi:type", "eml:NameString"}}, c.originator);
    text_xsd(xml, "eml:Creation", "xsd:dateTime", c.creation);
    xml.text("eml:Format", {{"xsi:type", "eml:DescriptionString"}}, c.format);
    xml.close();
}

// Leaves the root element open: the caller adds the content and closes it. The kind gives the
// xsi:type, while `element` is the tag name without the "obj_" prefix.
void open_object(XmlWriter& xml, ResqmlObjectKind kind, std::string_view element, const Uuid& uuid,
                 std::string_view title, const Citation& citation) {
    const std::string id = tev_helper::to_string(uuid);
    const std::string type = fmt::format("resqml2:{}", text(kind));
    const std::string root = fmt::format("resqml2:{}", element);
    xml.open(root, {{"xmlns:resqml2", kResqmlNs}, {"xmlns:xsi", kXsiNs}, {"schemaVersion", "2.0"}, {"uuid", id},
                    {"xsi:type", type}});
    write_citation(xml, title, citation);
}

// Pass declare_eml as false only inside an element that already binds the eml prefix, as
// write_dataset does; otherwise the child elements use an unbound prefix.
void write_reference(XmlWriter& xml, std::string_view role, bool declare_eml, ResqmlObjectKind kind,
                     std::string_view title, const Uuid& uuid) {
    if (declare_eml) xml.open(role, {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:DataObjectReference"}});
    else xml.open(role, {{"xsi:type", "eml:DataObjectReference"}});
    text_xsd(xml, "eml:ContentType", "xsd:string", content_type(kind));
    xml.text("eml:Title", {{"xsi:type", "eml:DescriptionString"}}, title);
    xml.text("eml:UUID", {{"xsi:type", "eml:UuidString"}}, tev_helper::to_string(uuid));
    xml.close();
}

void write_hdf_proxy_reference(XmlWriter& xml, const Uuid& proxy) {
    write_reference(xml, "eml:HdfProxy", false, ResqmlObjectKind::EpcExternalPartReference, "Hdf Proxy", proxy);
}

void write_dataset(XmlWriter& xml, std::string_view role, const std::string& path, const Uuid& proxy) {
    xml.open(role, {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:Hdf5Dataset"}});
    text_xsd(xml, "eml:PathInHdfFile", "xsd:string", path);
    write_hdf_proxy_reference(xml, proxy);
    xml.close();
}

namespace {

// A file name as a relationship target, a URI reference: every byte but
// the unreserved ones and '/' percent-encoded, so that "my arrays 100%.h5"
// reads back as that name.
std::string uri_reference(std::string_view name) {
    std::string out;
    for (const char ch : name) {
        // char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and not
        // format as "%C3".
        const auto c = static_cast<unsigned char>(ch);
        // "my arrays 100%.h5" becomes "my%20arrays%20100%25.h5". A colon is encoded too, so the
        // start of a name cannot be taken for a URI scheme.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) out += ch;
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

} // namespace

// `part` must lie at the package root, since the result goes to "_rels/<part>.rels"; an empty part
// gives the package's own "_rels/.rels". Call it once per part, with all its targets together.
void write_relationships(Package& package, const std::string& part, const std::optional<std::string>& hdf5_file,
                         const std::vector<Target>& targets) {
    std::string out = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" "\n";
    out += fmt::format(R"(<Relationships xmlns="{}">)", kRelationshipsNs);
    if (hdf5_file) {
        out += fmt::format("\n    <Relationship Id=\"Hdf5File\" Type=\"{}externalResource\" Target=\"", kRelationType);
        append_escaped_attribute(out, uri_reference(*hdf5_file));
        out += "\" TargetMode=\"External\"/>";
    }
    for (const auto& t : targets) {
        // The underscore is needed because an XML ID may not start with a digit, as a UUID can.
        // Ids must be unique within one file, so a target may not be listed twice. t.part goes in
        // unescaped and must hold no XML special characters.
        out += fmt::format("\n    <Relationship Id=\"_{}\" Type=\"{}{}\" Target=\"{}\"/>", tev_helper::to_string(t.uuid),
                           kRelationType, relation_text(t.relation), t.part);
    }
    out += "\n</Relationships>";
    package.add(fmt::format("_rels/{}.rels", part), std::move(out));
}

void write_package_relationships(Package& package) {
    // Each representation finished into the package calls this, and a second "_rels/.rels" would
    // be a duplicate entry.
    if (package.package_rels_written) return;
    package.package_rels_written = true;
    write_relationships(package, "", std::nullopt, {});
}

void write_content_types(Package& package) {
    XmlWriter xml(true);
    xml.open("Types", {{"xmlns", kContentTypesNs}});
    xml.empty("Default", {{"Extension", "rels"}, {"ContentType", "application/vnd.openxmlformats-package.relationships+xml"}});
    // Relationship parts are covered by the extension default above. An object part is listed only
    // if it was also pushed to `written`, so code that adds parts by itself must do both.
    for (const auto& w : package.written) {
        const std::string name = "/" + part_name(w.kind, w.uuid);
        const std::string type = content_type(w.kind);
        xml.empty("Override", {{"PartName", name}, {"ContentType", type}});
    }
    xml.close();
    package.add("[Content_Types].xml", std::move(xml).finish());
}

// Follows the frame's CrsInfo pointer, so the frame must come from begin_frame and the CrsInfo
// must still be alive.
void write_local_crs_reference(XmlWriter& xml, const Frame& frame) {
    write_reference(xml, "resqml2:LocalCrs", true, frame.crs_kind, frame.crs_info->reference_title, frame.crs);
}

// On an error the package may already hold the CRS part, so it should not be written out or reused
// after a failure.
Result<Frame> begin_frame(Package& package, const CrsInfo& crs, const std::optional<std::string>& originator,
                          bool time) {
    Frame f;
    f.citation = citation_info(originator);
    f.time = time;
    f.crs_kind = time ? ResqmlObjectKind::LocalTime3dCrs : ResqmlObjectKind::LocalDepth3dCrs;
    // Only the address is kept: the caller's CrsInfo must outlive the frame, and a temporary must
    // not be passed.
    f.crs_info = &crs;
    auto crs_id = new_uuid();
    if (!crs_id) return std::unexpected(std::move(crs_id.error()));
    f.crs = *crs_id;
    {
        XmlWriter xml;
        open_object(xml, f.crs_kind, time ? "LocalTime3dCrs" : "LocalDepth3dCrs", f.crs, crs.name, f.citation);
        text_xsd(xml, "resqml2:XOffset", "xsd:double", "0.000");
        text_xsd(xml, "resqml2:YOffset", "xsd:double", "0.000");
        text_xsd(xml, "resqml2:ZOffset", "xsd:double", "0.000");
        xml.text("resqml2:ArealRotation", {{"xmlns:eml", kEmlNs}, {"uom", "rad"}, {"xsi:type", "eml:PlaneAngleMeasure"}},
                 "0.000000");
        xml.text("resqml2:ProjectedAxisOrder", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:AxisOrder2d"}},
                 "easting northing");
        xml.text("resqml2:ProjectedUom", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:LengthUom"}}, crs.unit);
        xml.text("resqml2:VerticalUom", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:LengthUom"}}, crs.unit);
        text_xsd(xml, "resqml2:ZIncreasingDownward", "xsd:boolean", "false");
        // Both branches open the same element and leave it open for the single close after them.
        if (crs.epsg_code) {
            xml.open("resqml2:ProjectedCrs", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:ProjectedCrsEpsgCode"}});
            text_xsd(xml, "eml:EpsgCode", "xsd:positiveInteger", *crs.epsg_code);
        } else {
            xml.open("resqml2:ProjectedCrs", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:ProjectedUnknownCrs"}});
            xml.text("eml:Unknown", {{"xsi:type", "eml:DescriptionString"}}, "Unknown");
        }
        xml.close();
        xml.open("resqml2:VerticalCrs", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:VerticalUnknownCrs"}});
        xml.text("eml:Unknown", {{"xsi:type", "eml:DescriptionString"}}, "Unknown");
        xml.close();
        if (time) xml.text("resqml2:TimeUom", {{"xmlns:eml", kEmlNs}, {"xsi:type", "eml:TimeUom"}}, "ms");
        xml.close();
        package.add(part_name(f.crs_kind, f.crs), std::move(xml).finish());
        package.written.push_back({f.crs_kind, f.crs});
    }
    auto proxy_id = new_uuid();
    if (!proxy_id) return std::unexpected(std::move(proxy_id.error()));
    f.proxy = *proxy_id;
    {
        XmlWriter xml;
        const std::string id = tev_helper::to_string(f.proxy);
        xml.open("eml:EpcExternalPartReference", {{"xmlns:eml", kEmlNs}, {"xmlns:xsi", kXsiNs}, {"schemaVersion", "2.0"},
                                                  {"uuid", id}, {"xsi:type", "eml:obj_EpcExternalPartReference"}});
        write_citation(xml, "Hdf Proxy", f.citation);
        text_xsd(xml, "eml:MimeType", "xsd:string", "application/x-hdf5");
        xml.close();
        package.add(part_name(ResqmlObjectKind::EpcExternalPartReference, f.proxy), std::move(xml).finish());
        package.written.push_back({ResqmlObjectKind::EpcExternalPartReference, f.proxy});
    }
    return f;
}

namespace {

ResqmlObjectKind kind_of(PropertyClass c) {
    switch (c) {
    case PropertyClass::Continuous: return ResqmlObjectKind::ContinuousProperty;
    case PropertyClass::Discrete: return ResqmlObjectKind::DiscreteProperty;
    case PropertyClass::Categorical: return ResqmlObjectKind::CategoricalProperty;
    }
    return ResqmlObjectKind::ContinuousProperty;
}

constexpr std::string_view kMissingInteger = "-9223372036854775808";

// The property's part (and its lookup's, for categories) with their
// relationships.
Result<void> write_property(Package& package, const Frame& frame, const Representation& rep, const PropertyRecord& p) {
    const auto kind = kind_of(p.property_class);
    // Drops four characters, the length of "obj_", to get the tag name that open_object expects
    // next to the full kind.
    const std::string element(text(kind).substr(4));
    const std::string rep_part = part_name(rep.kind, rep.uuid);
    const std::string own_part = part_name(kind, p.uuid);
    const std::string proxy_part = part_name(ResqmlObjectKind::EpcExternalPartReference, frame.proxy);
    // Holds a value exactly when the property is categorical; the later steps test it instead of
    // the class.
    std::optional<Uuid> lookup;
    if (p.property_class == PropertyClass::Categorical) {
        auto id = new_uuid();
        if (!id) return std::unexpected(std::move(id.error()));
        lookup = *id;
        XmlWriter xml;
        open_object(xml, ResqmlObjectKind::StringTableLookup, "StringTableLookup", *lookup, p.name, frame.citation);
        // The position in the table is the key. With the table {"Missing", "Sand", "Shale"} the
        // keys are 0, 1 and 2, so a cell holding 2 reads as "Shale" and a cell holding 0 is null,
        // as the NullValue below declares.
        for (std::size_t key = 0; key < p.table.size(); ++key) {
            xml.open("resqml2:Value", {{"xsi:type", "resqml2:StringLookup"}});
            text_xsd(xml, "resqml2:Key", "xsd:integer", fmt::format("{}", key));
            text_xsd(xml, "resqml2:Value", "xsd:string", p.table[key]);
            xml.close();
        }
        xml.close();
        const std::string lookup_part = part_name(ResqmlObjectKind::StringTableLookup, *lookup);
        package.add(lookup_part, std::move(xml).finish());
        write_relationships(package, lookup_part, std::nullopt, {{own_part, p.uuid, Relation::Source}});
    }
    XmlWriter xml;
    open_object(xml, kind, element, p.uuid, p.name, frame.citation);
    text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", "1");
    xml.text("resqml2:IndexableElement", {{"xsi:type", "resqml2:IndexableElements"}}, text(p.element));
    write_reference(xml, "resqml2:SupportingRepresentation", true, rep.kind, rep.property_title, rep.uuid);
    xml.open("resqml2:PropertyKind", {{"xsi:type", "resqml2:StandardPropertyKind"}});
    xml.text("resqml2:Kind", {{"xsi:type", "resqml2:ResqmlPropertyKind"}}, "dimensionless");
    xml.close();
    xml.open("resqml2:PatchOfValues", {{"xsi:type", "resqml2:PatchOfValues"}});
    const bool continuous = p.property_class == PropertyClass::Continuous;
    xml.open("resqml2:Values", {{"xsi:type", continuous ? "resqml2:DoubleHdf5Array" : "resqml2:IntegerHdf5Array"}});
    if (p.property_class == PropertyClass::Categorical) text_xsd(xml, "resqml2:NullValue", "xsd:integer", "0");
    // The null value is declared only when values are missing. The stored array must then mark
    // them with this same number.
    if (p.property_class == PropertyClass::Discrete && p.has_missing) {
        text_xsd(xml, "resqml2:NullValue", "xsd:integer", kMissingInteger);
    }
    write_dataset(xml, "resqml2:Values", dataset_path(p.uuid, "values_patch0"), frame.proxy);
    xml.close();
    xml.close();
    if (continuous) xml.text("resqml2:UOM", {{"xsi:type", "resqml2:ResqmlUom"}}, "Euc");
    if (lookup) {
        write_reference(xml, "resqml2:Lookup", true, ResqmlObjectKind::StringTableLookup, p.name, *lookup);
    }
    xml.close();
    package.add(own_part, std::move(xml).finish());
    std::vector<Target> targets;
    // The counterpart of the Source entry in the lookup's own relationships above.
    if (lookup) targets.push_back({part_name(ResqmlObjectKind::StringTableLookup, *lookup), *lookup, Relation::Destination});
    targets.push_back({proxy_part, frame.proxy, Relation::MlToProxy});
    targets.push_back({rep_part, rep.uuid, Relation::Destination});
    write_relationships(package, own_part, std::nullopt, targets);
    package.written.push_back({kind, p.uuid});
    if (lookup) package.written.push_back({ResqmlObjectKind::StringTableLookup, *lookup});
    return {};
}

} // namespace

// Takes `rep` by value because its document and extra targets are moved out. Call it once per
// frame: it writes the relationships of the frame's CRS and proxy, and a second call would add
// those parts again. After an error the package is incomplete and should be dropped.
Result<void> finish_representation(Package& package, const Frame& frame, Representation rep,
                                   const std::string& hdf5_file) {
    const std::string rep_part = part_name(rep.kind, rep.uuid);
    const std::string proxy_part = part_name(ResqmlObjectKind::EpcExternalPartReference, frame.proxy);
    const std::string crs_part = part_name(frame.crs_kind, frame.crs);
    package.add(rep_part, std::move(rep.document));
    package.written.push_back({rep.kind, rep.uuid});
    // Every part whose arrays the proxy holds is named from the proxy's side
    // too: the representation and each of its properties.
    std::vector<Target> proxy_targets{{rep_part, rep.uuid, Relation::ProxyToMl}};
    for (const auto& p : rep.properties) {
        proxy_targets.push_back({part_name(kind_of(p.property_class), p.uuid), p.uuid, Relation::ProxyToMl});
    }
    // Sub-representations (split faces) keep their indices in the file too.
    for (const auto& t : rep.extra_targets) {
        // Recognized by the part name, as a Target has no kind. This has to run before the loop
        // near the end that moves the extra targets away.
        if (t.part.starts_with("obj_SubRepresentation_")) proxy_targets.push_back({t.part, t.uuid, Relation::ProxyToMl});
    }
    write_relationships(package, proxy_part, hdf5_file, proxy_targets);
    write_relationships(package, crs_part, std::nullopt, {{rep_part, rep.uuid, Relation::Source}});
    for (const auto& [part, targets] : rep.side_relationships) write_relationships(package, part, std::nullopt, targets);
    write_package_relationships(package);
    std::vector<Target> targets{{proxy_part, frame.proxy, Relation::MlToProxy}, {crs_part, frame.crs, Relation::Destination}};
    for (const auto& p : rep.properties) {
        // The property writes its own part and its link to the representation; the line after adds
        // the link back.
        if (auto r = write_property(package, frame, rep, p); !r) return r;
        targets.push_back({part_name(kind_of(p.property_class), p.uuid), p.uuid, Relation::Source});
    }
    if (rep.extra_parts) {
        // The callback gets only the package, so it must add its parts and record them in
        // `written` itself.
        if (auto r = rep.extra_parts(package); !r) return r;
    }
    for (auto& t : rep.extra_targets) targets.push_back(std::move(t));
    // Comes last because `targets` is complete only once the properties and extra targets are in.
    write_relationships(package, rep_part, std::nullopt, targets);
    return {};
}

} // namespace tev_writers::resqml::package
