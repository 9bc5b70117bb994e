// Arbitrary bytes through JSON decoding (its two readers held against each other) and every record reader of the
// data model.
#include "model/models.h"
#include "model/text/json_readers.h"
#include "model/text/json_text.h"
#include "model/text/utf8_text.h"
#include "tests/support/json_identity.h"

#include <cstddef>
#include <cstdint>

using namespace models;

namespace {

const Instant kNow = parseDateTime("2025-05-01T12:00:00Z").value();

template<typename Action>
void refusedOrDone(Action&& action)
{
    try {
        action();
    } catch (const FormatError&) {
    }
}

void readAll(const Json& map)
{
    for (const auto* adapter : {"among_us_pc_v1", "repo_pc_v1"}) {
        const PairingClaim claim("s", "c", adapter, kNow);
        refusedOrDone([&] {
            const auto packet = LocalPositionPacket::fromMap(map, claim, kNow);
            (void)packet.isFresh(kNow);
        });
        refusedOrDone([&] {
            const auto snapshot = LocalRoomSnapshot::fromMap(map, claim, kNow);
            for (const auto& player : snapshot.players()) {
                (void)compactJson(player.toMap());
            }
            if (snapshot.lobby()) {
                (void)compactJson(snapshot.lobby()->toMap());
            }
            (void)formatUtc(snapshot.capturedAt());
        });
    }
    refusedOrDone([&] {
        const auto claim = PairingClaim::fromMap(map, kNow);
        (void)formatUtc(claim.expiresAt());
        (void)claim.gameName();
    });
    refusedOrDone([&] { (void)LocalRoomLobby::fromMap(map); });
    for (const auto& item : map.items()) {
        const std::string key = item.key();
        refusedOrDone([&] { (void)_requiredString(map, key); });
        refusedOrDone([&] { (void)_requiredInt(map, key); });
        refusedOrDone([&] { (void)_requiredFiniteDouble(map, key); });
        refusedOrDone([&] { (void)formatUtc(_requiredDateTime(map, key)); });
    }
    (void)readLifeState(map);
    (void)readLinkState(map);
}

// The quick reader behind decodeJson reads a document exactly as the library does, or leaves it to the library.
void holdReadersTogether(std::string_view bytes)
{
    if (firstInvalidUtf8(bytes)) {
        return;
    }
    const std::optional<Json> quick = detail::readJsonQuickly(bytes);
    if (!quick) {
        return;
    }
    std::optional<Json> full;
    try {
        full = detail::readJsonFully(bytes);
    } catch (const FormatError&) {
    }
    if (!full || !testing::identicalJson(*quick, *full)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto instant = parseDateTime(bytes)) {
        (void)formatUtc(*instant);
    }
    (void)trimWhiteSpace(sanitizeUtf8(bytes));
    holdReadersTogether(bytes);
    try {
        const Json value = decodeJson(bytes);
        (void)compactJson(value);
        if (value.is_object()) {
            readAll(value);
        }
    } catch (const FormatError&) {
    }
    return 0;
}
