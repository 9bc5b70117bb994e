#include "model/adapters.h"

namespace models {

std::string gameSlugForAdapter(std::string_view adapterId)
{
    if (adapterId == kAmongUsAdapterId) {
        return std::string(kAmongUsGameSlug);
    }
    if (adapterId == kRepoAdapterId) {
        return "repo";
    }
    return {};
}

std::string gameNameForAdapter(std::string_view adapterId)
{
    if (adapterId == kAmongUsAdapterId) {
        return "Among Us";
    }
    if (adapterId == kRepoAdapterId) {
        return "R.E.P.O.";
    }
    return std::string(adapterId);
}

bool supportsRoomSnapshots(std::string_view gameSlug)
{
    return gameSlug == kAmongUsGameSlug;
}

std::string_view wireName(VududedorLifeState state)
{
    switch (state) {
    case VududedorLifeState::alive:
        return "alive";
    case VududedorLifeState::dead:
        return "dead";
    case VududedorLifeState::unknown:
        break;
    }
    return "unknown";
}

std::string_view wireName(VududedorLinkState state)
{
    return state == VududedorLinkState::disconnected ? "disconnected" : "connected";
}

} // namespace models
