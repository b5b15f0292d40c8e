// Test helpers for search arguments: parsed IMAP lines and the text form of a tree.
#include "lib.h"
#include "istream.h"
#include "imap-parser.h"
#include "search-fixture.h"

#include <gtest/gtest.h>

// Turns IMAP text into parsed arguments, and search trees back into text that tests compare as
// strings. An imap_line holds the text, the stream over it and the parser together, because the
// arguments depend on all three. In the other direction search_args_dump walks the siblings of one
// level and search_arg_dump prints one node, calling back into search_args_dump for nested
// arguments.
imap_line::imap_line(const std::string &line) : text(line)
{
	// Reads from the member and not from the parameter, so the bytes outlive a temporary passed by
	// the caller.
	input = i_stream_create_from_data(text.data(), text.size());
	parser = imap_parser_create(input, NULL, 65536);
	(void)i_stream_read(input);
	if (imap_parser_finish_line(parser, 0, (enum imap_parser_flags)0, &args) < 0)
		ADD_FAILURE() << "unparsable line: " << line;
}

imap_line::~imap_line()
{
	// The text member is destroyed after this body has run, so the stream is released while its
	// data still exists.
	imap_parser_destroy(&parser);
	i_stream_unref(&input);
}

static const char *const arg_type_names[] = {
	"OR", "SUB", "ALL", "SEQSET", "UIDSET", "FLAGS", "KEYWORDS",
	"BEFORE", "ON", "SINCE", "SENTBEFORE", "SENTON", "SENTSINCE",
	"SMALLER", "LARGER", "HEADER", "HEADER_ADDRESS", "HEADER_COMPRESS_LWSP",
	"BODY", "TEXT", "BODY_FAST", "TEXT_FAST", "MODSEQ", "INTHREAD",
	"GUID", "MAILBOX",
};
// The names are looked up by enum value, so their order must follow the enum. This check covers
// the count and not the order.
static_assert(N_ELEMENTS(arg_type_names) == SEARCH_MAILBOX + 1);

std::string seq_ranges_dump(const ARRAY_TYPE(seq_range) *arr)
{
	std::string ret;
	unsigned int i, count;

	// An array that is created but empty gives an empty string instead, so the two states can be
	// told apart.
	if (!array_is_created(arr))
		return "(none)";
	const struct seq_range *range = array_get(arr, &count);

	for (i = 0; i < count; i++) {
		if (i > 0)
			ret += ",";
		ret += std::to_string(range[i].seq1);
		if (range[i].seq2 != range[i].seq1)
			ret += "-" + std::to_string(range[i].seq2);
	}
	return ret;
}

static std::string search_arg_dump(const struct mail_search_arg *arg)
{
	std::string ret = arg->not_ ? "!" : "";
	std::string value;

	ret += arg_type_names[arg->type];
	switch (arg->type) {
	case SEARCH_OR:
	case SEARCH_SUB:
		value = search_args_dump(arg->value.subargs);
		break;
	case SEARCH_ALL:
		// Has no value, so it is printed without parentheses: "ALL" or "!ALL".
		return ret;
	case SEARCH_SEQSET:
		value = seq_ranges_dump(&arg->value.seqset);
		break;
	case SEARCH_UIDSET:
		// Shows both the text and the ranges: a str of "1:3" with the range 1-3 gives
		// UIDSET(1:3:1-3).
		value = std::string(arg->value.str == NULL ? "" : arg->value.str) +
			":" + seq_ranges_dump(&arg->value.seqset);
		break;
	case SEARCH_FLAGS:
		value = std::to_string(arg->value.flags);
		break;
	case SEARCH_BEFORE:
	case SEARCH_ON:
	case SEARCH_SINCE:
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE:
		value = std::to_string((long long)arg->value.time);
		if (arg->value.search_flags != 0)
			value += ",tz";
		break;
	case SEARCH_SMALLER:
	case SEARCH_LARGER:
		value = std::to_string(arg->value.size);
		break;
	case SEARCH_HEADER:
	case SEARCH_HEADER_ADDRESS:
	case SEARCH_HEADER_COMPRESS_LWSP:
		value = std::string(arg->hdr_field_name) + ":" + arg->value.str;
		break;
	case SEARCH_MODSEQ:
		value = std::to_string(arg->value.modseq->modseq) + "," +
			std::to_string(arg->value.modseq->type);
		// The optional parts are added when set: modseq 5 with type 0 and nothing else gives
		// MODSEQ(5,0).
		if (arg->value.str != NULL)
			value += std::string(",") + arg->value.str;
		if (arg->value.flags != 0)
			value += "," + std::to_string(arg->value.flags);
		break;
	case SEARCH_INTHREAD:
		value = std::to_string(arg->value.thread_type) + "," +
			search_args_dump(arg->value.subargs);
		break;
	default:
		// The types left for this branch keep their value in str, which must not be NULL here.
		value = arg->value.str;
		break;
	}
	return ret + "(" + value + ")";
}

std::string search_args_dump(const struct mail_search_arg *args)
{
	std::string ret;

	for (; args != NULL; args = args->next) {
		if (!ret.empty())
			ret += " ";
		ret += search_arg_dump(args);
	}
	return ret;
}
