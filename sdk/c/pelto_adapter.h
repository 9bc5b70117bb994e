/* Client for the PELTO VARAREV adapter endpoint (http://127.0.0.1:38473), in C99 for POSIX systems (sockets
 * and threads) and Windows (Winsock and Windows threads), from the one source.
 *
 * A game adapter reports what it reads from the game; a background thread finds the program's session,
 * posts the newest report on one kept connection and keeps going across program restarts and new sessions.
 *
 *   pelto_config config = {0};
 *   config.adapter_id = "repo_pc_v1";
 *   pelto_adapter *adapter = pelto_adapter_open(&config);
 *   pelto_position p = {0};
 *   p.x = 1.5; p.y = 0.0; p.z = -2.25; p.life_state = PELTO_LIFE_ALIVE;   (the game's axes: in R.E.P.O. y is up)
 *   pelto_adapter_update_position(adapter, &p);     (returns at once)
 *   pelto_adapter_close(adapter);                   (returns within a fraction of a second)
 *
 * Memory is taken once, by pelto_adapter_open; reporting and sending use fixed buffers. Numbers are written
 * in the C locale on the sender thread, whatever locale the game set. The refusal callback runs on the
 * sender thread.
 */
#ifndef PELTO_ADAPTER_H
#define PELTO_ADAPTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELTO_DEFAULT_PORT 38473
#define PELTO_MAX_PLAYERS 20
/* Longest texts taken, in bytes of UTF-8 without the terminating zero. The endpoint's own rules are
 * narrower (ids of 1 to 40 letters, digits, "_" and "-"; names of at most 40 characters). */
#define PELTO_MAX_ID_BYTES 63
#define PELTO_MAX_NAME_BYTES 255

/* A value outside these lists is sent as the endpoint reads it (unknown, connected) and told through
 * on_refusal ("sent_as_read": at once, then at most once in a few seconds while it goes on). */
typedef enum { PELTO_LIFE_UNKNOWN = 0, PELTO_LIFE_ALIVE, PELTO_LIFE_DEAD } pelto_life_state;
typedef enum { PELTO_LINK_CONNECTED = 0, PELTO_LINK_DISCONNECTED } pelto_link_state;

/* Results of the update functions. On an error nothing is stored, and the reason is told through on_refusal
 * too ("invalid_argument", with the key path), unless the adapter itself is missing. */
enum {
    PELTO_OK = 0,
    PELTO_E_ARGUMENT = -1,   /* a missing pointer, no players or more than PELTO_MAX_PLAYERS */
    PELTO_E_NOT_FINITE = -2, /* a number that is NaN or infinite: it never leaves the library */
    PELTO_E_TOO_LONG = -3,   /* a text longer than the limits above */
    PELTO_E_CLOSED = -4      /* the adapter is being closed */
};

/* Something the endpoint refused, or why nothing could be sent.
 * status: the HTTP status of the answer (400, 404, 409, 410, 500...), or 0 when there was no answer or the
 * library held the report back. error: the endpoint's error code ("invalid_packet", "sequence_not_newer",
 * "session_expired"...) or one of the library's own ("unreachable", "adapter_mismatch",
 * "unsupported_protocol", "room_snapshot_unsupported", "bad_answer", "invalid_argument" for a report not
 * stored, "sent_as_read" for a value sent as the endpoint reads it). message: the endpoint's message word for
 * word when it gave one (e.g. "Position is out of range."), else a description. key_path: where in the packet,
 * when the library can tell ("players[5].game_player_id"), else "". detail: what the library found there,
 * else "". repeated: how many refusals of this kind came since it was last told (they are told once in a few
 * seconds). */
typedef struct {
    int status;
    char error[48];
    char message[512];
    char key_path[64];
    char detail[256];
    unsigned repeated;
} pelto_refusal;

typedef void (*pelto_refusal_fn)(const pelto_refusal* refusal, void* user);

typedef struct {
    const char* adapter_id;      /* "repo_pc_v1" or "among_us_pc_v1"; copied */
    unsigned short port;         /* 0: PELTO_DEFAULT_PORT (tests use others) */
    unsigned min_interval_ms;    /* least time between two posts; 0: 50 (at most 20 packets a second) */
    pelto_refusal_fn on_refusal; /* may be NULL; called on the sender thread, keep it short */
    void* user;                  /* handed to on_refusal */
} pelto_config;

/* Milliseconds since 1970-01-01T00:00:00Z; 0 in captured_at_ms means "now, when reported".
 * x, y, z: the game's own coordinates and axes (R.E.P.O.: y up, ground x and z; Among Us: flat, ground x
 * and y, no up axis, z 0). facing_radians: radians, from the first ground axis (+x) towards the second (+z,
 * or +y in Among Us); from a Unity yaw in degrees: (90 - yaw) * 3.14159265358979 / 180. */
typedef struct {
    double x, y, z;
    double facing_radians; /* sent only when has_facing is not 0 */
    int has_facing;
    pelto_life_state life_state;
    pelto_link_state link_state;
    int64_t captured_at_ms;
} pelto_position;

typedef struct {
    const char* game_player_id; /* the game's id of the player, the same for the whole life of the room */
    const char* display_name;   /* UTF-8 */
    int is_local_player;
    double x, y, z;
    double facing_radians;
    int has_facing;
    pelto_life_state life_state;
    pelto_link_state link_state;
} pelto_player;

typedef struct {
    const char* code; /* 4 or 6 capital letters */
    const char* region;
    const char* instance_id; /* a UUID made once per lobby and kept while the lobby lives */
} pelto_lobby;

typedef struct {
    const pelto_player* players;
    size_t player_count;      /* 1 to PELTO_MAX_PLAYERS */
    const pelto_lobby* lobby; /* NULL: no lobby */
    int64_t captured_at_ms;   /* 0: now */
} pelto_room;

typedef struct {
    int has_session; /* a session for this adapter is known */
    char game_slug[32];
    char session_expires_at[40];
    int room_snapshot_supported;
    uint64_t accepted_count;        /* packets the endpoint accepted (202) */
    int64_t last_accepted_sequence; /* -1 before the first */
    uint64_t replaced_count;        /* reports dropped unsent: a newer one came before the sender took them */
    uint64_t connections_opened;    /* one for many packets while the endpoint keeps its connections */
} pelto_stats;

typedef struct pelto_adapter pelto_adapter;

/* Allocates the adapter and starts its sender. NULL when the configuration is unusable or no thread (or, on
 * Windows, no Winsock) can be had. */
pelto_adapter* pelto_adapter_open(const pelto_config* config);

/* Store the newest report and return at once (PELTO_OK or a PELTO_E_ code; nothing is stored on error).
 * Room snapshots are for games whose session supports them (Among Us). Identity rules (id characters, name
 * length, lobby code) are the endpoint's to judge: its refusal arrives through on_refusal with the key path. */
int pelto_adapter_update_position(pelto_adapter* adapter, const pelto_position* position);
int pelto_adapter_update_room(pelto_adapter* adapter, const pelto_room* room);

/* Waits until the newest report so far has been answered or dropped, at most timeout_ms. 1 when the
 * endpoint accepted it, else 0; a refusal of it has been told (on_refusal returned) before this returns,
 * unless the same kind (status, error, message and key path) was told in the five seconds before: then it is
 * counted in the repeated of that kind's next telling. For the end of a run; never needed while the game
 * runs. */
int pelto_adapter_flush(pelto_adapter* adapter, unsigned timeout_ms);

void pelto_adapter_stats(pelto_adapter* adapter, pelto_stats* stats);

/* Stops the sender, waits for it and frees the adapter: within a fraction of a second whatever the program
 * does (a request in progress is left unanswered, and not told as a refusal: the close cut it, not the
 * program), unless on_refusal is still running. Reports refused before the close are told before it returns.
 * Not from within on_refusal. */
void pelto_adapter_close(pelto_adapter* adapter);

/* Milliseconds since 1970-01-01T00:00:00Z, for captured_at_ms. */
int64_t pelto_unix_ms(void);

#ifdef __cplusplus
}
#endif

#endif
