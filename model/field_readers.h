#pragma once

#include "model/adapters.h"
#include "model/format_error.h"
#include "model/instant.h"
#include "model/text/json_text.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace models {

// ---- Where the readers read, and what they notice ------------------------------------------------
// Readers know the key they read; the records say inside which object it lies, so that a failure names the
// key's full path ("players[2].position.x"). And while a ReadingNotes lives (the packet checker), the readers
// note what they accept but change: a number sent as text, white space removed, an unknown state, a key that
// is ignored. The endpoint opens no notes: then noting costs nothing.

class ReadingNotes {
public:
    struct Note {
        std::string path;
        std::string text;
    };

    // Notes go here while this object lives; one at a time.
    ReadingNotes();
    ~ReadingNotes();
    ReadingNotes(const ReadingNotes&) = delete;
    ReadingNotes& operator=(const ReadingNotes&) = delete;

    const std::vector<Note>& notes() const { return _notes; }

    // Whether anybody takes notes now.
    static bool active();
    // Notes `text` about `key` of the object being read (nothing when nobody takes notes).
    static void note(std::string_view key, std::string text);
    // Notes every key of `object` that is none of `read` as ignored.
    static void noteIgnoredKeys(const Json& object, std::initializer_list<std::string_view> read);
    // The notes about `from` are about `to` instead; a note that is there already is not kept twice.
    static void relocate(const std::string& from, const std::string& to);

private:
    std::vector<Note> _notes;
};

// While it lives, keys are read inside `key` of the object before (and, with an index, in element `index` of
// the array under it). The texts must outlive the scope.
class ReadingWithin {
public:
    explicit ReadingWithin(std::string_view key, std::optional<std::size_t> index = std::nullopt);
    ~ReadingWithin();
    ReadingWithin(const ReadingWithin&) = delete;
    ReadingWithin& operator=(const ReadingWithin&) = delete;
};

// The full path of `key` in the object being read ("players[2].position" + ".x"); `key` empty: the path of
// the object itself.
std::string readingPath(std::string_view key = {});

// ---- Field readers -------------------------------------------------------------------------------
// Each reads `key` of a JSON object and raises FormatError with the field message of that key.

// `life_state`: exactly "alive" or "dead", anything else (missing, null, other case, other type) unknown.
VududedorLifeState readLifeState(const Json& object);
// `link_state`: exactly "disconnected", anything else connected.
VududedorLinkState readLinkState(const Json& object);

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
