/* floor_relay.c: the least a SOCKS5 proxy can spend per connection on this kernel, as
 * the reference for the connection-rate benchmark. A connection through any SOCKS5
 * proxy costs the same system calls at the least: accept, the greeting and the request
 * read and answered, socket, connect, the reply, one recv/send pair for each piece of
 * data each way, the shutdowns and the two closes. This relay makes those calls and next
 * to nothing else, so its CPU time per connection is the kernel's share; the core's CPU
 * time per connection set against it shows what the core spends on top.
 *
 *   gcc -O2 -pthread -Wall -Wextra -o floor_relay floor_relay.c
 *   floor_relay HOST:PORT [THREADS]     # THREADS: default, the CPUs this process may use
 *
 * It prints "listening HOST:PORT" once every thread's socket is bound and serves until
 * SIGTERM or SIGINT. Only the no-auth method and CONNECT to an IPv4 address are served,
 * and like the rest of the benchmark it stays on loopback: it listens on 127.0.0.0/8 or
 * ::1 only and refuses a destination outside 127.0.0.0/8 (reply 02). It has no timeouts:
 * a client that stalls in the handshake holds its connection until it closes it.
 *
 * How the calls are kept to the minimum:
 * - every thread has its own epoll instance and its own listening socket on the same
 *   port (SO_REUSEPORT), so a connection stays on the thread that accepted it and no lock
 *   is ever taken;
 * - both sockets of a connection are added once, for input, output and peer close, edge
 *   triggered, and never modified; close() takes them out of the epoll set;
 * - a read that returns less than was asked for means the socket is drained (epoll(7)),
 *   so no read is made only to see EAGAIN, unless the peer has closed, when reading goes
 *   on to the 0; a send is retried only after the socket reported it can take more;
 * - the listening socket is level triggered and gives one accept per round, so no accept
 *   is made only to see EAGAIN;
 * - a connect that fails shows as EPOLLERR, and only then is SO_ERROR read, for the reply
 *   code;
 * - data goes through one buffer per thread; a connection gets a buffer of its own only
 *   for what its destination did not take at once (or for data that came with the
 *   request), and gives it back once that is sent.
 * When one side ends, the other gets shutdown(SHUT_WR); when both have, both sockets are
 * closed (the close sends the last FIN). Any error closes both. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUF_SIZE (16 * 1024)
#define MAX_EVENTS 256
#define ROUND_READS 16 /* reads in one direction before the other connections get a turn */
#define ACCEPTS 1      /* accepts per round; more would mean one empty accept per round */

enum { S_GREETING, S_REQUEST, S_CONNECTING, S_RELAY, S_CLOSED };

struct dir {              /* one direction, src -> dst */
    unsigned char *pend;  /* what dst has not taken yet, or NULL */
    uint32_t off, len;
    uint8_t more;         /* src may hold data: no short read since its last event */
    uint8_t hup;          /* src's peer closed or failed: read on to the 0 */
    uint8_t wait_out;     /* dst took only part: wait for it to report room */
    uint8_t eof;          /* src gave 0 */
    uint8_t done;         /* and dst has been shut down for writing */
};

struct conn {
    int cfd, ufd;
    uint8_t state;
    uint8_t queued;       /* on the worker's again list */
    uint16_t hlen;        /* bytes of an incomplete greeting or request in hs */
    struct dir up, down;  /* up: client -> destination; down: destination -> client */
    struct conn *next_again, *next_dead;
    unsigned char hs[256];
};

struct worker {
    int ep, lfd;
    struct conn *again; /* stopped after ROUND_READS with data left: go on next round */
    struct conn *dead;  /* closed this round, freed once the round's events are done */
    unsigned char buf[BUF_SIZE];
};

#define UP_TAG ((uintptr_t)1)
#define IN_EVENTS (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)
#define END_EVENTS (EPOLLRDHUP | EPOLLHUP | EPOLLERR)

static void close_conn(struct worker *w, struct conn *c)
{
    close(c->cfd);
    if (c->ufd >= 0) close(c->ufd);
    free(c->up.pend);
    free(c->down.pend);
    c->up.pend = c->down.pend = NULL;
    c->state = S_CLOSED;
    if (!c->queued) { /* else it is freed when the again list comes to it */
        c->next_dead = w->dead;
        w->dead = c;
    }
}

static void queue_again(struct worker *w, struct conn *c)
{
    if (c->queued) return;
    c->queued = 1;
    c->next_again = w->again;
    w->again = c;
}

/* A reply with a zero bound address; a failure reply closes the connection after it. */
static void reply_fail(struct worker *w, struct conn *c, unsigned char rep)
{
    unsigned char r[10] = { 5, rep, 0, 1 };
    (void)send(c->cfd, r, sizeof r, MSG_NOSIGNAL);
    close_conn(w, c);
}

static unsigned char rep_code(int err)
{
    switch (err) {
    case ECONNREFUSED: return 5;
    case ENETUNREACH: return 3;
    case EHOSTUNREACH: case ETIMEDOUT: return 4;
    default: return 1;
    }
}

/* Moves what src has to dst until src is drained, dst is full or src has ended.
 * Returns -1 once the connection is closed. */
static int pump(struct worker *w, struct conn *c, struct dir *d, int src, int dst, const struct dir *o)
{
    if (d->done) return 0;
    if (d->pend) {
        if (d->wait_out) return 0;
        ssize_t n = send(dst, d->pend + d->off, d->len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN) goto fail;
            n = 0;
        }
        d->off += (uint32_t)n;
        d->len -= (uint32_t)n;
        if (d->len) {
            d->wait_out = 1;
            return 0;
        }
        free(d->pend);
        d->pend = NULL;
    }
    for (int i = 0;; i++) {
        if (d->eof) {
            if (o->done) goto end; /* both ways over: the closes finish it */
            if (shutdown(dst, SHUT_WR) < 0) goto fail;
            d->done = 1;
            return 0;
        }
        if (!d->more) return 0;
        if (i == ROUND_READS) {
            queue_again(w, c);
            return 0;
        }
        ssize_t n = recv(src, w->buf, BUF_SIZE, 0);
        if (n < 0) {
            if (errno != EAGAIN) goto fail;
            d->more = 0;
            return 0;
        }
        if (n == 0) {
            d->eof = 1;
            continue;
        }
        if (n < BUF_SIZE && !d->hup) d->more = 0;
        ssize_t m = send(dst, w->buf, (size_t)n, MSG_NOSIGNAL);
        if (m < 0) {
            if (errno != EAGAIN) goto fail;
            m = 0;
        }
        if (m < n) {
            d->len = (uint32_t)(n - m);
            d->off = 0;
            if (!(d->pend = malloc(d->len))) goto fail;
            memcpy(d->pend, w->buf + m, d->len);
            d->wait_out = 1;
            return 0;
        }
    }
fail:
end:
    close_conn(w, c);
    return -1;
}

static void relay(struct worker *w, struct conn *c)
{
    if (pump(w, c, &c->up, c->cfd, c->ufd, &c->down) < 0) return;
    pump(w, c, &c->down, c->ufd, c->cfd, &c->up);
}

/* The destination is connected (or has failed, with EPOLLERR). */
static void connected(struct worker *w, struct conn *c, uint32_t ev)
{
    if (ev & (EPOLLERR | EPOLLHUP)) {
        int err = 0;
        socklen_t l = sizeof err;
        if (getsockopt(c->ufd, SOL_SOCKET, SO_ERROR, &err, &l) < 0) err = errno;
        if (err) {
            reply_fail(w, c, rep_code(err));
            return;
        }
    } else if (!(ev & EPOLLOUT)) {
        return;
    }
    static const unsigned char ok[10] = { 5, 0, 0, 1 };
    if (send(c->cfd, ok, sizeof ok, MSG_NOSIGNAL) != (ssize_t)sizeof ok) {
        close_conn(w, c);
        return;
    }
    c->state = S_RELAY;
    c->up.wait_out = 0; /* data that came with the request may go now */
    if (ev & IN_EVENTS) c->down.more = 1;
    if (ev & END_EVENTS) c->down.hup = 1;
    relay(w, c);
}

static void start_connect(struct worker *w, struct conn *c, const unsigned char *a)
{
    if (a[0] != 127) { /* the benchmark never leaves loopback */
        reply_fail(w, c, 2);
        return;
    }
    struct sockaddr_in sa = { .sin_family = AF_INET };
    memcpy(&sa.sin_addr, a, 4);
    memcpy(&sa.sin_port, a + 4, 2);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reply_fail(w, c, 1);
        return;
    }
    c->ufd = fd;
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = connect(fd, (struct sockaddr *)&sa, sizeof sa);
    if (r < 0 && errno != EINPROGRESS) {
        reply_fail(w, c, rep_code(errno));
        return;
    }
    struct epoll_event ev = { .events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                              .data.ptr = (void *)((uintptr_t)c | UP_TAG) };
    if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
        reply_fail(w, c, 1);
        return;
    }
    c->state = S_CONNECTING;
    if (r == 0) connected(w, c, EPOLLOUT);
}

/* Reads and answers the greeting and the request, which may come in pieces, together,
 * or with the first data behind them. */
static void handshake(struct worker *w, struct conn *c)
{
    unsigned char *b = w->buf;
    while (c->up.more) {
        memcpy(b, c->hs, c->hlen);
        size_t room = BUF_SIZE - c->hlen;
        ssize_t n = recv(c->cfd, b + c->hlen, room, 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) {
                c->up.more = 0;
                return;
            }
            close_conn(w, c);
            return;
        }
        if ((size_t)n < room && !c->up.hup) c->up.more = 0;
        size_t have = c->hlen + (size_t)n, at = 0;
        if (c->state == S_GREETING) {
            if (have < 2) goto keep;
            if (b[0] != 5) goto bad;
            size_t need = 2 + (size_t)b[1];
            if (have < need) goto keep;
            if (!memchr(b + 2, 0, b[1])) {
                (void)send(c->cfd, "\5\377", 2, MSG_NOSIGNAL);
                goto bad;
            }
            if (send(c->cfd, "\5\0", 2, MSG_NOSIGNAL) != 2) goto bad;
            at = need;
            c->state = S_REQUEST;
        }
        if (have - at >= 1 && b[at] != 5) goto bad;
        if (have - at >= 2 && b[at + 1] != 1) {
            reply_fail(w, c, 7);
            return;
        }
        if (have - at < 4) goto keep;
        if (b[at + 3] != 1) {
            reply_fail(w, c, 8);
            return;
        }
        if (have - at < 10) goto keep;
        c->hlen = 0;
        if (have > at + 10) { /* first data: held until the destination is connected */
            c->up.len = (uint32_t)(have - at - 10);
            c->up.off = 0;
            if (!(c->up.pend = malloc(c->up.len))) goto bad;
            memcpy(c->up.pend, b + at + 10, c->up.len);
        }
        c->up.wait_out = 1;
        start_connect(w, c, b + at + 4);
        return;
    keep:
        c->hlen = (uint16_t)(have - at); /* under 2 + 255 of a greeting, or 10 of a request */
        memmove(c->hs, b + at, c->hlen);
    }
    return;
bad:
    close_conn(w, c);
}

static void on_event(struct worker *w, struct conn *c, int is_up, uint32_t ev)
{
    if (c->state == S_CLOSED) return;
    if (!is_up) {
        if (ev & IN_EVENTS) c->up.more = 1;
        if (ev & END_EVENTS) c->up.hup = 1;
        if (c->state < S_CONNECTING) {
            handshake(w, c);
            return;
        }
        if (c->state == S_CONNECTING) return; /* read once the destination is there */
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) c->down.wait_out = 0;
    } else {
        if (c->state == S_CONNECTING) {
            connected(w, c, ev);
            return;
        }
        if (ev & IN_EVENTS) c->down.more = 1;
        if (ev & END_EVENTS) c->down.hup = 1;
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) c->up.wait_out = 0;
    }
    if (ev & EPOLLERR) { /* a reset or a failure: the tunnel is over */
        close_conn(w, c);
        return;
    }
    relay(w, c);
}

static void on_accept(struct worker *w)
{
    for (int i = 0; i < ACCEPTS; i++) {
        int fd = accept4(w->lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return; /* EAGAIN, a connection gone before its accept, or out of fds */
        struct conn *c = calloc(1, sizeof *c);
        if (!c) {
            close(fd);
            return;
        }
        c->cfd = fd;
        c->ufd = -1;
        struct epoll_event ev = { .events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.ptr = c };
        if (epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev) < 0) {
            close(fd);
            free(c);
        }
    }
}

static void *worker_main(void *arg)
{
    struct worker *w = arg;
    struct epoll_event evs[MAX_EVENTS];
    for (;;) {
        int n = epoll_wait(w->ep, evs, MAX_EVENTS, w->again ? 0 : -1);
        for (int i = 0; i < n; i++) {
            uintptr_t p = (uintptr_t)evs[i].data.ptr;
            if (!p)
                on_accept(w);
            else
                on_event(w, (struct conn *)(p & ~UP_TAG), (int)(p & UP_TAG), evs[i].events);
        }
        struct conn *a = w->again;
        w->again = NULL;
        while (a) {
            struct conn *c = a;
            a = c->next_again;
            c->queued = 0;
            if (c->state == S_CLOSED)
                free(c);
            else
                relay(w, c);
        }
        while (w->dead) {
            struct conn *c = w->dead;
            w->dead = c->next_dead;
            free(c);
        }
    }
    return NULL;
}

static int parse_listen(const char *arg, struct sockaddr_storage *ss, socklen_t *len)
{
    const char *colon = strrchr(arg, ':');
    if (!colon || colon == arg) return -1;
    char host[64];
    size_t hl = (size_t)(colon - arg);
    if (arg[0] == '[' && hl >= 2 && arg[hl - 1] == ']') {
        arg++;
        hl -= 2;
    }
    if (hl >= sizeof host) return -1;
    memcpy(host, arg, hl);
    host[hl] = 0;
    char *end;
    long port = strtol(colon + 1, &end, 10);
    if (!colon[1] || *end || port < 0 || port > 65535) return -1;
    memset(ss, 0, sizeof *ss);
    struct sockaddr_in *s4 = (struct sockaddr_in *)ss;
    struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)ss;
    if (inet_pton(AF_INET, host, &s4->sin_addr) == 1) {
        if ((ntohl(s4->sin_addr.s_addr) >> 24) != 127) return -1;
        s4->sin_family = AF_INET;
        s4->sin_port = htons((uint16_t)port);
        *len = sizeof *s4;
        return 0;
    }
    if (inet_pton(AF_INET6, host, &s6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr)) return -1;
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons((uint16_t)port);
        *len = sizeof *s6;
        return 0;
    }
    return -1;
}

int main(int argc, char **argv)
{
    struct sockaddr_storage ss;
    socklen_t slen;
    if (argc < 2 || argc > 3 || parse_listen(argv[1], &ss, &slen) < 0) {
        fprintf(stderr, "usage: %s HOST:PORT [THREADS]   (HOST: in 127.0.0.0/8, or [::1])\n", argv[0]);
        return 2;
    }
    int nthreads;
    if (argc == 3) {
        char *end;
        long t = strtol(argv[2], &end, 10);
        if (!argv[2][0] || *end || t < 1 || t > 1024) {
            fprintf(stderr, "%s: THREADS must be 1..1024\n", argv[0]);
            return 2;
        }
        nthreads = (int)t;
    } else {
        cpu_set_t set;
        nthreads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        if (nthreads < 1) nthreads = 1;
    }

    signal(SIGPIPE, SIG_IGN);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
    /* The workers never see a signal; the main thread waits for the one that ends it. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    static struct worker **ws;
    ws = calloc((size_t)nthreads, sizeof *ws);
    if (!ws) return 1;
    for (int i = 0; i < nthreads; i++) {
        struct worker *w = ws[i] = calloc(1, sizeof *w);
        if (!w) return 1;
        int one = 1;
        w->lfd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        w->ep = epoll_create1(EPOLL_CLOEXEC);
        if (w->lfd < 0 || w->ep < 0 ||
            setsockopt(w->lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
            setsockopt(w->lfd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0 ||
            bind(w->lfd, (struct sockaddr *)&ss, slen) < 0 || listen(w->lfd, 4096) < 0) {
            fprintf(stderr, "%s: listen on %s: %s\n", argv[0], argv[1], strerror(errno));
            return 1;
        }
        if (i == 0) /* port 0: the others take the port the first one got */
            (void)getsockname(w->lfd, (struct sockaddr *)&ss, &slen);
        struct epoll_event ev = { .events = EPOLLIN, .data.ptr = NULL };
        if (epoll_ctl(w->ep, EPOLL_CTL_ADD, w->lfd, &ev) < 0) {
            perror("epoll_ctl");
            return 1;
        }
    }
    char host[INET6_ADDRSTRLEN];
    int port;
    if (ss.ss_family == AF_INET) {
        struct sockaddr_in *s4 = (struct sockaddr_in *)&ss;
        inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
        port = ntohs(s4->sin_port);
        printf("listening %s:%d\n", host, port);
    } else {
        struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)&ss;
        inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
        port = ntohs(s6->sin6_port);
        printf("listening [%s]:%d\n", host, port);
    }
    fflush(stdout);
    for (int i = 0; i < nthreads; i++) {
        pthread_t t;
        int e = pthread_create(&t, NULL, worker_main, ws[i]);
        if (e) {
            fprintf(stderr, "%s: pthread_create: %s\n", argv[0], strerror(e));
            return 1;
        }
    }
    int sig;
    sigwait(&stop, &sig);
    return 0;
}
