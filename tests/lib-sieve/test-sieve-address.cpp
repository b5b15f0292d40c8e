// Tests of address parsing: script addresses to their normalized form or exact error, and SMTP
// envelope paths to their local part and domain, the null path or rejection.
#include "lib.h"
#include "str.h"
#include "sieve-address.h"

#include "sieve-fixture.h"

#include <string>

namespace {

// A row sets either the normalized form or the error and leaves the other NULL; the loop below
// decides by the normalized form which checks apply.
struct script_address_case {
	std::string address;
	// NULL when the address is invalid.
	const char *normalized;
	// The error when it is invalid.
	const char *error;
};

TEST(SieveAddress, ScriptAddresses)
{
	const std::string long_local(100, 'l');
	// The message shortens a long local part: of the 100 letters 77 remain, and with the three
	// dots that makes 80 characters. It is a named variable because the table keeps a pointer into
	// it.
	const std::string long_error =
		"invalid or lonely local part '" + std::string(77, 'l') + "...' (expecting '@')";
	const script_address_case cases[] = {
		{ "user@example.com", "user@example.com", NULL },
		{ "User.Name@EXAMPLE.Com", "User.Name@example.com", NULL },
		{ "  user @ example . com  ", "user@example.com", NULL },
		{ "(who) user@example.com (why)", "user@example.com", NULL },
		{ "John Doe <John@Example.ORG>", "John@example.org", NULL },
		{ "\"Doe, John\" <john@example.org>", "john@example.org", NULL },
		{ "<john@example.org>", "john@example.org", NULL },
		{ "user@[192.0.2.1]", "user@[192.0.2.1]", NULL },
		// A quoted local part stays one address.
		{ "\"john doe\"@Example.org", "\"john doe\"@example.org", NULL },
		{ "\"a\\\"b\"@example.org", "\"a\\\"b\"@example.org", NULL },
		// Text after the address never reaches the normalized form.
		{ "John <john@example.org> trailing", "john@example.org", NULL },
		{ "john@example.org\r\nBcc: victim@example.net", "john@example.org", NULL },
		{ "john@example.org>\r\nX: y", "john@example.org", NULL },
		{ "", NULL, "empty address" },
		{ "   \t ", NULL, "empty address" },
		{ "(only a comment)", NULL, "empty address" },
		{ "(unterminated", NULL, "empty address" },
		{ "john", NULL, "invalid or lonely local part 'john' (expecting '@')" },
		{ "john doe@example.org", NULL, "invalid or lonely local part 'john' (expecting '@')" },
		{ long_local, NULL, long_error.c_str() },
		{ "@example.org", NULL, "invalid local part" },
		{ ".john@example.org", NULL, "invalid local part" },
		{ "\"unterminated@example.org", NULL, "invalid local part" },
		// A bare CR or LF inside quotes would reach a header.
		{ "\"a\rb\"@example.org", NULL, "invalid local part" },
		{ "john@", NULL, "invalid or missing domain" },
		{ "john@ (c)", NULL, "invalid or missing domain" },
		{ "john@[1.2.3.4", NULL, "invalid or missing domain" },
		{ "john@[a\r\nb]", NULL, "invalid or missing domain" },
		{ "\"\"@example.org", NULL, "missing local part" },
		{ "John <john@example.org", NULL, "missing '>'" },
		{ "John <john@example.org (c)", NULL, "missing '>'" },
		{ "John <", NULL, "missing domain" },
		{ "John <  ", NULL, "missing domain" },
		{ "John < (x", NULL, "invalid characters after <" },
		{ "John <john@example.org> (x", NULL, "address ends with invalid characters" },
		{ "John <john>", NULL, "invalid or lonely local part 'john' (expecting '@')" },
		{ "John <@example.org>", NULL, "invalid local part" },
	};

	for (const script_address_case &c : cases) {
		// The rows share one test, so the address is attached to any failure message.
		SCOPED_TRACE(c.address);
		// The frame releases the row's temporary strings at its end, so they do not pile up over
		// the table.
		T_BEGIN {
			string_t *address = t_str_new_const(c.address.c_str(), c.address.size());
			const char *error = "unset";
			const char *normalized = sieve_address_normalize(address, &error);

			EXPECT_EQ(sieve_address_validate(address, NULL), c.normalized != NULL);
			if (c.normalized != NULL) {
				EXPECT_STREQ(normalized, c.normalized);
				// A success must leave the caller's error variable alone.
				EXPECT_STREQ(error, "unset");
			} else {
				EXPECT_EQ(normalized, nullptr);
				EXPECT_STREQ(error, c.error);
				// Reset so that the text checked next must come from the validation and not from
				// the call before it.
				error = "unset";
				// Validating has to refuse what normalizing refuses, and with the same message.
				EXPECT_FALSE(sieve_address_validate(address, &error));
				EXPECT_STREQ(error, c.error);
			}
		} T_END;
	}
}

struct envelope_case {
	const char *path;
	// Needed because the null path and a rejected path both have NULL parts in the table.
	bool valid;
	// Both NULL for the null path.
	const char *local_part;
	const char *domain;
};

TEST(SieveAddress, EnvelopePaths)
{
	// Unlike script addresses, envelope paths keep the case of the domain. Quotes and backslashes
	// stay in the local part, while a source route is dropped and must end in a colon. Bytes above
	// ASCII are accepted in an unquoted local part but not in a domain. When adding such a byte,
	// note that a hex escape takes in all hex digits after it, so the next character must not be
	// one.
	const envelope_case cases[] = {
		{ "", true, NULL, NULL },
		{ " \t ", true, NULL, NULL },
		{ "<>", true, NULL, NULL },
		{ " < > ", true, NULL, NULL },
		{ "user@example.com", true, "user", "example.com" },
		{ "<User@Example.COM>", true, "User", "Example.COM" },
		{ "\t< user . name @ example . com >\t", true, "user.name", "example.com" },
		{ "<@a.example,@b.example:user@example.com>", true, "user", "example.com" },
		{ "< @a.example , @b.example : user@example.com >", true, "user", "example.com" },
		{ "<\"john\\ doe\"@example.com>", true, "\"john\\ doe\"", "example.com" },
		{ "<\"a.b\"@example.com>", true, "\"a.b\"", "example.com" },
		{ "<user@[192.0.2.1]>", true, "user", "[192.0.2.1]" },
		{ "<user@[IPv6\\:1]>", true, "user", "[IPv6\\:1]" },
		{ "<user@exa-mple.com>", true, "user", "exa-mple.com" },
		{ "<\xc3\xbcser@example.com>", true, "\xc3\xbcser", "example.com" },
		{ "<user@[]>", false, NULL, NULL },
		{ "<user@[a b]>", false, NULL, NULL },
		{ "<user@[a\\\r]>", false, NULL, NULL },
		{ "<user@exa-.com>", false, NULL, NULL },
		{ "<user@-exa.com>", false, NULL, NULL },
		{ "<user@ex\xc3\xa4mple.com>", false, NULL, NULL },
		{ "<user@example.>", false, NULL, NULL },
		{ "<user@example.com> x", false, NULL, NULL },
		{ "<> x", false, NULL, NULL },
		{ "<user@example.com", false, NULL, NULL },
		{ "user@example.com>", false, NULL, NULL },
		{ "<", false, NULL, NULL },
		{ "< ", false, NULL, NULL },
		{ "user", false, NULL, NULL },
		{ "user@", false, NULL, NULL },
		{ "@example.com", false, NULL, NULL },
		{ "<@a.example user@example.com>", false, NULL, NULL },
		{ "<@a.example,user@example.com>", false, NULL, NULL },
		{ "<@:user@example.com>", false, NULL, NULL },
		{ "user..name@example.com", false, NULL, NULL },
		{ "user.@example.com", false, NULL, NULL },
		// A quoted local part may hold spaces, not other white space.
		{ "\"john doe\"@example.com", true, "\"john doe\"", "example.com" },
		{ "<\"a b\"@x.example>", true, "\"a b\"", "x.example" },
		{ "\"a\tb\"@x.example", false, NULL, NULL },
		{ "\"a\\\r\"@example.com", false, NULL, NULL },
		{ "\"a\\\xc3\"@example.com", false, NULL, NULL },
		{ "\"unterminated@example.com", false, NULL, NULL },
		{ "\"trailing backslash\\", false, NULL, NULL },
	};

	for (const envelope_case &c : cases) {
		SCOPED_TRACE(c.path);
		T_BEGIN {
			const struct sieve_address *address =
				sieve_address_parse_envelope_path(c.path);

			if (!c.valid) {
				// A rejected path gives no address object at all.
				EXPECT_EQ(address, nullptr);
			} else {
				// The null path is valid and does give an object, so this has to hold before its
				// parts are read.
				ASSERT_NE(address, nullptr);
				// Two NULL strings count as equal in this check, which is how the null path rows
				// pass here without a branch of their own.
				EXPECT_STREQ(address->local_part, c.local_part);
				EXPECT_STREQ(address->domain, c.domain);
			}
		} T_END;
	}
}

} // namespace
