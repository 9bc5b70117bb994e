// The floor for the endpoint's cost at an adapter's rate: the least an HTTP/1.1 server with kept connections
// does per packet. One thread, poll(), a fixed 202 to every request, keep-alive unless the request says close;
// no parsing beyond finding the end of the head and Content-Length, no limits, no validation. For measuring
// only (tools/bench/adapter_rate.py), never for serving anything.
//
//   pelto_bare_server PORT
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxConnections = 64, kBuffer = 1 << 17 };

struct connection {
    int fd;
    size_t used;
    char buffer[kBuffer];
};

static struct connection connections[kMaxConnections];

static const char kAnswer[] = "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: keep-alive\r\n\r\n{}";
static const char kAnswerClose[] = "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                   "Connection: close\r\n\r\n{}";

// Answers every whole request in the buffer; returns 0 when the connection is to be closed.
static int serve(struct connection* c)
{
    for (;;) {
        char* end = memmem(c->buffer, c->used, "\r\n\r\n", 4);
        if (!end) {
            return c->used < kBuffer;
        }
        size_t head = (size_t)(end - c->buffer) + 4;
        size_t body = 0;
        int close_after = 0;
        for (char* line = c->buffer; line < end;
             line = (char*)memmem(line, (size_t)(end + 2 - line), "\r\n", 2) + 2) {
            if (strncasecmp(line, "Content-Length:", 15) == 0) {
                body = strtoul(line + 15, NULL, 10);
            } else if (strncasecmp(line, "Connection:", 11) == 0 && strncasecmp(line + 11, " close", 6) == 0) {
                close_after = 1;
            }
        }
        if (head + body > kBuffer) {
            return 0;
        }
        if (c->used < head + body) {
            return 1;
        }
        const char* answer = close_after ? kAnswerClose : kAnswer;
        size_t length = strlen(answer);
        if (write(c->fd, answer, length) != (ssize_t)length || close_after) {
            return 0;
        }
        memmove(c->buffer, c->buffer + head + body, c->used - head - body);
        c->used -= head + body;
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: pelto_bare_server PORT\n");
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
        perror("pelto_bare_server");
        return 1;
    }
    printf("listening http://127.0.0.1:%s\n", argv[1]);
    fflush(stdout);
    for (int i = 0; i < kMaxConnections; ++i) {
        connections[i].fd = -1;
    }
    struct pollfd polled[kMaxConnections + 1];
    for (;;) {
        int count = 0;
        polled[count++] = (struct pollfd){.fd = listener, .events = POLLIN};
        int slot[kMaxConnections + 1];
        for (int i = 0; i < kMaxConnections; ++i) {
            if (connections[i].fd >= 0) {
                slot[count] = i;
                polled[count++] = (struct pollfd){.fd = connections[i].fd, .events = POLLIN};
            }
        }
        if (poll(polled, (nfds_t)count, -1) < 0) {
            continue;
        }
        for (int p = 1; p < count; ++p) {
            if (!polled[p].revents) {
                continue;
            }
            struct connection* c = &connections[slot[p]];
            ssize_t got = read(c->fd, c->buffer + c->used, kBuffer - c->used);
            if (got <= 0 || (c->used += (size_t)got, !serve(c))) {
                close(c->fd);
                c->fd = -1;
            }
        }
        if (polled[0].revents & POLLIN) {
            int fd = accept(listener, NULL, NULL);
            int placed = 0;
            for (int i = 0; fd >= 0 && i < kMaxConnections && !placed; ++i) {
                if (connections[i].fd < 0) {
                    connections[i].fd = fd;
                    connections[i].used = 0;
                    placed = 1;
                }
            }
            if (fd >= 0 && !placed) {
                close(fd);
            }
        }
    }
}
