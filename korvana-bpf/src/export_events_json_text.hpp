// The one writer of the exporter's JSON text: event lines and sampled-map lines are both
// written through it, so every line is valid JSON in the same way.
#ifndef KORVANA_EXPORT_EVENTS_JSON_TEXT_HPP
#define KORVANA_EXPORT_EVENTS_JSON_TEXT_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace korvana {

// Writes JSON text at the end of a line that the caller owns: objects, the names of their
// members with the commas between members, strings and numbers.
class json_text_writer {
public:
    // `scratch` holds dumped text while it is quoted; it keeps its room between lines.
    json_text_writer(std::string &line, std::string &scratch) : line(line), scratch(scratch) {}

    void begin_object() { line.push_back('{'); }
    void end_object() { line.push_back('}'); }

    // The name of the next member and its colon, after a comma unless the member is the
    // object's first. No value written into an object is empty, so the character before the
    // name tells which.
    void member_name(std::string_view name) {
        if (line.back() != '{')
            line.push_back(',');
        string(name.data(), name.size());
        line.push_back(':');
    }

    // A JSON string of the text; JSON text is UTF-8, so bytes that form no character become
    // U+FFFD.
    void string(const char *text, std::size_t length);
    void number(std::size_t value);

    // Dumped text from `start` to the end of the line that is not a JSON number or boolean
    // (enum names, pointers, aggregates, "<unknown>") becomes a JSON string.
    void quote_unless_scalar(std::size_t start);

private:
    std::string &line;
    std::string &scratch;
};

} // namespace korvana

#endif
