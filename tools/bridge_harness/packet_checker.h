#pragma once

#include "model/models.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The packet checker for adapter authors: JSON lines as an adapter would post them, one packet a line, each read
// by the endpoint's own code for a session of the given adapter. For each line it says what the endpoint would
// answer, the first rule a refused packet breaks (the key's full path, what is there and what was expected), and
// what an accepted one has changed or ignored on the way, or holds that is probably wrong. Sequence numbers count
// across the lines as across posts.
struct PacketCheck {
    std::string adapterId = "among_us_pc_v1";
    // The time the packets are judged at; the computer's clock at each line when not given (recorded packets
    // name the time they were recorded at).
    std::optional<models::Instant> now;
    // The route: a room snapshot, or a position packet; when not given, a line with "players" is a room
    // snapshot.
    std::optional<bool> roomRoute;
    // Every warning fails the line too: for a build that must not pass a packet the endpoint only takes by
    // changing or ignoring part of it.
    bool strict = false;
};

// Reads every line of `input` and reports on `output`; returns how many lines failed (refused, or warned about
// under `strict`), or -1 when there was no packet to check (an empty file, or one JSON value written over
// several lines, passes nothing).
int checkPackets(std::istream& input, std::ostream& output, const PacketCheck& check);

// What the checker says about a refused body beyond the endpoint's fixed message: where in the packet the broken
// rule sits (the key's full path, also for a decoder error where the text tells it), what is there, and what was
// expected. One line each, without indentation. The harness prints them under every refusal it answers.
std::vector<std::string> explainRefusal(std::string_view body, const models::FormatError& refusal);

// The key path of the JSON value that the byte at `offset` of `text` lies in ("players[3].display_name"), as
// far as the text before it tells; empty when it lies in the top-level object itself.
std::string keyPathAtOffset(std::string_view text, std::size_t offset);
