#include "tools/bridge_harness/packet_checker.h"

#include "model/text/utf8_text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <istream>
#include <numbers>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using models::Json;

// The text holds a "players" key: a quoted players followed by a colon. A line that is no JSON (a NaN, a
// trailing comma) still shows where its adapter meant to post it; a text value that says players is no key.
bool mentionsPlayersKey(std::string_view line)
{
    constexpr std::string_view kKey = "\"players\"";
    for (std::size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
        const std::size_t next = line.find_first_not_of(" \t\r\n", at + kKey.size());
        if (next != std::string_view::npos && line[next] == ':') {
            return true;
        }
    }
    return false;
}

// A line's JSON object has a "players" key: what an adapter posts as a room snapshot. A line that cannot be
// decoded is labelled by its text, the best guess of the route its adapter posted it to.
bool looksLikeRoom(const std::string& line)
{
    try {
        const Json value = models::decodeJson(line);
        return value.is_object() && value.contains("players");
    } catch (const models::FormatError&) {
        return mentionsPlayersKey(line);
    }
}

bool isBlank(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// ---- Finding a key path in a packet ----------------------------------------------------------------

struct PathStep {
    std::string key;
    std::optional<std::size_t> index;
};

// "players[2].position.x" as its steps; keys hold no "." or "[" in the packets this reads.
std::vector<PathStep> parsePath(std::string_view path)
{
    std::vector<PathStep> steps;
    while (!path.empty()) {
        const std::size_t dot = path.find('.');
        std::string_view step = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        PathStep parsed;
        const std::size_t bracket = step.find('[');
        parsed.key = std::string(step.substr(0, bracket));
        if (bracket != std::string_view::npos) {
            std::size_t index = 0;
            const std::string_view digits = step.substr(bracket + 1, step.size() - bracket - 2);
            std::from_chars(digits.data(), digits.data() + digits.size(), index);
            parsed.index = index;
        }
        steps.push_back(std::move(parsed));
    }
    return steps;
}

// The value at `path` in `packet`, or nullptr when a key on the way is missing.
const Json* valueAt(const Json& packet, std::string_view path)
{
    const Json* value = &packet;
    for (const PathStep& step : parsePath(path)) {
        value = models::findKey(*value, step.key);
        if (!value) {
            return nullptr;
        }
        if (step.index) {
            if (!value->is_array() || *step.index >= value->size()) {
                return nullptr;
            }
            value = &(*value)[*step.index];
        }
    }
    return value;
}

// A value as the checker names it: texts quoted as JSON writes them (and cut when long), numbers as sent.
std::string describe(const Json& value)
{
    if (value.is_object()) {
        return "an object";
    }
    if (value.is_array()) {
        return "an array of " + std::to_string(value.size());
    }
    std::string text = models::compactJson(value);
    if (text.size() > 60) {
        text = text.substr(0, 57) + "...";
    }
    return text;
}

bool endsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The index of the first player before `player` whose id is `id`, if any.
std::optional<std::size_t> earlierPlayerWithId(const Json& packet, std::size_t player, const std::string& id)
{
    const Json* players = models::findKey(packet, "players");
    for (std::size_t i = 0; players && players->is_array() && i < player && i < players->size(); ++i) {
        const Json* other = models::findKey((*players)[i], "game_player_id");
        if (other && models::textForm(*other).has_value() &&
            models::trimWhiteSpace(*models::textForm(*other)) == std::string_view(id)) {
            return i;
        }
    }
    return std::nullopt;
}

// The byte a JSON decoder stopped at, counted from 0, or nothing when the text reads.
std::optional<std::size_t> parseErrorOffset(std::string_view body)
{
    try {
        [[maybe_unused]] const auto value = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::parse_error& error) {
        return error.byte == 0 ? 0 : error.byte - 1;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return std::nullopt;
}

std::string where(const std::string& path)
{
    return path.empty() ? "the packet" : path;
}

// What a decoder error is about: the key whose value broke the JSON or the UTF-8, as far as it can be found.
std::vector<std::string> explainDecoderError(std::string_view body, const std::string& message)
{
    constexpr std::string_view kUtf8 = "Invalid UTF-8 sequence at byte offset ";
    if (message.starts_with(kUtf8)) {
        std::size_t offset = 0;
        const std::string_view digits = std::string_view(message).substr(kUtf8.size());
        std::from_chars(digits.data(), digits.data() + digits.size(), offset);
        return {"at " + where(keyPathAtOffset(body, offset)) + ": bytes that are not UTF-8 from byte " +
                std::to_string(offset) + "; expected text in UTF-8"};
    }
    if (!message.starts_with("[json.exception.")) {
        return {};
    }
    if (isBlank(body)) {
        return {"at the packet: the body is empty; expected a JSON object"};
    }
    const auto offset = parseErrorOffset(body);
    if (!offset) {
        return {};
    }
    const std::string path = where(keyPathAtOffset(body, *offset));
    // A decoder stops at the letter of -Infinity, after its sign.
    const std::size_t start = *offset > 0 && *offset <= body.size() && body[*offset - 1] == '-' ? *offset - 1 : *offset;
    const std::string_view rest = body.substr(std::min(start, body.size()));
    for (const std::string_view word : {"NaN", "nan", "-NaN", "Infinity", "-Infinity", "inf", "-inf"}) {
        if (rest.starts_with(word)) {
            return {"at " + path + ": " + std::string(word) +
                    " is no JSON number (JSON has none for NaN or the infinities); expected a finite number: "
                    "a reading the game has not made yet is better left out of the packet"};
        }
    }
    return {"at " + path + ": the JSON breaks at byte " + std::to_string(*offset) + "; expected valid JSON"};
}

// ---- What the endpoint takes but is probably wrong ---------------------------------------------------

std::optional<double> numberIn(const Json* value)
{
    if (!value) {
        return std::nullopt;
    }
    if (value->is_number()) {
        return value->get<double>();
    }
    if (value->is_string()) {
        const std::string_view text = models::trimWhiteSpace(value->get_ref<const std::string&>());
        double number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc() && end == text.data() + text.size()) {
            return number;
        }
    }
    return std::nullopt;
}

std::string figure(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// A facing of more than a turn is allowed (the endpoint does not reduce it), but most often it is degrees.
void noteFacing(const Json& object, const std::string& prefix, std::vector<models::ReadingNotes::Note>& notes)
{
    constexpr double kTurn = 2 * std::numbers::pi;
    const auto facing = numberIn(models::findKey(object, "facing_radians"));
    if (facing && std::isfinite(*facing) && std::abs(*facing) > kTurn) {
        notes.push_back(
            {prefix + "facing_radians", figure(*facing) +
                                            " is more than a turn (2 pi = 6.283): radians are expected; if it is "
                                            "in degrees, it points elsewhere (" +
                                            figure(*facing) + " degrees are " +
                                            figure(*facing * std::numbers::pi / 180) + " radians)"});
    }
}

// Every player of a room on one straight line of the ground: most often the adapter sent the height axis
// (constant on a flat floor) as one of the two ground axes.
void noteOneLine(const Json& packet, std::string_view gameSlug, std::vector<models::ReadingNotes::Note>& notes)
{
    const Json* players = models::findKey(packet, "players");
    if (!players || !players->is_array() || players->size() < 3) {
        return;
    }
    const bool flatMap = models::supportsRoomSnapshots(gameSlug);
    const char* second = flatMap ? "y" : "z";
    std::vector<std::pair<double, double>> points;
    for (const Json& player : *players) {
        const Json* position = models::findKey(player, "position");
        const auto across = position ? numberIn(models::findKey(*position, "x")) : std::nullopt;
        const auto ahead = position ? numberIn(models::findKey(*position, second)) : std::optional<double>(0.0);
        if (!across || !ahead) {
            return;
        }
        points.emplace_back(*across, ahead.value_or(0.0));
    }
    const auto [first, farthest] = [&] {
        std::size_t best = 0;
        double bestDistance = -1;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double d = std::hypot(points[i].first - points[0].first, points[i].second - points[0].second);
            if (d > bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        return std::pair{points[0], points[best]};
    }();
    const double dx = farthest.first - first.first;
    const double dy = farthest.second - first.second;
    const double length = std::hypot(dx, dy);
    const std::string count = std::to_string(points.size());
    const std::string ground = std::string("x-") + second;
    const std::string hint = flatMap ? " Among Us's ground is its x and y (it has no height)"
                                     : " In a Unity game y is up and the ground is x and z";
    if (length == 0) {
        notes.push_back({"players", "all " + count + " players are at one point of the " + ground + " ground:" + hint});
        return;
    }
    for (const auto& point : points) {
        const double cross = dx * (point.second - first.second) - dy * (point.first - first.first);
        if (std::abs(cross) > 1e-9 * length * length) {
            return;
        }
    }
    notes.push_back({"players", "all " + count + " players stand on one straight line of the " + ground +
                                    " ground: is one of the two axes the height?" + hint});
}

// ---- Keys nearly right ---------------------------------------------------------------------------------

std::size_t editDistance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The keys the object at `container` may hold ("", "position", "players[2]", "players[2].position", "lobby").
std::vector<std::string_view> keysOf(std::string_view container, bool room)
{
    if (container == "position" || endsWith(container, ".position")) {
        return {"x", "y", "z"};
    }
    if (container == "lobby") {
        return {"code", "region", "instance_id"};
    }
    if (container.starts_with("players[")) {
        return {"game_player_id", "display_name", "is_local_player", "position",
                "facing_radians", "life_state",   "link_state"};
    }
    if (room) {
        return {"protocol_version", "adapter_id", "game_slug", "captured_at", "sequence", "players", "lobby"};
    }
    return {"protocol_version", "adapter_id",     "game_slug",  "captured_at", "sequence",
            "position",         "facing_radians", "life_state", "link_state"};
}

// An ignored key one or two letters away from a key of its object: most likely that key, misspelt.
void suggestKeys(std::vector<models::ReadingNotes::Note>& notes, bool room)
{
    for (auto& note : notes) {
        if (!note.text.starts_with("not a key of this packet")) {
            continue;
        }
        const std::size_t dot = note.path.rfind('.');
        const std::string_view container =
            dot == std::string::npos ? std::string_view() : std::string_view(note.path).substr(0, dot);
        const std::string_view key =
            dot == std::string::npos ? std::string_view(note.path) : std::string_view(note.path).substr(dot + 1);
        for (const std::string_view known : keysOf(container, room)) {
            if (editDistance(key, known) <= 2 && key.size() > 2) {
                note.text += "; did you mean \"" + std::string(known) + "\"?";
                break;
            }
        }
    }
}

// One JSON value from `text` when it starts one and spans more than one line: the sign of a file written with
// indentation instead of one packet per line. The line count of the value, or nothing.
std::optional<std::size_t> linesOfOneValue(const std::string& text)
{
    std::istringstream stream(text);
    nlohmann::json value;
    try {
        stream >> value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    const std::streamoff end = stream.tellg() < 0 ? std::streamoff(text.size()) : std::streamoff(stream.tellg());
    const std::size_t lines =
        1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    return lines > 1 ? std::optional(lines) : std::nullopt;
}

} // namespace

std::string keyPathAtOffset(std::string_view text, std::size_t offset)
{
    struct Frame {
        bool object = false;
        std::string key;
        std::size_t index = 0;
        bool inValue = false;
    };
    std::vector<Frame> frames;
    bool inString = false;
    bool escaped = false;
    std::string current;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
                current += c;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
                if (!frames.empty() && frames.back().object && !frames.back().inValue) {
                    frames.back().key = current;
                }
            } else {
                current += c;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            current.clear();
            break;
        case '{':
            frames.push_back({true, {}, 0, false});
            break;
        case '[':
            frames.push_back({false, {}, 0, true});
            break;
        case '}':
        case ']':
            if (!frames.empty()) {
                frames.pop_back();
            }
            break;
        case ':':
            if (!frames.empty()) {
                frames.back().inValue = true;
            }
            break;
        case ',':
            if (!frames.empty()) {
                if (frames.back().object) {
                    frames.back().inValue = false;
                    frames.back().key.clear();
                } else {
                    ++frames.back().index;
                }
            }
            break;
        default:
            break;
        }
    }
    std::string path;
    for (const Frame& frame : frames) {
        if (frame.object) {
            if (!frame.inValue) {
                break;
            }
            path += (path.empty() ? "" : ".") + frame.key;
        } else {
            path += "[" + std::to_string(frame.index) + "]";
        }
    }
    return path;
}

std::vector<std::string> explainRefusal(std::string_view body, const models::FormatError& refusal)
{
    if (refusal.path.empty() && refusal.expected.empty()) {
        return explainDecoderError(body, refusal.message);
    }
    std::optional<Json> packet;
    try {
        packet = models::decodeJson(body);
    } catch (const models::FormatError&) {
    }
    const std::string expected = refusal.expected.empty() ? "something else" : refusal.expected;
    std::string line = "at " + where(refusal.path) + ": ";
    const Json* found = packet && !refusal.path.empty() ? valueAt(*packet, refusal.path) : nullptr;
    if (packet && !refusal.path.empty() && !found) {
        // A missing key is no wrong value: saying only what was expected would send the author looking for one.
        return {line + "missing; expected " + expected};
    }
    line += "expected " + expected;
    if (found && endsWith(refusal.message, " is invalid.")) {
        line += "; it is " + (found->is_null() ? std::string("null") : describe(*found));
    }
    constexpr std::string_view kPlayers = "players[";
    if (found && refusal.message == "Invalid or duplicate player identity." && refusal.path.starts_with(kPlayers) &&
        endsWith(refusal.path, "].game_player_id")) {
        std::size_t player = 0;
        const std::string_view digits = std::string_view(refusal.path).substr(kPlayers.size());
        std::from_chars(digits.data(), digits.data() + digits.size(), player);
        const auto id = models::textForm(*found);
        if (const auto earlier =
                id ? earlierPlayerWithId(*packet, player, std::string(models::trimWhiteSpace(*id))) : std::nullopt) {
            line += "; players[" + std::to_string(*earlier) + "] has it too";
        }
    }
    return {line};
}

int checkPackets(std::istream& input, std::ostream& output, const PacketCheck& check)
{
    // A session as the endpoint holds one: the adapter's, an hour long from the first line's time.
    const models::Instant start = check.now.value_or(models::currentInstant());
    const models::PairingClaim claim("checked-session", "checked-secret", check.adapterId,
                                     start + std::chrono::hours(1));

    std::vector<std::string> lines;
    for (std::string line; std::getline(input, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
    }
    std::size_t lastPacket = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (!isBlank(lines[i])) {
            lastPacket = i;
            break;
        }
    }

    // A file written with indentation: one message for it, not a decoder error for each of its lines.
    for (std::size_t i = 0; lastPacket < lines.size() && i <= lastPacket; ++i) {
        if (isBlank(lines[i])) {
            continue;
        }
        try {
            models::decodeJson(lines[i]);
            continue;
        } catch (const models::FormatError&) {
        }
        std::string rest;
        for (std::size_t j = i; j < lines.size(); ++j) {
            rest += lines[j] + "\n";
        }
        if (const auto spanned = linesOfOneValue(rest)) {
            output << "lines " << i + 1 << " to " << i + *spanned
                   << " hold one JSON value written over several lines: the checker reads one packet per line, "
                      "as the adapter posts it. Write each packet on a line of its own (compact JSON; jq -c . "
                      "turns such a file into one)\n";
            output << "0 line(s) checked\n";
            return -1;
        }
        break;
    }

    std::int64_t lastSequence = -1;
    int checked = 0;
    int accepted = 0;
    int refused = 0;
    int warned = 0;
    int warnedAccepted = 0;
    for (std::size_t index = 0; index < lines.size() && lastPacket < lines.size() && index <= lastPacket; ++index) {
        const std::string& line = lines[index];
        const bool empty = isBlank(line);
        ++checked;
        const bool room = check.roomRoute.value_or(looksLikeRoom(line));
        output << "line " << index + 1 << ": POST " << (room ? "/v1/room-snapshot" : "/v1/position") << " -> ";
        models::ReadingNotes notes;
        std::vector<models::ReadingNotes::Note> suspicious;
        bool failed = false;
        try {
            const models::AdapterPost post =
                models::readAdapterPost(line, room, claim, check.now.value_or(models::currentInstant()));
            const std::int64_t sequence = post.packet.sequence();
            if (sequence <= lastSequence) {
                ++refused;
                output << "409 sequence_not_newer\n  at sequence: expected a number above " << lastSequence
                       << ", the last accepted; it is " << sequence << "\n";
                continue;
            }
            lastSequence = sequence;
            ++accepted;
            output << "202 accepted, sequence " << sequence;
            if (post.snapshot) {
                output << ", " << post.snapshot->players().size() << " player(s)"
                       << (post.snapshot->lobby() ? " and a lobby" : "");
            }
            output << "\n";
            const Json packet = models::decodeJson(line);
            if (room) {
                for (std::size_t i = 0; i < packet["players"].size(); ++i) {
                    noteFacing(packet["players"][i], "players[" + std::to_string(i) + "].", suspicious);
                }
                noteOneLine(packet, claim.gameSlug(), suspicious);
            } else {
                noteFacing(packet, "", suspicious);
            }
        } catch (const models::FormatError& failure) {
            ++refused;
            failed = true;
            output << "400 invalid_packet \"" << failure.message << "\"\n";
            if (empty) {
                // Blank lines between packets look harmless in a file, but each is a post of an empty body.
                output << "  at the packet: an empty line is an empty body, which the endpoint refuses; expected "
                          "one packet on every line, with no empty lines between them\n";
            } else {
                for (const std::string& explanation : explainRefusal(line, failure)) {
                    output << "  " << explanation << "\n";
                }
            }
        }
        // Also for a refused packet: a time read as local time explains a stale one.
        std::vector<models::ReadingNotes::Note> all = notes.notes();
        all.insert(all.end(), suspicious.begin(), suspicious.end());
        suggestKeys(all, room);
        for (const auto& note : all) {
            output << "  warning at " << note.path << ": " << note.text << "\n";
        }
        if (!all.empty()) {
            ++warned;
            warnedAccepted += failed ? 0 : 1;
        }
    }
    output << checked << " line(s): " << accepted << " accepted, " << refused << " refused";
    if (warned > 0) {
        output << "; " << warned << " with warnings" << (check.strict ? ", which fail under --strict" : "");
    }
    output << "\n";
    if (checked == 0) {
        // Exiting 0 here would let a script that captured nothing believe its adapter passed.
        output << "warning: no packet to check: give one JSON object per line, as the adapter posts it\n";
        return -1;
    }
    // Under --strict an accepted line with warnings fails as well (a refused one counts once).
    return refused + (check.strict ? warnedAccepted : 0);
}
