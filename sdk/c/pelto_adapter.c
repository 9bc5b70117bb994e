/* Client for the PELTO VARAREV adapter endpoint: see pelto_adapter.h. One source for POSIX systems and
 * Windows: everything that differs between them is in the portability section below, and the rest of the
 * file calls only that section's functions for threads, clocks, sockets and the locale. */
#if !defined(_WIN32) && (!defined(_POSIX_C_SOURCE) || _POSIX_C_SOURCE < 200809L)
#undef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L
#endif
#if defined(__APPLE__)
#define _DARWIN_C_SOURCE 1
#endif

#include "pelto_adapter.h"

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ======== portability ========================================================================== */

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <process.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

typedef SOCKET net_socket;
#define NO_SOCKET INVALID_SOCKET
typedef CRITICAL_SECTION mutex_t;
typedef CONDITION_VARIABLE cond_t;
typedef HANDLE thread_t;
#define THREAD_RESULT unsigned __stdcall
#define THREAD_RETURN 0

static void mutex_init(mutex_t* m)
{
    InitializeCriticalSection(m);
}
static void mutex_lock(mutex_t* m)
{
    EnterCriticalSection(m);
}
static void mutex_unlock(mutex_t* m)
{
    LeaveCriticalSection(m);
}
static void mutex_destroy(mutex_t* m)
{
    DeleteCriticalSection(m);
}
static int cond_init(cond_t* c)
{
    InitializeConditionVariable(c);
    return 1;
}
static void cond_broadcast(cond_t* c)
{
    WakeAllConditionVariable(c);
}
static void cond_destroy(cond_t* c)
{
    (void)c;
}

/* Waits at most ms milliseconds (a negative ms: without limit) for a wake-up. Lock held. */
static void cond_wait_ms(cond_t* c, mutex_t* m, int64_t ms)
{
    SleepConditionVariableCS(c, m, ms < 0 ? INFINITE : ms > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)ms);
}

static int thread_start(thread_t* thread, unsigned(__stdcall* run)(void*), void* argument)
{
    *thread = (HANDLE)_beginthreadex(NULL, 0, run, argument, 0, NULL);
    return *thread != 0;
}

static void thread_join(thread_t thread)
{
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

int64_t pelto_unix_ms(void)
{
    FILETIME now; /* 100-nanosecond steps since 1601-01-01 */
    GetSystemTimeAsFileTime(&now);
    const int64_t steps = ((int64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
    return steps / 10000 - INT64_C(11644473600000);
}

static int64_t mono_ms(void)
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (int64_t)(count.QuadPart / frequency.QuadPart * 1000 +
                     count.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart);
}

/* Winsock counts its users: every adapter starts it and stops it once. */
static int net_start(void)
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

static void net_stop(void)
{
    WSACleanup();
}

static void socket_close(net_socket s)
{
    closesocket(s);
}

static int socket_set_nonblocking(net_socket s)
{
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

static int last_error_would_block(void)
{
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

/* 1 when the socket is ready to write (writing) or to read, or has failed; 0 when ms passed. select: Windows
 * has no poll that reports a failed connect (WSAPoll does not, before Windows 10 2004); a failed connect
 * shows in the exception set. */
static int socket_ready(net_socket s, int writing, int ms)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    struct timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    const int count = select(0, writing ? NULL : &ready, writing ? &ready : NULL, &failed, &limit);
    return count != 0;
}

static long socket_send(net_socket s, const char* data, size_t length)
{
    return send(s, data, length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length, 0);
}

static long socket_recv(net_socket s, char* data, size_t length)
{
    return recv(s, data, length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length, 0);
}

/* The sender thread writes numbers in the C locale, whatever the game chose for its own threads. */
typedef int sender_locale;
static int sender_locale_make(sender_locale* locale)
{
    *locale = 0;
    return 1;
}
static void sender_locale_free(sender_locale* locale)
{
    (void)locale;
}
static void sender_locale_enter(sender_locale* locale)
{
    (void)locale;
    _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    setlocale(LC_ALL, "C");
}
static void sender_locale_leave(sender_locale* locale)
{
    (void)locale;
}

#else /* POSIX */

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

typedef int net_socket;
#define NO_SOCKET (-1)
typedef pthread_mutex_t mutex_t;
typedef struct {
    pthread_cond_t cond;
    int monotonic;
} cond_t;
typedef pthread_t thread_t;
#define THREAD_RESULT void*
#define THREAD_RETURN NULL

static void mutex_init(mutex_t* m)
{
    pthread_mutex_init(m, NULL);
}
static void mutex_lock(mutex_t* m)
{
    pthread_mutex_lock(m);
}
static void mutex_unlock(mutex_t* m)
{
    pthread_mutex_unlock(m);
}
static void mutex_destroy(mutex_t* m)
{
    pthread_mutex_destroy(m);
}

static int cond_init(cond_t* c)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    c->monotonic = 0;
#if !defined(__APPLE__)
    c->monotonic = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0;
#endif
    const int made = pthread_cond_init(&c->cond, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return made;
}

static void cond_broadcast(cond_t* c)
{
    pthread_cond_broadcast(&c->cond);
}
static void cond_destroy(cond_t* c)
{
    pthread_cond_destroy(&c->cond);
}

static void cond_wait_ms(cond_t* c, mutex_t* m, int64_t ms)
{
    if (ms < 0) {
        pthread_cond_wait(&c->cond, m);
        return;
    }
    struct timespec at;
    clock_gettime(c->monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME, &at);
    at.tv_sec += (time_t)(ms / 1000);
    at.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&c->cond, m, &at);
}

static int thread_start(thread_t* thread, void* (*run)(void*), void* argument)
{
    return pthread_create(thread, NULL, run, argument) == 0;
}

static void thread_join(thread_t thread)
{
    pthread_join(thread, NULL);
}

int64_t pelto_unix_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int64_t mono_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int net_start(void)
{
    return 1;
}
static void net_stop(void) {}
static void socket_close(net_socket s)
{
    close(s);
}

static int socket_set_nonblocking(net_socket s)
{
    fcntl(s, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) == 0;
}

static int last_error_would_block(void)
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EINPROGRESS;
}

/* poll, not select: a game may hold more than FD_SETSIZE descriptors. */
static int socket_ready(net_socket s, int writing, int ms)
{
    struct pollfd pfd;
    pfd.fd = s;
    pfd.events = writing ? POLLOUT : POLLIN;
    pfd.revents = 0;
    return poll(&pfd, 1, ms) != 0;
}

static long socket_send(net_socket s, const char* data, size_t length)
{
#if defined(MSG_NOSIGNAL)
    return (long)send(s, data, length, MSG_NOSIGNAL);
#else
    return (long)send(s, data, length, 0);
#endif
}

static long socket_recv(net_socket s, char* data, size_t length)
{
    return (long)recv(s, data, length, 0);
}

typedef locale_t sender_locale;
static int sender_locale_make(sender_locale* locale)
{
    *locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return *locale != (locale_t)0;
}
static void sender_locale_free(sender_locale* locale)
{
    freelocale(*locale);
}
static void sender_locale_enter(sender_locale* locale)
{
    uselocale(*locale);
}
static void sender_locale_leave(sender_locale* locale)
{
    (void)locale;
    uselocale(LC_GLOBAL_LOCALE);
}

#endif

/* A TCP socket to 127.0.0.1:port, its connect started: NO_SOCKET when it failed at once. *pending tells whether
 * the connect is still under way. Always the literal address, never a name. */
static net_socket socket_connect(unsigned short port, int* pending)
{
    net_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == NO_SOCKET) {
        return NO_SOCKET;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
    if (!socket_set_nonblocking(s)) {
        socket_close(s);
        return NO_SOCKET;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *pending = 0;
    if (connect(s, (const struct sockaddr*)&address, sizeof address) != 0) {
        if (!last_error_would_block()) {
            socket_close(s);
            return NO_SOCKET;
        }
        *pending = 1;
    }
    return s;
}

static int socket_connected(net_socket s)
{
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, (char*)&error, &length) == 0 && error == 0;
}

/* ======== the library ========================================================================== */

#define REQUEST_TIMEOUT_MS 2000
/* Every wait on the network is cut into slices this long, so that pelto_adapter_close ends the sender within
 * one slice whatever the program does (accepts and never answers, or answers a byte now and then). */
#define SLICE_MS 50
/* A kept connection idle this long is closed by this side: the endpoint closes its own after 5 s, and a
 * request written into a connection the endpoint is closing would be lost. */
#define IDLE_LIMIT_MS 4000
#define BACKOFF_FIRST_MS 500
#define BACKOFF_LAST_MS 5000
/* The endpoint refuses a capture more than 20 s old; a report that waited this long is not sent. */
#define REPORT_MAX_AGE_MS 15000
/* A refusal of one kind is told at most once in this time: two adapters on one session meet 409 many times a
 * second, and the author needs to hear it once. */
#define RETELL_AFTER_MS 5000
#define KINDS_KEPT 16
/* Room for a kind: status, error, message and key path, with a space between each. */
#define KIND_BYTES 704
#define UNTOLD_KEPT 4
#define BODY_BYTES 65536
#define ANSWER_BYTES 16384

enum { ROUTE_POSITION, ROUTE_ROOM };

typedef struct {
    double x, y, z, facing;
    int has_facing;
    int life, link; /* as the caller gave them: a value outside the enumerations is sent as the endpoint reads it */
} pose;

typedef struct {
    char id[PELTO_MAX_ID_BYTES + 1];
    char name[PELTO_MAX_NAME_BYTES + 1];
    int is_local;
    pose where;
} stored_player;

typedef struct {
    int route;
    int64_t captured_ms;
    int64_t reported_mono_ms;
    uint64_t generation;
    pose position;       /* ROUTE_POSITION */
    size_t player_count; /* ROUTE_ROOM */
    stored_player players[PELTO_MAX_PLAYERS];
    int has_lobby;
    char code[PELTO_MAX_ID_BYTES + 1];
    char region[PELTO_MAX_NAME_BYTES + 1];
    char instance_id[PELTO_MAX_ID_BYTES + 1];
} report;

typedef struct {
    int known;
    char game_slug[32];
    char expires_at[40];
    int room_snapshot_supported;
} session;

typedef struct {
    char kind[KIND_BYTES];
    int64_t told_ms;
    unsigned withheld;
} told_kind;

struct pelto_adapter {
    char adapter_id[201];
    unsigned short port;
    unsigned min_interval_ms;
    pelto_refusal_fn on_refusal;
    void* user;

    mutex_t lock;
    cond_t cond;
    thread_t thread;
    sender_locale c_locale;

    /* Under lock. */
    int closing;
    report pending;
    uint64_t reported_generation, taken_generation, handled_generation, accepted_generation;
    session current;
    uint64_t accepted_count, replaced_count, connections_opened;
    int64_t last_accepted_sequence;
    pelto_refusal untold[UNTOLD_KEPT];
    int untold_count;

    /* The sender thread's own. */
    report sending;
    int64_t last_sequence;
    int64_t last_post_ms;
    int64_t sent_ms;
    told_kind told[KINDS_KEPT];
    char last_outcome[KIND_BYTES];
    pelto_refusal refusal;
    net_socket connection;
    int64_t connection_used_ms;
    int cut_by_close; /* the last exchange failed only because the adapter is closing */
    char body[BODY_BYTES];
    char answer[ANSWER_BYTES + 1];
};

static int is_closing(pelto_adapter* a)
{
    mutex_lock(&a->lock);
    const int closing = a->closing;
    mutex_unlock(&a->lock);
    return closing;
}

/* ---- clocks ---- */

/* Days since 1970-01-01 of a proleptic Gregorian date. */
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

static void civil_from_days(int64_t z, int64_t* year, unsigned* month, unsigned* day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = (int64_t)yoe + era * 400 + (*month <= 2);
}

static char* put_digits(char* out, int64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = (char)('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

/* YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, from digits alone. out has room for 25 bytes. */
static void utc_text(int64_t unix_ms, char* out)
{
    int64_t days = unix_ms / 86400000, rest = unix_ms % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    char* p = put_digits(out, year, 4);
    *p++ = '-';
    p = put_digits(p, month, 2);
    *p++ = '-';
    p = put_digits(p, day, 2);
    *p++ = 'T';
    p = put_digits(p, rest / 3600000, 2);
    *p++ = ':';
    p = put_digits(p, rest / 60000 % 60, 2);
    *p++ = ':';
    p = put_digits(p, rest / 1000 % 60, 2);
    *p++ = '.';
    p = put_digits(p, rest % 1000, 3);
    *p++ = 'Z';
    *p = '\0';
}

static int digits_at(const char* s, int count, int64_t* value)
{
    *value = 0;
    for (int i = 0; i < count; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return 0;
        }
        *value = *value * 10 + (s[i] - '0');
    }
    return 1;
}

/* session_expires_at ("2026-01-02T03:04:05.678Z", three or six fraction digits) lies in the past. An
 * unreadable text counts as not expired: the endpoint will say so. */
static int expired(const char* text)
{
    int64_t y, mo, d, h, mi, s;
    if (strlen(text) < 20 || !digits_at(text, 4, &y) || text[4] != '-' || !digits_at(text + 5, 2, &mo) ||
        text[7] != '-' || !digits_at(text + 8, 2, &d) || text[10] != 'T' || !digits_at(text + 11, 2, &h) ||
        text[13] != ':' || !digits_at(text + 14, 2, &mi) || text[16] != ':' || !digits_at(text + 17, 2, &s) || mo < 1 ||
        mo > 12 || d < 1 || d > 31) {
        return 0;
    }
    int64_t ms = 0;
    const char* p = text + 19;
    if (*p == '.') {
        int place = 100;
        for (++p; *p >= '0' && *p <= '9'; ++p) {
            ms += (*p - '0') * place;
            place /= 10;
        }
    }
    if (p[0] != 'Z' || p[1] != '\0') {
        return 0;
    }
    const int64_t at = ((days_from_civil(y, (unsigned)mo, (unsigned)d) * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms;
    return at <= pelto_unix_ms();
}

/* Sleeps unless closed meanwhile; 1 when closing. */
static int pause_ms(pelto_adapter* a, int64_t ms)
{
    const int64_t deadline = mono_ms() + ms;
    mutex_lock(&a->lock);
    int64_t left;
    while (!a->closing && (left = deadline - mono_ms()) > 0) {
        cond_wait_ms(&a->cond, &a->lock, left);
    }
    const int closing = a->closing;
    mutex_unlock(&a->lock);
    return closing;
}

/* ---- writing text into a fixed buffer ---- */

typedef struct {
    char* data;
    size_t length, capacity;
    int overflow;
} writer;

static void put(writer* w, const char* text, size_t length)
{
    if (w->overflow || length > w->capacity - w->length) {
        w->overflow = 1;
        return;
    }
    memcpy(w->data + w->length, text, length);
    w->length += length;
}

static void put_text(writer* w, const char* text)
{
    put(w, text, strlen(text));
}

static void put_int(writer* w, int64_t value)
{
    char digits[24];
    char* p = digits + sizeof digits;
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    do {
        *--p = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) {
        *--p = '-';
    }
    put(w, p, (size_t)(digits + sizeof digits - p));
}

/* The shortest of %.15g and %.17g that reads back as the same double. The sender thread runs in the C
 * locale, so the decimal point is always "." whatever the game's setlocale chose. */
static void put_number(writer* w, double value)
{
    char text[40];
    snprintf(text, sizeof text, "%.15g", value);
    if (strtod(text, NULL) != value) {
        snprintf(text, sizeof text, "%.17g", value);
    }
    put_text(w, text);
}

static void put_string(writer* w, const char* text)
{
    static const char hex[] = "0123456789abcdef";
    put(w, "\"", 1);
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        if (*p == '"' || *p == '\\') {
            const char escaped[2] = {'\\', (char)*p};
            put(w, escaped, 2);
        } else if (*p < 0x20 || *p == 0x7F) {
            const char escaped[6] = {'\\', 'u', '0', '0', hex[*p >> 4], hex[*p & 15]};
            put(w, escaped, 6);
        } else {
            put(w, (const char*)p, 1);
        }
    }
    put(w, "\"", 1);
}

/* Ends the text of a writer whose capacity left room for the terminating zero. */
static const char* finish(writer* w)
{
    w->data[w->length] = '\0';
    return w->data;
}

static void copy_text(char* out, size_t capacity, const char* text)
{
    const size_t length = strlen(text);
    size_t n = length < capacity ? length : capacity - 1;
    /* Not in the middle of a UTF-8 sequence. */
    while (n > 0 && n < length && ((unsigned char)text[n] & 0xC0) == 0x80) {
        --n;
    }
    memcpy(out, text, n);
    out[n] = '\0';
}

/* ---- refusals ---- */

/* Tells the caller, once: a refusal of one kind again is told only after something else happened (a packet
 * accepted, a session found, another refusal) and RETELL_AFTER_MS passed, so that a wrong field, a closed
 * program or two adapters taking turns do not flood the game's log. The refusal is in a->refusal; its kind is
 * status, error, message and key path: the same message about another key is another defect, told at once. */
static void tell(pelto_adapter* a)
{
    char kind[sizeof a->last_outcome];
    writer w = {kind, 0, sizeof kind - 1, 0};
    put_int(&w, a->refusal.status);
    put_text(&w, " ");
    put_text(&w, a->refusal.error);
    put_text(&w, " ");
    put_text(&w, a->refusal.message);
    put_text(&w, " ");
    put_text(&w, a->refusal.key_path);
    finish(&w);
    const int64_t now = mono_ms();
    told_kind* entry = NULL;
    told_kind* oldest = &a->told[0];
    for (int i = 0; i < KINDS_KEPT; ++i) {
        if (a->told[i].kind[0] && strcmp(a->told[i].kind, kind) == 0) {
            entry = &a->told[i];
        }
        if (!a->told[i].kind[0] || (oldest->kind[0] && a->told[i].told_ms < oldest->told_ms)) {
            oldest = &a->told[i];
        }
    }
    const int again = strcmp(kind, a->last_outcome) == 0;
    memcpy(a->last_outcome, kind, sizeof kind);
    if (again || (entry && now - entry->told_ms < RETELL_AFTER_MS)) {
        if (entry) {
            entry->withheld++;
        }
        return;
    }
    if (!entry) {
        entry = oldest;
        memcpy(entry->kind, kind, sizeof kind);
        entry->withheld = 0;
    }
    a->refusal.repeated = entry->withheld;
    entry->withheld = 0;
    entry->told_ms = now;
    if (a->on_refusal) {
        a->on_refusal(&a->refusal, a->user);
    }
}

static void set_refusal(pelto_refusal* r, int status, const char* error, const char* message)
{
    memset(r, 0, sizeof *r);
    r->status = status;
    copy_text(r->error, sizeof r->error, error);
    copy_text(r->message, sizeof r->message, message);
}

static void refuse(pelto_adapter* a, int status, const char* error, const char* message)
{
    set_refusal(&a->refusal, status, error, message);
    tell(a);
}

static void something_else(pelto_adapter* a)
{
    a->last_outcome[0] = '\0';
}

static void unreachable(pelto_adapter* a)
{
    char message[96];
    writer w = {message, 0, sizeof message - 1, 0};
    put_text(&w, "PELTO VARAREV is not running or not reachable on 127.0.0.1:");
    put_int(&w, a->port);
    put_text(&w, ".");
    refuse(a, 0, "unreachable", finish(&w));
}

static const char expired_message[] = "The program's session has expired; waiting for a new one.";

/* A report not stored: told on the sender thread, as every refusal is. Returns the result code. */
static int refuse_later(pelto_adapter* a, int result, const char* key_path, const char* detail)
{
    mutex_lock(&a->lock);
    if (a->untold_count < UNTOLD_KEPT) {
        pelto_refusal* r = &a->untold[a->untold_count++];
        set_refusal(r, 0, "invalid_argument", "The report was not stored.");
        copy_text(r->key_path, sizeof r->key_path, key_path);
        copy_text(r->detail, sizeof r->detail, detail);
    }
    cond_broadcast(&a->cond);
    mutex_unlock(&a->lock);
    return result;
}

static void tell_untold(pelto_adapter* a)
{
    pelto_refusal untold[UNTOLD_KEPT];
    mutex_lock(&a->lock);
    const int count = a->untold_count;
    memcpy(untold, a->untold, sizeof untold);
    a->untold_count = 0;
    mutex_unlock(&a->lock);
    for (int i = 0; i < count; ++i) {
        a->refusal = untold[i];
        tell(a);
    }
}

/* ---- the packet ---- */

static const char* life_text(int life)
{
    return life == PELTO_LIFE_ALIVE ? "alive" : life == PELTO_LIFE_DEAD ? "dead" : "unknown";
}
static const char* link_text(int link)
{
    return link == PELTO_LINK_DISCONNECTED ? "disconnected" : "connected";
}

/* A state outside its enumeration is "unknown" or "connected" at the endpoint: sent so, and told (at once,
 * then at most once in a few seconds while it goes on). */
static void notice_state(pelto_adapter* a, const char* prefix, const char* key, int value, const char* read_as)
{
    char path[64], detail[96];
    writer p = {path, 0, sizeof path - 1, 0};
    put_text(&p, prefix);
    put_text(&p, key);
    writer d = {detail, 0, sizeof detail - 1, 0};
    put_int(&d, value);
    put_text(&d, " sent as \"");
    put_text(&d, read_as);
    put_text(&d, "\"");
    char message[192];
    writer m = {message, 0, sizeof message - 1, 0};
    put_text(&m, finish(&p));
    put_text(&m, " ");
    put_int(&m, value);
    put_text(&m, " is no value of its enumeration: sent as \"");
    put_text(&m, read_as);
    put_text(&m, "\", as the endpoint reads it.");
    set_refusal(&a->refusal, 0, "sent_as_read", finish(&m));
    copy_text(a->refusal.key_path, sizeof a->refusal.key_path, path);
    copy_text(a->refusal.detail, sizeof a->refusal.detail, finish(&d));
    tell(a);
}

static void notice_states(pelto_adapter* a, const pose* where, const char* prefix)
{
    if (where->life != PELTO_LIFE_UNKNOWN && where->life != PELTO_LIFE_ALIVE && where->life != PELTO_LIFE_DEAD) {
        notice_state(a, prefix, "life_state", where->life, "unknown");
    }
    if (where->link != PELTO_LINK_CONNECTED && where->link != PELTO_LINK_DISCONNECTED) {
        notice_state(a, prefix, "link_state", where->link, "connected");
    }
}

static void put_pose(writer* w, const pose* where)
{
    put_text(w, ",\"position\":{\"x\":");
    put_number(w, where->x);
    put_text(w, ",\"y\":");
    put_number(w, where->y);
    put_text(w, ",\"z\":");
    put_number(w, where->z);
    put_text(w, "}");
    if (where->has_facing) {
        put_text(w, ",\"facing_radians\":");
        put_number(w, where->facing);
    }
    put_text(w, ",\"life_state\":\"");
    put_text(w, life_text(where->life));
    put_text(w, "\",\"link_state\":\"");
    put_text(w, link_text(where->link));
    put_text(w, "\"");
}

static void player_prefix(char* out, size_t capacity, size_t index)
{
    writer w = {out, 0, capacity - 1, 0};
    put_text(&w, "players[");
    put_int(&w, (int64_t)index);
    put_text(&w, "].");
    finish(&w);
}

/* The packet of a report under a sequence number, into a->body. Length, or 0 when it does not fit. */
static size_t write_packet(pelto_adapter* a, const report* r, const char* game_slug, int64_t sequence)
{
    writer w = {a->body, 0, sizeof a->body, 0};
    char captured[32];
    utc_text(r->captured_ms, captured);
    put_text(&w, "{\"protocol_version\":1,\"adapter_id\":");
    put_string(&w, a->adapter_id);
    put_text(&w, ",\"game_slug\":");
    put_string(&w, game_slug);
    put_text(&w, ",\"sequence\":");
    put_int(&w, sequence);
    put_text(&w, ",\"captured_at\":");
    put_string(&w, captured);
    if (r->route == ROUTE_POSITION) {
        put_pose(&w, &r->position);
    } else {
        put_text(&w, ",\"players\":[");
        for (size_t i = 0; i < r->player_count; ++i) {
            const stored_player* p = &r->players[i];
            put_text(&w, i ? ",{\"game_player_id\":" : "{\"game_player_id\":");
            put_string(&w, p->id);
            put_text(&w, ",\"display_name\":");
            put_string(&w, p->name);
            put_text(&w, p->is_local ? ",\"is_local_player\":true" : ",\"is_local_player\":false");
            put_pose(&w, &p->where);
            put_text(&w, "}");
        }
        put_text(&w, "]");
        if (r->has_lobby) {
            put_text(&w, ",\"lobby\":{\"code\":");
            put_string(&w, r->code);
            put_text(&w, ",\"region\":");
            put_string(&w, r->region);
            put_text(&w, ",\"instance_id\":");
            put_string(&w, r->instance_id);
            put_text(&w, "}");
        }
    }
    put_text(&w, "}");
    return w.overflow ? 0 : w.length;
}

/* ---- where a refused packet breaks the endpoint's rule ---- */

static int is_space_at(const char* p, size_t* length)
{
    const unsigned char c = (unsigned char)p[0];
    *length = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        return 1;
    }
    /* The endpoint trims Unicode white space; the ones a game's text may carry: NBSP, the ideographic space,
     * the byte order mark. */
    if (c == 0xC2 && (unsigned char)p[1] == 0xA0) {
        *length = 2;
        return 1;
    }
    if ((c == 0xE3 && (unsigned char)p[1] == 0x80 && (unsigned char)p[2] == 0x80) ||
        (c == 0xEF && (unsigned char)p[1] == 0xBB && (unsigned char)p[2] == 0xBF)) {
        *length = 3;
        return 1;
    }
    return 0;
}

/* The text without white space around it, into out. */
static void trimmed(const char* text, char* out, size_t capacity)
{
    size_t step;
    while (*text && is_space_at(text, &step)) {
        text += step;
    }
    copy_text(out, capacity, text);
    size_t end = strlen(out);
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && ((unsigned char)out[start] & 0xC0) == 0x80) {
            --start;
        }
        if (!is_space_at(out + start, &step) || start + step != end) {
            break;
        }
        end = start;
    }
    out[end] = '\0';
}

static size_t code_points(const char* text)
{
    size_t count = 0;
    for (; *text; ++text) {
        count += ((unsigned char)*text & 0xC0) != 0x80;
    }
    return count;
}

static int has_control(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        if (*p <= 0x1F || *p == 0x7F || (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F)) {
            return 1;
        }
    }
    return 0;
}

static int is_player_id(const char* id)
{
    const size_t length = strlen(id);
    if (length < 1 || length > 40) {
        return 0;
    }
    for (const char* p = id; *p; ++p) {
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' ||
              *p == '-')) {
            return 0;
        }
    }
    return 1;
}

static int is_room_code(const char* code)
{
    const size_t length = strlen(code);
    if (length != 4 && length != 6) {
        return 0;
    }
    for (const char* p = code; *p; ++p) {
        if (*p < 'A' || *p > 'Z') {
            return 0;
        }
    }
    return 1;
}

static int is_uuid(const char* text)
{
    if (strlen(text) != 36 || strcmp(text, "00000000-0000-0000-0000-000000000000") == 0) {
        return 0;
    }
    for (int i = 0; i < 36; ++i) {
        const char c = text[i];
        const int dash = i == 8 || i == 13 || i == 18 || i == 23;
        const int hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return 0;
        }
    }
    return 1;
}

static void located(pelto_refusal* r, const char* prefix, const char* key, writer* detail)
{
    char path[64];
    writer p = {path, 0, sizeof path - 1, 0};
    put_text(&p, prefix);
    put_text(&p, key);
    copy_text(r->key_path, sizeof r->key_path, finish(&p));
    copy_text(r->detail, sizeof r->detail, finish(detail));
}

/* Fills the refusal's key_path and detail with the first value of the report that breaks the rule the
 * endpoint's message names; leaves them empty when the library cannot tell. */
static void locate(pelto_adapter* a, const report* r, pelto_refusal* refusal)
{
    const char* message = refusal->message;
    char text[PELTO_MAX_NAME_BYTES + 1], detail_text[256], prefix[24] = "";
    writer d = {detail_text, 0, sizeof detail_text - 1, 0};
    const size_t count = r->route == ROUTE_ROOM ? r->player_count : 1;
    for (size_t i = 0; i < count; ++i) {
        const pose* where = r->route == ROUTE_ROOM ? &r->players[i].where : &r->position;
        if (r->route == ROUTE_ROOM) {
            player_prefix(prefix, sizeof prefix, i);
        }
        const double values[3] = {where->x, where->y, where->z};
        static const char* const axes[3] = {"position.x", "position.y", "position.z"};
        for (int k = 0; k < 3 && strcmp(message, "Position is out of range.") == 0; ++k) {
            if (fabs(values[k]) > 1000000.0) {
                put_number(&d, values[k]);
                put_text(&d, " is beyond -1000000 to 1000000");
                located(refusal, prefix, axes[k], &d);
                return;
            }
        }
        if (strcmp(message, "Facing is out of range.") == 0 && where->has_facing &&
            fabs(where->facing) > 3141.592653589793) {
            put_number(&d, where->facing);
            put_text(&d, " is beyond 1000 pi (3141.59) either way");
            located(refusal, prefix, "facing_radians", &d);
            return;
        }
    }
    if (strcmp(message, "Position packet is stale.") == 0) {
        char captured[32];
        utc_text(r->captured_ms, captured);
        put_text(&d, captured);
        put_text(&d, ", sent ");
        put_int(&d, (a->sent_ms - r->captured_ms) / 1000);
        put_text(&d, " s later");
        located(refusal, "", "captured_at", &d);
        return;
    }
    if (r->route != ROUTE_ROOM) {
        return;
    }
    int first_local = -1;
    for (size_t i = 0; i < r->player_count; ++i) {
        const stored_player* p = &r->players[i];
        player_prefix(prefix, sizeof prefix, i);
        for (int k = 0; k < 2; ++k) {
            const char* key = k == 0 ? "game_player_id" : "display_name";
            char field_message[40];
            writer f = {field_message, 0, sizeof field_message - 1, 0};
            put_text(&f, key);
            put_text(&f, " is invalid.");
            trimmed(k == 0 ? p->id : p->name, text, sizeof text);
            if (strcmp(message, finish(&f)) == 0 && text[0] == '\0') {
                put_string(&d, k == 0 ? p->id : p->name);
                put_text(&d, " is blank");
                located(refusal, prefix, key, &d);
                return;
            }
        }
        if (strcmp(message, "Invalid or duplicate player identity.") == 0) {
            trimmed(p->id, text, sizeof text);
            if (!is_player_id(text)) {
                put_string(&d, text);
                put_text(&d, " is not 1 to 40 of A-Z a-z 0-9 _ -");
                located(refusal, prefix, "game_player_id", &d);
                return;
            }
            for (size_t j = 0; j < i; ++j) {
                char other[sizeof r->players[j].id];
                trimmed(r->players[j].id, other, sizeof other);
                if (strcmp(other, text) == 0) {
                    put_string(&d, text);
                    put_text(&d, " is also the id of players[");
                    put_int(&d, (int64_t)j);
                    put_text(&d, "]");
                    located(refusal, prefix, "game_player_id", &d);
                    return;
                }
            }
            trimmed(p->name, text, sizeof text);
            if (code_points(text) > 40 || has_control(text)) {
                put_string(&d, text);
                put_text(&d, " has more than 40 characters or a control character");
                located(refusal, prefix, "display_name", &d);
                return;
            }
        }
        if (strcmp(message, "Multiple local players.") == 0 && p->is_local) {
            if (first_local >= 0) {
                put_text(&d, "players[");
                put_int(&d, first_local);
                put_text(&d, "] is marked local too");
                located(refusal, prefix, "is_local_player", &d);
                return;
            }
            first_local = (int)i;
        }
    }
    if (!r->has_lobby) {
        return;
    }
    const char* keys[3] = {"code", "region", "instance_id"};
    const char* values[3] = {r->code, r->region, r->instance_id};
    for (int k = 0; k < 3; ++k) {
        char field_message[40];
        writer f = {field_message, 0, sizeof field_message - 1, 0};
        put_text(&f, keys[k]);
        put_text(&f, " is invalid.");
        trimmed(values[k], text, sizeof text);
        const int blank = text[0] == '\0';
        const int broken = strcmp(message, "Invalid room code, region or instance.") == 0 &&
                           (k == 0   ? !is_room_code(text)
                            : k == 1 ? code_points(text) > 80 || has_control(text)
                                     : !is_uuid(text));
        if ((strcmp(message, finish(&f)) == 0 && blank) || broken) {
            put_string(&d, text);
            put_text(&d, blank    ? " is blank"
                         : k == 0 ? " is not 4 or 6 capital letters A-Z"
                         : k == 1 ? " has more than 80 characters or a control character"
                                  : " is not a UUID, or is the nil UUID");
            located(refusal, "lobby.", keys[k], &d);
            return;
        }
    }
}

/* ---- reading the endpoint's answers: one flat JSON object ---- */

static const char* skip_space(const char* p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
        ++p;
    }
    return p;
}

/* End of the JSON string starting at p (on its quote), just past the closing quote; NULL if cut. */
static const char* skip_string(const char* p)
{
    for (++p; *p; ++p) {
        if (*p == '\\') {
            if (!*++p) {
                return NULL;
            }
        } else if (*p == '"') {
            return p + 1;
        }
    }
    return NULL;
}

static const char* skip_value(const char* p)
{
    p = skip_space(p);
    if (*p == '"') {
        return skip_string(p);
    }
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (*p) {
            if (*p == '"') {
                p = skip_string(p);
                if (!p) {
                    return NULL;
                }
                continue;
            }
            if (*p == '{' || *p == '[') {
                ++depth;
            } else if (*p == '}' || *p == ']') {
                if (--depth == 0) {
                    return p + 1;
                }
            }
            ++p;
        }
        return NULL;
    }
    while (*p && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\r' && *p != '\n' && *p != '\t') {
        ++p;
    }
    return p;
}

/* The value of a key of the top-level object, or NULL. */
static const char* json_find(const char* json, const char* key)
{
    const size_t key_length = strlen(key);
    const char* p = skip_space(json);
    if (*p != '{') {
        return NULL;
    }
    ++p;
    for (;;) {
        p = skip_space(p);
        if (*p != '"') {
            return NULL;
        }
        const char* name = p + 1;
        const char* end = skip_string(p);
        if (!end) {
            return NULL;
        }
        const int match = (size_t)(end - 1 - name) == key_length && memcmp(name, key, key_length) == 0;
        p = skip_space(end);
        if (*p != ':') {
            return NULL;
        }
        p = skip_space(p + 1);
        if (match) {
            return p;
        }
        p = skip_value(p);
        if (!p) {
            return NULL;
        }
        p = skip_space(p);
        if (*p != ',') {
            return NULL;
        }
        ++p;
    }
}

static unsigned hex_value(const char* p)
{
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= (unsigned)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= (unsigned)(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= (unsigned)(c - 'A' + 10);
        } else {
            return 0xFFFFFFFFu;
        }
    }
    return value;
}

/* The string value of a key, decoded to UTF-8 and cut to fit; 0 when absent or not a string. */
static int json_string(const char* json, const char* key, char* out, size_t capacity)
{
    const char* p = json_find(json, key);
    if (!p || *p != '"' || capacity == 0) {
        return 0;
    }
    size_t n = 0;
    for (++p; *p && *p != '"'; ++p) {
        unsigned code = (unsigned char)*p;
        if (*p == '\\') {
            ++p;
            switch (*p) {
            case 'n':
                code = '\n';
                break;
            case 'r':
                code = '\r';
                break;
            case 't':
                code = '\t';
                break;
            case 'b':
                code = '\b';
                break;
            case 'f':
                code = '\f';
                break;
            case 'u':
                code = hex_value(p + 1);
                if (code == 0xFFFFFFFFu) {
                    return 0;
                }
                p += 4;
                if (code >= 0xD800 && code < 0xDC00 && p[1] == '\\' && p[2] == 'u') {
                    const unsigned low = hex_value(p + 3);
                    if (low >= 0xDC00 && low < 0xE000) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        p += 6;
                    }
                }
                break;
            case '\0':
                return 0;
            default:
                code = (unsigned char)*p;
                break;
            }
            char utf8[4];
            size_t length;
            if (code < 0x80) {
                utf8[0] = (char)code;
                length = 1;
            } else if (code < 0x800) {
                utf8[0] = (char)(0xC0 | code >> 6);
                utf8[1] = (char)(0x80 | (code & 0x3F));
                length = 2;
            } else if (code < 0x10000) {
                utf8[0] = (char)(0xE0 | code >> 12);
                utf8[1] = (char)(0x80 | (code >> 6 & 0x3F));
                utf8[2] = (char)(0x80 | (code & 0x3F));
                length = 3;
            } else {
                utf8[0] = (char)(0xF0 | code >> 18);
                utf8[1] = (char)(0x80 | (code >> 12 & 0x3F));
                utf8[2] = (char)(0x80 | (code >> 6 & 0x3F));
                utf8[3] = (char)(0x80 | (code & 0x3F));
                length = 4;
            }
            if (n + length < capacity) {
                memcpy(out + n, utf8, length);
                n += length;
            }
        } else if (n + 1 < capacity) {
            out[n++] = (char)code;
        }
    }
    out[n] = '\0';
    return *p == '"';
}

/* ---- one kept HTTP/1.1 connection ---- */

static void drop_connection(pelto_adapter* a)
{
    if (a->connection != NO_SOCKET) {
        socket_close(a->connection);
        a->connection = NO_SOCKET;
    }
}

/* Waits in short slices until the connection is ready, the deadline passes or the adapter closes; 1 when
 * ready. */
static int wait_ready(pelto_adapter* a, int writing, int64_t deadline)
{
    for (;;) {
        if (is_closing(a)) {
            a->cut_by_close = 1;
            return 0;
        }
        const int64_t left = deadline - mono_ms();
        if (left <= 0) {
            return 0;
        }
        if (socket_ready(a->connection, writing, (int)(left < SLICE_MS ? left : SLICE_MS))) {
            return 1;
        }
    }
}

/* A kept connection that is readable while idle has been closed by the endpoint (or carries bytes nobody
 * asked for): either way it is done. So is one idle for long. */
static void drop_if_stale(pelto_adapter* a)
{
    if (a->connection != NO_SOCKET &&
        (mono_ms() - a->connection_used_ms > IDLE_LIMIT_MS || socket_ready(a->connection, 0, 0))) {
        drop_connection(a);
    }
}

static int header_has_token(const char* value, const char* end, const char* token)
{
    const size_t length = strlen(token);
    for (const char* p = value; p + length <= end; ++p) {
        size_t i = 0;
        while (i < length && (p[i] | 0x20) == token[i]) {
            ++i;
        }
        if (i == length && (p == value || p[-1] == ',' || p[-1] == ' ') &&
            (p + length == end || p[length] == ',' || p[length] == ' ' || p[length] == '\r')) {
            return 1;
        }
    }
    return 0;
}

/* Reads one answer into a->answer. Its status (0: none readable), *json at its body, *keep whether the
 * connection may carry the next request. */
static int read_answer(pelto_adapter* a, int64_t deadline, const char** json, int* keep)
{
    size_t received = 0, head_length = 0;
    for (;;) {
        a->answer[received] = '\0';
        const char* end_of_head = received >= 4 ? strstr(a->answer, "\r\n\r\n") : NULL;
        if (end_of_head) {
            head_length = (size_t)(end_of_head - a->answer) + 4;
            break;
        }
        if (received == ANSWER_BYTES || !wait_ready(a, 0, deadline)) {
            return 0;
        }
        const long n = socket_recv(a->connection, a->answer + received, ANSWER_BYTES - received);
        if (n > 0) {
            received += (size_t)n;
        } else if (n == 0 || !last_error_would_block()) {
            return 0;
        }
    }
    /* "HTTP/1.1 202 Accepted\r\n...\r\n\r\n{...}" (no Expect is sent, so no 100 Continue comes first) */
    const char* s = a->answer;
    if (memcmp(s, "HTTP/1.", 7) != 0 || s[8] != ' ' || s[9] < '1' || s[9] > '5' || s[10] < '0' || s[10] > '9' ||
        s[11] < '0' || s[11] > '9') {
        return 0;
    }
    const int status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    long content_length = -1;
    int says_close = 0, says_keep = 0;
    for (const char* line = strstr(s, "\r\n") + 2; line < s + head_length - 2;) {
        const char* line_end = strstr(line, "\r\n");
        const char* colon = memchr(line, ':', (size_t)(line_end - line));
        if (colon) {
            const size_t name_length = (size_t)(colon - line);
            const char* value = colon + 1;
            while (*value == ' ') {
                ++value;
            }
            if (name_length == 14 && header_has_token(line, colon, "content-length")) {
                content_length = strtol(value, NULL, 10);
            } else if (name_length == 10 && header_has_token(line, colon, "connection")) {
                says_close = header_has_token(value, line_end, "close");
                says_keep = header_has_token(value, line_end, "keep-alive");
            }
        }
        line = line_end + 2;
    }
    *keep = s[7] == '0' ? says_keep : !says_close;
    if (content_length >= 0 && (size_t)content_length <= ANSWER_BYTES - head_length) {
        while (received < head_length + (size_t)content_length) {
            if (!wait_ready(a, 0, deadline)) {
                return 0;
            }
            const long n = socket_recv(a->connection, a->answer + received, ANSWER_BYTES - received);
            if (n > 0) {
                received += (size_t)n;
            } else if (n == 0 || !last_error_would_block()) {
                return 0;
            }
        }
        /* Bytes nobody asked for: the next answer could not be told from them. */
        *keep = *keep && received == head_length + (size_t)content_length;
        a->answer[head_length + (size_t)content_length] = '\0';
    } else {
        /* No length to go by (the endpoint always gives one): the answer ends with the connection. */
        *keep = 0;
        while (received < ANSWER_BYTES && wait_ready(a, 0, deadline)) {
            const long n = socket_recv(a->connection, a->answer + received, ANSWER_BYTES - received);
            if (n > 0) {
                received += (size_t)n;
            } else if (n == 0 || !last_error_would_block()) {
                break;
            }
        }
        a->answer[received] = '\0';
    }
    *json = a->answer + head_length;
    return status;
}

/* One exchange on the kept connection (opened first when there is none). The status, or 0 when there was no
 * answer; *wrote tells whether any byte of the request was written. */
static int exchange(pelto_adapter* a, const char* head, size_t head_length, const char* body, size_t body_length,
                    const char** json, int* wrote)
{
    const int64_t deadline = mono_ms() + REQUEST_TIMEOUT_MS;
    *wrote = 0;
    a->cut_by_close = 0;
    if (a->connection == NO_SOCKET) {
        int pending = 0;
        a->connection = socket_connect(a->port, &pending);
        if (a->connection == NO_SOCKET) {
            return 0;
        }
        if (pending && (!wait_ready(a, 1, deadline) || !socket_connected(a->connection))) {
            drop_connection(a);
            return 0;
        }
        mutex_lock(&a->lock);
        a->connections_opened++;
        mutex_unlock(&a->lock);
    }
    for (int part = 0; part < 2; ++part) {
        const char* data = part == 0 ? head : body;
        size_t left = part == 0 ? head_length : (body ? body_length : 0);
        while (left > 0) {
            const long sent = socket_send(a->connection, data, left);
            if (sent > 0) {
                *wrote = 1;
                data += sent;
                left -= (size_t)sent;
            } else if (sent < 0 && last_error_would_block()) {
                if (!wait_ready(a, 1, deadline)) {
                    drop_connection(a);
                    return 0;
                }
            } else {
                drop_connection(a);
                return 0;
            }
        }
    }
    int keep = 0;
    const int status = read_answer(a, deadline, json, &keep);
    if (status == 0 || !keep) {
        drop_connection(a);
    }
    a->connection_used_ms = mono_ms();
    *wrote = 1;
    return status;
}

/* Sends a request and reads its answer. Returns the HTTP status and points *json at the answer's body; 0
 * when there was no (readable) answer. A request goes out a second time only when none of its bytes left on a
 * kept connection that turned out closed: never a packet twice. */
static int request(pelto_adapter* a, const char* method, const char* path, const char* body, size_t body_length,
                   const char** json)
{
    char head[256];
    writer w = {head, 0, sizeof head, 0};
    put_text(&w, method);
    put_text(&w, " ");
    put_text(&w, path);
    put_text(&w, " HTTP/1.1\r\nHost: 127.0.0.1:");
    put_int(&w, a->port);
    if (body) {
        put_text(&w, "\r\nContent-Type: application/json\r\nContent-Length: ");
        put_int(&w, (int64_t)body_length);
    }
    put_text(&w, "\r\n\r\n");
    *json = "";
    drop_if_stale(a);
    const int reused = a->connection != NO_SOCKET;
    int wrote = 0;
    int status = exchange(a, head, w.length, body, body_length, json, &wrote);
    if (status == 0 && reused && !wrote && !is_closing(a)) {
        status = exchange(a, head, w.length, body, body_length, json, &wrote);
    }
    return status;
}

/* ---- the sender thread ---- */

/* Reads the status document; 1 with *found filled when a usable session for this adapter is there. */
static int read_status(pelto_adapter* a, session* found)
{
    const char* json;
    const int status = request(a, "GET", "/v1/status", NULL, 0, &json);
    if (status == 0) {
        /* Cut by pelto_adapter_close: nothing to tell, the sender is ending. */
        if (!a->cut_by_close) {
            unreachable(a);
        }
        return 0;
    }
    char adapter_id[sizeof a->adapter_id];
    if (status != 200 || !json_string(json, "adapter_id", adapter_id, sizeof adapter_id)) {
        refuse(a, status, "bad_answer", "The status document could not be read.");
        return 0;
    }
    const char* version = json_find(json, "protocol_version");
    if (!version || version[0] != '1' || (version[1] >= '0' && version[1] <= '9') || version[1] == '.') {
        refuse(a, status, "unsupported_protocol", "The program speaks another protocol version than 1.");
        return 0;
    }
    if (strcmp(adapter_id, a->adapter_id) != 0) {
        char message[sizeof a->adapter_id * 2 + 64];
        writer w = {message, 0, sizeof message - 1, 0};
        put_text(&w, "The program's session is for ");
        put_text(&w, adapter_id);
        put_text(&w, ", not ");
        put_text(&w, a->adapter_id);
        put_text(&w, ".");
        refuse(a, 0, "adapter_mismatch", finish(&w));
        return 0;
    }
    memset(found, 0, sizeof *found);
    json_string(json, "game_slug", found->game_slug, sizeof found->game_slug);
    json_string(json, "session_expires_at", found->expires_at, sizeof found->expires_at);
    const char* snapshots = json_find(json, "room_snapshot_supported");
    found->room_snapshot_supported = snapshots && strncmp(snapshots, "true", 4) == 0;
    if (expired(found->expires_at)) {
        refuse(a, 410, "session_expired", expired_message);
        return 0;
    }
    found->known = 1;
    return 1;
}

/* Waits for a report newer than the last one handled and copies it to a->sending, or for refusals to tell. 1
 * with a report, 0 without one, -1 when closing. */
static int take(pelto_adapter* a)
{
    mutex_lock(&a->lock);
    while (!a->closing && a->untold_count == 0 && a->pending.generation <= a->handled_generation) {
        cond_wait_ms(&a->cond, &a->lock, -1);
    }
    int result = a->closing ? -1 : a->pending.generation > a->handled_generation ? 1 : 0;
    if (result == 1) {
        a->sending = a->pending;
        a->taken_generation = a->pending.generation;
    }
    mutex_unlock(&a->lock);
    return result;
}

static void handled(pelto_adapter* a, int accepted, int64_t sequence)
{
    mutex_lock(&a->lock);
    if (a->sending.generation > a->handled_generation) {
        a->handled_generation = a->sending.generation;
    }
    if (accepted) {
        if (a->sending.generation > a->accepted_generation) {
            a->accepted_generation = a->sending.generation;
        }
        a->accepted_count++;
        a->last_accepted_sequence = sequence;
    }
    cond_broadcast(&a->cond);
    mutex_unlock(&a->lock);
}

static void set_session(pelto_adapter* a, const session* s)
{
    mutex_lock(&a->lock);
    a->current = *s;
    mutex_unlock(&a->lock);
}

/* Posts a->sending under the next sequence number; on 409 moves the sequence past the other sender's (to
 * the current time in milliseconds at least) and tries once more, unless a newer report waits. */
static int post(pelto_adapter* a, const session* s, int64_t* sequence, const char** json)
{
    int status = 0;
    *json = "";
    for (int attempt = 0; attempt < 2; ++attempt) {
        *sequence = ++a->last_sequence;
        const size_t length = write_packet(a, &a->sending, s->game_slug, *sequence);
        if (length == 0) {
            refuse(a, 0, "invalid_packet", "The packet is larger than the endpoint takes.");
            return -1;
        }
        a->last_post_ms = mono_ms();
        a->sent_ms = pelto_unix_ms();
        status = request(a, "POST", a->sending.route == ROUTE_ROOM ? "/v1/room-snapshot" : "/v1/position", a->body,
                         length, json);
        if (status != 409) {
            break;
        }
        refuse(a, 409, "sequence_not_newer",
               "The sequence number was not newer than the last one the program accepted.");
        const int64_t now = pelto_unix_ms() - 1;
        if (now > a->last_sequence) {
            a->last_sequence = now;
        }
        mutex_lock(&a->lock);
        const int newer = a->pending.generation != a->sending.generation;
        mutex_unlock(&a->lock);
        if (newer) {
            break;
        }
    }
    return status;
}

static void send_until_closed(pelto_adapter* a)
{
    int64_t backoff = BACKOFF_FIRST_MS;
    session s;
    memset(&s, 0, sizeof s);
    for (;;) {
        /* Reports not stored are told also while no session is found. */
        tell_untold(a);
        if (!s.known) {
            if (!read_status(a, &s)) {
                if (pause_ms(a, backoff)) {
                    return;
                }
                backoff = backoff * 2 < BACKOFF_LAST_MS ? backoff * 2 : BACKOFF_LAST_MS;
                continue;
            }
            set_session(a, &s);
            something_else(a);
        }
        const int64_t pace = a->last_post_ms + a->min_interval_ms - mono_ms();
        if (pace > 0 && pause_ms(a, pace)) {
            return;
        }
        const int taken = take(a);
        if (taken < 0) {
            return;
        }
        /* What was refused before this report was made is told before its own outcome. */
        tell_untold(a);
        if (taken == 0) {
            continue;
        }
        if (mono_ms() - a->sending.reported_mono_ms > REPORT_MAX_AGE_MS) {
            handled(a, 0, 0);
            continue;
        }
        if (a->sending.route == ROUTE_POSITION) {
            notice_states(a, &a->sending.position, "");
        }
        for (size_t i = 0; a->sending.route == ROUTE_ROOM && i < a->sending.player_count; ++i) {
            char prefix[24];
            player_prefix(prefix, sizeof prefix, i);
            notice_states(a, &a->sending.players[i].where, prefix);
        }
        /* A report counts as handled (what flush waits for) only after its refusal has been told. */
        if (a->sending.route == ROUTE_ROOM && !s.room_snapshot_supported) {
            char message[96];
            writer w = {message, 0, sizeof message - 1, 0};
            put_text(&w, "The session's game (");
            put_text(&w, s.game_slug);
            put_text(&w, ") takes no room snapshots.");
            refuse(a, 0, "room_snapshot_unsupported", finish(&w));
            handled(a, 0, 0);
            continue;
        }
        int64_t sequence = 0;
        const char* json;
        const int status = post(a, &s, &sequence, &json);
        if (status == 202) {
            handled(a, 1, sequence);
            backoff = BACKOFF_FIRST_MS;
            something_else(a);
            continue;
        }
        if (status == 409 || status < 0) {
            handled(a, 0, 0); /* told by post */
            continue;
        }
        char error[48] = "", message[sizeof a->refusal.message] = "";
        json_string(json, "error", error, sizeof error);
        json_string(json, "message", message, sizeof message);
        if (status == 400 || status == 500) {
            /* The packet broke a rule, or its body did not arrive whole: the next one may pass. */
            set_refusal(&a->refusal, status, error[0] ? error : "invalid_packet",
                        message[0] ? message
                        : error[0] ? error
                                   : "refused");
            if (status == 400) {
                locate(a, &a->sending, &a->refusal);
            }
            tell(a);
            handled(a, 0, 0);
            continue;
        }
        if (status == 0 && a->cut_by_close) {
            /* pelto_adapter_close gave the exchange up: the endpoint said nothing wrong, and the sender is
             * ending. */
            handled(a, 0, 0);
            return;
        }
        memset(&s, 0, sizeof s);
        set_session(a, &s);
        if (status == 0) {
            /* No answer, or an exchange cut short: the packet is not sent again (it may have arrived). */
            unreachable(a);
        } else if (status == 410) {
            refuse(a, 410, "session_expired", expired_message);
        } else {
            /* 404/403: not the program, or not this protocol. */
            refuse(a, status, error[0] ? error : "bad_answer",
                   message[0] ? message
                   : error[0] ? error
                              : "unexpected answer");
        }
        handled(a, 0, 0);
        /* Find the session again after a pause that grows. */
        if (pause_ms(a, backoff)) {
            return;
        }
        backoff = backoff * 2 < BACKOFF_LAST_MS ? backoff * 2 : BACKOFF_LAST_MS;
    }
}

static THREAD_RESULT run(void* argument)
{
    pelto_adapter* a = argument;
    sender_locale_enter(&a->c_locale);
    send_until_closed(a);
    /* Reports refused before the close are told before pelto_adapter_close returns, wherever the close found
     * the sender (reading the status, pausing): a refusal is never dropped in silence. Telling calls
     * on_refusal, nothing on the network, so the close stays quick. */
    tell_untold(a);
    drop_connection(a);
    sender_locale_leave(&a->c_locale);
    return THREAD_RETURN;
}

/* ---- the caller's side ---- */

pelto_adapter* pelto_adapter_open(const pelto_config* config)
{
    if (!config || !config->adapter_id || !config->adapter_id[0] ||
        strlen(config->adapter_id) >= sizeof(((pelto_adapter*)0)->adapter_id)) {
        return NULL;
    }
    pelto_adapter* a = calloc(1, sizeof *a);
    if (!a) {
        return NULL;
    }
    copy_text(a->adapter_id, sizeof a->adapter_id, config->adapter_id);
    a->port = config->port ? config->port : PELTO_DEFAULT_PORT;
    a->min_interval_ms = config->min_interval_ms ? config->min_interval_ms : 50;
    a->on_refusal = config->on_refusal;
    a->user = config->user;
    a->last_accepted_sequence = -1;
    a->connection = NO_SOCKET;
    /* Rising over both routes: from the current time in milliseconds, one more per packet. */
    a->last_sequence = pelto_unix_ms() - 1;
    a->last_post_ms = mono_ms() - 100000;

    if (!net_start()) {
        free(a);
        return NULL;
    }
    if (!sender_locale_make(&a->c_locale)) {
        net_stop();
        free(a);
        return NULL;
    }
    mutex_init(&a->lock);
    if (!cond_init(&a->cond) || !thread_start(&a->thread, run, a)) {
        mutex_destroy(&a->lock);
        sender_locale_free(&a->c_locale);
        net_stop();
        free(a);
        return NULL;
    }
    return a;
}

static int copy_field(pelto_adapter* a, char* out, size_t capacity, const char* text, const char* key_path)
{
    if (!text) {
        return refuse_later(a, PELTO_E_ARGUMENT, key_path, "NULL");
    }
    const size_t length = strlen(text);
    if (length >= capacity) {
        char detail[64];
        writer w = {detail, 0, sizeof detail - 1, 0};
        put_int(&w, (int64_t)length);
        put_text(&w, " bytes: the library takes ");
        put_int(&w, (int64_t)capacity - 1);
        return refuse_later(a, PELTO_E_TOO_LONG, key_path, finish(&w));
    }
    memcpy(out, text, length + 1);
    return PELTO_OK;
}

/* Copies a pose; PELTO_E_NOT_FINITE (told) for a number that JSON cannot carry. */
static int copy_pose(pelto_adapter* a, pose* out, double x, double y, double z, int has_facing, double facing,
                     pelto_life_state life, pelto_link_state link, const char* prefix)
{
    const double values[4] = {x, y, z, facing};
    static const char* const keys[4] = {"position.x", "position.y", "position.z", "facing_radians"};
    for (int k = 0; k < 4; ++k) {
        if ((k < 3 || has_facing) && !isfinite(values[k])) {
            char path[64];
            writer w = {path, 0, sizeof path - 1, 0};
            put_text(&w, prefix);
            put_text(&w, keys[k]);
            return refuse_later(a, PELTO_E_NOT_FINITE, finish(&w),
                                isnan(values[k]) ? "NaN is not a finite number" : "an infinity is not a finite number");
        }
    }
    out->x = x;
    out->y = y;
    out->z = z;
    out->has_facing = has_facing != 0;
    out->facing = has_facing ? facing : 0.0;
    /* Through int: the enums' own type may be unsigned, and a caller may have put any number in them. */
    out->life = (int)life;
    out->link = (int)link;
    return PELTO_OK;
}

/* Stores r as the pending report (its generation is set here). */
static int store(pelto_adapter* a, report* r)
{
    r->reported_mono_ms = mono_ms();
    if (r->captured_ms == 0) {
        r->captured_ms = pelto_unix_ms();
    }
    mutex_lock(&a->lock);
    const int closing = a->closing;
    if (!closing) {
        if (a->pending.generation > a->taken_generation) {
            a->replaced_count++;
        }
        r->generation = ++a->reported_generation;
        a->pending = *r;
        cond_broadcast(&a->cond);
    }
    mutex_unlock(&a->lock);
    return closing ? PELTO_E_CLOSED : PELTO_OK;
}

int pelto_adapter_update_position(pelto_adapter* a, const pelto_position* p)
{
    if (!a) {
        return PELTO_E_ARGUMENT;
    }
    if (!p || p->captured_at_ms < 0) {
        return refuse_later(a, PELTO_E_ARGUMENT, p ? "captured_at" : "position", p ? "a time before 1970" : "NULL");
    }
    report r;
    memset(&r, 0, sizeof r);
    r.route = ROUTE_POSITION;
    r.captured_ms = p->captured_at_ms;
    const int result =
        copy_pose(a, &r.position, p->x, p->y, p->z, p->has_facing, p->facing_radians, p->life_state, p->link_state, "");
    return result == PELTO_OK ? store(a, &r) : result;
}

int pelto_adapter_update_room(pelto_adapter* a, const pelto_room* room)
{
    if (!a) {
        return PELTO_E_ARGUMENT;
    }
    if (!room || !room->players || room->player_count == 0 || room->player_count > PELTO_MAX_PLAYERS) {
        char detail[64];
        writer w = {detail, 0, sizeof detail - 1, 0};
        if (!room || !room->players) {
            put_text(&w, "NULL");
        } else {
            put_int(&w, (int64_t)room->player_count);
            put_text(&w, " players: 1 to 20 are taken");
        }
        return refuse_later(a, PELTO_E_ARGUMENT, "players", finish(&w));
    }
    if (room->captured_at_ms < 0) {
        return refuse_later(a, PELTO_E_ARGUMENT, "captured_at", "a time before 1970");
    }
    report r;
    report* copy = &r;
    memset(copy, 0, sizeof *copy);
    copy->route = ROUTE_ROOM;
    copy->captured_ms = room->captured_at_ms;
    copy->player_count = room->player_count;
    int result = PELTO_OK;
    for (size_t i = 0; i < room->player_count && result == PELTO_OK; ++i) {
        const pelto_player* p = &room->players[i];
        stored_player* out = &copy->players[i];
        char prefix[24], path[64];
        player_prefix(prefix, sizeof prefix, i);
        result = copy_pose(a, &out->where, p->x, p->y, p->z, p->has_facing, p->facing_radians, p->life_state,
                           p->link_state, prefix);
        if (result == PELTO_OK) {
            writer w = {path, 0, sizeof path - 1, 0};
            put_text(&w, prefix);
            put_text(&w, "game_player_id");
            result = copy_field(a, out->id, sizeof out->id, p->game_player_id, finish(&w));
        }
        if (result == PELTO_OK) {
            writer w = {path, 0, sizeof path - 1, 0};
            put_text(&w, prefix);
            put_text(&w, "display_name");
            result = copy_field(a, out->name, sizeof out->name, p->display_name, finish(&w));
        }
        out->is_local = p->is_local_player != 0;
    }
    if (result == PELTO_OK && room->lobby) {
        result = copy_field(a, copy->code, sizeof copy->code, room->lobby->code, "lobby.code");
        if (result == PELTO_OK) {
            result = copy_field(a, copy->region, sizeof copy->region, room->lobby->region, "lobby.region");
        }
        if (result == PELTO_OK) {
            result = copy_field(a, copy->instance_id, sizeof copy->instance_id, room->lobby->instance_id,
                                "lobby.instance_id");
        }
        copy->has_lobby = 1;
    }
    return result == PELTO_OK ? store(a, copy) : result;
}

int pelto_adapter_flush(pelto_adapter* a, unsigned timeout_ms)
{
    if (!a) {
        return 0;
    }
    const int64_t deadline = mono_ms() + timeout_ms;
    mutex_lock(&a->lock);
    const uint64_t target = a->reported_generation;
    int64_t left;
    while (a->handled_generation < target && !a->closing && (left = deadline - mono_ms()) > 0) {
        cond_wait_ms(&a->cond, &a->lock, left);
    }
    const int accepted = target > 0 && a->accepted_generation >= target;
    mutex_unlock(&a->lock);
    return accepted;
}

void pelto_adapter_stats(pelto_adapter* a, pelto_stats* stats)
{
    if (!a || !stats) {
        return;
    }
    memset(stats, 0, sizeof *stats);
    mutex_lock(&a->lock);
    stats->has_session = a->current.known;
    memcpy(stats->game_slug, a->current.game_slug, sizeof stats->game_slug);
    memcpy(stats->session_expires_at, a->current.expires_at, sizeof stats->session_expires_at);
    stats->room_snapshot_supported = a->current.room_snapshot_supported;
    stats->accepted_count = a->accepted_count;
    stats->last_accepted_sequence = a->last_accepted_sequence;
    stats->replaced_count = a->replaced_count;
    stats->connections_opened = a->connections_opened;
    mutex_unlock(&a->lock);
}

void pelto_adapter_close(pelto_adapter* a)
{
    if (!a) {
        return;
    }
    mutex_lock(&a->lock);
    a->closing = 1;
    cond_broadcast(&a->cond);
    mutex_unlock(&a->lock);
    thread_join(a->thread);
    cond_destroy(&a->cond);
    mutex_destroy(&a->lock);
    sender_locale_free(&a->c_locale);
    net_stop();
    free(a);
}
