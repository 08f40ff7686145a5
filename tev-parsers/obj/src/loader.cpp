/*
 * Reads OBJ text line by line into models with their own vertex lists, and MTL text into
 * materials. Loader::run hands each line to statement, which collects positions and texture
 * coordinates for the whole file and turns faces into triangles of the current model. A vertex is
 * copied into that model when a face first refers to it, so indices are local to the model. An
 * object, group or material change closes a model that has triangles, and the end of the file
 * closes the last. Material names are matched to the libraries only then. The first bad geometry
 * line stops the load, while a library's failure is put aside.
 */
#include "tev_parsers/obj/loader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "tev_geometry/growth.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/line_reader.hpp"

namespace tev_parsers::obj {

namespace {

// Room for `more` further entries of a list the loader fills from the file,
// charged to the read's account as the model's lists are: the whole file
// is held here before any model is handed on (on an upload, before any of
// it is sent), so a file of lines alone is bounded by the account too.
template <typename T>
void room_for(std::vector<T>& list, std::size_t more) {
    tev_geometry::reserve_for_growth(list, list.size() + more);
}

struct FailureText {
    std::string_view name;
    std::string_view message;
};
// Looked up by the numeric value of ObjFailure, so the rows must stay in the order of its
// enumerators. The first text goes into the InvalidGeometry error, the second into the messages of
// read_model_info.
constexpr std::array<FailureText, 18> kFailures = {{
    {"OpenFileFailed", "open file failed"},
    {"ReadError", "read error"},
    {"UnrecognizedCharacter", "unrecognized character"},
    {"PositionParseError", "position parse error"},
    {"ScalingByZeroError", "scaling (w) by zero"},
    {"ColorParseError", "color parse error (too many or too few components)"},
    {"NormalParseError", "normal parse error"},
    {"TexcoordParseError", "texcoord parse error"},
    {"FaceParseError", "face parse error"},
    {"MaterialParseError", "material parse error"},
    {"InvalidObjectName", "invalid object name"},
    {"InvalidPolygon", "invalid polygon"},
    {"FaceVertexOutOfBounds", "face vertex index out of bounds"},
    {"FaceTexCoordOutOfBounds", "face texcoord index out of bounds"},
    {"FaceNormalOutOfBounds", "face normal index out of bounds"},
    {"FaceColorOutOfBounds", "face vertex color index out of bounds"},
    {"InvalidLoadOptionConfig", "mutually exclusive load options"},
    {"GenericFailure", "generic failure"},
}};

// Stands for an absent texture or normal index and also ends a chain of links. It is the largest
// 64-bit value, which no index into these lists reaches.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Up to `max` numbers after the keyword; the count found, or -1 when a word
// is no number or one beyond the range of a double (1e400 is refused as
// "inf" is, never read as infinity).
int numbers(Words& words, double* out, int max) {
    int n = 0;
    for (std::string_view w = words.next(); !w.empty(); w = words.next()) {
        // One word too many gives max + 1 without being parsed, so callers can tell a surplus from
        // a bad number: eight words with a max of 7 return 8.
        if (n == max) return max + 1;
        auto v = tev_helper::parse_decimal(w);
        if (!v || !std::isfinite(*v)) return -1;
        out[n++] = *v;
    }
    return n;
}

// The rest of the line without its surrounding blanks.
std::string_view trimmed(std::string_view s) {
    std::size_t a = 0;
    while (a < s.size() && Words::is_blank(s[a])) ++a;
    std::size_t b = s.size();
    while (b > a && Words::is_blank(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// The model's vertices of one position with a texture or normal index:
// a chain per position, most often of one link (a seam adds a few).
struct TripleLink {
    // t and n are 0-based file indices or kNone, local is the vertex number within the model, and
    // next is a place in links_. Places are used instead of pointers because links_ may move as it
    // grows.
    std::uint64_t t;
    std::uint64_t n;
    std::uint64_t local;
    std::uint64_t next;
};

// Holds the state of one load. Positions, texture coordinates, the normal count and the current
// material last for the whole file; current_, named_, has_tex_ and links_ belong to the model
// being built and are reset by finish_model.
class Loader {
public:
    Loader(std::string_view default_name, const MtlOpener& mtl) : default_name_(default_name), mtl_(&mtl) {}

    std::variant<ObjContent, LoadFailure> run(LocalFile& file) {
        LineReader<LocalFile> lines(file);
        for (;;) {
            auto line = lines.next();
            // line_number() still names the last line read, so the failure is placed on the one
            // after it.
            if (!line) return LoadFailure{ObjFailure::ReadError, lines.line_number() + 1, line.error().full()};
            if (!*line) break;
            line_ = lines.line_number();
            if (auto f = statement(**line)) return *f;
        }
        // Runs even when the last model has no triangles, so a file of vertices alone still gives
        // one model, with empty lists.
        finish_model();
        ObjContent out;
        out.models = std::move(models_);
        out.line_elements = line_elements_;
        out.vertex_colours = {vertex_colours_, first_colour_line_};
        out.two_corner_faces = {two_corner_faces_, first_two_corner_line_};
        out.lossy_names = lossy_names_;
        // Material numbers follow the libraries' order.
        for (std::size_t m = 0; m < out.models.size(); ++m) {
            const auto& name = model_materials_[m];
            if (!name) continue;
            for (std::size_t k = 0; k < materials_.size(); ++k) {
                if (materials_[k].name == *name) {
                    out.models[m].material = k;
                    break;
                }
            }
        }
        // A library failure is reported only when no library gave a material; with at least one
        // material loaded, the list is returned and the failure dropped.
        if (materials_.empty() && material_failure_) {
            out.materials = *material_failure_;
        } else {
            out.materials = std::move(materials_);
        }
        return out;
    }

private:
    std::optional<LoadFailure> fail(ObjFailure kind, std::string_view detail) const {
        // Only what the message shows is kept of a long line.
        return LoadFailure{kind, line_, tev_helper::shortened_line(detail)};
    }

    std::optional<LoadFailure> statement(std::string_view line) {
        Words words(line);
        const std::string_view key = words.next();
        if (key.empty() || key.front() == '#') return std::nullopt;
        if (key == "v") return position(words, line);
        if (key == "vt") return texcoord(words, line);
        if (key == "vn") {
            // Normals are checked and counted but not stored. The count is what bounds and
            // resolves the normal indices of faces.
            double v[3];
            if (numbers(words, v, 3) != 3) return fail(ObjFailure::NormalParseError, line);
            ++normals_;
            return std::nullopt;
        }
        if (key == "f" || key == "p") return element(key, words, line);
        if (key == "l") {
            // Lines are no surface: passed over, counted for the warning.
            ++line_elements_;
            return std::nullopt;
        }
        if (key == "o" || key == "g") {
            const std::string_view name = trimmed(words.rest());
            // Without triangles so far, the new name just replaces the old one: "o house" followed
            // by "g walls" and then faces gives one model, "walls".
            if (!current_.indices.empty()) {
                finish_model();
            }
            if (tev_helper::valid_utf8(name)) {
                current_.name = std::string(name);
            } else {
                current_.name = tev_helper::utf8_lossy(name);
                lossy_names_ = true;
            }
            // An "o" or "g" without a name counts as unnamed, and finish_model then makes up a
            // name.
            named_ = !name.empty();
            return std::nullopt;
        }
        if (key == "usemtl") {
            std::string name(trimmed(words.rest()));
            // A model has one material, so a change after the first triangle splits the object.
            // Repeating the same name splits nothing.
            if (!current_.indices.empty() && current_material_ != name) {
                // finish_model clears the name, but the next part is still the same object, so
                // name and flag are carried over. Object "a" in two materials gives two models
                // "a", which give_unique_names later makes "a" and "a_1".
                const std::string keep = current_.name;
                const bool was_named = named_;
                finish_model();
                current_.name = keep;
                named_ = was_named;
            }
            // Kept across finish_model, so a material set before an "o" line also holds for the
            // objects after it.
            current_material_ = std::move(name);
            return std::nullopt;
        }
        if (key == "mtllib") {
            for (std::string_view w = words.next(); !w.empty(); w = words.next()) library(w);
            return std::nullopt;
        }
        // Smoothing groups, curves and whatever else: not read.
        return std::nullopt;
    }

    std::optional<LoadFailure> position(Words& words, std::string_view line) {
        double v[7];
        const int n = numbers(words, v, 7);
        if (n < 3) return fail(ObjFailure::PositionParseError, line);
        // Accepted counts are 3 (x y z), 4 (with w), 6 (with a colour) and 7 (w, then a colour). A
        // bad word gives -1 and was caught above as a position error.
        if (n == 5 || n > 7) return fail(ObjFailure::ColorParseError, line);
        // A colour after the position: no column takes it.
        if (n >= 6 && vertex_colours_++ == 0) first_colour_line_ = line_;
        double w = 1.0;
        if (n == 4 || n == 7) {
            // w divides the position: "v 2 4 6 2" is stored as (1, 2, 3). A zero w was refused
            // before the division.
            w = v[3];
            if (w == 0.0) return fail(ObjFailure::ScalingByZeroError, line);
        }
        room_for(positions_, 3);
        if (w == 1.0) {
            positions_.insert(positions_.end(), {v[0], v[1], v[2]});
        } else {
            positions_.insert(positions_.end(), {v[0] / w, v[1] / w, v[2] / w});
        }
        return std::nullopt;
    }

    std::optional<LoadFailure> texcoord(Words& words, std::string_view line) {
        double v[3] = {0, 0, 0};
        const int n = numbers(words, v, 3);
        if (n < 1 || n > 3) return fail(ObjFailure::TexcoordParseError, line);
        room_for(texcoords_, 2);
        // Missing values count as 0, so "vt 0.5" becomes (0.5, 0). A third value has to be a
        // number but is dropped.
        texcoords_.insert(texcoords_.end(), {v[0], v[1]});
        return std::nullopt;
    }

    // An index of the file (1-based, or negative from the end) as a 0-based
    // one; kNone for an empty field.
    static bool index_of(std::string_view text, std::uint64_t count, std::uint64_t& out, bool& out_of_bounds) {
        std::int64_t i = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        // The whole text must be a number: "3x", an empty text and 0 return false. An index that
        // is well formed but outside the list returns true with out_of_bounds set, so the caller
        // can report the two cases differently.
        if (ec != std::errc() || ptr != text.data() + text.size() || i == 0) return false;
        if (i > 0) {
            out = static_cast<std::uint64_t>(i - 1);
        } else {
            // Adding 1 before negating keeps the smallest 64-bit value from overflowing. With 5
            // entries, -1 gives back = 1 and index 4, -5 gives index 0, and -6 is out of bounds.
            const std::uint64_t back = static_cast<std::uint64_t>(-(i + 1)) + 1;
            if (back > count) {
                out_of_bounds = true;
                return true;
            }
            out = count - back;
        }
        out_of_bounds = out >= count;
        return true;
    }

    std::optional<LoadFailure> element(std::string_view key, Words& words, std::string_view line) {
        corners_.clear();
        for (std::string_view w = words.next(); !w.empty(); w = words.next()) {
            std::string_view fields[3];
            int nf = 0;
            std::size_t start = 0;
            for (;;) {
                const std::size_t slash = w.find('/', start);
                // Tested before the field is stored, so a fourth field as in "1/2/3/4" is refused
                // instead of written past the array.
                if (nf == 3) return fail(ObjFailure::FaceParseError, line);
                fields[nf++] = w.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
                if (slash == std::string_view::npos) break;
                start = slash + 1;
            }
            std::uint64_t p = 0;
            std::uint64_t t = kNone;
            std::uint64_t n = kNone;
            bool oob = false;
            // Checked against the positions read so far, so a face can name only vertices that
            // stand above it, and negative indices count back from this line.
            if (!index_of(fields[0], positions_.size() / 3, p, oob)) return fail(ObjFailure::FaceParseError, line);
            if (oob) return fail(ObjFailure::FaceVertexOutOfBounds, line);
            // In "5//7" the texture field is empty and t stays kNone.
            if (nf >= 2 && !fields[1].empty()) {
                if (!index_of(fields[1], texcoords_.size() / 2, t, oob)) return fail(ObjFailure::FaceParseError, line);
                if (oob) return fail(ObjFailure::FaceTexCoordOutOfBounds, line);
            }
            if (nf == 3) {
                if (!index_of(fields[2], normals_, n, oob)) return fail(ObjFailure::FaceParseError, line);
                if (oob) return fail(ObjFailure::FaceNormalOutOfBounds, line);
            }
            corners_.push_back(vertex(p, t, n));
        }
        if (corners_.empty()) return fail(ObjFailure::FaceParseError, line);
        auto& idx = current_.indices;
        // An upper bound for all cases below: points take three indices per corner, and a polygon
        // of n corners takes 3 * (n - 2).
        room_for(idx, 3 * corners_.size());
        if (key == "p") {
            // A point becomes a triangle that names its vertex three times, which keeps the index
            // list in threes. A face of one corner is stored the same way.
            for (auto c : corners_) idx.insert(idx.end(), {c, c, c});
        } else if (corners_.size() == 1) {
            idx.insert(idx.end(), {corners_[0], corners_[0], corners_[0]});
        } else if (corners_.size() == 2) {
            idx.insert(idx.end(), {corners_[0], corners_[1], corners_[1]});
            if (two_corner_faces_++ == 0) first_two_corner_line_ = line_;
        } else {
            // A fan around the first corner: corners 0 1 2 3 give the triangles (0, 1, 2) and (0,
            // 2, 3).
            for (std::size_t k = 1; k + 1 < corners_.size(); ++k) {
                idx.insert(idx.end(), {corners_[0], corners_[k], corners_[k + 1]});
            }
        }
        return std::nullopt;
    }

    // The model's vertex of a reference, made on first use.
    std::uint64_t vertex(std::uint64_t p, std::uint64_t t, std::uint64_t n) {
        if (t == kNone && n == kNone) {
            // The tables grow to the number of positions read so far, not one entry at a time. New
            // entries get stamp 0, which matches no model because stamp_ starts at 1.
            if (flat_stamp_.size() <= p) {
                room_for(flat_stamp_, positions_.size() / 3 - flat_stamp_.size());
                room_for(flat_local_, positions_.size() / 3 - flat_local_.size());
                flat_stamp_.resize(positions_.size() / 3, 0);
                flat_local_.resize(positions_.size() / 3, 0);
            }
            if (flat_stamp_[p] == stamp_) return flat_local_[p];
            flat_stamp_[p] = stamp_;
            flat_local_[p] = add_vertex(p, t);
            return flat_local_[p];
        }
        // Chains are indexed by position and stamped per model, so that a
        // lookup is a walk of a few links and a new model starts empty
        // without clearing anything.
        if (chain_stamp_.size() <= p) {
            room_for(chain_stamp_, positions_.size() / 3 - chain_stamp_.size());
            room_for(chain_head_, positions_.size() / 3 - chain_head_.size());
            chain_stamp_.resize(positions_.size() / 3, 0);
            chain_head_.resize(positions_.size() / 3, kNone);
        }
        // The head may still hold a place from an earlier model, whose links are gone. It must be
        // reset here before the walk below follows it.
        if (chain_stamp_[p] != stamp_) {
            chain_stamp_[p] = stamp_;
            chain_head_[p] = kNone;
        }
        for (std::uint64_t at = chain_head_[p]; at != kNone; at = links_[at].next) {
            if (links_[at].t == t && links_[at].n == n) return links_[at].local;
        }
        const std::uint64_t local = add_vertex(p, t);
        room_for(links_, 1);
        // The new link goes in front of the chain and points to the old head, or to kNone for the
        // first one.
        links_.push_back(TripleLink{t, n, local, chain_head_[p]});
        chain_head_[p] = links_.size() - 1;
        return local;
    }

    // Appends to both lists on each call, so vertex i has its position at 3 * i and its texture
    // pair at 2 * i. A vertex without a texture index gets (0, 0) as a filler.
    std::uint64_t add_vertex(std::uint64_t p, std::uint64_t t) {
        const std::uint64_t local = current_.positions.size() / 3;
        room_for(current_.positions, 3);
        room_for(current_.texcoords, 2);
        current_.positions.insert(current_.positions.end(),
                                  {positions_[3 * p], positions_[3 * p + 1], positions_[3 * p + 2]});
        if (t != kNone) {
            has_tex_ = true;
            current_.texcoords.insert(current_.texcoords.end(), {texcoords_[2 * t], texcoords_[2 * t + 1]});
        } else {
            current_.texcoords.insert(current_.texcoords.end(), {0.0, 0.0});
        }
        return local;
    }

    void finish_model() {
        if (!named_) current_.name = default_name_ + "_" + std::to_string(unnamed_++);
        // No vertex had a texture index, so the pairs are all filler. Emptying the list is how
        // later code sees that the model has no texture coordinates.
        if (!has_tex_) {
            current_.texcoords.clear();
            current_.texcoords.shrink_to_fit();
        }
        model_materials_.push_back(current_material_.empty() ? std::nullopt
                                                             : std::optional<std::string>(current_material_));
        models_.push_back(std::move(current_));
        current_ = ObjModel{};
        named_ = false;
        has_tex_ = false;
        // The new stamp makes the table entries of the finished model stale. It must change
        // together with links_.clear(), or old chain heads would lead into an emptied list.
        ++stamp_;
        links_.clear();
    }

    void library(std::string_view name) {
        auto file = (*mtl_)(name);
        if (!file) {
            // Only the first failure is kept, and the load goes on, since the geometry does not
            // depend on materials.
            if (!material_failure_) material_failure_ = LoadFailure{ObjFailure::OpenFileFailed, line_, file.error().full()};
            return;
        }
        if (auto f = load_mtl(*file, materials_); f && !material_failure_) material_failure_ = *f;
    }

    std::string default_name_;
    const MtlOpener* mtl_;
    std::uint64_t line_ = 0;
    std::vector<double> positions_;
    std::vector<double> texcoords_;
    std::uint64_t normals_ = 0;
    std::uint64_t line_elements_ = 0;
    std::uint64_t vertex_colours_ = 0;
    std::uint64_t first_colour_line_ = 0;
    std::uint64_t two_corner_faces_ = 0;
    std::uint64_t first_two_corner_line_ = 0;
    bool lossy_names_ = false;
    std::vector<std::uint64_t> corners_;
    ObjModel current_;
    bool named_ = false;
    bool has_tex_ = false;
    std::string current_material_;
    std::uint64_t unnamed_ = 0;
    std::vector<ObjModel> models_;
    std::vector<std::optional<std::string>> model_materials_;
    std::uint32_t stamp_ = 1;
    std::vector<std::uint32_t> flat_stamp_;
    std::vector<std::uint64_t> flat_local_;
    std::vector<std::uint32_t> chain_stamp_;
    std::vector<std::uint64_t> chain_head_;
    std::vector<TripleLink> links_;
    std::vector<ObjMaterial> materials_;
    std::optional<LoadFailure> material_failure_;
};

} // namespace

std::string_view failure_name(ObjFailure f) { return kFailures[static_cast<std::size_t>(f)].name; }
std::string_view failure_message(ObjFailure f) { return kFailures[static_cast<std::size_t>(f)].message; }

// The ending is removed as often as it stands there and only in lower case: "a.obj.obj" gives "a",
// while "a.OBJ" stays whole. Unnamed models are then called "a_0", "a_1" and so on.
std::string default_object_name(std::string_view file_name) {
    while (file_name.ends_with(".obj")) file_name.remove_suffix(4);
    return std::string(file_name);
}

std::variant<ObjContent, LoadFailure> load_obj(LocalFile& file, std::string_view default_name, const MtlOpener& mtl) {
    Loader loader(default_name, mtl);
    return loader.run(file);
}

// Appends to `out`, which may already hold materials of earlier libraries. On a failure the ones
// added so far stay, including the one being read.
std::optional<LoadFailure> load_mtl(LocalFile& file, std::vector<ObjMaterial>& out) {
    LineReader<LocalFile> lines(file);
    ObjMaterial* current = nullptr;
    std::optional<LoadFailure> failure;
    auto colour = [&](Words& w, std::string_view line) -> std::optional<std::array<double, 3>> {
        double v[3];
        const int n = numbers(w, v, 3);
        // A single number is a grey: "Kd 0.5" gives (0.5, 0.5, 0.5). Two numbers are refused.
        if (n == 1) return std::array<double, 3>{v[0], v[0], v[0]};
        if (n == 3) return std::array<double, 3>{v[0], v[1], v[2]};
        failure = LoadFailure{ObjFailure::ColorParseError, lines.line_number(), std::string(line)};
        return std::nullopt;
    };
    for (;;) {
        auto line = lines.next();
        if (!line) return LoadFailure{ObjFailure::ReadError, lines.line_number() + 1, line.error().full()};
        if (!*line) return std::nullopt;
        Words words(**line);
        const std::string_view key = words.next();
        if (key.empty() || key.front() == '#') continue;
        if (key == "newmtl") {
            const std::string_view name = trimmed(words.rest());
            if (name.empty()) return LoadFailure{ObjFailure::MaterialParseError, lines.line_number(), std::string(**line)};
            out.push_back(ObjMaterial{});
            // The pointer is taken anew after each push_back, since growth may move the materials;
            // no line uses it across an append.
            current = &out.back();
            current->name = std::string(name);
            continue;
        }
        // Statements before the first newmtl belong to no material and are skipped.
        if (current == nullptr) continue;
        if (key == "Ka" || key == "Kd") {
            auto c = colour(words, **line);
            if (!c) return failure;
            (key == "Ka" ? current->ambient : current->diffuse) = *c;
        } else if (key == "d" || key == "Tr") {
            double v[1];
            if (numbers(words, v, 1) != 1) {
                return LoadFailure{ObjFailure::MaterialParseError, lines.line_number(), std::string(**line)};
            }
            if (key == "d") {
                current->dissolve = v[0];
            } else if (!current->dissolve) {
                // Tr is the opposite of d, so "Tr 0.25" is stored as 0.75. A "d" line wins in
                // either order: it overwrites a value from Tr, and Tr does not replace one that is
                // set.
                current->dissolve = 1.0 - v[0];
            }
        } else if (key.starts_with("map_") || key == "bump" || key == "norm") {
            // Options come first; the file name is the last word.
            std::string_view last;
            for (std::string_view w = words.next(); !w.empty(); w = words.next()) last = w;
            if (last.empty()) continue;
            // Stays null for map keys that have no field here, and those lines are then ignored.
            // Of repeated maps the last one counts.
            std::optional<std::string>* slot = nullptr;
            if (key == "map_Kd") slot = &current->diffuse_map;
            else if (key == "map_Ka") slot = &current->ambient_map;
            else if (key == "map_Ks") slot = &current->specular_map;
            else if (key == "map_Ns") slot = &current->shininess_map;
            else if (key == "map_d") slot = &current->dissolve_map;
            else if (key == "map_Bump" || key == "map_bump" || key == "bump" || key == "norm") slot = &current->normal_map;
            if (slot != nullptr) *slot = std::string(last);
        }
    }
}

} // namespace tev_parsers::obj
