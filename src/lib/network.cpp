// Network helpers: an IPv4/IPv6 address record, its text forms, range matching and
// the socket steps, with the system's errors folded into a few result codes.
#include "lib.h"
#include "close-keep-errno.h"
#include "fd-set-nonblock.h"
#include "network.h"

#include <arpa/inet.h>
#include <cctype>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/un.h>

// Converts addresses between the family-tagged ip_addr and the system's socket addresses, and
// builds parsing, range matching, name lookup and stream sockets on top. Connecting and listening
// follow one path: fill this union, create the socket, set its options, bind or connect, and close
// the descriptor on failure with errno preserved. Some callers depend on that errno, as the
// stale-socket handling does. Transfers and accept reduce errors to small negative codes, so an
// interrupted or blocked call is not mistaken for a lost connection. Returned strings and address
// lists are mostly temporary data-stack memory.
union sockaddr_union {
	struct sockaddr sa;
	struct sockaddr_in sin;
	struct sockaddr_in6 sin6;
	struct sockaddr_un un;
	struct sockaddr_storage ss;
};

// Sets the family, which sin_set_port() and sin_len() go by, so it has to be called before them.
// The other fields are left alone and the caller zeroes the union first.
static void sin_set_ip(union sockaddr_union *so, const struct ip_addr *ip)
{
	if (IPADDR_IS_V6(ip)) {
		so->sin6.sin6_family = AF_INET6;
		so->sin6.sin6_addr = ip->u.ip6;
	} else {
		so->sin.sin_family = AF_INET;
		so->sin.sin_addr = ip->u.ip4;
	}
}

static void sin_set_port(union sockaddr_union *so, unsigned int port)
{
	if (so->sa.sa_family == AF_INET6)
		so->sin6.sin6_port = htons(port);
	else
		so->sin.sin_port = htons(port);
}

static socklen_t sin_len(const union sockaddr_union *so)
{
	// bind() and connect() get the length of the actual family rather than of the whole union.
	return so->sa.sa_family == AF_INET6 ? sizeof(so->sin6) : sizeof(so->sin);
}

static void sin_get_ip(const union sockaddr_union *so, struct ip_addr *ip)
{
	// Any family other than the two IP ones leaves the address bytes zero and keeps just the
	// family number.
	memset(ip, 0, sizeof(*ip));
	ip->family = so->sa.sa_family;
	if (ip->family == AF_INET6)
		ip->u.ip6 = so->sin6.sin6_addr;
	else if (ip->family == AF_INET)
		ip->u.ip4 = so->sin.sin_addr;
}

static unsigned int sin_get_port(const union sockaddr_union *so)
{
	if (so->sa.sa_family == AF_INET6)
		return ntohs(so->sin6.sin6_port);
	if (so->sa.sa_family == AF_INET)
		return ntohs(so->sin.sin_port);
	// Families without a port, such as Unix sockets, report 0.
	return 0;
}

static void sin_get_ip_port(const union sockaddr_union *so, struct ip_addr *addr,
			    unsigned int *port)
{
	// Either output may be NULL when the caller does not want it.
	if (addr != NULL)
		sin_get_ip(so, addr);
	if (port != NULL)
		*port = sin_get_port(so);
}

void net_get_ip_any4(struct ip_addr *ip)
{
	memset(ip, 0, sizeof(*ip));
	ip->family = AF_INET;
	ip->u.ip4.s_addr = htonl(INADDR_ANY);
}

void net_get_ip_any6(struct ip_addr *ip)
{
	memset(ip, 0, sizeof(*ip));
	ip->family = AF_INET6;
	ip->u.ip6 = in6addr_any;
}

bool net_ip_compare(const struct ip_addr *ip1, const struct ip_addr *ip2)
{
	// Families are compared first, so an IPv4 address never equals its IPv6-mapped form here.
	if (ip1->family != ip2->family)
		return false;
	if (IPADDR_IS_V6(ip1))
		return memcmp(&ip1->u.ip6, &ip2->u.ip6, sizeof(ip1->u.ip6)) == 0;
	return memcmp(&ip1->u.ip4, &ip2->u.ip4, sizeof(ip1->u.ip4)) == 0;
}

unsigned int net_ip_hash(const struct ip_addr *ip)
{
	unsigned int h = 0, g;

	if (!IPADDR_IS_V6(ip)) {
		uint32_t v4;

		// An IPv4 address is its own hash, in network byte order as stored.
		memcpy(&v4, &ip->u.ip4, sizeof(v4));
		return v4;
	}
	for (unsigned int i = 0; i < sizeof(ip->u.ip6.s6_addr); i++) {
		h = (h << 4) + ip->u.ip6.s6_addr[i];
		// Before the top four bits are shifted out by the next round, they are folded into the
		// lower bits and cleared, so early bytes still influence the result.
		if ((g = h & 0xf0000000U) != 0) {
			h ^= g >> 24;
			h ^= g;
		}
	}
	return h;
}

int net_addr2ip(const char *addr, struct ip_addr *ip)
{
	memset(ip, 0, sizeof(*ip));
	// A colon decides the family, as it cannot occur in an IPv4 address. On failure the family is
	// already set, so only the return value tells whether ip is usable.
	if (strchr(addr, ':') != NULL) {
		ip->family = AF_INET6;
		if (inet_pton(AF_INET6, addr, &ip->u.ip6) <= 0)
			return -1;
	} else {
		ip->family = AF_INET;
		// inet_aton() also takes short forms: "127.1" is read as 127.0.0.1.
		if (inet_aton(addr, &ip->u.ip4) == 0)
			return -1;
	}
	return 0;
}

const char *net_ip2addr(const struct ip_addr *ip)
{
	char addr[INET6_ADDRSTRLEN];

	// An unset or unknown family makes inet_ntop() fail, and the caller gets NULL.
	if (inet_ntop(ip->family, &ip->u, addr, sizeof(addr)) == NULL)
		return NULL;
	return t_strdup(addr);
}

int net_ipv6_mapped_ipv4_convert(const struct ip_addr *src, struct ip_addr *dest)
{
	static const unsigned char v4_prefix[12] = {
		0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff
	};

	if (!IPADDR_IS_V6(src) || memcmp(src->u.ip6.s6_addr, v4_prefix, sizeof(v4_prefix)) != 0)
		return -1;
	struct in_addr v4;
	// Copied out before dest is cleared, so src and dest may be the same record.
	memcpy(&v4, src->u.ip6.s6_addr + sizeof(v4_prefix), sizeof(v4));
	memset(dest, 0, sizeof(*dest));
	dest->family = AF_INET;
	dest->u.ip4 = v4;
	return 0;
}

int net_parse_range(const char *network, struct ip_addr *ip_r, unsigned int *bits_r)
{
	const char *p = strchr(network, '/');
	unsigned int max_bits, bits = 0;

	// The copy ends before the slash, and p moves on to the first digit of the bit count.
	if (p != NULL)
		network = t_strdup_until(network, p++);
	if (net_addr2ip(network, ip_r) < 0)
		return -1;

	max_bits = IPADDR_IS_V4(ip_r) ? 32 : 128;
	// An address without a slash is a range of just that one address.
	if (p == NULL) {
		*bits_r = max_bits;
		return 0;
	}
	// A slash with nothing behind it is an error, not a count of zero.
	if (*p == '\0')
		return -1;
	for (; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		bits = bits * 10 + (*p - '0');
		// Checking after every digit also keeps the number from overflowing: it is at most 128
		// before the next one is added. For IPv4, "/33" fails at its second digit.
		if (bits > max_bits)
			return -1;
	}
	*bits_r = bits;
	return 0;
}

bool net_is_in_network(const struct ip_addr *ip, const struct ip_addr *net_ip,
		       unsigned int bits)
{
	struct ip_addr tmp;
	const unsigned char *p1, *p2;
	unsigned int max_bits;

	// An IPv4 client seen through an IPv6 socket arrives in mapped form; converting it lets it
	// match IPv4 ranges.
	if (net_ipv6_mapped_ipv4_convert(ip, &tmp) == 0)
		ip = &tmp;
	if (IPADDR_IS_V4(ip) != IPADDR_IS_V4(net_ip))
		return false;
	i_assert(IPADDR_IS_V6(ip) == IPADDR_IS_V6(net_ip));

	if (IPADDR_IS_V4(ip)) {
		p1 = (const unsigned char *)&ip->u.ip4;
		p2 = (const unsigned char *)&net_ip->u.ip4;
		max_bits = 32;
	} else {
		p1 = ip->u.ip6.s6_addr;
		p2 = net_ip->u.ip6.s6_addr;
		max_bits = 128;
	}
	// a count beyond the address compares the whole address
	bits = I_MIN(bits, max_bits);

	// Whole bytes are compared first. With bits 20 that is two bytes, and the remaining 4 bits are
	// masked below. With bits 0 nothing is compared and every address of the family matches.
	if (memcmp(p1, p2, bits / 8) != 0)
		return false;
	if (bits % 8 == 0)
		return true;
	// For 4 remaining bits the shift gives 0xff0, which is cut to 0xf0 and keeps the upper half of
	// the byte.
	unsigned char mask = 0xff << (8 - bits % 8);
	return (p1[bits / 8] & mask) == (p2[bits / 8] & mask);
}

// Looks at the characters only, not the structure: "1.2" passes, and so does an empty string. Use
// net_addr2ip() to find out whether the text is an address.
bool is_ipv4_address(const char *addr)
{
	for (; *addr != '\0'; addr++) {
		if (*addr != '.' && (*addr < '0' || *addr > '9'))
			return false;
	}
	return true;
}

bool is_ipv6_address(const char *addr)
{
	for (; *addr != '\0'; addr++) {
		if (*addr != ':' && !isxdigit((unsigned char)*addr))
			return false;
	}
	return true;
}

// Returns 0 or the getaddrinfo() error code, which belongs to net_gethosterror() and not to errno.
// The list is on the data stack, so the caller must not free it and must copy what should outlive
// the frame.
int net_gethostbyname(const char *addr, struct ip_addr **ips, int *ips_count)
{
	struct addrinfo hints, *ai, *origai;
	int host_error, count;

	*ips = NULL;
	*ips_count = 0;

	memset(&hints, 0, sizeof(hints));
	// Asking for one socket type avoids getting each address once per type. The family stays open,
	// so IPv4 and IPv6 results can be mixed.
	hints.ai_socktype = SOCK_STREAM;
	host_error = getaddrinfo(addr, NULL, &hints, &ai);
	if (host_error != 0)
		return host_error;

	origai = ai;
	// A first pass counts the entries so that the array can be allocated in one piece; the second
	// fills it.
	for (count = 0; ai != NULL; ai = ai->ai_next)
		count++;

	struct ip_addr *result = (struct ip_addr *)t_malloc0(sizeof(*result) * count);
	count = 0;
	for (ai = origai; ai != NULL; ai = ai->ai_next) {
		union sockaddr_union so;

		memset(&so, 0, sizeof(so));
		// The copy is bounded by the size of the union, whatever length the entry states.
		memcpy(&so, ai->ai_addr, I_MIN((size_t)ai->ai_addrlen, sizeof(so)));
		sin_get_ip(&so, &result[count++]);
	}
	freeaddrinfo(origai);

	*ips = result;
	*ips_count = count;
	return 0;
}

const char *net_gethosterror(int error)
{
	// 0 is success and has no error text.
	i_assert(error != 0);
	return gai_strerror(error);
}

bool net_hosterror_notfound(int error)
{
#ifdef EAI_NODATA
	if (error == EAI_NODATA)
		return true;
#endif
	return error == EAI_NONAME;
}

const char *net_getservbyport(unsigned short port)
{
	struct servent *entry = getservbyport(htons(port), "tcp");

	// The name is in storage owned by the C library and may be overwritten by a later lookup.
	return entry == NULL ? NULL : entry->s_name;
}

static void set_sockopt_flag(int fd, int level, int name, const char *name_text, int value)
{
	// A failed option is logged and otherwise ignored; the socket is still used.
	if (setsockopt(fd, level, name, &value, sizeof(value)) < 0)
		i_error("setsockopt(%d, %s) failed: %m", fd, name_text);
}

// The descriptor once a non-blocking connect() has started, else -1 with
// the descriptor closed.
static int connect_or_close(int fd, const struct sockaddr *sa, socklen_t len)
{
	// EINPROGRESS is the normal answer of a non-blocking socket. The outcome is known once the
	// descriptor becomes writable, and net_geterror() then tells it.
	if (connect(fd, sa, len) < 0 && errno != EINPROGRESS) {
		close_keep_errno(fd);
		return -1;
	}
	return fd;
}

// The descriptor once it listens, else -1 with the descriptor closed. An
// address in use is the caller's to report.
static int listen_or_close(int fd, int backlog)
{
	if (listen(fd, backlog) == 0)
		return fd;
	if (errno != EADDRINUSE)
		i_error("listen() failed: %m");
	close_keep_errno(fd);
	return -1;
}

int net_connect_ip(const struct ip_addr *ip, unsigned int port, const struct ip_addr *my_ip)
{
	union sockaddr_union so;
	int fd;

	// A source address of the other family cannot be bound to this socket, so it is dropped with a
	// warning and the system chooses one.
	if (my_ip != NULL && ip->family != my_ip->family) {
		i_warning("net_connect_ip(): ip->family != my_ip->family");
		my_ip = NULL;
	}

	fd = socket(ip->family, SOCK_STREAM, 0);
	if (fd == -1) {
		i_error("socket() failed: %m");
		return -1;
	}
	set_sockopt_flag(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", 1);
	set_sockopt_flag(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1);
	// Has to precede connect(), which would otherwise block until the peer answers.
	net_set_nonblock(fd, true);

	if (my_ip != NULL) {
		// No port is set, so bind() fixes the source address and leaves the port to the system.
		memset(&so, 0, sizeof(so));
		sin_set_ip(&so, my_ip);
		if (bind(fd, &so.sa, sin_len(&so)) == -1) {
			i_error("bind(%s) failed: %m", net_ip2addr(my_ip));
			close_keep_errno(fd);
			return -1;
		}
	}

	memset(&so, 0, sizeof(so));
	sin_set_ip(&so, ip);
	sin_set_port(&so, port);
	return connect_or_close(fd, &so.sa, sin_len(&so));
}

// 0 with the path in sa, or -1 with EINVAL when it does not fit
static int unix_sockaddr_set(struct sockaddr_un *sa, const char *path)
{
	memset(sa, 0, sizeof(*sa));
	sa->sun_family = AF_UNIX;
	// A path that does not fit is refused rather than cut, as a shortened one would name a
	// different socket.
	if (i_strocpy(sa->sun_path, path, sizeof(sa->sun_path)) < 0) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

int net_connect_unix(const char *path)
{
	struct sockaddr_un sa;
	int fd;

	if (unix_sockaddr_set(&sa, path) < 0)
		return -1;

	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd == -1) {
		i_error("socket(%s) failed: %m", path);
		return -1;
	}
	net_set_nonblock(fd, true);
	return connect_or_close(fd, (struct sockaddr *)&sa, sizeof(sa));
}

// *port is both input and output: with 0 the system picks a free port, and the number really bound
// is written back. An address in use is returned in errno without being logged.
int net_listen(const struct ip_addr *my_ip, unsigned int *port, int backlog)
{
	union sockaddr_union so;
	struct ip_addr bound_ip;
	socklen_t len;
	int fd;

	memset(&so, 0, sizeof(so));
	if (my_ip != NULL)
		sin_set_ip(&so, my_ip);
	else {
		so.sin6.sin6_family = AF_INET6;
		so.sin6.sin6_addr = in6addr_any;
	}
	sin_set_port(&so, *port);

	fd = socket(so.sa.sa_family, SOCK_STREAM, 0);
	if (fd == -1 && my_ip == NULL && (errno == EINVAL || errno == EAFNOSUPPORT)) {
		// no IPv6 here; only the any-address may fall back to IPv4
		memset(&so, 0, sizeof(so));
		so.sin.sin_family = AF_INET;
		so.sin.sin_addr.s_addr = htonl(INADDR_ANY);
		sin_set_port(&so, *port);
		fd = socket(AF_INET, SOCK_STREAM, 0);
	}
	if (fd == -1) {
		i_error("socket() failed: %m");
		return -1;
	}

	set_sockopt_flag(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR", 1);
	set_sockopt_flag(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1);
	// an IPv6 any-address listener takes IPv4 connections too
	if (so.sa.sa_family == AF_INET6)
		set_sockopt_flag(fd, IPPROTO_IPV6, IPV6_V6ONLY, "IPV6_V6ONLY", 0);

	if (bind(fd, &so.sa, sin_len(&so)) < 0) {
		if (errno != EADDRINUSE) {
			// The address is taken from so because my_ip may be NULL and the family may have
			// changed in the fallback.
			sin_get_ip(&so, &bound_ip);
			i_error("bind(%s, %u) failed: %m", net_ip2addr(&bound_ip), *port);
		}
	} else {
		len = sizeof(so);
		if (getsockname(fd, &so.sa, &len) == 0) {
			*port = sin_get_port(&so);
			return listen_or_close(fd, backlog);
		}
		i_error("getsockname(%d) failed: %m", fd);
	}
	close_keep_errno(fd);
	return -1;
}

int net_listen_unix(const char *path, int backlog)
{
	struct sockaddr_un sa;
	int fd;

	if (unix_sockaddr_set(&sa, path) < 0)
		return -1;

	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd == -1) {
		i_error("socket() failed: %m");
		return -1;
	}
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
		return listen_or_close(fd, backlog);
	// Left to the caller without a log line, since net_listen_unix_unlink_stale() treats this
	// error as a reason to retry.
	if (errno != EADDRINUSE)
		i_error("bind(%s) failed: %m", path);
	close_keep_errno(fd);
	return -1;
}

// True when nobody listens on path and no socket is left there: a stale one
// has been removed.
static bool unix_socket_remove_stale(const char *path)
{
	struct stat st;
	int fd;

	fd = net_connect_unix(path);
	if (fd != -1) {
		// someone listens there
		net_disconnect(fd);
		return false;
	}
	// A refused connection is the sign of a socket file without a listener. Other errors, such as
	// missing permission, prove nothing, so the file stays.
	if (errno != ECONNREFUSED)
		return false;
	// connect() refuses other files too: remove only a socket
	if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode))
		return false;
	// ENOENT means that the file has gone in the meantime, which is just as good.
	if (unlink(path) < 0 && errno != ENOENT) {
		i_error("unlink(%s) failed: %m", path);
		return false;
	}
	return true;
}

int net_listen_unix_unlink_stale(const char *path, int backlog)
{
	// At most two tries: if the path is in use again after the removal, another process has taken
	// it and -1 is returned.
	for (unsigned int attempt = 1;; attempt++) {
		int fd = net_listen_unix(path, backlog);
		if (fd != -1)
			return fd;
		if (errno != EADDRINUSE || attempt == 2)
			return -1;
		if (!unix_socket_remove_stale(path)) {
			// Restores the reason of the failed bind, as the check has changed errno.
			errno = EADDRINUSE;
			return -1;
		}
	}
}

// Returns the new descriptor, -1 when there is no connection to take just now, or -2 when accept()
// failed for another reason.
int net_accept(int fd, struct ip_addr *addr, unsigned int *port)
{
	union sockaddr_union so;
	socklen_t len;
	int ret;

	i_assert(fd >= 0);

	do {
		// accept() overwrites len, so it is set again for every retry.
		len = sizeof(so);
		ret = accept(fd, &so.sa, &len);
	} while (ret < 0 && errno == EINTR);
	if (ret < 0)
		return errno == EAGAIN || errno == ECONNABORTED ? -1 : -2;

	sin_get_ip_port(&so, addr, port);
	return ret;
}

// get is getsockname() or getpeername().
static int net_getname(int fd, int (*get)(int, struct sockaddr *, socklen_t *),
		       struct ip_addr *addr, unsigned int *port)
{
	union sockaddr_union so;
	socklen_t len = sizeof(so);

	i_assert(fd >= 0);

	if (get(fd, &so.sa, &len) < 0)
		return -1;
	sin_get_ip_port(&so, addr, port);
	return 0;
}

int net_getsockname(int fd, struct ip_addr *addr, unsigned int *port)
{
	return net_getname(fd, getsockname, addr, port);
}

int net_getpeername(int fd, struct ip_addr *addr, unsigned int *port)
{
	return net_getname(fd, getpeername, addr, port);
}

// Returns the number of bytes taken, which may be less than len, 0 when the call should be
// repeated later, -2 when the peer is gone, or -1 on other errors.
ssize_t net_transmit(int fd, const void *data, size_t len)
{
	ssize_t ret;

	i_assert(fd >= 0);
	i_assert(len <= SSIZE_T_MAX);

	// a vanished peer is a result here, not a signal
	ret = send(fd, data, len, MSG_NOSIGNAL);
	if (ret >= 0)
		return ret;
	if (errno == EINTR || errno == EAGAIN)
		return 0;
	return errno == EPIPE ? -2 : -1;
}

ssize_t net_receive(int fd, void *buf, size_t len)
{
	ssize_t ret;

	i_assert(fd >= 0);
	i_assert(len <= SSIZE_T_MAX);

	ret = read(fd, buf, len);
	if (ret == 0) {
		// An orderly end of the stream has no error, so errno is cleared to tell it from a reset
		// or a timeout, which return -2 too.
		errno = 0;
		return -2;
	}
	if (ret > 0)
		return ret;
	// Nothing to read yet is 0, which therefore never means end of stream here, unlike with
	// read().
	if (errno == EINTR || errno == EAGAIN)
		return 0;
	return errno == ECONNRESET || errno == ETIMEDOUT ? -2 : -1;
}

void net_disconnect(int fd)
{
	if (close(fd) < 0)
		i_error("net_disconnect() failed: %m");
}

void net_set_nonblock(int fd, bool nonblock)
{
	// Fatal, because callers rely on the mode and a blocking descriptor could stall the process.
	if (fd_set_nonblock(fd, nonblock) < 0)
		i_fatal("fd_set_nonblock(%d) failed: %m", fd);
}

// While corked, TCP holds back partial segments; removing the cork sends what has gathered.
// Failure is returned and not logged.
int net_set_cork(int fd, bool cork)
{
	int value = cork ? 1 : 0;

	return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

// Returns the pending socket error as an errno value, 0 if there is none. Reading it also clears
// it, so a second call does not report the same error.
int net_geterror(int fd)
{
	int data;
	socklen_t len = sizeof(data);

	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &data, &len) < 0) {
		i_error("getsockopt(%d, SO_ERROR) failed: %m", fd);
		return -1;
	}
	return data;
}
