// The reject command and action: at commit the message is refused with a disposition
// notification (a three-part multipart/report: the reason, the disposition and the incoming
// header) sent to the envelope sender with the null return path, and the implicit keep is
// cancelled. Null, unparsable and system senders get nothing (logged). Values from the
// message that contain line breaks are left out of the notification's fields. Missing sending
// callbacks and a failed send fail the action, so the implicit keep stays in force.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "hostpid.h"
#include "ioloop.h"
#include "istream.h"
#include "ostream.h"
#include "istream-header-filter.h"
#include "message-date.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-ast.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve-actions.h"
#include "sieve-address.h"
#include "sieve-commands.h"
#include "ext-reject.h"

// Longer texts are cut in traces, listings and log lines.
#define EXT_REJECT_TRACE_REASON_MAX 64
// Applies to the action listing only. The notification itself carries the reason uncut.
#define EXT_REJECT_REASON_MAX 128
#define EXT_REJECT_ADDRESS_MAX 128

// Stays -1 until ext_reject_load stores the id; reject_extension publishes it by address, so later
// readers see the stored value.
static int ext_my_id = -1;

// Declared ahead because cmd_reject_generate needs it before its definition. The extern also gives
// the const object external linkage, which C++ would otherwise deny it.
extern const struct sieve_operation reject_operation;

struct act_reject_context {
	// Allocated from the result pool, so that it outlives the operation and is still there at
	// commit.
	const char *reason;
};

/* The command */

static bool cmd_reject_validate(struct sieve_validator *validator,
				struct sieve_command_context *cmd)
{
	// The type check comes first and short-circuits, so only an argument already known to be a
	// single string is activated.
	struct sieve_ast_argument *arg = cmd->first_positional;

	return sieve_validate_positional_argument(validator, cmd, arg, "reason", 1, SAAT_STRING) &&
		sieve_validator_argument_activate(validator, cmd, arg, false);
}

// The order written here (operation code, source line, arguments) is the order in which the dump
// and execute functions read, so a change to one must be made in all three.
static bool cmd_reject_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &reject_operation);
	(void)sieve_code_source_line_emit(cgenv->sbin, cmd->ast_node->source_line);
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

static const struct sieve_command reject_command = {
	.identifier = "reject",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = cmd_reject_validate,
	.generate = cmd_reject_generate
};

/* The operation */

static bool ext_reject_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				      const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	// Reads the same operands as the execute function, in the same order, and stops at the first
	// that cannot be read.
	return sieve_action_operation_dump_head(denv, address, "REJECT") &&
		sieve_opr_string_dump(denv, address, "reason");
}

extern const struct sieve_action act_reject;

// Only queues the action; nothing is sent before act_reject_commit runs. Returns 1 when the action
// was added, 0 when the result refused it and -1 for a bad reason operand; a head that cannot be
// read passes its own code on.
static int ext_reject_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_runtime_env *renv,
					sieve_size_t *address)
{
	unsigned int source_line;
	struct sieve_side_effects_list *slist;
	string_t *reason;
	int ret = sieve_action_operation_read_head(renv, address, &source_line, &slist);

	if (ret <= 0)
		return ret;
	if (!sieve_opr_string_read(renv, address, &reason)) {
		sieve_runtime_trace_error(renv, "invalid reason operand");
		return -1;
	}
	sieve_runtime_trace(renv, "REJECT action (\"%s\")",
			    str_sanitize(str_c(reason), EXT_REJECT_TRACE_REASON_MAX));

	// The context and its copy of the reason must come from the result's pool, because the string
	// read from the code belongs to this operation while the commit happens later.
	pool_t pool = sieve_result_pool(renv->result);
	struct act_reject_context *act = p_new(pool, struct act_reject_context, 1);

	act->reason = p_strdup(pool, str_c(reason));
	ret = sieve_result_add_action(renv, &act_reject, slist, source_line, act, 0);
	// Any negative value from the result becomes 0, a failed operation, which keeps it apart from
	// the -1 used for corrupt code.
	return ret >= 0 ? 1 : 0;
}

const struct sieve_operation reject_operation = {
	.mnemonic = "REJECT",
	.extension = &reject_extension,
	.code = 0,
	.dump = ext_reject_operation_dump,
	.execute = ext_reject_operation_execute
};

/* The action */

static int act_reject_check_duplicate(const struct sieve_runtime_env *renv,
				      const struct sieve_action *action ATTR_UNUSED,
				      void *context1 ATTR_UNUSED, void *context2 ATTR_UNUSED,
				      const char *location1, const char *location2)
{
	// The contexts are not compared, so a second reject is an error even when both give the same
	// reason.
	sieve_runtime_error(renv, location1,
			    "duplicate reject action not allowed "
			    "(previously triggered one was here: %s)", location2);
	return -1;
}

// action2 is the one triggered earlier and location1 is where this reject stands. Delivery is
// tested first, so an action with both flags is reported as a delivery conflict; one with neither
// flag is accepted.
static int act_reject_check_conflict(const struct sieve_runtime_env *renv,
				     const struct sieve_action *action1 ATTR_UNUSED,
				     const struct sieve_action *action2,
				     void *context1 ATTR_UNUSED, const char *location1,
				     const char *location2)
{
	if ((action2->flags & SIEVE_ACTFLAG_TRIES_DELIVER) != 0) {
		sieve_runtime_error(renv, location1,
				    "reject action conflicts with earlier triggered action: "
				    "the %s action (%s) tries to deliver the message",
				    action2->name, location2);
		return -1;
	}
	if ((action2->flags & SIEVE_ACTFLAG_SENDS_RESPONSE) != 0) {
		sieve_runtime_error(renv, location1,
				    "reject action conflicts with earlier triggered action: "
				    "the %s action (%s) also sends a response to the sender",
				    action2->name, location2);
		return -1;
	}
	return 0;
}

static void act_reject_print(const struct sieve_action *action ATTR_UNUSED,
			     const struct sieve_result_print_env *penv, void *context, bool *keep)
{
	const struct act_reject_context *ctx = (const struct act_reject_context *)context;

	// Clearing keep mirrors what a successful commit does, so the listing shows no implicit keep
	// beside the reject.
	sieve_result_action_printf(penv, "reject message with reason: %s",
				   str_sanitize(ctx->reason, EXT_REJECT_REASON_MAX));
	*keep = false;
}

// Guards values copied into header-like fields: "a\r\nX: b" would otherwise end its field after
// "a" and begin a new field "X". An empty string has no break.
static bool has_line_break(const char *value)
{
	return strpbrk(value, "\r\n") != NULL;
}

// The incoming header less its Content-Type, with bare LF line ends.
static void act_reject_write_header(const struct sieve_message_data *msgdata,
				    struct ostream *output)
{
	// The body is not passed on, so a Content-Type describing it would no longer fit what follows.
	static const char *const hide_headers[] = { "Content-Type" };
	struct istream *input;

	// Without a stream this part stays empty; the caller still writes the closing boundary, so the
	// report remains well formed.
	if (mail_get_stream(msgdata->mail, NULL, NULL, &input) != 0)
		return;
	// The stream may have been read before and stand elsewhere; the header is at the start.
	i_stream_seek(input, 0);

	struct istream *filtered =
		i_stream_create_header_filter(input, (enum header_filter_flags)
					      (HEADER_FILTER_EXCLUDE | HEADER_FILTER_NO_CR |
					       HEADER_FILTER_HIDE_BODY),
					      hide_headers, N_ELEMENTS(hide_headers), NULL, NULL);
	const unsigned char *data;
	size_t size;

	// Ends at the end of the header or on a read error. The data is skipped only after it was
	// sent, since skipping may invalidate the pointer. A short write leaves the loop but still
	// reaches the unref.
	while (i_stream_read_data(filtered, &data, &size, 0) > 0) {
		if (o_stream_send(output, data, size) != (ssize_t)size)
			break;
		i_stream_skip(filtered, size);
	}
	// Only the filter is released here; the input stream belongs to the mail.
	i_stream_unref(&filtered);
}

// Writes in three steps: the collected text up to the third part's header, the incoming header
// straight to the stream, then the closing boundary. The first text must be sent before
// act_reject_write_header runs, or the parts would change places.
static void act_reject_write(const struct sieve_action_exec_env *aenv,
			     const struct act_reject_context *ctx, const char *sender,
			     struct ostream *output)
{
	const struct sieve_message_data *msgdata = aenv->msgdata;
	const struct sieve_script_env *senv = aenv->scriptenv;
	const char *recipient = msgdata->to_address;
	// As in the message id: a caller that names no host gets this one's name.
	const char *hostname = senv->hostname != NULL ? senv->hostname : my_hostname;
	// Process id and host name, for example "4711/mx1". The slash is why the boundary parameter
	// below has to be quoted.
	const char *boundary = t_strdup_printf("%s/%s", my_pid, hostname);
	const char *orig_recipient;

	// Clears only the local pointer, which drops the address from both the readable text and
	// Final-Recipient; msgdata is unchanged.
	if (recipient != NULL && has_line_break(recipient))
		recipient = NULL;

	string_t *msg = t_str_new(1024);

	str_printfa(msg, "Message-ID: %s\r\n", sieve_get_new_message_id(senv));
	str_printfa(msg, "Date: %s\r\n", message_date_create(ioloop_time));
	str_printfa(msg, "From: Mail Delivery Subsystem <%s>\r\n", senv->postmaster_address);
	str_printfa(msg, "To: <%s>\r\n", sender);
	str_append(msg, "MIME-Version: 1.0\r\n");
	str_printfa(msg, "Content-Type: multipart/report; "
		    "report-type=disposition-notification;\r\n\tboundary=\"%s\"\r\n", boundary);
	str_append(msg, "Subject: Automatically rejected mail\r\n");
	// Tells other automatic responders not to answer this message.
	str_append(msg, "Auto-Submitted: auto-replied (rejected)\r\n");
	str_append(msg, "Precedence: bulk\r\n");
	str_append(msg, "\r\nThis is a MIME-encapsulated message\r\n\r\n");

	str_printfa(msg, "--%s\r\n", boundary);
	str_append(msg, "Content-Type: text/plain; charset=utf-8\r\n");
	str_append(msg, "Content-Disposition: inline\r\n");
	str_append(msg, "Content-Transfer-Encoding: 8bit\r\n\r\n");
	if (recipient != NULL)
		str_printfa(msg, "Your message to <%s> was automatically rejected:\r\n", recipient);
	else
		str_append(msg, "Your message was automatically rejected:\r\n");
	// The reason is body text, not a field, so it may span several lines and is not tested for
	// line breaks. The line end after it is needed for the next boundary to start on its own line.
	str_printfa(msg, "%s\r\n", ctx->reason);

	str_printfa(msg, "--%s\r\nContent-Type: message/disposition-notification\r\n\r\n",
		    boundary);
	str_printfa(msg, "Reporting-UA: %s; Pelmora Mail Delivery Agent\r\n", hostname);
	if (mail_get_first_header(msgdata->mail, "Original-Recipient", &orig_recipient) > 0 &&
	    !has_line_break(orig_recipient))
		str_printfa(msg, "Original-Recipient: rfc822; %s\r\n", orig_recipient);
	if (recipient != NULL)
		str_printfa(msg, "Final-Recipient: rfc822; %s\r\n", recipient);
	if (msgdata->id != NULL && !has_line_break(msgdata->id))
		str_printfa(msg, "Original-Message-ID: %s\r\n", msgdata->id);
	// "deleted" agrees with the cancelled implicit keep. The empty line after it ends the group of
	// fields.
	str_append(msg, "Disposition: automatic-action/MDN-sent-automatically; deleted\r\n");
	str_append(msg, "\r\n");

	str_printfa(msg, "--%s\r\nContent-Type: message/rfc822\r\n\r\n", boundary);
	(void)o_stream_send(output, str_data(msg), str_len(msg));
	act_reject_write_header(msgdata, output);
	// The buffer is reused for the closing boundary; without the truncation the whole first text
	// would be sent again.
	str_truncate(msg, 0);
	str_printfa(msg, "\r\n\r\n--%s--\r\n", boundary);
	(void)o_stream_send(output, str_data(msg), str_len(msg));
}

// Returns true both when the notification was sent and when it was deliberately discarded, and
// clears keep in both cases. On a false return keep is left untouched.
static bool act_reject_commit(const struct sieve_action *action ATTR_UNUSED,
			      const struct sieve_action_exec_env *aenv, void *tr_context,
			      bool *keep)
{
	const struct act_reject_context *ctx = (const struct act_reject_context *)tr_context;
	const struct sieve_message_data *msgdata = aenv->msgdata;
	const struct sieve_script_env *senv = aenv->scriptenv;
	bool invalid;
	const char *sender = sieve_address_response_destination(msgdata->return_path, &invalid);

	if (sender == NULL || sieve_address_is_system(sender)) {
		// Tested before the missing sender, because a path that does not parse and a null path
		// call for different log lines.
		if (invalid) {
			sieve_result_log(aenv, "discarded reject to unparsable sender <%s>",
					 str_sanitize(msgdata->return_path,
						      EXT_REJECT_ADDRESS_MAX));
		} else if (sender == NULL) {
			sieve_result_log(aenv, "discarded reject to <>");
		} else {
			sieve_result_log(aenv, "discarded reject to system address <%s>",
					 str_sanitize(sender, EXT_REJECT_ADDRESS_MAX));
		}
		*keep = false;
		return true;
	}
	// Both callbacks are required before anything is opened, since a handle that was opened must
	// also be closed.
	if (senv->smtp_open == NULL || senv->smtp_close == NULL) {
		sieve_result_error(aenv, "reject action has no means to send mail.");
		return false;
	}

	struct ostream *output = NULL;
	// The NULL is the return path: a notification that cannot be delivered then causes no further
	// bounce. The handle goes to smtp_close even if output stays NULL, because the close call
	// stands first in the condition below.
	void *handle = senv->smtp_open(sender, NULL, &output);

	if (output != NULL)
		act_reject_write(aenv, ctx, sender, output);
	// Without a stream nothing was sent, whatever the sender says.
	if (!senv->smtp_close(handle) || output == NULL)
		return false;
	sieve_result_log(aenv, "rejected");
	*keep = false;
	return true;
}

// All work is in commit because a sent mail cannot be taken back, so there is nothing to roll
// back. The flag lets conflict checks such as the one above recognise this action as a response to
// the sender.
const struct sieve_action act_reject = {
	.name = "reject",
	.flags = SIEVE_ACTFLAG_SENDS_RESPONSE,
	.check_duplicate = act_reject_check_duplicate,
	.check_conflict = act_reject_check_conflict,
	.print = act_reject_print,
	.start = NULL,
	.execute = NULL,
	.commit = act_reject_commit,
	.rollback = NULL
};

/* The extension */

static bool ext_reject_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_reject_validator_load(struct sieve_validator *validator)
{
	sieve_validator_register_command(validator, &reject_command);
	return true;
}

const struct sieve_extension reject_extension = {
	.name = "reject",
	.id = &ext_my_id,
	.load = ext_reject_load,
	.validator_load = ext_reject_validator_load,
	.operations = SIEVE_EXT_DEFINE_OBJECT(reject_operation)
};
