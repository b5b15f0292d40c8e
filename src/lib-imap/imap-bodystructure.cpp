// Collecting the Content-* values of every MIME part and writing the BODY and BODYSTRUCTURE texts.
// The conversion of a stored text reads it as IMAP arguments and checks every element it uses.
#include "lib.h"
#include "str.h"
#include "istream.h"
#include "message-parser.h"
#include "rfc822-parser.h"
#include "rfc2231-parser.h"
#include "imap-quote.h"
#include "imap-parser.h"
#include "imap-envelope.h"
#include "imap-bodystructure.h"

// Works in two directions. While a message is parsed, each header line goes to
// imap_bodystructure_parse_header, which keeps the part's values, already quoted for IMAP, in a
// record hung on part->context; a NULL header ends the part's headers. The writers then walk the
// finished part tree and join these ready-made texts, filling in a default or NIL for a NULL
// field, so parsing must be complete before writing starts. Separately, a stored BODYSTRUCTURE
// text can be cut down to BODY without the message: it is parsed into IMAP arguments, checked
// element by element and copied out.
#define EMPTY_MULTIPART_BODY \
	"(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0)"

// Deeper nesting in a stored text is taken as damage.
#define MAX_STORED_NESTING 1000

// On a parse failure or an empty token *value_r stays as it was, so the field remains NULL. On
// success the parser stands behind the token, where parse_content_disposition goes on to read the
// parameters.
static void parse_mime_token(pool_t pool, const struct message_header_line *hdr,
			     const char **value_r, struct rfc822_parser_context *parser)
{
	string_t *str = t_str_new(64);

	rfc822_parser_init(parser, hdr->full_value, hdr->full_value_len, NULL);
	if (rfc822_skip_lwsp(parser) < 0 || rfc822_parse_mime_token(parser, str) < 0 ||
	    str_len(str) == 0)
		return;
	*value_r = imap_quote(pool, str_data(str), str_len(str));
}

// The parameters as ` name value` pairs without the first space; the charset
// rule adds the default charset of text parts.
static const char *parse_params(pool_t pool, struct rfc822_parser_context *parser,
				bool default_charset)
{
	// The result of rfc2231_parse is ignored on purpose: a damaged parameter list still yields the
	// pairs put into results. These lie flat as name, value, name, value, NULL, hence the step of
	// two.
	const char *const *results;
	string_t *str = t_str_new(128);
	bool charset_found = false;

	(void)rfc2231_parse(parser, &results);
	for (; *results != NULL; results += 2) {
		if (strcasecmp(results[0], "charset") == 0)
			charset_found = true;
		str_append_c(str, ' ');
		imap_quote_append_string(str, results[0], true);
		str_append_c(str, ' ');
		imap_quote_append_string(str, results[1], true);
	}
	// This text starts with a space like every pair above, because the return below skips the
	// first character. For example, "format=flowed" on a text part is kept as "format" "flowed"
	// "charset" "us-ascii", each word in its quotes.
	if (default_charset && !charset_found)
		str_append(str, " \"charset\" \"us-ascii\"");
	// NULL, not an empty string, stands for no parameters: write_list_or_nil turns NULL into NIL,
	// while an empty string would come out as "()". The copy is needed because str is data stack
	// memory.
	return str_len(str) == 0 ? NULL : p_strdup(pool, str_c(str) + 1);
}

static void parse_content_type(struct message_part_body_data *data,
			       const struct message_header_line *hdr)
{
	struct rfc822_parser_context parser;
	string_t *str = t_str_new(64);

	rfc822_parser_init(&parser, hdr->full_value, hdr->full_value_len, NULL);
	if (rfc822_skip_lwsp(&parser) < 0 ||
	    rfc822_parse_content_type(&parser, str) < 0)
		return;

	const char *value = str_c(str);
	const char *slash = strchr(value, '/');
	// For "text/html" type_len is 4, giving "text" and "html" as separate quoted values. Without a
	// slash the whole value is the type and the subtype stays NULL, for which the writers have
	// defaults.
	size_t type_len = slash == NULL ? strlen(value) : (size_t)(slash - value);
	data->content_type = imap_quote(data->pool, (const unsigned char *)value, type_len);
	if (slash != NULL) {
		data->content_subtype = imap_quote(data->pool,
			(const unsigned char *)slash + 1, strlen(slash + 1));
	}
	// The test uses the raw value, since data->content_type already has its quotes. The length
	// check keeps a type such as "textual" from passing as text.
	bool text = type_len == 4 && strncasecmp(value, "text", 4) == 0;
	data->content_type_params = parse_params(data->pool, &parser, text);
}

static void parse_content_disposition(struct message_part_body_data *data,
				      const struct message_header_line *hdr)
{
	struct rfc822_parser_context parser;

	parse_mime_token(data->pool, hdr, &data->content_disposition, &parser);
	// Without a disposition token the parameters have nothing to belong to, so they are not read;
	// write_common_extension writes NIL for the whole group then.
	if (data->content_disposition != NULL)
		data->content_disposition_params = parse_params(data->pool, &parser, false);
}

static void parse_content_language(struct message_part_body_data *data,
				   const struct message_header_line *hdr)
{
	struct rfc822_parser_context parser;
	string_t *str = t_str_new(64), *atom = t_str_new(32);

	rfc822_parser_init(&parser, hdr->full_value, hdr->full_value_len, NULL);
	if (rfc822_skip_lwsp(&parser) <= 0)
		return;
	// Reads a comma-separated list of tags: "en, de" becomes "en" "de" with one space between. A
	// syntax error ends the loop but keeps the tags collected before it.
	for (;;) {
		str_truncate(atom, 0);
		int ret = rfc822_parse_atom(&parser, atom);
		if (ret < 0)
			break;
		if (str_len(str) > 0)
			str_append_c(str, ' ');
		imap_quote_append_string(str, str_c(atom), true);
		// The ret == 0 test must come first: it means the value has ended, so there is no byte at
		// parser.data to compare.
		if (ret == 0 || *parser.data != ',')
			break;
		parser.data++;
		if (rfc822_skip_lwsp(&parser) <= 0)
			break;
	}
	if (str_len(str) > 0)
		data->content_language = p_strdup(data->pool, str_c(str));
}

static void parse_whole_value(pool_t pool, const struct message_header_line *hdr,
			      const char **value_r)
{
	*value_r = imap_quote(pool, hdr->full_value, hdr->full_value_len);
}

// The first occurrence of each value wins.
static void parse_content_header(struct message_part_body_data *data,
				 const struct message_header_line *hdr)
{
	const char *name = hdr->name + strlen("Content-");
	struct rfc822_parser_context parser;

	if (strcasecmp(name, "Type") == 0) {
		// Type has a flag of its own, set before parsing, so a first Content-Type that fails to
		// parse still shuts out later ones. The other fields test for NULL, so after a value that
		// gave nothing the next occurrence gets its turn.
		if (!data->content_type_seen) {
			data->content_type_seen = true;
			parse_content_type(data, hdr);
		}
	} else if (strcasecmp(name, "Transfer-Encoding") == 0) {
		if (data->content_transfer_encoding == NULL) {
			parse_mime_token(data->pool, hdr,
					 &data->content_transfer_encoding, &parser);
		}
	} else if (strcasecmp(name, "ID") == 0) {
		if (data->content_id == NULL)
			parse_whole_value(data->pool, hdr, &data->content_id);
	} else if (strcasecmp(name, "Description") == 0) {
		if (data->content_description == NULL)
			parse_whole_value(data->pool, hdr, &data->content_description);
	} else if (strcasecmp(name, "MD5") == 0) {
		if (data->content_md5 == NULL)
			parse_whole_value(data->pool, hdr, &data->content_md5);
	} else if (strcasecmp(name, "Location") == 0) {
		if (data->content_location == NULL)
			parse_whole_value(data->pool, hdr, &data->content_location);
	} else if (strcasecmp(name, "Disposition") == 0) {
		if (data->content_disposition == NULL)
			parse_content_disposition(data, hdr);
	} else if (strcasecmp(name, "Language") == 0) {
		if (data->content_language == NULL)
			parse_content_language(data, hdr);
	}
}

static struct message_part_body_data *
part_body_data(pool_t pool, struct message_part *part)
{
	// The record is created at first need and zeroed by p_new, so every field starts as NULL, the
	// absent state the writers expect. It lives as long as the pool.
	if (part->context == NULL) {
		struct message_part_body_data *data =
			p_new(pool, struct message_part_body_data, 1);
		data->pool = pool;
		part->context = data;
	}
	return (struct message_part_body_data *)part->context;
}

void imap_bodystructure_parse_header(pool_t pool, struct message_part *part,
				     struct message_header_line *hdr)
{
	// End of the part's headers. A record is made even when no header asked for one, so the part
	// has a context from here on.
	if (hdr == NULL) {
		struct message_part_body_data *data = part_body_data(pool, part);

		if ((part->flags & MESSAGE_PART_FLAG_IS_MIME) == 0) {
			// only MIME parts have Content-* values
			struct message_part_envelope_data *envelope = data->envelope;
			// The envelope must survive the wipe: the enclosing message/rfc822 part writes it from
			// this child's record, whether or not the child is MIME. The pool pointer is put back
			// for later allocations.
			memset(data, 0, sizeof(*data));
			data->pool = pool;
			data->envelope = envelope;
		}
		return;
	}
	// a name holding a NUL is none of ours, as for the MIME parser
	if (hdr->eoh || strlen(hdr->name) != hdr->name_len)
		return;

	bool content = strncasecmp(hdr->name, "Content-", 8) == 0;
	// The root part of an embedded message supplies the envelope in its parent's body, so its
	// other headers matter too, not just the Content-* ones.
	bool embedded = part->parent != NULL &&
		(part->parent->flags & MESSAGE_PART_FLAG_MESSAGE_RFC822) != 0;
	if (!content && !embedded)
		return;

	struct message_part_body_data *data = part_body_data(pool, part);
	if (embedded)
		imap_envelope_parse_header(pool, &data->envelope, hdr);
	if (!content)
		return;
	// Returning here also means each field is parsed once, on its last line, when full_value is
	// complete.
	if (hdr->continues) {
		// the whole folded value comes with the field's last line
		hdr->use_full_value = true;
		return;
	}
	// The parsed values are allocated from pool. If that is itself a data stack pool, a T_BEGIN
	// frame would free them at T_END, so it is used only for other pools, where it releases the
	// temporary strings after each header.
	if (pool->datastack_pool) {
		parse_content_header(data, hdr);
	} else T_BEGIN {
		parse_content_header(data, hdr);
	} T_END;
}

static const struct message_part_body_data *
part_body_data_get(const struct message_part *part)
{
	// A shared, read-only record of NULLs for parts without a context, so the writers need no
	// separate check and fall through to their defaults.
	static const struct message_part_body_data empty_data = {};

	return part->context != NULL ?
		(const struct message_part_body_data *)part->context : &empty_data;
}

static void write_text(string_t *dest, const char *text)
{
	str_append(dest, text != NULL ? text : "NIL");
}

static void write_list_or_nil(string_t *dest, const char *list)
{
	if (list == NULL) {
		str_append(dest, "NIL");
		return;
	}
	str_append_c(dest, '(');
	str_append(dest, list);
	str_append_c(dest, ')');
}

// Disposition, language and location, each with its leading space, as both multiparts and single
// parts end with them. An attachment with a file name gives ("attachment" ("filename" "a.txt"))
// NIL NIL, and a part with none of the three gives NIL NIL NIL.
static void write_common_extension(string_t *dest,
				   const struct message_part_body_data *data)
{
	str_append_c(dest, ' ');
	if (data->content_disposition == NULL) {
		str_append(dest, "NIL");
	} else {
		str_append_c(dest, '(');
		str_append(dest, data->content_disposition);
		str_append_c(dest, ' ');
		write_list_or_nil(dest, data->content_disposition_params);
		str_append_c(dest, ')');
	}
	str_append_c(dest, ' ');
	write_list_or_nil(dest, data->content_language);
	str_append_c(dest, ' ');
	write_text(dest, data->content_location);
}

static void write_part_chain(const struct message_part *part, string_t *dest,
			     bool extended);

static void write_multipart(const struct message_part *part, string_t *dest,
			    bool extended)
{
	const struct message_part_body_data *data = part_body_data_get(part);

	// The IMAP grammar wants at least one body before a multipart's subtype, so a multipart
	// without children gets an empty text/plain one in their place.
	if (part->children != NULL)
		write_part_chain(part->children, dest, extended);
	else
		str_append(dest, EMPTY_MULTIPART_BODY);
	str_append_c(dest, ' ');
	write_text(dest, data->content_subtype != NULL ? data->content_subtype :
		   "\"x-unknown\"");
	if (!extended)
		return;
	str_append_c(dest, ' ');
	write_list_or_nil(dest, data->content_type_params);
	write_common_extension(dest, data);
}

static void write_single_part(const struct message_part *part, string_t *dest,
			      bool extended)
{
	const struct message_part_body_data *data = part_body_data_get(part);
	bool rfc822 = (part->flags & MESSAGE_PART_FLAG_MESSAGE_RFC822) != 0;
	// The stored type carries its quotes, so they are part of the comparison. A part without a
	// usable Content-Type counts as text and thereby gets the "plain", charset and line count of
	// one. The rfc822 flag goes before the header's type.
	bool text = !rfc822 && (data->content_type == NULL ||
				strcasecmp(data->content_type, "\"text\"") == 0);

	if (rfc822) {
		str_append(dest, "\"message\" \"rfc822\"");
	} else {
		write_text(dest, data->content_type != NULL ? data->content_type :
			   "\"text\"");
		str_append_c(dest, ' ');
		if (data->content_subtype != NULL)
			str_append(dest, data->content_subtype);
		else
			str_append(dest, text ? "\"plain\"" : "\"unknown\"");
	}

	str_append_c(dest, ' ');
	// For text this default serves parts whose Content-Type is absent or unparsable; when the type
	// was parsed as text, parse_params has already added the charset.
	if (data->content_type_params != NULL)
		write_list_or_nil(dest, data->content_type_params);
	else
		str_append(dest, text ? "(\"charset\" \"us-ascii\")" : "NIL");

	str_printfa(dest, " %s %s %s %llu",
		    data->content_id != NULL ? data->content_id : "NIL",
		    data->content_description != NULL ? data->content_description : "NIL",
		    data->content_transfer_encoding != NULL ?
		    data->content_transfer_encoding : "\"7bit\"",
		    (unsigned long long)part->body_size.virtual_size);

	if (text) {
		str_printfa(dest, " %u", part->body_size.lines);
	} else if (rfc822) {
		const struct message_part *child = part->children;

		// A message/rfc822 body is written from exactly one child, which gives both the envelope
		// and the embedded body. A tree that breaks this stops here instead of producing a
		// malformed list.
		i_assert(child != NULL && child->next == NULL);
		str_append(dest, " (");
		imap_envelope_write_part_data(part_body_data_get(child)->envelope, dest);
		str_append(dest, ") ");
		write_part_chain(child, dest, extended);
		str_printfa(dest, " %u", part->body_size.lines);
	}

	if (!extended)
		return;
	str_append_c(dest, ' ');
	write_text(dest, data->content_md5);
	write_common_extension(dest, data);
}

// Siblings follow each other without a space, as IMAP wants for the bodies of a multipart. The
// root gets no parentheses here, so the caller must add them around the text; a part with a parent
// brings its own.
static void write_part_chain(const struct message_part *part, string_t *dest,
			     bool extended)
{
	for (; part != NULL; part = part->next) {
		if (part->parent != NULL)
			str_append_c(dest, '(');
		if ((part->flags & MESSAGE_PART_FLAG_MULTIPART) != 0)
			write_multipart(part, dest, extended);
		else
			write_single_part(part, dest, extended);
		if (part->parent != NULL)
			str_append_c(dest, ')');
	}
}

void imap_bodystructure_write(const struct message_part *part, string_t *dest,
			      bool extended)
{
	// A root must stand alone, since its siblings would run together without parentheses. When a
	// child part is passed, the siblings after it are written too.
	i_assert(part->parent != NULL || part->next == NULL);

	write_part_chain(part, dest, extended);
}

static bool value_is_absent_or(const char *value, const char *expected)
{
	return value == NULL || strcasecmp(value, expected) == 0;
}

// True when the part has nothing that differs from the defaults the writer would fill in, so a
// caller can do without the stored text. The type itself is covered by the TEXT flag. Values
// compare without regard to case, quotes included: charset=US-ASCII passes, while a second
// parameter such as format=flowed makes it false.
bool imap_bodystructure_is_plain_7bit(const struct message_part *part)
{
	i_assert(part->parent == NULL);

	if (part->next != NULL || part->children != NULL ||
	    (part->flags & MESSAGE_PART_FLAG_TEXT) == 0)
		return false;

	const struct message_part_body_data *data = part_body_data_get(part);
	return value_is_absent_or(data->content_subtype, "\"plain\"") &&
		value_is_absent_or(data->content_type_params,
				   "\"charset\" \"us-ascii\"") &&
		value_is_absent_or(data->content_transfer_encoding, "\"7bit\"") &&
		data->content_id == NULL && data->content_description == NULL &&
		data->content_md5 == NULL && data->content_disposition == NULL &&
		data->content_language == NULL && data->content_location == NULL;
}

static bool stored_arg_is_text(const struct imap_arg *arg)
{
	return arg->type == IMAP_ARG_ATOM || arg->type == IMAP_ARG_STRING ||
		arg->type == IMAP_ARG_LITERAL;
}

static bool stored_arg_is_nstring(const struct imap_arg *arg)
{
	return arg->type == IMAP_ARG_NIL || stored_arg_is_text(arg);
}

// Rewrites an argument as it was stored; false for anything that is not a
// value (the end of a list, a literal size).
static bool write_stored_arg(const struct imap_arg *arg, string_t *dest,
			     unsigned int depth);

static bool write_stored_list(const struct imap_arg *list, string_t *dest,
			      unsigned int depth)
{
	const struct imap_arg *args = imap_arg_list_args(list);
	bool only_lists = true;

	// The parsed arguments no longer tell how the elements were spaced, so it is derived from
	// their types: a list made up purely of lists is written as ((...)(...)), while one with a NIL
	// or a string among its elements gets a space between all of them.
	for (const struct imap_arg *arg = args; arg->type != IMAP_ARG_EOL; arg++) {
		if (arg->type != IMAP_ARG_LIST)
			only_lists = false;
	}

	// address lists have no spaces between their addresses
	str_append_c(dest, '(');
	for (const struct imap_arg *arg = args; arg->type != IMAP_ARG_EOL; arg++) {
		if (arg != args && !only_lists)
			str_append_c(dest, ' ');
		if (!write_stored_arg(arg, dest, depth + 1))
			return false;
	}
	str_append_c(dest, ')');
	return true;
}

static bool write_stored_arg(const struct imap_arg *arg, string_t *dest,
			     unsigned int depth)
{
	// Each nested list adds one to depth, so this bounds the recursion and with it the stack a
	// damaged text can use.
	if (depth > MAX_STORED_NESTING)
		return false;

	switch (arg->type) {
	case IMAP_ARG_NIL:
		str_append(dest, "NIL");
		return true;
	case IMAP_ARG_ATOM:
		str_append(dest, arg->_data.str);
		return true;
	// The text was parsed with IMAP_PARSE_FLAG_NO_UNESCAPE, so its backslashes are still in place
	// and putting the quotes back is enough. Escaping here would double them.
	case IMAP_ARG_STRING:
		str_append_c(dest, '"');
		str_append(dest, arg->_data.str);
		str_append_c(dest, '"');
		return true;
	case IMAP_ARG_LITERAL:
		// The size is counted anew from the text: a literal holding hello is written as {5}, CRLF,
		// hello.
		str_printfa(dest, "{%zu}\r\n%s", strlen(arg->_data.str), arg->_data.str);
		return true;
	case IMAP_ARG_LIST:
		return write_stored_list(arg, dest, depth);
	default:
		return false;
	}
}

static bool body_from_stored(const struct imap_arg *args, string_t *dest,
			     unsigned int depth);

// A body in parentheses; an empty list is no body.
static bool body_list_from_stored(const struct imap_arg *arg, string_t *dest,
				  unsigned int depth)
{
	if (arg->type != IMAP_ARG_LIST || imap_arg_list_count(arg) == 0)
		return false;
	str_append_c(dest, '(');
	if (!body_from_stored(imap_arg_list_args(arg), dest, depth + 1))
		return false;
	str_append_c(dest, ')');
	return true;
}

static bool params_from_stored(const struct imap_arg *arg, string_t *dest)
{
	if (arg->type == IMAP_ARG_NIL) {
		str_append(dest, "NIL");
		return true;
	}
	if (arg->type != IMAP_ARG_LIST || imap_arg_list_count(arg) == 0)
		return false;

	const struct imap_arg *params = imap_arg_list_args(arg);
	str_append_c(dest, '(');
	// Names and values are not paired up, just checked to be text. That check comes before the
	// write, and text at depth 0 is something write_stored_arg accepts, so its result needs no
	// look.
	for (const struct imap_arg *p = params; p->type != IMAP_ARG_EOL; p++) {
		if (!stored_arg_is_text(p))
			return false;
		if (p != params)
			str_append_c(dest, ' ');
		(void)write_stored_arg(p, dest, 0);
	}
	str_append_c(dest, ')');
	return true;
}

static bool body_from_stored(const struct imap_arg *args, string_t *dest,
			     unsigned int depth)
{
	if (depth > MAX_STORED_NESTING)
		return false;

	if (args->type == IMAP_ARG_LIST) {
		// multipart: the children, then the subtype
		for (; args->type == IMAP_ARG_LIST; args++) {
			if (!body_list_from_stored(args, dest, depth))
				return false;
		}
		// The end-of-list marker is not text either, so children without a subtype are refused.
		// Whatever follows the subtype is extension data that BODY does not have, and it is left
		// out.
		if (!stored_arg_is_text(args))
			return false;
		str_append_c(dest, ' ');
		return write_stored_arg(args, dest, depth);
	}

	// type and subtype, the parameters, ID, description, encoding, size
	if (!stored_arg_is_text(&args[0]) || !stored_arg_is_text(&args[1]))
		return false;
	// Kept by name because args moves on below, after which args[0] is the element behind the
	// size.
	const char *type = args[0]._data.str, *subtype = args[1]._data.str;
	(void)write_stored_arg(&args[0], dest, depth);
	str_append_c(dest, ' ');
	(void)write_stored_arg(&args[1], dest, depth);
	str_append_c(dest, ' ');
	if (!params_from_stored(&args[2], dest))
		return false;
	// ID, description and encoding. The end-of-list marker is no nstring, so a list that is too
	// short is refused at its end and nothing past the marker is read.
	for (unsigned int i = 3; i < 6; i++) {
		if (!stored_arg_is_nstring(&args[i]))
			return false;
		str_append_c(dest, ' ');
		(void)write_stored_arg(&args[i], dest, depth);
	}
	if (args[6].type != IMAP_ARG_ATOM)
		return false;
	str_append_c(dest, ' ');
	str_append(dest, args[6]._data.str);
	// Seven elements are common to all single parts; what comes next depends on the type.
	args += 7;

	if (strcasecmp(type, "text") == 0) {
		if (args[0].type != IMAP_ARG_ATOM)
			return false;
		str_append_c(dest, ' ');
		str_append(dest, args[0]._data.str);
	} else if (strcasecmp(type, "message") == 0 &&
		   strcasecmp(subtype, "rfc822") == 0) {
		// the envelope, the embedded body and the line count, each
		// looked at only when the one before it is there
		if (args[0].type != IMAP_ARG_LIST)
			return false;
		str_append_c(dest, ' ');
		if (!write_stored_arg(&args[0], dest, depth))
			return false;
		str_append_c(dest, ' ');
		if (!body_list_from_stored(&args[1], dest, depth) ||
		    args[2].type != IMAP_ARG_ATOM)
			return false;
		str_append_c(dest, ' ');
		str_append(dest, args[2]._data.str);
	}
	// Elements still left, such as the MD5 value and the disposition, are the extension data of
	// BODYSTRUCTURE. They are dropped unchecked.
	return true;
}

bool imap_body_parse_from_bodystructure(const char *bodystructure, string_t *dest)
{
	struct istream *input = i_stream_create_from_data(bodystructure,
							  strlen(bodystructure));
	struct imap_parser *parser = imap_parser_create(input, NULL, (size_t)-1);
	const struct imap_arg *args;
	size_t old_len = str_len(dest);

	// The two flags keep the text as it was stored: escapes stay in strings, and literals keep a
	// type of their own, so that write_stored_arg can give each back in its form.
	int ret = imap_parser_finish_line(parser, 0, IMAP_PARSE_FLAG_NO_UNESCAPE |
					  IMAP_PARSE_FLAG_LITERAL_TYPE, &args);
	// Even the shortest body, a multipart with one child, has two arguments: the child and the
	// subtype.
	bool ok = ret > 1 && imap_parser_get_error(parser, NULL) == NULL &&
		body_from_stored(args, dest, 0);
	if (!ok) {
		// The helpers append as they check, so a refusal may come after part of the body is
		// written. Cutting back to old_len leaves the caller's earlier text in dest untouched.
		str_truncate(dest, old_len);
		i_error("Error parsing IMAP bodystructure: %s", bodystructure);
	}
	// The arguments belong to the parser, so it may go only after body_from_stored is done with
	// them.
	imap_parser_destroy(&parser);
	i_stream_unref(&input);
	return ok;
}
