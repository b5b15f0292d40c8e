// Collecting, writing and reading back IMAP ENVELOPE texts.
// A stored envelope is untrusted: anything malformed is logged and reported, never trusted.
#include "lib.h"
#include "str.h"
#include "istream.h"
#include "message-address.h"
#include "message-header-parser.h"
#include "imap-quote.h"
#include "imap-parser.h"
#include "imap-envelope.h"

// Turns a message's header lines into envelope values, writes those values as one run of IMAP
// text, and later picks a single value back out of such text. Collecting stores texts already
// quoted and addresses as linked lists, so writing mostly joins what is there. Reading takes the
// field's number as the position of its item, so this table, the enum and the order in
// imap_envelope_write_part_data() have to change together. The reader runs the IMAP parser over
// the stored text and copies its answer to the data stack before the parser is destroyed.
const char *const imap_envelope_headers[IMAP_ENVELOPE_FIELDS] = {
	"Date", "Subject", "From", "Sender", "Reply-To",
	"To", "Cc", "Bcc", "In-Reply-To", "Message-ID"
};

// The range test relies on the address fields, From (2) to Bcc (7), staying adjacent in the enum.
static bool imap_envelope_field_is_address(enum imap_envelope_field field)
{
	return field >= IMAP_ENVELOPE_FROM && field <= IMAP_ENVELOPE_BCC;
}

bool imap_envelope_get_field(const char *name, enum imap_envelope_field *field_r)
{
	// The matching index is itself the field number: "cc" stops at i = 6, which is
	// IMAP_ENVELOPE_CC. Without a match *field_r is left as it was.
	for (unsigned int i = 0; i < IMAP_ENVELOPE_FIELDS; i++) {
		if (strcasecmp(name, imap_envelope_headers[i]) == 0) {
			*field_r = (enum imap_envelope_field)i;
			return true;
		}
	}
	return false;
}

// Returns where the value is kept, so that the caller can store through it. An address field ends
// in i_unreached(), so imap_envelope_field_is_address() has to be asked first.
static const char **
envelope_text_slot(struct message_part_envelope_data *data,
		   enum imap_envelope_field field)
{
	switch (field) {
	case IMAP_ENVELOPE_DATE:
		return &data->date;
	case IMAP_ENVELOPE_SUBJECT:
		return &data->subject;
	case IMAP_ENVELOPE_IN_REPLY_TO:
		return &data->in_reply_to;
	case IMAP_ENVELOPE_MESSAGE_ID:
		return &data->message_id;
	default:
		i_unreached();
	}
}

// The counterpart for address fields; a text field must not get here.
static struct message_address **
envelope_address_slot(struct message_part_envelope_data *data,
		      enum imap_envelope_field field)
{
	switch (field) {
	case IMAP_ENVELOPE_FROM:
		return &data->from;
	case IMAP_ENVELOPE_SENDER:
		return &data->sender;
	case IMAP_ENVELOPE_REPLY_TO:
		return &data->reply_to;
	case IMAP_ENVELOPE_TO:
		return &data->to;
	case IMAP_ENVELOPE_CC:
		return &data->cc;
	case IMAP_ENVELOPE_BCC:
		return &data->bcc;
	default:
		i_unreached();
	}
}

void imap_envelope_parse_header(pool_t pool,
				struct message_part_envelope_data **data,
				struct message_header_line *hdr)
{
	enum imap_envelope_field field;

	// The record is created before hdr is looked at, so a header without a single envelope field
	// still leaves one behind.
	if (*data == NULL) {
		*data = p_new(pool, struct message_part_envelope_data, 1);
		(*data)->pool = pool;
	}
	// The length test refuses a name with a NUL byte inside: strcasecmp() would stop there, and
	// the four bytes "To", NUL, "x" would pass for "To".
	if (hdr == NULL || hdr->eoh || strlen(hdr->name) != hdr->name_len ||
	    !imap_envelope_get_field(hdr->name, &field))
		return;
	if (hdr->continues) {
		// the whole folded value comes with the field's last line
		hdr->use_full_value = true;
		return;
	}

	if (imap_envelope_field_is_address(field)) {
		*envelope_address_slot(*data, field) =
			message_address_parse(pool, hdr->full_value,
					      hdr->full_value_len,
					      (unsigned int)-1, true);
	} else {
		*envelope_text_slot(*data, field) =
			imap_quote(pool, hdr->full_value, hdr->full_value_len);
	}
}

static void imap_write_address_list(string_t *str, const struct message_address *addr)
{
	if (addr == NULL) {
		str_append(str, "NIL");
		return;
	}
	str_append_c(str, '(');
	// Each address is a list of its own with no space between two of them, as in (("Al" NIL "al"
	// "x.org")("Bo" NIL "bo" "x.org")).
	for (; addr != NULL; addr = addr->next) {
		str_append_c(str, '(');
		imap_quote_append_string(str, addr->name, true);
		str_append_c(str, ' ');
		imap_quote_append_string(str, addr->route, true);
		str_append_c(str, ' ');
		imap_quote_append_string(str, addr->mailbox, true);
		str_append_c(str, ' ');
		imap_quote_append_string(str, addr->domain, true);
		str_append_c(str, ')');
	}
	str_append_c(str, ')');
}

static void imap_write_text(string_t *str, const char *text)
{
	// The text was quoted when it was collected; quoting it here again would add a second pair of
	// quotes.
	str_append(str, text != NULL ? text : "NIL");
}

void imap_envelope_write_part_data(const struct message_part_envelope_data *data,
				   string_t *str)
{
	if (data == NULL) {
		str_append(str, "NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL");
		return;
	}

	imap_write_text(str, data->date);
	str_append_c(str, ' ');
	imap_write_text(str, data->subject);
	str_append_c(str, ' ');
	imap_write_address_list(str, data->from);
	str_append_c(str, ' ');
	// A missing Sender or Reply-To repeats the From list. Both become NIL only when From is
	// missing too.
	imap_write_address_list(str, data->sender != NULL ? data->sender : data->from);
	str_append_c(str, ' ');
	imap_write_address_list(str, data->reply_to != NULL ? data->reply_to : data->from);
	str_append_c(str, ' ');
	imap_write_address_list(str, data->to);
	str_append_c(str, ' ');
	imap_write_address_list(str, data->cc);
	str_append_c(str, ' ');
	imap_write_address_list(str, data->bcc);
	str_append_c(str, ' ');
	imap_write_text(str, data->in_reply_to);
	str_append_c(str, ' ');
	imap_write_text(str, data->message_id);
}

// NIL does not count as text, so callers that allow it test for it first.
static bool imap_arg_is_text(const struct imap_arg *arg)
{
	return arg->type == IMAP_ARG_ATOM || arg->type == IMAP_ARG_STRING ||
		arg->type == IMAP_ARG_LITERAL;
}

// An address of the stored text: a list of four texts or NILs.
static bool imap_address_parse(const struct imap_arg *arg, struct message_address *addr)
{
	if (arg->type != IMAP_ARG_LIST || imap_arg_list_count(arg) != 4)
		return false;

	const struct imap_arg *fields = imap_arg_list_args(arg);
	const char *values[4];
	// The texts are copied because the parsed arguments live in the parser's pool, which is gone
	// before the caller sees the result.
	for (unsigned int i = 0; i < 4; i++) {
		if (fields[i].type == IMAP_ARG_NIL)
			values[i] = NULL;
		else if (imap_arg_is_text(&fields[i]))
			values[i] = t_strdup(fields[i]._data.str);
		else
			return false;
	}
	addr->name = values[0];
	addr->route = values[1];
	addr->mailbox = values[2];
	addr->domain = values[3];
	return true;
}

// The addresses of a stored address list on the data stack; groups must
// open and close in turn.
static bool imap_address_list_parse(const struct imap_arg *arg,
				    struct message_address **addr_r)
{
	struct message_address *head = NULL, **tail = &head;
	// True between a group's start and its end. A start such as (NIL NIL "team" NIL) is refused
	// while this is set, and an end (NIL NIL NIL NIL) while it is clear.
	bool in_group = false;

	if (arg->type != IMAP_ARG_LIST)
		return false;
	for (arg = imap_arg_list_args(arg); arg->type != IMAP_ARG_EOL; arg++) {
		struct message_address *addr = t_new(struct message_address, 1);

		if (!imap_address_parse(arg, addr))
			return false;
		if (addr->domain == NULL) {
			// a group's start holds its name, its end nothing
			if ((addr->mailbox == NULL) != in_group)
				return false;
			in_group = !in_group;
		} else if (addr->mailbox == NULL) {
			return false;
		}
		*tail = addr;
		tail = &addr->next;
	}
	*addr_r = head;
	return true;
}

static bool imap_envelope_parse_arg(const struct imap_arg *arg,
				    enum imap_envelope_field field,
				    enum imap_envelope_result_type result_type,
				    const char **result_r)
{
	// NIL is a valid answer for text and address fields alike and gives NULL, which keeps it apart
	// from an empty string.
	if (arg->type == IMAP_ARG_NIL) {
		*result_r = NULL;
		return true;
	}
	if (!imap_envelope_field_is_address(field)) {
		if (!imap_arg_is_text(arg))
			return false;
		*result_r = t_strdup(arg->_data.str);
		return true;
	}

	struct message_address *addr;
	if (!imap_address_list_parse(arg, &addr))
		return false;
	// An empty list gives "" here. When the list starts with a group, the result is the group's
	// name, since that is held in mailbox.
	if (result_type == IMAP_ENVELOPE_RESULT_TYPE_FIRST_MAILBOX) {
		*result_r = addr == NULL || addr->mailbox == NULL ? "" : addr->mailbox;
		return true;
	}
	string_t *str = t_str_new(128);
	message_address_write(str, addr);
	*result_r = str_c(str);
	return true;
}

bool imap_envelope_parse(const char *envelope, enum imap_envelope_field field,
			 enum imap_envelope_result_type result_type,
			 const char **result_r)
{
	i_assert(field < IMAP_ENVELOPE_FIELDS);
	// Asking for the first mailbox of a text field is a caller's mistake and not damaged data,
	// hence an assertion.
	i_assert(result_type == IMAP_ENVELOPE_RESULT_TYPE_STRING ||
		 imap_envelope_field_is_address(field));

	struct istream *input = i_stream_create_from_data(envelope, strlen(envelope));
	// Without an output stream no continuation is sent for a literal in the text, and the largest
	// size_t as the limit leaves the line length unbounded.
	struct imap_parser *parser = imap_parser_create(input, NULL, (size_t)-1);
	const struct imap_arg *args;
	bool ret;

	// Parsing stops after the wanted item: From is field 2, so three arguments are read. A text
	// with fewer items is padded with NILs, so args[field] exists whenever the call succeeds.
	int count = imap_parser_finish_line(parser, field + 1, (enum imap_parser_flags)0,
					    &args);
	// A non-negative count is not enough: after an error outside any list the parser still returns
	// padded arguments, so the error has to be asked for as well. This test also keeps args, NULL
	// after a failure, from being used below.
	if (count < 0 || imap_parser_get_error(parser, NULL) != NULL) {
		i_error("Error parsing IMAP envelope: %s", envelope);
		ret = false;
	} else if (!imap_envelope_parse_arg(&args[field], field, result_type, result_r)) {
		i_error("Invalid field %u in IMAP envelope: %s", field, envelope);
		ret = false;
	} else {
		ret = true;
	}
	// The parser holds its own reference to the stream, so both have to be released.
	imap_parser_destroy(&parser);
	i_stream_unref(&input);
	return ret;
}
