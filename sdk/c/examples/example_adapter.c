/* Example adapter: plays a small moving scene and reports it to PELTO VARAREV.
 *
 *   example_adapter --game repo       one player walking a circle ("repo_pc_v1", positions)
 *   example_adapter --game among-us   four players and a lobby ("among_us_pc_v1", room snapshots)
 *
 * Options: --port N, --packets N (0: no limit), --seconds S, --interval-ms N, --offset X (moves the scene
 * along x; beyond 1,000,000 the program refuses it), --refusal-delay-ms N (the refusal callback takes N ms
 * more, like a slow log). Runs for --packets reports or --seconds, whichever ends first (Ctrl-C or SIGTERM
 * end it early), waits for the last report to be answered and prints a summary: reports made, reports
 * replaced by a newer one before they were sent (the library sends only the newest), packets accepted,
 * refusals told. Like a game, it takes the user's locale (LANG, LC_ALL). Builds on POSIX systems and on Windows
 * (with -lws2_32).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include "pelto_adapter.h"

#include <locale.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* What differs between the systems for this example: a lock, a pause, a clock, and lines that end in "\n" on
 * every system (its output is read by scripts). */
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
static CRITICAL_SECTION refusals_lock;
static void lock_init(void)
{
    InitializeCriticalSection(&refusals_lock);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}
static void lock(void)
{
    EnterCriticalSection(&refusals_lock);
}
static void unlock(void)
{
    LeaveCriticalSection(&refusals_lock);
}
static void sleep_ms(long ms)
{
    Sleep((DWORD)ms);
}
static double seconds_now(void)
{
    return (double)GetTickCount64() / 1000.0;
}
#else
#include <pthread.h>
#include <time.h>
static pthread_mutex_t refusals_lock = PTHREAD_MUTEX_INITIALIZER;
static void lock_init(void) {}
static void lock(void)
{
    pthread_mutex_lock(&refusals_lock);
}
static void unlock(void)
{
    pthread_mutex_unlock(&refusals_lock);
}
static void sleep_ms(long ms)
{
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}
static double seconds_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
#endif

static volatile sig_atomic_t stopping;
static long refusals;
static long refusal_delay_ms;

static void on_signal(int signal_number)
{
    (void)signal_number;
    stopping = 1;
}

static void on_refusal(const pelto_refusal* refusal, void* user)
{
    (void)user;
    /* "refused 400 invalid_packet: Position is out of range. (at position.x: 2000012.5 is beyond ...)" */
    fprintf(stderr, "refused %d %s: %s", refusal->status, refusal->error, refusal->message);
    if (refusal->key_path[0] || refusal->detail[0]) {
        fprintf(stderr, " (at %s%s%s)", refusal->key_path[0] ? refusal->key_path : "the packet",
                refusal->detail[0] ? ": " : "", refusal->detail);
    }
    if (refusal->repeated) {
        fprintf(stderr, " [%u more since last told]", refusal->repeated);
    }
    fprintf(stderr, "\n");
    fflush(stderr);
    sleep_ms(refusal_delay_ms);
    lock();
    ++refusals;
    unlock();
}

int main(int argc, char** argv)
{
    lock_init();
    const char* game = "repo";
    long port = PELTO_DEFAULT_PORT, packets = 100, interval_ms = 40;
    double seconds = 30, offset = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* value = argv[i + 1];
        if (strcmp(argv[i], "--game") == 0) {
            game = value;
        } else if (strcmp(argv[i], "--port") == 0) {
            port = strtol(value, NULL, 10);
        } else if (strcmp(argv[i], "--packets") == 0) {
            packets = strtol(value, NULL, 10);
        } else if (strcmp(argv[i], "--seconds") == 0) {
            seconds = (double)strtol(value, NULL, 10);
        } else if (strcmp(argv[i], "--interval-ms") == 0) {
            interval_ms = strtol(value, NULL, 10);
        } else if (strcmp(argv[i], "--offset") == 0) {
            offset = (double)strtol(value, NULL, 10); /* whole numbers: strtod would follow the locale */
        } else if (strcmp(argv[i], "--refusal-delay-ms") == 0) {
            refusal_delay_ms = strtol(value, NULL, 10);
        } else {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const int repo = strcmp(game, "repo") == 0;
    if ((!repo && strcmp(game, "among-us") != 0) || port <= 0 || port > 65535) {
        fprintf(stderr, "--game must be repo or among-us, --port 1 to 65535\n");
        return 2;
    }
    /* Like a game that follows the user's locale: the library's numbers must not. */
    setlocale(LC_ALL, "");
    printf("decimal point: %s\n", localeconv()->decimal_point);
    fflush(stdout);

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    pelto_config config = {0};
    config.adapter_id = repo ? "repo_pc_v1" : "among_us_pc_v1";
    config.port = (unsigned short)port;
    config.on_refusal = on_refusal;
    pelto_adapter* adapter = pelto_adapter_open(&config);
    if (!adapter) {
        fprintf(stderr, "cannot start the adapter\n");
        return 1;
    }

    /* A reading the game has not filled in yet: refused at once, it never leaves the library. */
    pelto_position unread = {0};
    unread.x = NAN;
    if (pelto_adapter_update_position(adapter, &unread) == PELTO_E_NOT_FINITE) {
        printf("a position that is not finite is refused\n");
        fflush(stdout);
    }

    static const char* const crew[4][2] = {
        {"p-red", "Red"}, {"p-blue", "Blue"}, {"p-lime", "Lime"}, {"p-pink", "\xE3\x83\x94\xE3\x83\xB3\xE3\x82\xAF"}};
    /* One instance id per lobby, made when the adapter finds itself in a new lobby and kept while it lives
     * (a fixed one here: the scene is one lobby). */
    const pelto_lobby lobby = {"QWERTY", "Europe", "7f0c2a4e-93d1-4b6a-8e25-5c1f0d9b3a72"};
    const double start = seconds_now();
    long reports = 0;
    while (!stopping && (packets == 0 || reports < packets)) {
        const double t = seconds_now() - start;
        if (t > seconds) {
            break;
        }
        if (repo) {
            /* R.E.P.O. is a Unity game: y is up, the ground is x and z. The player walks a circle on it and looks
             * where it walks; the game's yaw is in degrees, 0 towards +z and 90 towards +x. */
            const double angle = 0.8 * t;
            const double yaw_degrees = atan2(-sin(angle), cos(angle)) * 180 / 3.14159265358979;
            pelto_position p = {0};
            p.x = offset + 12.5 + 3.75 * cos(angle);
            p.y = 1.25;
            p.z = -4.25 + 3.75 * sin(angle);
            p.facing_radians = (90 - yaw_degrees) * 3.14159265358979 / 180;
            p.has_facing = 1;
            p.life_state = PELTO_LIFE_ALIVE;
            pelto_adapter_update_position(adapter, &p);
        } else {
            pelto_player players[4];
            memset(players, 0, sizeof players);
            for (int i = 0; i < 4; ++i) {
                players[i].game_player_id = crew[i][0];
                players[i].display_name = crew[i][1];
                players[i].is_local_player = i == 0;
                players[i].x = offset + 2.5 * cos(0.5 * t + i);
                players[i].y = -1.75 + 2.5 * sin(0.5 * t + i);
                /* Among Us is flat: its ground is x and y, and a facing is the angle of the way a player
                 * walks, from +x towards +y: atan2(vy, vx) of its velocity. */
                players[i].facing_radians = atan2(cos(0.5 * t + i), -sin(0.5 * t + i));
                players[i].has_facing = 1;
                players[i].life_state = i == 3 ? PELTO_LIFE_DEAD : PELTO_LIFE_ALIVE;
            }
            const pelto_room room = {players, 4, &lobby, 0};
            pelto_adapter_update_room(adapter, &room);
        }
        ++reports;
        sleep_ms(interval_ms);
    }
    const int last_accepted = pelto_adapter_flush(adapter, 3000);
    /* The last report's refusal, if any, has been told by now. */
    lock();
    const long told = refusals;
    unlock();
    pelto_stats stats;
    pelto_adapter_stats(adapter, &stats);
    pelto_adapter_close(adapter);
    printf("reports %ld, replaced before sending %llu, accepted %llu, refusals told %ld, last accepted sequence %lld\n",
           reports, (unsigned long long)stats.replaced_count, (unsigned long long)stats.accepted_count, told,
           (long long)stats.last_accepted_sequence);
    return stats.accepted_count > 0 && (last_accepted || stopping) ? 0 : 1;
}
