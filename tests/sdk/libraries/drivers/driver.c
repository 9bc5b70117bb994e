/* The C library under the kit's behaviour tests: one command a line on stdin, one event a line on stdout
 * (tab-separated, texts %-escaped in commands), the same lines as driver.py and Driver.cs. See
 * behaviour.test.mjs. */
#define _POSIX_C_SOURCE 200809L
#include "pelto_adapter.h"

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Held across both the printf and the fflush wherever an event is written, so a refusal and an
   ordinary event printed from different threads can't mix within a line. */
static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

/* Microseconds on the monotonic clock, which setting the system time doesn't move. Only the
   difference between two readings means anything. */
static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void on_refusal(const pelto_refusal* r, void* user)
{
    (void)user;
    pthread_mutex_lock(&out_lock);
    /* An empty key path or detail goes out as "-", so those columns are never blank for a reader
       splitting on tabs. */
    printf("refusal\t%d\t%s\t%s\t%u\t%s\t%s\n", r->status, r->error, r->key_path[0] ? r->key_path : "-", r->repeated,
           r->message, r->detail[0] ? r->detail : "-");
    /* stdout into a pipe is block-buffered by default; without the flush a test waiting for this
       event would not see it yet. */
    fflush(stdout);
    pthread_mutex_unlock(&out_lock);
}

static void say(const char* text)
{
    pthread_mutex_lock(&out_lock);
    printf("%s\n", text);
    fflush(stdout);
    pthread_mutex_unlock(&out_lock);
}

/* Decodes in place, which works because three characters shrink to one and the write position
   never passes the read position. "%41" becomes "A": p moves 2 here and 1 more in the loop. A "%"
   with fewer than two characters after it is copied as it is. */
static void unescape(char* text)
{
    char* out = text;
    for (char* p = text; *p; ++p) {
        if (p[0] == '%' && p[1] && p[2]) {
            char hex[3] = {p[1], p[2], 0};
            *out++ = (char)strtol(hex, NULL, 16);
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

/* The words of the lists as the enumerations; any other word as a value outside them, as a careless cast would. */
static pelto_life_state life(const char* word)
{
    return strcmp(word, "alive") == 0     ? PELTO_LIFE_ALIVE
           : strcmp(word, "dead") == 0    ? PELTO_LIFE_DEAD
           : strcmp(word, "unknown") == 0 ? PELTO_LIFE_UNKNOWN
                                          : (pelto_life_state)7;
}

static pelto_link_state link_state(const char* word)
{
    return strcmp(word, "connected") == 0      ? PELTO_LINK_CONNECTED
           : strcmp(word, "disconnected") == 0 ? PELTO_LINK_DISCONNECTED
                                               : (pelto_link_state)7;
}

#define MAX_FIELDS 12
/* The extra slot lets a room with one player more than PELTO_MAX_PLAYERS be built and handed to
   the adapter. Within a player, text 0 is the game player id and text 1 the display name, each cut
   to 511 bytes. */
static char texts[2][PELTO_MAX_PLAYERS + 1][2][512]; /* [0]: the room being built, [1]: the last one reported */
static pelto_player players[PELTO_MAX_PLAYERS + 1], room_players[PELTO_MAX_PLAYERS + 1];
static size_t player_count, room_count;
static char lobby_texts[2][3][512];
static pelto_lobby room_lobby;
static int has_lobby, room_has_lobby;
static pelto_adapter* adapter;

/* Sends one update from the split fields. Any first word but "position" sends the stored room,
   whose content comes from the room_ variables and not from f. With quiet set the "update" line is
   left out, but on_refusal can still print. */
static void report(char** f, int quiet)
{
    int result;
    double started;
    if (strcmp(f[0], "position") == 0) {
        pelto_position p = {0};
        p.x = strtod(f[1], NULL);
        p.y = strtod(f[2], NULL);
        p.z = strtod(f[3], NULL);
        p.has_facing = strcmp(f[4], "-") != 0;
        p.facing_radians = p.has_facing ? strtod(f[4], NULL) : 0;
        p.life_state = life(f[5]);
        p.link_state = link_state(f[6]);
        /* Read after the fields are parsed, so the time covers the adapter call alone. */
        started = now_us();
        result = pelto_adapter_update_position(adapter, &p);
    } else {
        pelto_room room = {room_players, room_count, room_has_lobby ? &room_lobby : NULL, 0};
        started = now_us();
        result = pelto_adapter_update_room(adapter, &room);
    }
    const double took = now_us() - started;
    if (!quiet) {
        char line[64];
        snprintf(line, sizeof line, "update\t%s\t%.0f", result == PELTO_OK ? "ok" : "refused", took);
        say(line);
    }
}

int main(void)
{
    static char line[8192], last[8192];
    char* last_fields[MAX_FIELDS] = {0};
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        char* f[MAX_FIELDS] = {0};
        int n = 0;
        for (char* p = strtok(line, "\t"); p && n < MAX_FIELDS; p = strtok(NULL, "\t")) {
            /* Decoding comes after the split, so an escaped tab (%09) stays inside its field.
               Since strtok takes a run of tabs as one separator, an absent value needs a
               placeholder, such as "-" for the facing. */
            unescape(p);
            f[n++] = p;
        }
        if (n == 0) {
            continue;
        }
        char text[256];
        if (strcmp(f[0], "open") == 0) {
            pelto_config config = {0};
            config.adapter_id = f[1];
            config.port = (unsigned short)atoi(f[2]);
            config.min_interval_ms = (unsigned)atoi(f[3]);
            config.on_refusal = on_refusal;
            adapter = pelto_adapter_open(&config);
            say(adapter ? "opened" : "open failed");
        } else if (strcmp(f[0], "player") == 0 && player_count < PELTO_MAX_PLAYERS + 1) {
            /* Once all the slots are taken the condition above fails, no other branch matches, and
               further player lines are ignored without an event. */
            pelto_player* p = &players[player_count];
            memset(p, 0, sizeof *p);
            /* The text must be copied out of f, which points into line and is overwritten by the
               next command. */
            snprintf(texts[0][player_count][0], sizeof texts[0][0][0], "%s", f[1]);
            snprintf(texts[0][player_count][1], sizeof texts[0][0][1], "%s", f[2]);
            p->x = strtod(f[3], NULL);
            p->y = strtod(f[4], NULL);
            p->z = strtod(f[5], NULL);
            p->has_facing = strcmp(f[6], "-") != 0;
            p->facing_radians = p->has_facing ? strtod(f[6], NULL) : 0;
            p->life_state = life(f[7]);
            p->link_state = link_state(f[8]);
            p->is_local_player = strcmp(f[9], "1") == 0;
            ++player_count;
        } else if (strcmp(f[0], "lobby") == 0) {
            for (int i = 0; i < 3; ++i) {
                snprintf(lobby_texts[0][i], sizeof lobby_texts[0][i], "%s", f[1 + i]);
            }
            has_lobby = 1;
        } else if (strcmp(f[0], "position") == 0 || strcmp(f[0], "room") == 0) {
            if (strcmp(f[0], "room") == 0) {
                /* The room keeps its own copies, so that the next room can be built meanwhile. */
                memcpy(lobby_texts[1], lobby_texts[0], sizeof lobby_texts[0]);
                /* These point at the second set of texts, which stays unchanged until the next
                   "room", while lobby commands write to the first. */
                room_lobby.code = lobby_texts[1][0];
                room_lobby.region = lobby_texts[1][1];
                room_lobby.instance_id = lobby_texts[1][2];
                room_has_lobby = has_lobby;
                memcpy(room_players, players, sizeof players);
                memcpy(texts[1], texts[0], sizeof texts[0]);
                /* The entries in players never get their text pointers; they are set here,
                   straight to the reported copy. */
                for (size_t i = 0; i < player_count; ++i) {
                    room_players[i].game_player_id = texts[1][i][0];
                    room_players[i].display_name = texts[1][i][1];
                }
                room_count = player_count;
                /* Emptying the counts starts the next room from nothing: its players and its lobby
                   have to be sent again. */
                player_count = 0;
                has_lobby = 0;
            }
            /* The fields point into line: keep a copy for repeat. */
            memcpy(last, line, sizeof line);
            for (int i = 0; i < MAX_FIELDS; ++i) {
                /* Moves each pointer to the same offset in the copy: a field at line + 9 becomes
                   last + 9. The line is already split and decoded, so it holds several terminators
                   and is copied as a whole buffer, not as one string. Absent fields stay NULL. */
                last_fields[i] = f[i] ? last + (f[i] - line) : NULL;
            }
            report(f, 0);
        } else if (strcmp(f[0], "repeat") == 0) {
            const int count = atoi(f[1]), pause_ms = atoi(f[2]);
            for (int i = 0; i < count; ++i) {
                report(last_fields, 1);
                /* tv_nsec has to stay below one second, hence the split: 1500 ms gives 1 s and
                   500000000 ns. */
                const struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
                nanosleep(&pause, NULL);
            }
            snprintf(text, sizeof text, "repeated\t%d", count);
            say(text);
        } else if (strcmp(f[0], "flush") == 0) {
            snprintf(text, sizeof text, "flush\t%d", pelto_adapter_flush(adapter, (unsigned)atoi(f[1])));
            say(text);
        } else if (strcmp(f[0], "session") == 0 || strcmp(f[0], "stats") == 0) {
            pelto_stats stats;
            /* The second letter tells "session" from "stats". For "session" the argument is a
               timeout in milliseconds, turned into microseconds to match now_us; "stats" gets 0
               and doesn't wait. */
            const double deadline = now_us() + atof(f[0][1] == 'e' ? f[1] : "0") * 1000;
            pelto_adapter_stats(adapter, &stats);
            /* Looks again every 10 ms until a session exists or the deadline passes. The stats
               were read once before the loop, so a timeout of 0 still reports the current state,
               and a timeout shows as "session" with 0. */
            while (f[0][1] == 'e' && !stats.has_session && now_us() < deadline) {
                const struct timespec pause = {0, 10000000L};
                nanosleep(&pause, NULL);
                pelto_adapter_stats(adapter, &stats);
            }
            if (f[0][1] == 'e') {
                snprintf(text, sizeof text, "session\t%d", stats.has_session);
            } else {
                snprintf(text, sizeof text, "stats\taccepted=%llu\treplaced=%llu\tconnections=%llu\tsession=%d",
                         (unsigned long long)stats.accepted_count, (unsigned long long)stats.replaced_count,
                         (unsigned long long)stats.connections_opened, stats.has_session);
            }
            say(text);
        } else if (strcmp(f[0], "close") == 0) {
            const double started = now_us();
            pelto_adapter_close(adapter);
            /* In milliseconds, unlike the "update" event, which gives microseconds. */
            snprintf(text, sizeof text, "closed\t%.0f", (now_us() - started) / 1000);
            say(text);
            /* Ends the program, so commands after "close" are not read and the closed adapter
               isn't used again. */
            return 0;
        }
    }
    return 0;
}
