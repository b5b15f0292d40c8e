// Address lists of From, To, Cc and the like: parsed into a flat list and written back.
// Parsing never fails: bad syntax gives entries marked invalid_syntax with placeholder texts.
#include "lib.h"
#include "str.h"
#include "rfc822-parser.h"
#include "message-address.h"

// Turns the text of an address header into a linked list and such a list back into text.
// parse_address_list() reads a phrase; a colon after it starts a group, otherwise the cursor goes
// back and parse_mailbox() reads the same text as an address. The parse functions fill ctx->addr,
// and add_address() moves it to the list and clears it for the next entry. Texts pass through the
// shared ctx->str and are copied to the pool before it is reused. Step results are below 0 for an
// error, 0 when the data ended and above 0 when more follows.
struct message_address_parser_context {
	pool_t pool;
	struct rfc822_parser_context parser;

	struct message_address *first_addr, *last_addr;
	// the entry being built
	struct message_address addr;

	string_t *str;
	bool fill_missing;
};

static inline bool parser_at(const struct message_address_parser_context *ctx, char c)
{
	return ctx->parser.data < ctx->parser.end && *ctx->parser.data == c;
}

static void add_address(struct message_address_parser_context *ctx)
{
	struct message_address *addr = p_new(ctx->pool, struct message_address, 1);

	*addr = ctx->addr;
	// Later steps test mailbox and domain for NULL, so nothing of this entry may stay behind.
	memset(&ctx->addr, 0, sizeof(ctx->addr));

	if (ctx->first_addr == NULL)
		ctx->first_addr = addr;
	else
		ctx->last_addr->next = addr;
	ctx->last_addr = addr;
}

// A plain address always gets both parts.
static void add_fill_missing_address(struct message_address_parser_context *ctx)
{
	if (ctx->addr.mailbox == NULL) {
		ctx->addr.mailbox = ctx->fill_missing ? "MISSING_MAILBOX" : "";
		ctx->addr.invalid_syntax = true;
	}
	// A NULL domain marks the start or end of a group, so an address without one, such as plain
	// "joe", must get a text here or message_address_write() would take it for a group.
	if (ctx->addr.domain == NULL) {
		ctx->addr.domain = ctx->fill_missing ? "MISSING_DOMAIN" : "";
		ctx->addr.invalid_syntax = true;
	}
	add_address(ctx);
}

static int parse_local_part(struct message_address_parser_context *ctx)
{
	int ret;

	str_truncate(ctx->str, 0);
	if (parser_at(ctx, '"'))
		ret = rfc822_parse_quoted_string(&ctx->parser, ctx->str);
	else
		ret = rfc822_parse_dot_atom(&ctx->parser, ctx->str);
	if (ret < 0)
		return -1;

	ctx->addr.mailbox = p_strdup(ctx->pool, str_c(ctx->str));
	return ret;
}

static int parse_domain(struct message_address_parser_context *ctx)
{
	int ret;

	str_truncate(ctx->str, 0);
	if ((ret = rfc822_parse_domain(&ctx->parser, ctx->str)) < 0)
		return -1;

	ctx->addr.domain = p_strdup(ctx->pool, str_c(ctx->str));
	return ret;
}

// The obsolete source route: "@" domain, more of them after commas.
static int parse_domain_list(struct message_address_parser_context *ctx)
{
	int ret;

	str_truncate(ctx->str, 0);
	// For "@r1,,@r2:" this collects "@r1,@r2": a comma is written before each domain but the
	// first, and repeated commas in the data count once.
	while (parser_at(ctx, '@')) {
		if (str_len(ctx->str) > 0)
			str_append_c(ctx->str, ',');
		str_append_c(ctx->str, '@');
		if ((ret = rfc822_parse_domain(&ctx->parser, ctx->str)) <= 0)
			return ret;

		while (parser_at(ctx, ',')) {
			ctx->parser.data++;
			if ((ret = rfc822_skip_lwsp(&ctx->parser)) <= 0)
				return ret;
		}
	}
	ctx->addr.route = p_strdup(ctx->pool, str_c(ctx->str));
	return 1;
}

static int parse_angle_addr(struct message_address_parser_context *ctx)
{
	int ret;

	// the cursor is at '<'
	ctx->parser.data++;
	if ((ret = rfc822_skip_lwsp(&ctx->parser)) <= 0)
		return ret;

	if (parser_at(ctx, '@')) {
		if (parse_domain_list(ctx) <= 0 || !parser_at(ctx, ':')) {
			ctx->addr.route = "INVALID_ROUTE";
			return -1;
		}
		ctx->parser.data++;
		if ((ret = rfc822_skip_lwsp(&ctx->parser)) <= 0)
			return ret;
	}

	if ((ret = parse_local_part(ctx)) <= 0)
		return ret;
	// "<joe>" passes here without a domain; add_fill_missing_address() then fills it in and marks
	// the entry.
	if (parser_at(ctx, '@')) {
		if ((ret = parse_domain(ctx)) <= 0)
			return ret;
	}

	if (!parser_at(ctx, '>'))
		return -1;
	ctx->parser.data++;
	return rfc822_skip_lwsp(&ctx->parser);
}

static int parse_bare_address(struct message_address_parser_context *ctx)
{
	string_t *comment = ctx->parser.last_comment;
	int ret;

	// Drops comments collected from earlier text, which would otherwise become this address's
	// name.
	str_truncate(comment, 0);
	ret = parse_local_part(ctx);
	if (ret > 0 && parser_at(ctx, '@'))
		ret = parse_domain(ctx);

	// a comment in or after a bare address is taken as its name
	if (str_len(comment) > 0)
		ctx->addr.name = p_strdup(ctx->pool, str_c(comment));
	if (ret < 0)
		ctx->addr.invalid_syntax = true;
	return ret;
}

static int parse_mailbox(struct message_address_parser_context *ctx)
{
	const unsigned char *start = ctx->parser.data;
	int ret;

	str_truncate(ctx->str, 0);
	if (rfc822_parse_phrase(&ctx->parser, ctx->str) <= 0 || !parser_at(ctx, '<')) {
		ctx->parser.data = start;
		return parse_bare_address(ctx);
	}

	if (str_len(ctx->str) > 0)
		ctx->addr.name = p_strdup(ctx->pool, str_c(ctx->str));
	// "Joe <joe@host x>" keeps name and mailbox but its domain becomes SYNTAX_ERROR, as the text
	// after the domain is not '>'. This does not depend on fill_missing.
	if ((ret = parse_angle_addr(ctx)) < 0) {
		ctx->addr.domain = "SYNTAX_ERROR";
		ctx->addr.invalid_syntax = true;
	}
	return ret;
}

// The cursor is at the colon after the group's name, which is in ctx->str.
static void parse_group(struct message_address_parser_context *ctx)
{
	bool end_invalid = false;
	int ret;

	// The name must be copied now: reading the first member overwrites ctx->str. With domain left
	// NULL the entry is a group's start.
	ctx->addr.mailbox = p_strdup(ctx->pool, str_c(ctx->str));
	ctx->parser.data++;
	ret = rfc822_skip_lwsp(&ctx->parser);
	if (ret == 0)
		ctx->addr.invalid_syntax = true;
	add_address(ctx);

	if (ret < 0) {
		end_invalid = true;
	} else if (ret > 0 && !parser_at(ctx, ';')) {
		for (;;) {
			ret = parse_mailbox(ctx);
			add_fill_missing_address(ctx);
			if (ret == 0) {
				// the data ended inside the group
				break;
			}
			// A broken member does not end the group when a comma follows: reading goes on with
			// the next one.
			if (parser_at(ctx, ',')) {
				ctx->parser.data++;
				if ((ret = rfc822_skip_lwsp(&ctx->parser)) <= 0) {
					end_invalid = ret < 0;
					break;
				}
				continue;
			}
			if (ret < 0 || !parser_at(ctx, ';'))
				end_invalid = true;
			break;
		}
	}

	if (parser_at(ctx, ';')) {
		ctx->parser.data++;
		if (rfc822_skip_lwsp(&ctx->parser) < 0)
			end_invalid = true;
	}

	// the group's end
	ctx->addr.invalid_syntax = end_invalid;
	add_address(ctx);
}

static void parse_address_list(struct message_address_parser_context *ctx,
			       unsigned int max_addresses)
{
	int ret;

	if (rfc822_skip_lwsp(&ctx->parser) <= 0)
		return;

	// A group uses up one item however many members it has. With a limit of 0 nothing is read and
	// the list is empty.
	for (; max_addresses > 0; max_addresses--) {
		const unsigned char *start = ctx->parser.data;

		str_truncate(ctx->str, 0);
		if (rfc822_parse_phrase(&ctx->parser, ctx->str) > 0 && parser_at(ctx, ':')) {
			parse_group(ctx);
		} else {
			ctx->parser.data = start;
			(void)parse_mailbox(ctx);
			add_fill_missing_address(ctx);
		}

		if (!parser_at(ctx, ','))
			break;
		ctx->parser.data++;
		// "a@x," gives one entry, while "a@x,,b@y" gives an invalid one in the middle.
		if ((ret = rfc822_skip_lwsp(&ctx->parser)) == 0)
			break;
		if (ret < 0) {
			// a bad comment after the comma: one empty item, when
			// the limit allows another
			if (max_addresses > 1) {
				ctx->addr.invalid_syntax = true;
				add_fill_missing_address(ctx);
			}
			break;
		}
	}
}

static struct message_address *
message_address_parse_real(pool_t pool, const unsigned char *data, size_t size,
			   unsigned int max_addresses, bool fill_missing)
{
	struct message_address_parser_context ctx;

	memset(&ctx, 0, sizeof(ctx));
	ctx.pool = pool;
	ctx.str = t_str_new(128);
	ctx.fill_missing = fill_missing;
	rfc822_parser_init(&ctx.parser, data, size, t_str_new(128));

	parse_address_list(&ctx, max_addresses);
	return ctx.first_addr;
}

struct message_address *
message_address_parse(pool_t pool, const unsigned char *data, size_t size,
		      unsigned int max_addresses, bool fill_missing)
{
	struct message_address *addr;

	// The list would be freed at T_END if it came from the data stack itself, so such a pool gets
	// no frame of its own; otherwise the frame releases the scratch strings.
	if (pool->datastack_pool) {
		return message_address_parse_real(pool, data, size,
						  max_addresses, fill_missing);
	}
	T_BEGIN {
		addr = message_address_parse_real(pool, data, size,
						  max_addresses, fill_missing);
	} T_END;
	return addr;
}

void message_address_write(string_t *str, const struct message_address *addr)
{
	bool in_group = false, need_separator = false;

	for (; addr != NULL; addr = addr->next) {
		// Start and end of a group both have no domain; in_group tells them apart. "Friends: a@x,
		// b@y;" is written from four entries, and an empty group becomes "Friends: ;".
		if (addr->domain == NULL && in_group) {
			// the group's end
			i_assert(addr->mailbox == NULL);
			str_append_c(str, ';');
			in_group = false;
			need_separator = true;
			continue;
		}

		i_assert(addr->mailbox != NULL);
		if (need_separator)
			str_append(str, ", ");
		if (addr->domain == NULL) {
			// the group's start: no separator before its first member
			str_append(str, addr->mailbox);
			str_append(str, ": ");
			in_group = true;
			need_separator = false;
			continue;
		}

		bool has_name = addr->name != NULL && *addr->name != '\0';
		// A route needs the angle brackets even without a name, as in "<@r1,@r2:joe@host>".
		if (has_name || addr->route != NULL) {
			if (has_name) {
				str_append(str, addr->name);
				str_append_c(str, ' ');
			}
			str_append_c(str, '<');
			if (addr->route != NULL) {
				str_append(str, addr->route);
				str_append_c(str, ':');
			}
		}
		str_append(str, addr->mailbox);
		str_append_c(str, '@');
		str_append(str, addr->domain);
		if (has_name || addr->route != NULL)
			str_append_c(str, '>');
		need_separator = true;
	}
}
