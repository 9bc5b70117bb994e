#pragma once

#include "model/models.h"

#include <iosfwd>
#include <optional>
#include <string>

// The packet checker for adapter authors: JSON lines as an adapter would post them, one packet a line, each read
// by the endpoint's own code for a session of the given adapter. For each line it says what the endpoint would
// answer, the first rule a refused packet breaks (the key's full path and what was expected there), and what an
// accepted one has changed or ignored on the way. Sequence numbers count across the lines as across posts.
struct PacketCheck {
    std::string adapterId = "among_us_pc_v1";
    // The time the packets are judged at; the computer's clock at each line when not given (recorded packets
    // name the time they were recorded at).
    std::optional<models::Instant> now;
    // The route: a room snapshot, or a position packet; when not given, a line with "players" is a room
    // snapshot.
    std::optional<bool> roomRoute;
};

// Reads every line of `input` and reports on `output`; returns how many lines were refused, or -1 when there
// was no line to check (an empty file passes nothing).
int checkPackets(std::istream& input, std::ostream& output, const PacketCheck& check);
