// The full JSON reader: the library's parser, with nesting refused before it is built.

#include "model/format_error.h"
#include "model/text/json_readers.h"
#include "model/text/utf8_text.h"

#include <string>
#include <vector>

namespace models {
namespace {

// Builds the value while the parser reads, refusing nesting deeper than the limit before it exists.
// Objects reserve room up front: growing them member by member is most of the cost of decoding a packet.
class DocumentBuilder {
public:
    // Filled when the outermost value completes, which can be before the parser rejects trailing
    // text, so it counts only after a successful parse.
    Json result;
    std::string error;
    // Tells a depth refusal apart from a syntax error: both end the parse with false, but a
    // refusal leaves error empty.
    bool tooDeep = false;

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
    bool string(std::string& value) { return add(Json(std::move(value))); }
    // JSON text yields no binary values; the parser's handler interface requires the member.
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t)
    {
        if (!enter()) {
            return false;
        }
        Json object(Json::value_t::object);
        object.get_ref<Json::object_t&>().reserve(16);
        _stack.push_back(Frame{std::move(object), {}, {}});
        return true;
    }
    bool key(std::string& name)
    {
        // Held in the open object's frame until add() uses it, which may be after a whole nested
        // container was built.
        _stack.back().key = std::move(name);
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t)
    {
        if (!enter()) {
            return false;
        }
        _stack.push_back(Frame{Json(Json::value_t::array), {}, {}});
        return true;
    }
    bool end_array() { return leave(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception)
    {
        error = exception.what();
        return false;
    }

private:
    static constexpr std::size_t kIndexFrom = 32;

    struct Frame {
        Json value;
        std::string key;
        // Maps each key to its position in value, and stays empty until the object is large
        // enough. Positions remain right because members are only appended or overwritten in
        // place.
        std::unordered_map<std::string, std::size_t> index;
    };

    bool enter()
    {
        // The stack holds the containers still open, so with a limit of 64 the 64th level opens
        // and the 65th is refused. Returning false stops the parser.
        if (static_cast<int>(_stack.size()) >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }

    bool leave()
    {
        // The finished container is popped before add() runs, so that it lands in its parent under
        // the parent's pending key, or becomes the result when no parent is left.
        Json value = std::move(_stack.back().value);
        _stack.pop_back();
        return add(std::move(value));
    }

    bool add(Json value)
    {
        if (_stack.empty()) {
            result = std::move(value);
            return true;
        }
        Frame& frame = _stack.back();
        if (frame.value.is_array()) {
            frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
            return true;
        }
        // A repeated key keeps its first place and takes the last value. Large objects get an index, so
        // that thousands of keys cost no quadratic search.
        auto& members = frame.value.get_ref<Json::object_t&>();
        // The first key to arrive with 32 members present indexes positions 0 to 31 and is then
        // looked up there; if new, it gets position 32.
        if (members.size() >= kIndexFrom && frame.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                frame.index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
            }
        }
        if (!frame.index.empty()) {
            if (const auto it = frame.index.find(frame.key); it != frame.index.end()) {
                (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
                return true;
            }
            // The index must copy the key before emplace_back moves it away; members.size() is the
            // position the new member is about to take.
            frame.index.emplace(frame.key, members.size());
        } else {
            for (auto& member : members) {
                if (member.first == frame.key) {
                    member.second = std::move(value);
                    return true;
                }
            }
        }
        members.emplace_back(std::move(frame.key), std::move(value));
        return true;
    }

    std::vector<Frame> _stack;
};

} // namespace

namespace detail {

Json readJsonFully(std::string_view bytes)
{
    DocumentBuilder builder;
    try {
        if (Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
            return std::move(builder.result);
        }
    } catch (const Json::exception& error) {
        throw FormatError(sanitizeUtf8(error.what()));
    }
    if (builder.tooDeep) {
        throw FormatError("JSON is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep.");
    }
    // The library's messages can quote input cut inside a multi-byte character, so they are made
    // valid UTF-8 first.
    throw FormatError(sanitizeUtf8(builder.error));
}

} // namespace detail
} // namespace models
