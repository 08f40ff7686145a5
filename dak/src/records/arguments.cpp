/*
 * Looks up one named argument in a command's JSON payload and words the messages for bad
 * arguments.
 */
#include "dak/records/arguments.hpp"

namespace dak::records {

tev_helper::Error argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return tev_helper::Error(std::move(text));
}

// The result points into the object behind args.json(), not at a copy, and is valid only while
// that object is.
Read<const Json*> argument_member(std::string_view command, std::string_view key, const CommandArgs& args) {
    const Json* object = args.json();
    if (object == nullptr) {
        return std::unexpected("command " + std::string(command) + " expected a value for key " +
                               std::string(key) + " but the IPC call used a bytes payload");
    }
    // A payload that is not an object ends in the missing-key message; a key holding null counts
    // as found.
    if (object->is_object()) {
        const auto it = object->find(key);
        if (it != object->end()) {
            return &*it;
        }
    }
    return std::unexpected("command " + std::string(command) + " missing required key " + std::string(key));
}

} // namespace dak::records
