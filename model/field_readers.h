#pragma once

#include "instant.h"
#include "json_text.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace models {

// A validation failure. The message is English and goes back to adapters verbatim.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string message() const { return what(); }
};

// The product's own identity, reported to adapters and to the backend.
inline constexpr std::string_view kProductName = "PELTO VARAREV";
inline constexpr std::string_view kConnectorVersion = "0.1.0-alpha.10";
inline constexpr std::int64_t kProtocolVersion = 1;

// ---- Adapter table -------------------------------------------------------------------------------

inline constexpr std::string_view kAmongUsAdapterId = "among_us_pc_v1";
inline constexpr std::string_view kRepoAdapterId = "repo_pc_v1";
inline constexpr std::string_view kAmongUsGameSlug = "among-us";

// The game slug of an adapter id, compared exactly; empty for an adapter the program does not know.
std::string gameSlugForAdapter(std::string_view adapterId);
// The game name shown for an adapter id; the adapter id itself for an unknown adapter.
std::string gameNameForAdapter(std::string_view adapterId);
// Whole-room snapshots and lobby identities exist only for Among Us.
bool supportsRoomSnapshots(std::string_view gameSlug);

// ---- States carried by every position ----------------------------------------------------------

enum class VududedorLifeState { alive, dead, unknown };
enum class VududedorLinkState { connected, disconnected };

std::string_view wireName(VududedorLifeState state);
std::string_view wireName(VududedorLinkState state);

// `life_state`: exactly "alive" or "dead", anything else (missing, null, other case, other type) unknown.
VududedorLifeState readLifeState(const Json& object);
// `link_state`: exactly "disconnected", anything else connected.
VududedorLinkState readLinkState(const Json& object);

// ---- Field readers -------------------------------------------------------------------------------
// Each reads `key` of a JSON object and raises FormatError with the field message of that key.

// "<key> is invalid."
std::string fieldMessage(std::string_view key);

std::string _requiredString(const Json& object, std::string_view key);
std::int64_t _requiredInt(const Json& object, std::string_view key);
std::optional<double> _optionalFiniteDouble(const Json& object, std::string_view key);
double _requiredFiniteDouble(const Json& object, std::string_view key);
Instant _requiredDateTime(const Json& object, std::string_view key);

// The value under `key`, or nullptr when the key is missing.
const Json* findKey(const Json& object, std::string_view key);

} // namespace models
