/* load_cc.c: an LD_PRELOAD wrapper of socket(2) for the load client: every TCP
 * socket it makes (its client sockets and the listeners of its built-in sink and
 * source, whose accepted sockets inherit it) gets the congestion control named by
 * LOAD_CC, e.g. reno. The proxies under test are not wrapped.
 * Build: gcc -O2 -shared -fPIC -o load_cc.so load_cc.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol)
{
    static int (*next)(int, int, int);
    if (!next) next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    int fd = next(domain, type, protocol);
    const char *cc = getenv("LOAD_CC");
    if (fd >= 0 && cc && *cc && (domain == AF_INET || domain == AF_INET6) && (type & 0xff) == SOCK_STREAM)
        (void)setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, (socklen_t)strlen(cc));
    return fd;
}
