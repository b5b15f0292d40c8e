// Fuzz target: the IMAP argument parser fed through a pipe in small chunks, with any flags.
// Every returned argument tree must be well formed: counts, EOL ends and parent pointers agree.
#include "lib.h"
#include "fuzz-common.h"
#include "istream.h"
#include "ostream.h"
#include "imap-parser.h"

#include <fcntl.h>
#include <unistd.h>

// Walks a list up to its EOL and returns how many elements came before it.
static unsigned int check_list(const struct imap_arg *args,
			       const struct imap_arg *parent, unsigned int depth)
{
	unsigned int count = 0;

	check(depth < 100000);
	for (; args->type != IMAP_ARG_EOL; args++, count++) {
		check(args->parent == parent);
		switch (args->type) {
		case IMAP_ARG_ATOM:
		case IMAP_ARG_STRING:
		case IMAP_ARG_LITERAL:
			check(args->_data.str != NULL);
			(void)strlen(args->_data.str);
			break;
		case IMAP_ARG_LIST:
			check(check_list(imap_arg_list_args(args), args, depth + 1) ==
			      imap_arg_list_count(args));
			break;
		default:
			check(args->type <= IMAP_ARG_LITERAL_SIZE_NONSYNC);
			break;
		}
	}
	return count;
}

// Drops the line end that the parser leaves in the stream.
static void skip_line_end(struct istream *input)
{
	size_t size, i;
	const unsigned char *data = i_stream_get_data(input, &size);

	for (i = 0; i < size && (data[i] == '\r' || data[i] == '\n'); i++) ;
	i_stream_skip(input, i);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int null_fd = -1;

	if (null_fd == -1) {
		lib_init();
		null_fd = open("/dev/null", O_WRONLY);
		check(null_fd != -1);
	}
	if (size < 2 || size > 60000)
		return 0;

	// first byte: parser flags and argument count; second: chunk size
	enum imap_parser_flags flags = (enum imap_parser_flags)(data[0] & 0x0f);
	unsigned int count = data[0] >> 4;
	size_t chunk = data[1] % 32 + 1;
	data += 2;
	size -= 2;

	int fds[2];
	check(pipe(fds) == 0);
	struct istream *input = i_stream_create_fd(fds[0], 0, false);
	struct ostream *output = o_stream_create_fd(null_fd, 0, false);
	struct imap_parser *parser = imap_parser_create(input, output, 1024);
	const struct imap_arg *args;
	bool fatal = false;

	for (size_t pos = 0; pos < size && !fatal; pos += chunk) {
		size_t n = I_MIN(chunk, size - pos);
		check(write(fds[1], data + pos, n) == (ssize_t)n);
		check(i_stream_read(input) == (ssize_t)n);

		for (;;) {
			int ret = imap_parser_read_args(parser, count, flags, &args);
			uoff_t literal_size;

			if (ret == -2)
				break;
			if (ret == -1) {
				check(args == NULL);
				check(imap_parser_get_error(parser, &fatal) != NULL);
				if (fatal)
					break;
				// resynchronise at the next line
				size_t avail;
				const unsigned char *rest = i_stream_get_data(input, &avail);
				const void *lf = avail == 0 ? NULL : memchr(rest, '\n', avail);
				if (lf == NULL) {
					i_stream_skip(input, avail);
				} else {
					i_stream_skip(input, (const unsigned char *)lf - rest);
				}
				skip_line_end(input);
				imap_parser_reset(parser);
				continue;
			}
			check(ret >= 1);
			check(check_list(args, NULL, 0) == (unsigned int)ret - 1);
			if (imap_parser_get_literal_size(parser, &literal_size)) {
				imap_parser_read_last_literal(parser);
				continue;
			}
			if (count != 0 && (unsigned int)ret - 1 >= count) {
				// the rest of the line in one more call
				ret = imap_parser_read_args(parser, 0, flags, &args);
				if (ret == -2)
					break;
				if (ret < 0)
					continue;
				check(check_list(args, NULL, 0) == (unsigned int)ret - 1);
				if (imap_parser_get_literal_size(parser, &literal_size)) {
					imap_parser_read_last_literal(parser);
					continue;
				}
			}
			skip_line_end(input);
			imap_parser_reset(parser);
		}
	}

	if (!fatal) {
		int ret = imap_parser_finish_line(parser, count, flags, &args);
		if (ret >= 0)
			check(check_list(args, NULL, 0) == (unsigned int)ret - 1);
		(void)imap_parser_read_word(parser);
	}

	imap_parser_destroy(&parser);
	o_stream_unref(&output);
	i_stream_unref(&input);
	close(fds[0]);
	close(fds[1]);
	return 0;
}
