// Tests of the network helpers: address texts, comparison, ranges, the resolver, TCP and
// Unix sockets end to end, and the errors and result codes of every socket step.
#include "lib.h"
#include "network.h"
#include "unlink-directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/un.h>
#include <vector>

namespace {

// Runs the net_* helpers over real loopback TCP and Unix sockets. The fixture opens a t_push()
// frame and a private directory for each test; TearDown closes the descriptors registered with
// keep(), then removes the directory and pops the frame. listen_on(), connected() and accept_one()
// build connections from the helpers under test, with wait_for() limiting each wait to five
// seconds. A test that closes a registered descriptor itself has to take it out of fds as well.
class NetworkTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		frame = t_push();
		char tmpl[] = "/tmp/test-network.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		for (int fd : fds)
			close(fd);
		EXPECT_EQ(unlink_directory(dir.c_str(), true), 0);
		t_pop_check(&frame);
	}

	// Registers a descriptor for closing in TearDown and passes it through, so a call can be
	// wrapped in place. Negative results are returned but not stored, which lets callers check
	// failures as usual.
	int keep(int fd)
	{
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}

	static struct ip_addr ip(const char *text)
	{
		struct ip_addr addr;
		// EXPECT rather than ASSERT, because the fatal form returns without a value and does not
		// compile in a function that returns one.
		EXPECT_EQ(net_addr2ip(text, &addr), 0) << text;
		return addr;
	}

	static bool wait_for(int fd, short events)
	{
		struct pollfd pfd = { fd, events, 0 };
		// poll() returns the number of ready descriptors, so 1 is success, 0 a timeout and -1 an
		// error. Error and hangup conditions count as ready even when not asked for, so a refused
		// connect ends the wait too.
		return poll(&pfd, 1, 5000) == 1;
	}

	// A listener on a loopback address with a port chosen by the system.
	int listen_on(const char *addr, unsigned int *port)
	{
		struct ip_addr my_ip = ip(addr);
		*port = 0;
		int fd = keep(net_listen(&my_ip, port, 16));
		EXPECT_GE(fd, 0) << addr;
		EXPECT_NE(*port, 0U);
		return fd;
	}

	int accept_one(int listen_fd, struct ip_addr *addr, unsigned int *port)
	{
		EXPECT_TRUE(wait_for(listen_fd, POLLIN));
		int fd = keep(net_accept(listen_fd, addr, port));
		EXPECT_GE(fd, 0);
		return fd;
	}

	// A connected pair over a loopback address: client first, server second.
	std::pair<int, int> connected(const char *addr)
	{
		unsigned int port;
		int listen_fd = listen_on(addr, &port);
		struct ip_addr server_ip = ip(addr);
		int client = keep(net_connect_ip(&server_ip, port, NULL));
		EXPECT_GE(client, 0);
		int server = accept_one(listen_fd, NULL, NULL);
		// A connect still in progress completes when the socket becomes writable, so after this
		// wait the pair can carry data in both directions.
		EXPECT_TRUE(wait_for(client, POLLOUT));
		return { client, server };
	}

	// Machines without IPv6 skip the IPv6 cases.
	static bool have_ipv6_loopback()
	{
		struct sockaddr_in6 sin6;
		int fd = socket(AF_INET6, SOCK_STREAM, 0);
		if (fd < 0)
			return false;
		// Zeroing leaves the port at 0, so bind() picks a free one and fails only over the
		// address. Creating the socket is not proof enough: a system may know the family and yet
		// have no ::1 configured.
		memset(&sin6, 0, sizeof(sin6));
		sin6.sin6_family = AF_INET6;
		sin6.sin6_addr = in6addr_loopback;
		bool ok = bind(fd, (struct sockaddr *)&sin6, sizeof(sin6)) == 0;
		close(fd);
		return ok;
	}

	std::string path(const char *name) const { return dir + "/" + name; }

	unsigned int frame = 0;
	std::string dir;
	std::vector<int> fds;
};

TEST_F(NetworkTest, AddressText)
{
	static const struct {
		const char *text;
		int family;
		const char *printed;
	} cases[] = {
		{ "127.0.0.1", AF_INET, "127.0.0.1" },
		{ "10.1.2.3", AF_INET, "10.1.2.3" },
		{ "1.2.3", AF_INET, "1.2.0.3" },
		{ "::1", AF_INET6, "::1" },
		{ "::", AF_INET6, "::" },
		{ "fe80:0:0::1:2", AF_INET6, "fe80::1:2" },
		{ "::ffff:10.1.2.3", AF_INET6, "::ffff:10.1.2.3" },
	};
	for (const auto &c : cases) {
		struct ip_addr addr;
		ASSERT_EQ(net_addr2ip(c.text, &addr), 0) << c.text;
		EXPECT_EQ(addr.family, c.family) << c.text;
		EXPECT_STREQ(net_ip2addr(&addr), c.printed) << c.text;
	}

	struct ip_addr addr;
	for (const char *bad : { "", "1.2.3.4.5", "256.1.1.1", "host", "::g", "1:2:3:4:5:6:7:8:9", ":::" })
		EXPECT_EQ(net_addr2ip(bad, &addr), -1) << bad;

	// A family that is neither IPv4 nor IPv6 has no text form, and the answer is NULL rather than
	// an empty string.
	memset(&addr, 0, sizeof(addr));
	addr.family = AF_UNIX;
	EXPECT_EQ(net_ip2addr(&addr), nullptr);
}

TEST_F(NetworkTest, AnyAddressesCompareAndHash)
{
	struct ip_addr any4, any6;
	net_get_ip_any4(&any4);
	net_get_ip_any6(&any6);
	EXPECT_STREQ(net_ip2addr(&any4), "0.0.0.0");
	EXPECT_STREQ(net_ip2addr(&any6), "::");
	EXPECT_FALSE(net_ip_compare(&any4, &any6));

	struct ip_addr a = ip("10.1.2.3"), b = ip("10.1.2.3"), c = ip("10.1.2.4");
	EXPECT_TRUE(net_ip_compare(&a, &b));
	EXPECT_FALSE(net_ip_compare(&a, &c));
	// The IPv4 hash is the 32-bit address itself, as stored in network byte order.
	EXPECT_EQ(net_ip_hash(&a), a.u.ip4.s_addr);

	// The first two are different spellings of the same 16 bytes, so they must compare equal and
	// also hash alike.
	struct ip_addr v6a = ip("fe80::1"), v6b = ip("fe80:0::1"), v6c = ip("fe80::2");
	EXPECT_TRUE(net_ip_compare(&v6a, &v6b));
	EXPECT_FALSE(net_ip_compare(&v6a, &v6c));
	EXPECT_EQ(net_ip_hash(&v6a), net_ip_hash(&v6b));
	EXPECT_NE(net_ip_hash(&v6a), net_ip_hash(&v6c));
	// the shifted-in bytes: 0xfe 0x80, then 13 zeros and 1
	unsigned int h = 0;
	for (int byte : { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }) {
		h = (h << 4) + byte;
		// The top four bits are folded into bits 4 to 7 and cleared, before the next shift would
		// push them out. After 0xfe and 0x80, h is 0x1060; four zero bytes later it is 0x10600000,
		// so g is 0x10000000 and h becomes 0x00600010.
		unsigned int g = h & 0xf0000000U;
		if (g != 0)
			h ^= g ^ (g >> 24);
	}
	EXPECT_EQ(net_ip_hash(&v6a), h);

	// an IPv4 address is not its IPv4-mapped IPv6 form
	struct ip_addr mapped = ip("::ffff:10.1.2.3"), converted;
	EXPECT_FALSE(net_ip_compare(&a, &mapped));
	ASSERT_EQ(net_ipv6_mapped_ipv4_convert(&mapped, &converted), 0);
	EXPECT_TRUE(net_ip_compare(&a, &converted));
	EXPECT_EQ(net_ipv6_mapped_ipv4_convert(&v6a, &converted), -1);
	EXPECT_EQ(net_ipv6_mapped_ipv4_convert(&a, &converted), -1);
	// This form has zeros where a mapped address has ffff, so it is refused like any other IPv6
	// address.
	struct ip_addr compat = ip("::10.1.2.3");
	EXPECT_EQ(net_ipv6_mapped_ipv4_convert(&compat, &converted), -1);
}

TEST_F(NetworkTest, ParseRange)
{
	// Without a slash the range is a single address, hence 32 or 128 bits. A length must be a
	// plain number no larger than the family's width: an empty one, trailing text, a sign and a
	// value too big for 32 bits are all refused.
	static const struct {
		const char *text;
		int ret;
		unsigned int bits;
	} cases[] = {
		{ "10.0.0.0/8", 0, 8 },
		{ "10.0.0.0", 0, 32 },
		{ "10.0.0.0/0", 0, 0 },
		{ "10.0.0.0/32", 0, 32 },
		{ "10.0.0.0/33", -1, 0 },
		{ "10.0.0.0/", -1, 0 },
		{ "10.0.0.0/8x", -1, 0 },
		{ "10.0.0.0/-1", -1, 0 },
		{ "10.0.0.0/99999999999", -1, 0 },
		{ "::1", 0, 128 },
		{ "fe80::/10", 0, 10 },
		{ "::/128", 0, 128 },
		{ "::/129", -1, 0 },
		{ "nothing/8", -1, 0 },
	};
	for (const auto &c : cases) {
		struct ip_addr addr;
		// A value that no case expects, so a successful call that stored nothing would be noticed.
		// After a failure bits is not looked at.
		unsigned int bits = 12345;
		EXPECT_EQ(net_parse_range(c.text, &addr, &bits), c.ret) << c.text;
		if (c.ret == 0) {
			EXPECT_EQ(bits, c.bits) << c.text;
		}
	}
}

TEST_F(NetworkTest, IsInNetwork)
{
	static const struct {
		const char *ip, *net;
		// The count of leading bits that must agree. The last bytes 3 and 2 are 11 and 10 in
		// binary, so they agree for 31 bits but not for 32. fec0 and fe80 first differ in the
		// tenth bit, so /10 already separates them.
		unsigned int bits;
		bool in;
	} cases[] = {
		{ "10.1.2.3", "10.0.0.0", 8, true },
		{ "10.1.2.3", "10.0.0.0", 16, false },
		{ "10.1.2.3", "10.1.2.3", 32, true },
		{ "10.1.2.3", "10.1.2.2", 32, false },
		{ "10.1.2.3", "10.1.2.2", 31, true },
		{ "10.1.2.3", "10.1.2.0", 30, true },
		{ "10.1.2.4", "10.1.2.0", 30, false },
		{ "10.1.2.3", "192.168.0.1", 0, true },
		{ "::ffff:10.1.2.3", "10.0.0.0", 8, true },
		{ "::ffff:10.1.2.3", "11.0.0.0", 8, false },
		{ "10.1.2.3", "::ffff:10.1.2.3", 8, false },
		{ "::1", "10.0.0.0", 0, false },
		{ "fe80::1:2", "fe80::", 10, true },
		{ "fec0::1", "fe80::", 10, false },
		{ "fe80::1", "fe80::2", 127, false },
		{ "fe80::1", "fe80::", 64, true },
		{ "fe80::1", "::2", 0, true },
	};
	for (const auto &c : cases) {
		struct ip_addr addr = ip(c.ip), net = ip(c.net);
		EXPECT_EQ(net_is_in_network(&addr, &net, c.bits), c.in)
			<< c.ip << " in " << c.net << "/" << c.bits;
	}

	struct ip_addr v6 = ip("fe80::1"), other;
	memset(&other, 0, sizeof(other));
	other.family = AF_UNIX;
	// Mixing IPv4 and IPv6 merely gives false in the table above; a network of some other family
	// against an IPv6 address is a caller's error and panics.
	EXPECT_DEATH(net_is_in_network(&v6, &other, 8),
		     "assertion failed: \\(IPADDR_IS_V6\\(ip\\) == IPADDR_IS_V6\\(net_ip\\)\\)");
}

TEST_F(NetworkTest, AddressClasses)
{
	EXPECT_TRUE(is_ipv4_address("127.0.0.1"));
	EXPECT_TRUE(is_ipv4_address(""));
	EXPECT_FALSE(is_ipv4_address("127.0.0.a"));
	EXPECT_FALSE(is_ipv4_address("::1"));
	EXPECT_TRUE(is_ipv6_address("fe80::AbC1"));
	EXPECT_TRUE(is_ipv6_address(""));
	EXPECT_FALSE(is_ipv6_address("fe80::g"));
	EXPECT_FALSE(is_ipv6_address("::ffff:10.1.2.3"));
}

TEST_F(NetworkTest, Resolver)
{
	struct ip_addr *ips = NULL;
	int count = -1;

	// Numeric texts need no name server, so exactly one address is expected whatever the machine's
	// resolver setup.
	ASSERT_EQ(net_gethostbyname("127.0.0.1", &ips, &count), 0);
	ASSERT_EQ(count, 1);
	EXPECT_STREQ(net_ip2addr(&ips[0]), "127.0.0.1");
	ASSERT_EQ(net_gethostbyname("::1", &ips, &count), 0);
	ASSERT_EQ(count, 1);
	EXPECT_EQ(ips[0].family, AF_INET6);
	EXPECT_STREQ(net_ip2addr(&ips[0]), "::1");

	EXPECT_TRUE(net_hosterror_notfound(EAI_NONAME));
#ifdef EAI_NODATA
	EXPECT_TRUE(net_hosterror_notfound(EAI_NODATA));
#endif
	// EAI_AGAIN is a temporary failure and says nothing about whether the name exists, so it must
	// not count as not found.
	EXPECT_FALSE(net_hosterror_notfound(EAI_AGAIN));
	EXPECT_STREQ(net_gethosterror(EAI_NONAME), gai_strerror(EAI_NONAME));
	EXPECT_DEATH(net_gethosterror(0), "assertion failed: \\(error != 0\\)");

	// The port name comes from the system's services database. This check stands last so that
	// skipping it cuts off none of the others.
	if (access("/etc/services", R_OK) < 0)
		GTEST_SKIP() << "no /etc/services";
	EXPECT_STREQ(net_getservbyport(25), "smtp");
}

TEST_F(NetworkTest, TcpRoundTripIPv4)
{
	unsigned int port, peer_port, client_port;
	struct ip_addr peer, addr, loopback = ip("127.0.0.1");
	int listen_fd = listen_on("127.0.0.1", &port);

	int client = keep(net_connect_ip(&loopback, port, &loopback));
	ASSERT_GE(client, 0);
	int server = accept_one(listen_fd, &peer, &peer_port);
	ASSERT_GE(server, 0);
	ASSERT_TRUE(wait_for(client, POLLOUT));
	EXPECT_EQ(net_geterror(client), 0);

	EXPECT_STREQ(net_ip2addr(&peer), "127.0.0.1");
	ASSERT_EQ(net_getsockname(client, &addr, &client_port), 0);
	// Both ends must agree: the local port of the client is the peer port that net_accept()
	// reported.
	EXPECT_EQ(client_port, peer_port);
	EXPECT_TRUE(net_ip_compare(&addr, &loopback));
	ASSERT_EQ(net_getpeername(client, &addr, &peer_port), 0);
	EXPECT_EQ(peer_port, port);
	EXPECT_EQ(net_getsockname(listen_fd, NULL, &peer_port), 0);
	EXPECT_EQ(peer_port, port);

	// nothing waiting yet: 0 from a non-blocking read
	char buf[16];
	EXPECT_EQ(net_receive(client, buf, sizeof(buf)), 0);

	// A leftover EAGAIN must not make a successful send look like one that would block.
	errno = EAGAIN;
	EXPECT_EQ(net_transmit(client, "hello", 5), 5);
	ASSERT_TRUE(wait_for(server, POLLIN));
	EXPECT_EQ(net_receive(server, buf, sizeof(buf)), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");

	EXPECT_EQ(net_set_cork(client, true), 0);
	EXPECT_EQ(net_set_cork(client, false), 0);

	// the peer closes: end of stream with errno 0
	net_disconnect(server);
	// The number is closed already and may be reused, so TearDown must not close it again.
	fds.erase(std::find(fds.begin(), fds.end(), server));
	ASSERT_TRUE(wait_for(client, POLLIN));
	// The stale EINVAL proves that the end of the stream resets errno to 0, which tells an orderly
	// close from a broken connection. The result is -2, as opposed to the 0 above for no data yet.
	errno = EINVAL;
	EXPECT_EQ(net_receive(client, buf, sizeof(buf)), -2);
	EXPECT_EQ(errno, 0);
}

TEST_F(NetworkTest, TcpRoundTripIPv6)
{
	if (!have_ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback";
	auto [client, server] = connected("::1");
	struct ip_addr addr;
	unsigned int port;
	char buf[4];

	ASSERT_EQ(net_getpeername(server, &addr, &port), 0);
	EXPECT_STREQ(net_ip2addr(&addr), "::1");
	EXPECT_EQ(net_transmit(server, "v6", 2), 2);
	ASSERT_TRUE(wait_for(client, POLLIN));
	EXPECT_EQ(net_receive(client, buf, sizeof(buf)), 2);
}

TEST_F(NetworkTest, AnyAddressTakesBothFamilies)
{
	if (!have_ipv6_loopback())
		GTEST_SKIP() << "no IPv6 loopback";
	unsigned int port = 0;
	int listen_fd = keep(net_listen(NULL, &port, 16));
	ASSERT_GE(listen_fd, 0);
	ASSERT_NE(port, 0U);

	for (const char *addr : { "127.0.0.1", "::1" }) {
		struct ip_addr target = ip(addr), peer, peer4;
		int client = keep(net_connect_ip(&target, port, NULL));
		ASSERT_GE(client, 0) << addr;
		ASSERT_GE(accept_one(listen_fd, &peer, NULL), 0) << addr;
		if (net_ipv6_mapped_ipv4_convert(&peer, &peer4) == 0)
			peer = peer4;
		EXPECT_TRUE(net_ip_compare(&peer, &target)) << addr;
	}
}

TEST_F(NetworkTest, SendToClosedWriteSide)
{
	auto [client, server] = connected("127.0.0.1");

	ASSERT_EQ(shutdown(client, SHUT_WR), 0);
	// The server end is still open, so the failure comes from the client's own shutdown. It is
	// reported as -2, connection gone, not as -1.
	EXPECT_EQ(net_transmit(client, "x", 1), -2);
	EXPECT_EQ(errno, EPIPE);
	(void)server;
}

TEST_F(NetworkTest, ListenErrors)
{
	unsigned int port;
	listen_on("127.0.0.1", &port);

	// the port is taken: a result, not a log line
	struct ip_addr loopback = ip("127.0.0.1");
	unsigned int same = port;
	testing::internal::CaptureStderr();
	EXPECT_EQ(net_listen(&loopback, &same, 16), -1);
	EXPECT_EQ(errno, EADDRINUSE);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

	// an address of no interface here (nothing is sent: bind fails)
	struct ip_addr foreign = ip("192.0.2.1");
	unsigned int any_port = 0;
	// Unlike the taken port above, this bind() failure is logged by the helper itself, and errno
	// must survive the logging.
	testing::internal::CaptureStderr();
	EXPECT_EQ(net_listen(&foreign, &any_port, 16), -1);
	EXPECT_EQ(errno, EADDRNOTAVAIL);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Error: bind(192.0.2.1, 0) failed: " + std::string(strerror(EADDRNOTAVAIL)) + "\n");
}

TEST_F(NetworkTest, ConnectErrors)
{
	unsigned int port;
	int listen_fd = listen_on("127.0.0.1", &port);
	// Closing the listener yields a port number that was valid a moment ago and now has nobody
	// listening on it.
	close(listen_fd);
	fds.erase(std::find(fds.begin(), fds.end(), listen_fd));

	// refused: at once, or as the pending error of the socket
	struct ip_addr loopback = ip("127.0.0.1");
	int fd = keep(net_connect_ip(&loopback, port, NULL));
	if (fd < 0)
		EXPECT_EQ(errno, ECONNREFUSED);
	else {
		ASSERT_TRUE(wait_for(fd, POLLOUT));
		// Being writable does not mean being connected: the outcome of a delayed connect has to be
		// fetched from the socket.
		EXPECT_EQ(net_geterror(fd), ECONNREFUSED);
	}

	struct ip_addr v6 = ip("::1");
	testing::internal::CaptureStderr();
	// Only the warning is checked. With no listener on the port the connect may fail at once or
	// later, and keep() takes either result.
	fd = keep(net_connect_ip(&loopback, port, &v6));
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Warning: net_connect_ip(): ip->family != my_ip->family\n");

	struct ip_addr foreign = ip("192.0.2.1");
	testing::internal::CaptureStderr();
	EXPECT_EQ(net_connect_ip(&loopback, port, &foreign), -1);
	EXPECT_EQ(errno, EADDRNOTAVAIL);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Error: bind(192.0.2.1) failed: " + std::string(strerror(EADDRNOTAVAIL)) + "\n");
}

TEST_F(NetworkTest, AcceptResults)
{
	unsigned int port;
	int listen_fd = listen_on("127.0.0.1", &port);

	// Without this, accepting with no client waiting could block the test forever.
	net_set_nonblock(listen_fd, true);
	EXPECT_EQ(net_accept(listen_fd, NULL, NULL), -1);
	EXPECT_EQ(errno, EAGAIN);

	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	keep(pipe_fds[0]);
	keep(pipe_fds[1]);
	// A descriptor that can never accept gives -2, while -1 above means that nothing is waiting
	// and the call may be repeated.
	EXPECT_EQ(net_accept(pipe_fds[0], NULL, NULL), -2);

	// not a socket
	EXPECT_EQ(net_getsockname(pipe_fds[0], NULL, NULL), -1);
	EXPECT_EQ(net_getpeername(pipe_fds[0], NULL, NULL), -1);
	EXPECT_EQ(net_set_cork(pipe_fds[0], true), -1);
	testing::internal::CaptureStderr();
	EXPECT_EQ(net_geterror(pipe_fds[0]), -1);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("getsockopt("), std::string::npos);

	char buf[4];
	// The offset picks a number far above those in use, for a descriptor that is not open. It
	// gives -1, as does the pipe end below, and not the -2 of a closed connection.
	EXPECT_EQ(net_receive(pipe_fds[0] + 1000, buf, sizeof(buf)), -1);
	EXPECT_EQ(net_transmit(pipe_fds[1], "x", 1), -1);
}

TEST_F(NetworkTest, AssertionsAndFatalErrors)
{
	char buf[4];

	EXPECT_DEATH(net_accept(-1, NULL, NULL), "assertion failed: \\(fd >= 0\\)");
	EXPECT_DEATH(net_getsockname(-1, NULL, NULL), "assertion failed: \\(fd >= 0\\)");
	EXPECT_DEATH(net_getpeername(-1, NULL, NULL), "assertion failed: \\(fd >= 0\\)");
	EXPECT_DEATH(net_transmit(-1, "x", 1), "assertion failed: \\(fd >= 0\\)");
	EXPECT_DEATH(net_receive(-1, buf, 1), "assertion failed: \\(fd >= 0\\)");
	// Descriptor 0 passes the fd check, so the length is what stops the call. One byte more than
	// SSIZE_T_MAX could not be reported in a signed result.
	EXPECT_DEATH(net_transmit(0, "x", SSIZE_T_MAX + 1),
		     "assertion failed: \\(len <= SSIZE_T_MAX\\)");
	// A fatal error exits with status 89 instead of aborting like a failed assertion, so the exact
	// exit code is checked.
	EXPECT_EXIT(net_set_nonblock(-1, true), testing::ExitedWithCode(89),
		    "Fatal: fd_set_nonblock\\(-1\\) failed: Bad file descriptor");

	testing::internal::CaptureStderr();
	// Here a bad descriptor is only logged, and the process goes on.
	net_disconnect(-1);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Error: net_disconnect() failed: Bad file descriptor\n");
}

TEST_F(NetworkTest, UnixSockets)
{
	std::string sock = path("sock");
	int listen_fd = keep(net_listen_unix(sock.c_str(), 4));
	ASSERT_GE(listen_fd, 0);

	int client = keep(net_connect_unix(sock.c_str()));
	ASSERT_GE(client, 0);
	struct ip_addr addr;
	// Starts at 1 so that the 0 expected below must have been stored by net_accept().
	unsigned int port = 1;
	int server = accept_one(listen_fd, &addr, &port);
	ASSERT_GE(server, 0);
	EXPECT_EQ(addr.family, AF_UNIX);
	EXPECT_EQ(port, 0U);
	// Corking is a TCP option, so it is refused on a Unix socket.
	EXPECT_EQ(net_set_cork(client, true), -1);
	ASSERT_EQ(net_getsockname(listen_fd, &addr, &port), 0);
	EXPECT_EQ(addr.family, AF_UNIX);
	// Apart from the family, the address must be all zeros, so no leftover bytes reach a caller
	// who compares or hashes it.
	struct ip_addr zero;
	memset(&zero, 0, sizeof(zero));
	EXPECT_EQ(memcmp(&addr.u, &zero.u, sizeof(zero.u)), 0);

	// the path is taken: a result, not a log line
	testing::internal::CaptureStderr();
	EXPECT_EQ(net_listen_unix(sock.c_str(), 4), -1);
	EXPECT_EQ(errno, EADDRINUSE);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

	// nobody there
	EXPECT_EQ(net_connect_unix(path("missing").c_str()), -1);
	EXPECT_EQ(errno, ENOENT);

	// The x's alone fill sun_path, and the directory comes on top, so the path cannot fit. It must
	// be refused, not cut short to some other path. sizeof does not evaluate the null pointer.
	std::string too_long = dir + "/" + std::string(sizeof(((struct sockaddr_un *)0)->sun_path), 'x');
	EXPECT_EQ(net_listen_unix(too_long.c_str(), 4), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(net_connect_unix(too_long.c_str()), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(NetworkTest, UnixUnlinkStale)
{
	std::string sock = path("stale");

	// a socket file left behind by a listener that is gone
	int old_fd = net_listen_unix(sock.c_str(), 4);
	ASSERT_GE(old_fd, 0);
	close(old_fd);
	int fd = keep(net_listen_unix_unlink_stale(sock.c_str(), 4));
	ASSERT_GE(fd, 0);
	// Connecting proves that the path now leads to the new listener, not to the dead socket file.
	EXPECT_GE(keep(net_connect_unix(sock.c_str())), 0);

	// a live listener stays
	EXPECT_EQ(net_listen_unix_unlink_stale(sock.c_str(), 4), -1);
	EXPECT_EQ(errno, EADDRINUSE);
	// The refused call must not have unlinked the path, or clients could no longer reach the
	// running listener.
	EXPECT_GE(keep(net_connect_unix(sock.c_str())), 0);

	// a file that is not a socket is never removed
	std::string plain = path("plain");
	int file_fd = open(plain.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(file_fd, 0);
	close(file_fd);
	EXPECT_EQ(net_listen_unix_unlink_stale(plain.c_str(), 4), -1);
	EXPECT_EQ(errno, EADDRINUSE);
	// The result equals that of a live listener, so only the file's presence shows that nothing
	// was unlinked.
	EXPECT_EQ(access(plain.c_str(), F_OK), 0);

	// a directory it cannot create the socket in
	std::string missing_dir = path("nodir/sock");
	testing::internal::CaptureStderr();
	EXPECT_EQ(net_listen_unix_unlink_stale(missing_dir.c_str(), 4), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "Error: bind(" + missing_dir + ") failed: " + strerror(ENOENT) + "\n");
}

} // namespace
