#pragma once

// Text inside the XML documents the writers make (KML, COLLADA): names and
// values from the storage are free text, so every one goes through here.
//
// Content: "&", "<" and ">" become entities; in attribute values also '"'.
// Bytes that are not UTF-8 and characters XML 1.0 forbids (controls other
// than tab, line feed and carriage return; U+FFFE, U+FFFF) become U+FFFD,
// so that any name gives a well-formed document.

#include <string>
#include <string_view>

namespace tev_writers::writer_helper::xml_text {

void append_content(std::string& out, std::string_view text);
void append_attribute(std::string& out, std::string_view text);
std::string content(std::string_view text);
std::string attribute(std::string_view text);

// A name usable inside an XML id (an NCName after a leading "_"): ASCII
// letters, digits, ".", "-" and "_" kept, every other byte one "_".
std::string id_part(std::string_view text);

// A file name as a relative URL reference: every byte outside the
// unreserved characters (ASCII letters, digits, "-", ".", "_", "~")
// percent-encoded, so that a "#", "?", "%" or blank names the file and
// nothing else.
std::string url_of_file_name(std::string_view file_name);

} // namespace tev_writers::writer_helper::xml_text
