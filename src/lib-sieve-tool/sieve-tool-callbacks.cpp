// Sending and duplicate-tracking callbacks of the command-line driver. Messages go to standard
// output through one output stream that lives from sieve_smtp_open to sieve_smtp_close; a write
// failure is left to the stream (the writer sees it), the callbacks themselves never fail.
#include "lib.h"
#include "ostream.h"
#include "sieve-tool-callbacks.h"

#include <unistd.h>

static struct ostream *smtp_output = NULL;

void *sieve_smtp_open(const char *destination, const char *return_path,
		      struct ostream **output_r)
{
	i_info("sending mesage from <%s> to <%s>:",
	       return_path == NULL ? "" : return_path, destination == NULL ? "" : destination);
	if (smtp_output == NULL)
		smtp_output = o_stream_create_fd(STDOUT_FILENO, 0, false);
	(void)o_stream_send_str(smtp_output, "\nSTART MESSAGE:\n");
	*output_r = smtp_output;
	return NULL;
}

bool sieve_smtp_close(void *handle ATTR_UNUSED)
{
	if (smtp_output == NULL)
		smtp_output = o_stream_create_fd(STDOUT_FILENO, 0, false);
	(void)o_stream_send_str(smtp_output, "END MESSAGE\n\n");
	(void)o_stream_flush(smtp_output);
	o_stream_unref(&smtp_output);
	return true;
}

int duplicate_check(const void *id ATTR_UNUSED, size_t id_size ATTR_UNUSED, const char *user)
{
	i_info("checked duplicate for user %s.\n", user == NULL ? "" : user);
	return 0;
}

void duplicate_mark(const void *id ATTR_UNUSED, size_t id_size ATTR_UNUSED, const char *user,
		    time_t time ATTR_UNUSED)
{
	i_info("marked duplicate for user %s.\n", user == NULL ? "" : user);
}
