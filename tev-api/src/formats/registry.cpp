/*
 * Looks up file formats and their readers. Names come from a linear search of the format table;
 * readers come from two tables built once, on first use. reader() indexes its table by the
 * format's number, and a format without an entry gives a null pointer.
 */
#include "tev3_api/formats/registry.hpp"

#include <algorithm>
#include <array>

namespace tev3_api::formats {

std::span<const FileFormatName> file_formats() { return client_helper::kFileFormatNames; }

const FileFormatName* file_format(FileFormat format) {
    const auto& all = client_helper::kFileFormatNames;
    const auto* found = std::find_if(all.begin(), all.end(), [&](const FileFormatName& f) {
        return f.format == format;
    });
    return found == all.end() ? nullptr : found;
}

std::string_view name(FileFormat format) {
    const auto* found = file_format(format);
    return found == nullptr ? std::string_view("?") : found->name;
}

const std::vector<const ReaderDescriptor*>& readers() {
    static const std::vector<const ReaderDescriptor*> all = [] {
        std::vector<const ReaderDescriptor*> out;
        for (const ReaderFolder folder : reader_folders()) {
            // Only the address is stored, so each folder's descriptors must live as long as the
            // program. Folder order matters, because it decides which duplicate comes first.
            for (const ReaderDescriptor& d : folder()) out.push_back(&d);
        }
        return out;
    }();
    return all;
}

const ReaderDescriptor* reader(FileFormat format) {
    // One slot per number the enumeration's byte holds; the first
    // descriptor of a number wins (the registry test asks for exactly one).
    static const std::array<const ReaderDescriptor*, 256> by_number = [] {
        std::array<const ReaderDescriptor*, 256> out{};
        for (const ReaderDescriptor* d : readers()) {
            auto& slot = out[static_cast<std::uint8_t>(d->format)];
            if (slot == nullptr) slot = d;
        }
        return out;
    }();
    // The byte cast keeps the index within the 256 slots.
    return by_number[static_cast<std::uint8_t>(format)];
}

} // namespace tev3_api::formats
