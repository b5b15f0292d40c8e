// Network helpers: an IPv4/IPv6 address record, its text forms, range matching and
// the socket steps, with the system's errors folded into a few result codes.
#ifndef NETWORK_H
#define NETWORK_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

struct ip_addr {
	unsigned short family;
	// network byte order; IPv4 uses the first 4 bytes
	union {
		struct in6_addr ip6;
		struct in_addr ip4;
	} u;
};

#define IPADDR_IS_V4(ip) ((ip)->family == AF_INET)
#define IPADDR_IS_V6(ip) ((ip)->family == AF_INET6)

// addresses and names
void net_get_ip_any4(struct ip_addr *ip);
void net_get_ip_any6(struct ip_addr *ip);
bool net_ip_compare(const struct ip_addr *ip1, const struct ip_addr *ip2);
unsigned int net_ip_hash(const struct ip_addr *ip);

// 0, or -1 when the text is not an address
int net_addr2ip(const char *addr, struct ip_addr *ip);
// data-stack text, or NULL
const char *net_ip2addr(const struct ip_addr *ip);
// 0 when src is an IPv4-mapped IPv6 address (dest then holds the IPv4 one), else -1
int net_ipv6_mapped_ipv4_convert(const struct ip_addr *src, struct ip_addr *dest);
// "address[/bits]": 0, or -1
int net_parse_range(const char *network, struct ip_addr *ip_r, unsigned int *bits_r);
bool net_is_in_network(const struct ip_addr *ip, const struct ip_addr *net_ip,
		       unsigned int bits);
bool is_ipv4_address(const char *addr);
bool is_ipv6_address(const char *addr);

// 0 and a data-stack array of ips, or the resolver's error code
int net_gethostbyname(const char *addr, struct ip_addr **ips, int *ips_count);
const char *net_gethosterror(int error);
bool net_hosterror_notfound(int error);
const char *net_getservbyport(unsigned short port);

// sockets: each returns the descriptor, or -1
int net_connect_ip(const struct ip_addr *ip, unsigned int port,
		   const struct ip_addr *my_ip);
int net_connect_unix(const char *path);
// my_ip NULL listens on the any-address (IPv6 and IPv4 where possible);
// *port 0 asks the system for one and receives it
int net_listen(const struct ip_addr *my_ip, unsigned int *port, int backlog);
int net_listen_unix(const char *path, int backlog);
int net_listen_unix_unlink_stale(const char *path, int backlog);
// the new socket; -1 when nothing is waiting or the connection was aborted,
// -2 for other errors
int net_accept(int fd, struct ip_addr *addr, unsigned int *port);

// 0, or -1 (net_getsockname also when fd is not a socket)
int net_getsockname(int fd, struct ip_addr *addr, unsigned int *port);
int net_getpeername(int fd, struct ip_addr *addr, unsigned int *port);

// bytes sent; 0 when interrupted or it would block; -2 when the peer is gone
// (EPIPE); -1 for other errors
ssize_t net_transmit(int fd, const void *data, size_t len);
// bytes read; 0 when interrupted or nothing is there yet; -2 at the end of the
// stream (errno 0), ECONNRESET or ETIMEDOUT; -1 for other errors
ssize_t net_receive(int fd, void *buf, size_t len);

void net_disconnect(int fd);
void net_set_nonblock(int fd, bool nonblock);
int net_set_cork(int fd, bool cork);
// the socket's pending error, or -1
int net_geterror(int fd);

#endif
