// The redirect command and action: compiles to REDIRECT with the address in its normalized form
// (literal addresses are checked at compile time, addresses built at run time when the command
// runs), and at commit copies the message, less its Return-Path headers and with LF line ends,
// into the stream the caller's smtp_open hands out. A message already forwarded to the address
// within a day is not sent again. A failed copy or send fails the action, so the implicit keep
// stays in force.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "ioloop.h"
#include "istream.h"
#include "ostream.h"
#include "istream-crlf.h"
#include "istream-header-filter.h"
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

// Longer addresses are cut in messages and traces.
#define CMD_REDIRECT_ADDRESS_MAX 128
#define CMD_REDIRECT_TRACE_ADDRESS_MAX 64
// How long a forward is remembered, in seconds.
#define CMD_REDIRECT_DUPLICATE_KEEP (60 * 60 * 24)

// What the action keeps between the operation and the commit. The address is in normalized form by
// the time it is stored here, and the duplicate check relies on that.
struct act_redirect_context {
	const char *to_address;
};

/* Validation and generation */

static bool cmd_redirect_validate(struct sieve_validator *validator,
				  struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *arg = cmd->first_positional;

	// The order matters: the type is checked first, and activation must come before the address is
	// examined because it can rewrite the string. With encoded-character loaded, for example,
	// ${hex:40} has already become an @ when the address is normalized below.
	if (!sieve_validate_positional_argument(validator, cmd, arg, "address", 1, SAAT_STRING) ||
	    !sieve_validator_argument_activate(validator, cmd, arg, false))
		return false;
	// Addresses built at run time are checked when the command runs.
	if (arg->argument != &string_argument)
		return true;

	const char *error;
	const char *normalized = sieve_address_normalize(arg->_value.str, &error);

	if (normalized == NULL) {
		sieve_validator_error(validator, arg->source_line,
				      "specified redirect address '%s' is invalid: %s",
				      str_sanitize(str_c(arg->_value.str), CMD_REDIRECT_ADDRESS_MAX),
				      error);
		return false;
	}
	// The normalized text replaces the script's own in the argument, so it is what gets compiled.
	// The execute handler depends on this, since it uses a literal address without looking at it
	// again.
	sieve_ast_argument_string_setc(arg, normalized);
	return true;
}

static bool cmd_redirect_generate(const struct sieve_codegen_env *cgenv,
				  struct sieve_command_context *cmd)
{
	(void)sieve_operation_emit_code(cgenv->sbin, &cmd_redirect_operation);
	(void)sieve_code_source_line_emit(cgenv->sbin, cmd->ast_node->source_line);
	// Emits the attached tags and the address. The dump and execute handlers expect the optional
	// operands directly behind the source line and the address string last.
	return sieve_generate_arguments(cgenv, cmd, NULL);
}

const struct sieve_command cmd_redirect = {
	.identifier = "redirect",
	.type = SCT_COMMAND,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = cmd_redirect_validate,
	.generate = cmd_redirect_generate
};

/* The operation */

static bool cmd_redirect_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_dumptime_env *denv,
					sieve_size_t *address)
{
	return sieve_action_operation_dump_head(denv, address, "REDIRECT") &&
		sieve_opr_string_dump(denv, address, "address");
}

// Returns 1 when the action was added, 0 when the address is invalid or the action is refused, and
// -1 when the address operand can't be read. A result of 0 or less from reading the head is passed
// on unchanged.
static int cmd_redirect_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					  const struct sieve_runtime_env *renv,
					  sieve_size_t *address)
{
	unsigned int source_line;
	struct sieve_side_effects_list *slist;
	string_t *redirect;
	bool literal;
	int ret = sieve_action_operation_read_head(renv, address, &source_line, &slist);

	if (ret <= 0)
		return ret;
	if (!sieve_opr_string_read_ex(renv, address, &redirect, &literal)) {
		sieve_runtime_trace_error(renv, "invalid address string");
		return -1;
	}

	const char *to_address = str_c(redirect);

	// A literal was normalized during validation. Any other string exists only now, so this is its
	// first and only check.
	if (!literal) {
		const char *error;

		to_address = sieve_address_normalize(redirect, &error);
		if (to_address == NULL) {
			sieve_runtime_error(renv, sieve_runtime_location(renv),
					    "specified redirect address '%s' is invalid: %s",
					    str_sanitize(str_c(redirect), CMD_REDIRECT_ADDRESS_MAX),
					    error);
			// The code was readable and just the computed value is bad, hence 0 and not -1.
			return 0;
		}
	}
	sieve_runtime_trace(renv, "REDIRECT action (\"%s\")",
			    str_sanitize(to_address, CMD_REDIRECT_TRACE_ADDRESS_MAX));

	// The result holds the context until it is printed or committed, long after this operation has
	// returned. Both the context and its copy of the address therefore come from the result's
	// pool.
	pool_t pool = sieve_result_pool(renv->result);
	struct act_redirect_context *act = p_new(pool, struct act_redirect_context, 1);

	act->to_address = p_strdup(pool, to_address);
	ret = sieve_result_add_action(renv, &act_redirect, slist, source_line, act,
				      sieve_max_redirects);
	return ret >= 0 ? 1 : 0;
}

const struct sieve_operation cmd_redirect_operation = {
	.mnemonic = "REDIRECT",
	.extension = NULL,
	.code = SIEVE_OPERATION_REDIRECT,
	.dump = cmd_redirect_operation_dump,
	.execute = cmd_redirect_operation_execute
};

/* The action */

static int act_redirect_check_duplicate(const struct sieve_runtime_env *renv ATTR_UNUSED,
					const struct sieve_action *action ATTR_UNUSED,
					void *context1, void *context2,
					const char *location1 ATTR_UNUSED,
					const char *location2 ATTR_UNUSED)
{
	const struct act_redirect_context *ctx1 = (const struct act_redirect_context *)context1;
	const struct act_redirect_context *ctx2 = (const struct act_redirect_context *)context2;

	// A plain byte comparison is enough because both addresses are normalized; 1 reports a
	// duplicate and 0 two separate forwards.
	return strcmp(ctx1->to_address, ctx2->to_address) == 0 ? 1 : 0;
}

static void act_redirect_print(const struct sieve_action *action ATTR_UNUSED,
			       const struct sieve_result_print_env *penv, void *context,
			       bool *keep)
{
	const struct act_redirect_context *ctx = (const struct act_redirect_context *)context;

	sieve_result_action_printf(penv, "redirect message to: %s",
				   str_sanitize(ctx->to_address, CMD_REDIRECT_ADDRESS_MAX));
	*keep = false;
}

// Copies the message into output; false after a read or write error, which is reported.
static bool act_redirect_copy(const struct sieve_action_exec_env *aenv,
			      const struct act_redirect_context *ctx, struct istream *input,
			      struct ostream *output)
{
	static const char *const hide_headers[] = { "Return-Path" };
	struct istream *hdr_filtered =
		i_stream_create_header_filter(input, HEADER_FILTER_EXCLUDE | HEADER_FILTER_NO_CR,
					      hide_headers, N_ELEMENTS(hide_headers), NULL, NULL);
	// The header filter drops CR in the header only; the body's line ends follow suit.
	struct istream *filtered = i_stream_create_lf(hdr_filtered);
	const unsigned char *data;
	size_t size;
	bool write_failed = false;

	// The read returns no positive value both at the end of the message and after an error, so the
	// loop can't tell them apart and stream_errno is consulted afterwards. A short write counts as
	// a failure: if 4096 bytes were read and 4000 accepted, the copy stops.
	while (!write_failed && i_stream_read_data(filtered, &data, &size, 0) > 0) {
		write_failed = o_stream_send(output, data, size) != (ssize_t)size;
		// Without the skip, the next read would return the same bytes again.
		i_stream_skip(filtered, size);
	}
	// The output stream may have buffered the last data, so a write error can first show up in
	// this flush.
	if (!write_failed)
		write_failed = o_stream_flush(output) < 0;

	// Saved before the references are dropped, since the stream may be gone after that.
	int read_errno = filtered->stream_errno;

	// Both filters were created here and are released here. The input stream belongs to the mail
	// and is not released.
	i_stream_unref(&filtered);
	i_stream_unref(&hdr_filtered);
	if (write_failed) {
		// A short write can leave stream_errno at 0, which strerror would describe as success; EIO
		// stands in for it.
		sieve_result_error(aenv, "failed to forward message to <%s>: write failed: %s",
				   str_sanitize(ctx->to_address, CMD_REDIRECT_ADDRESS_MAX),
				   strerror(output->stream_errno != 0 ? output->stream_errno :
					    EIO));
		return false;
	}
	if (read_errno != 0) {
		sieve_result_error(aenv, "failed to forward message to <%s>: read failed: %s",
				   str_sanitize(ctx->to_address, CMD_REDIRECT_ADDRESS_MAX),
				   strerror(read_errno));
		return false;
	}
	return true;
}

static bool act_redirect_send(const struct sieve_action_exec_env *aenv,
			      const struct act_redirect_context *ctx)
{
	const struct sieve_message_data *msgdata = aenv->msgdata;
	const struct sieve_script_env *senv = aenv->scriptenv;

	// Both callbacks are required before anything is opened, as a message that was started must
	// also be closed.
	if (senv->smtp_open == NULL || senv->smtp_close == NULL) {
		sieve_result_error(aenv, "redirect action has no means to send mail.");
		return false;
	}

	struct istream *input;

	if (mail_get_stream(msgdata->mail, NULL, NULL, &input) < 0)
		return false;
	// The mail's stream is shared, so an earlier redirect of the same message may have left it at
	// the end. Every copy has to start at the first byte.
	i_stream_seek(input, 0);

	// Starts as NULL so that an smtp_open which hands out no stream is seen as a failed copy.
	struct ostream *output = NULL;
	void *handle = senv->smtp_open(ctx->to_address, msgdata->return_path, &output);
	// The close call below stands to the left of its && so that it also runs after a failed copy;
	// swapping the operands would leave the handle open.
	bool copied = output != NULL && act_redirect_copy(aenv, ctx, input, output);

	// A failed copy is no forward, whatever the sender makes of the rest.
	return senv->smtp_close(handle) && copied;
}

static bool act_redirect_commit(const struct sieve_action *action ATTR_UNUSED,
				const struct sieve_action_exec_env *aenv, void *tr_context,
				bool *keep)
{
	const struct act_redirect_context *ctx = (const struct act_redirect_context *)tr_context;
	const struct sieve_message_data *msgdata = aenv->msgdata;
	const struct sieve_script_env *senv = aenv->scriptenv;
	// The key joins message id and address, so one message sent to two addresses gets two keys and
	// neither blocks the other. A message without an id has no key and is neither checked nor
	// marked.
	const char *dupeid = msgdata->id == NULL ? NULL :
		t_strdup_printf("%s-%s", msgdata->id, ctx->to_address);

	if (dupeid != NULL && senv->duplicate_check != NULL &&
	    senv->duplicate_check(dupeid, strlen(dupeid), senv->username) != 0) {
		sieve_result_log(aenv, "discarded duplicate forward to <%s>",
				 str_sanitize(ctx->to_address, CMD_REDIRECT_ADDRESS_MAX));
		return true;
	}
	if (!act_redirect_send(aenv, ctx))
		return false;
	// Marked only after a successful send, so a failed forward can be tried again. The mark
	// expires 86400 seconds after ioloop_time.
	if (dupeid != NULL && senv->duplicate_mark != NULL) {
		senv->duplicate_mark(dupeid, strlen(dupeid), senv->username,
				     ioloop_time + CMD_REDIRECT_DUPLICATE_KEEP);
	}
	sieve_result_log(aenv, "forwarded to <%s>",
			 str_sanitize(ctx->to_address, CMD_REDIRECT_ADDRESS_MAX));
	aenv->estatus->message_forwarded = true;
	*keep = false;
	return true;
}

// A message that was sent can't be called back, so there is no rollback, and all sending waits for
// the commit.
const struct sieve_action act_redirect = {
	.name = "redirect",
	.flags = SIEVE_ACTFLAG_TRIES_DELIVER,
	.check_duplicate = act_redirect_check_duplicate,
	.check_conflict = NULL,
	.print = act_redirect_print,
	.start = NULL,
	.execute = NULL,
	.commit = act_redirect_commit,
	.rollback = NULL
};
