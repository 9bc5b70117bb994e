#pragma once

#include "model/text/json_text.h"

#include <bit>
#include <cstdint>

namespace testing {

// The same JSON value to the last detail: the same types (signed, unsigned and floating numbers apart), keys in
// the same order (repeated ones included), doubles to the bit.
inline bool identicalJson(const models::Json& a, const models::Json& b)
{
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    case models::Json::value_t::object: {
        if (a.size() != b.size()) {
            return false;
        }
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !identicalJson(i.value(), j.value())) {
                return false;
            }
        }
        return true;
    }
    case models::Json::value_t::array:
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t k = 0; k < a.size(); ++k) {
            if (!identicalJson(a[k], b[k])) {
                return false;
            }
        }
        return true;
    case models::Json::value_t::number_float:
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
        return a == b;
    }
}

} // namespace testing
