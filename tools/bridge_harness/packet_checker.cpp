#include "tools/bridge_harness/packet_checker.h"

#include <chrono>
#include <istream>
#include <ostream>
#include <string>

namespace {

// A line's JSON object has a "players" key: what an adapter posts as a room snapshot.
bool looksLikeRoom(const std::string& line)
{
    try {
        const models::Json value = models::decodeJson(line);
        return value.is_object() && value.contains("players");
    } catch (const models::FormatError&) {
        return false;
    }
}

} // namespace

int checkPackets(std::istream& input, std::ostream& output, const PacketCheck& check)
{
    // A session as the endpoint holds one: the adapter's, an hour long from the first line's time.
    const models::Instant start = check.now.value_or(models::currentInstant());
    const models::PairingClaim claim("checked-session", "checked-secret", check.adapterId,
                                     start + std::chrono::hours(1));
    std::int64_t lastSequence = -1;
    int lines = 0;
    int accepted = 0;
    int refused = 0;
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        ++lines;
        const bool room = check.roomRoute.value_or(looksLikeRoom(line));
        output << "line " << number << ": POST " << (room ? "/v1/room-snapshot" : "/v1/position") << " -> ";
        models::ReadingNotes notes;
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
        } catch (const models::FormatError& failure) {
            ++refused;
            output << "400 invalid_packet \"" << failure.message << "\"\n";
            if (!failure.path.empty() || !failure.expected.empty()) {
                output << "  at " << (failure.path.empty() ? "the packet" : failure.path) << ": expected "
                       << (failure.expected.empty() ? "something else" : failure.expected) << "\n";
            }
        }
        // Also for a refused packet: a time read as local time explains a stale one.
        for (const auto& note : notes.notes()) {
            output << "  warning at " << note.path << ": " << note.text << "\n";
        }
    }
    output << lines << " line(s): " << accepted << " accepted, " << refused << " refused\n";
    if (lines == 0) {
        // Exiting 0 here would let a script that captured nothing believe its adapter passed.
        output << "warning: no packet to check: give one JSON object per line, as the adapter posts it\n";
        return -1;
    }
    return refused;
}
