#include "tev_writers/writer_error.hpp"

#include <fmt/format.h>

namespace tev_writers {

namespace {

using namespace writer_error;

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    unsigned min = 0;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) n = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, min = 0x10000;
    else return 0;
    if (i + n > s.size()) return 0;
    unsigned cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Double quotes around the text; quotes, backslashes and control
// characters escaped, bytes that are no valid UTF-8 as \xNN.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (n == 1) {
            const char c = s[i];
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
            }
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

struct MessageOf {
    std::string operator()(const InvalidFilename& e) const { return fmt::format("Try to open invalid file {}", e.filename); }
    std::string operator()(const UnsupportedGeometryType& e) const {
        return fmt::format("{} does not support {}", e.geom, e.fileformat);
    }
    std::string operator()(const UnsupportedPropertyType& e) const {
        return fmt::format("{} does not support {}", e.writer, e.property_type);
    }
    std::string operator()(const UnknownError& e) const { return e.msg; }
    std::string operator()(const OsStringError& e) const {
        return fmt::format("Could not convert OsString [{}] to String", quoted(e.oss));
    }
    std::string operator()(const SceneServiceInfoError& e) const {
        return fmt::format("Error creating `SceneServiceInfo.json`: {}", e.message);
    }
    std::string operator()(const MissingI3SDataError& e) const {
        return fmt::format("MissingI3SData is missing data that must be present: {}", e.field);
    }
    std::string operator()(const IncompatibleGeometryError& e) const {
        return fmt::format("Geometry passed to I3S Writer cannot be processed (NB, currently only point-sets and 3D "
                           "Objects are supported for this format): {}",
                           e.arg);
    }
};

struct DebugOf {
    std::string operator()(const InvalidFilename& e) const {
        return fmt::format("InvalidFilename {{ filename: {} }}", quoted(e.filename));
    }
    std::string operator()(const UnsupportedGeometryType& e) const {
        return fmt::format("UnsupportedGeometryType {{ geom: {}, fileformat: {} }}", quoted(e.geom), quoted(e.fileformat));
    }
    std::string operator()(const UnsupportedPropertyType& e) const {
        return fmt::format("UnsupportedPropertyType {{ writer: {}, property_type: {} }}", quoted(e.writer),
                           quoted(e.property_type));
    }
    std::string operator()(const UnknownError& e) const { return fmt::format("UnknownError {{ msg: {} }}", quoted(e.msg)); }
    std::string operator()(const OsStringError& e) const { return fmt::format("OsStringError {{ oss: {} }}", quoted(e.oss)); }
    std::string operator()(const SceneServiceInfoError& e) const {
        return fmt::format("SceneServiceInfoError {{ message: {} }}", quoted(e.message));
    }
    std::string operator()(const MissingI3SDataError& e) const {
        return fmt::format("MissingI3SDataError {{ field: {} }}", quoted(e.field));
    }
    std::string operator()(const IncompatibleGeometryError& e) const {
        return fmt::format("IncompatibleGeometryError {{ arg: {} }}", quoted(e.arg));
    }
};

} // namespace

std::string WriterError::message() const { return std::visit(MessageOf{}, value()); }
std::string WriterError::debug() const { return std::visit(DebugOf{}, value()); }

} // namespace tev_writers
