// The vacation extension, its operation and its action. The action decides at commit, rule by
// rule, whether the sender gets a reply (each refusal is logged and counts as success), sends it
// with the null return path and marks sender and handle in the caller's duplicate store for the
// given number of days. The sender is taken as a parsed envelope path, so null, unparsable and
// system senders are never answered; nothing with a line break reaches the reply's header.
// Missing sending callbacks and failed sends fail the action; corrupt code gives -1.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "md5.h"
#include "ioloop.h"
#include "ostream.h"
#include "message-address.h"
#include "message-date.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve-actions.h"
#include "sieve-address.h"
#include "sieve-validator.h"
#include "ext-vacation.h"

// Longer texts are cut in log lines, messages and the reply's subject.
#define EXT_VACATION_ADDRESS_MAX 128
#define EXT_VACATION_SUBJECT_MAX 80
// Addresses read from one header value.
#define EXT_VACATION_MAX_HEADER_ADDRESSES 256
// Converts the day count into seconds for the expiry time given to the duplicate store: 7 days
// make 604800 seconds.
#define EXT_VACATION_SECONDS_PER_DAY 86400

// The extension object is const but points to this variable, so the number stored by
// ext_vacation_load can be read through it.
static int ext_my_id = -1;

/* The operation */

static bool ext_vacation_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_dumptime_env *denv,
					sieve_size_t *address)
{
	// Walks the operands in the order cmd_vacation_generate writes them. The generator, this
	// function and ext_vacation_operation_execute must agree on the layout, or an operand is read
	// from the wrong address.
	sieve_code_dumpf(denv, "VACATION");
	sieve_code_descend(denv);
	if (!sieve_code_source_line_dump(denv, address))
		return false;
	if (sieve_operand_optional_present(denv->sbin, address)) {
		// OPT_END is the start value and also the terminator. The body runs before the condition
		// is tested and each read replaces the value, so the loop ends on the end mark found in
		// the code.
		int opt_code = OPT_END;

		do {
			sieve_code_mark(denv);
			if (!sieve_operand_optional_read(denv->sbin, address, &opt_code))
				return false;

			bool ok = true;

			switch (opt_code) {
			case OPT_END:
				break;
			case OPT_DAYS:
				ok = sieve_opr_number_dump(denv, address, "days");
				break;
			case OPT_SUBJECT:
				ok = sieve_opr_string_dump(denv, address, "subject");
				break;
			case OPT_FROM:
				ok = sieve_opr_string_dump(denv, address, "from");
				break;
			case OPT_ADDRESSES:
				ok = sieve_opr_stringlist_dump(denv, address, "addresses");
				break;
			// The id is the whole operand, so there is nothing further to read.
			case OPT_MIME:
				sieve_code_dumpf(denv, "mime");
				break;
			// The length of an unknown operand is unknown too, so nothing behind it could be
			// located.
			default:
				return false;
			}
			if (!ok)
				return false;
		} while (opt_code != OPT_END);
	}
	return sieve_opr_string_dump(denv, address, "reason") &&
		sieve_opr_string_dump(denv, address, "handle");
}

// The normalized form of a :from built at run time into *from; false after the error.
static bool ext_vacation_normalize_from(const struct sieve_runtime_env *renv,
					string_t *from_str, const char **from)
{
	const char *error;

	*from = NULL;
	// A missing :from, or one that came out empty at run time, is no error: *from stays NULL and
	// act_vacation_commit falls back to the recipient.
	if (from_str == NULL || str_len(from_str) == 0)
		return true;
	*from = sieve_address_normalize(from_str, &error);
	if (*from != NULL)
		return true;
	sieve_runtime_error(renv, sieve_runtime_location(renv),
			    "specified :from address '%s' is invalid for vacation action: %s",
			    str_sanitize(str_c(from_str), EXT_VACATION_ADDRESS_MAX), error);
	return false;
}

// Reads one VACATION instruction and adds its action to the result; nothing is sent here. It
// returns 1 when the action was added, 0 when :from is invalid or the result does not take the
// action, and -1 when the code cannot be read.
static int ext_vacation_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					  const struct sieve_runtime_env *renv,
					  sieve_size_t *address)
{
	unsigned int source_line;
	// Stays in force when the code holds no OPT_DAYS operand.
	sieve_number_t days = EXT_VACATION_DEFAULT_DAYS;
	string_t *subject = NULL, *from = NULL, *reason, *handle;
	struct sieve_coded_stringlist *addresses = NULL;
	bool mime = false;

	if (!sieve_code_source_line_read(renv, address, &source_line)) {
		sieve_runtime_trace_error(renv, "invalid source line");
		return -1;
	}
	if (sieve_operand_optional_present(renv->sbin, address)) {
		int opt_code = OPT_END;

		do {
			if (!sieve_operand_optional_read(renv->sbin, address, &opt_code)) {
				sieve_runtime_trace_error(renv, "invalid optional operand");
				return -1;
			}
			switch (opt_code) {
			case OPT_END:
				break;
			case OPT_DAYS:
				if (!sieve_opr_number_read(renv, address, &days)) {
					sieve_runtime_trace_error(renv, "invalid days operand");
					return -1;
				}
				// The validator has already raised a literal 0. Repeating it here keeps a zero out
				// of the action even if the code holds one; the mark set at commit would otherwise
				// expire at the moment it is made.
				if (days == 0)
					days = 1;
				break;
			case OPT_SUBJECT:
				if (!sieve_opr_string_read(renv, address, &subject)) {
					sieve_runtime_trace_error(renv, "invalid subject operand");
					return -1;
				}
				break;
			case OPT_FROM:
				if (!sieve_opr_string_read(renv, address, &from)) {
					sieve_runtime_trace_error(renv,
								  "invalid from address operand");
					return -1;
				}
				break;
			case OPT_ADDRESSES:
				// This yields a reader for the list. The items are fetched further down, when
				// there is an action to hold them.
				addresses = sieve_opr_stringlist_read(renv, address);
				if (addresses == NULL) {
					sieve_runtime_trace_error(renv, "invalid addresses operand");
					return -1;
				}
				break;
			case OPT_MIME:
				mime = true;
				break;
			default:
				sieve_runtime_trace_error(renv, "unknown optional operand");
				return -1;
			}
		} while (opt_code != OPT_END);
	}
	if (!sieve_opr_string_read(renv, address, &reason)) {
		sieve_runtime_trace_error(renv, "invalid reason operand");
		return -1;
	}
	if (!sieve_opr_string_read(renv, address, &handle)) {
		sieve_runtime_trace_error(renv, "invalid handle operand");
		return -1;
	}
	sieve_runtime_trace(renv, "VACATION action");

	const char *from_normalized;

	// Done before anything is allocated in the result's pool, so a refused address leaves no
	// half-filled action behind.
	if (!ext_vacation_normalize_from(renv, from, &from_normalized))
		return 0;

	pool_t pool = sieve_result_pool(renv->result);
	struct act_vacation_context *act = p_new(pool, struct act_vacation_context, 1);

	// The action is carried out at commit, later than this call, so its strings are copied into
	// the result's pool and do not depend on those of the interpreter.
	act->reason = p_strdup(pool, str_c(reason));
	act->handle = p_strdup(pool, str_c(handle));
	act->days = days;
	act->mime = mime;
	if (subject != NULL)
		act->subject = p_strdup(pool, str_c(subject));
	// p_strdup returns NULL for NULL, so a missing :from stays recognizable.
	act->from = p_strdup(pool, from_normalized);
	if (addresses != NULL &&
	    !sieve_coded_stringlist_read_all(addresses, pool, &act->addresses)) {
		sieve_runtime_trace_error(renv, "invalid addresses operand");
		return -1;
	}

	// A negative answer is turned into 0, a failure of the script, because -1 is kept here for
	// code that cannot be read.
	int ret = sieve_result_add_action(renv, &act_vacation, NULL, source_line, act, 0);

	return ret >= 0 ? 1 : 0;
}

const struct sieve_operation vacation_operation = {
	.mnemonic = "VACATION",
	.extension = &vacation_extension,
	.code = 0,
	.dump = ext_vacation_operation_dump,
	.execute = ext_vacation_operation_execute
};

/* The action */

static const char *const _list_headers[] = {
	"list-id", "list-owner", "list-subscribe", "list-post", "list-unsubscribe", "list-help",
	"list-archive", NULL
};

// The fields in which the recipient or one of the :addresses has to appear. A match in one of them
// is enough.
static const char *const _my_address_headers[] = {
	"to", "cc", "bcc", "resent-to", "resent-cc", "resent-bcc", NULL
};

// The two contexts are not compared: a second vacation action is an error even when its text and
// tags equal the first. The error is placed at location1 and names location2 as the earlier one.
static int act_vacation_check_duplicate(const struct sieve_runtime_env *renv,
					const struct sieve_action *action ATTR_UNUSED,
					void *context1 ATTR_UNUSED, void *context2 ATTR_UNUSED,
					const char *location1, const char *location2)
{
	sieve_runtime_error(renv, location1,
			    "duplicate vacation action not allowed "
			    "(previously triggered one was here: %s)", location2);
	return -1;
}

// Goes by the flag and not by the action's name, so another action that answers the sender is
// caught once it sets SIEVE_ACTFLAG_SENDS_RESPONSE. A return of 0 lets both actions stand.
static int act_vacation_check_conflict(const struct sieve_runtime_env *renv,
				       const struct sieve_action *action1 ATTR_UNUSED,
				       const struct sieve_action *action2,
				       void *context1 ATTR_UNUSED, const char *location1,
				       const char *location2)
{
	if ((action2->flags & SIEVE_ACTFLAG_SENDS_RESPONSE) == 0)
		return 0;
	sieve_runtime_error(renv, location1,
			    "vacation action conflicts with earlier triggered action: "
			    "the %s action (%s) also sends a response back to the sender",
			    action2->name, location2);
	return -1;
}

// Prints what the script supplied. A default subject or From address does not show, since
// act_vacation_commit works those out from the message later.
static void act_vacation_print(const struct sieve_action *action ATTR_UNUSED,
			       const struct sieve_result_print_env *penv, void *context,
			       bool *keep ATTR_UNUSED)
{
	const struct act_vacation_context *ctx = (const struct act_vacation_context *)context;

	sieve_result_action_printf(penv, "send vacation message:");
	sieve_result_printf(penv, "    => days   : %u\n", ctx->days);
	if (ctx->subject != NULL)
		sieve_result_printf(penv, "    => subject: %s\n", ctx->subject);
	if (ctx->from != NULL)
		sieve_result_printf(penv, "    => from   : %s\n", ctx->from);
	if (ctx->handle != NULL)
		sieve_result_printf(penv, "    => handle : %s\n", ctx->handle);
	sieve_result_printf(penv, "\nSTART MESSAGE\n%s\nEND MESSAGE\n", ctx->reason);
}

// The first value of the header, or NULL when it is absent or cannot be read.
static const char *act_vacation_first_value(struct mail *mail, const char *field)
{
	const char *const *values;

	if (mail_get_headers_utf8(mail, field, &values) < 0 || values[0] == NULL)
		return NULL;
	return values[0];
}

static bool act_vacation_value_has_address(const char *value, const char *wanted)
{
	// Declared outside the block, because the parsed list and the joined strings are released at
	// T_END and the result has to outlast them.
	bool found = false;

	T_BEGIN {
		const struct message_address *addr =
			message_address_parse(pool_datastack_create(),
					      (const unsigned char *)value, strlen(value),
					      EXT_VACATION_MAX_HEADER_ADDRESSES, false);

		for (; addr != NULL && !found; addr = addr->next) {
			// t_strconcat stops at the first NULL, so an entry lacking a part would give a cut
			// address such as "ann@" or an empty result.
			if (addr->mailbox == NULL || addr->domain == NULL ||
			    *addr->mailbox == '\0' || *addr->domain == '\0')
				continue;
			found = strcmp(t_strconcat(addr->mailbox, "@", addr->domain, NULL),
				       wanted) == 0;
		}
	} T_END;
	return found;
}

// A field may occur several times in a message; one matching occurrence is enough.
static bool act_vacation_values_have_address(const char *const *values, const char *wanted)
{
	for (; *values != NULL; values++) {
		if (act_vacation_value_has_address(*values, wanted))
			return true;
	}
	return false;
}

// Whether the message was addressed to the recipient or one of the :addresses explicitly.
static bool act_vacation_explicitly_addressed(struct mail *mail, const char *recipient,
					      const char *const *addresses)
{
	for (const char *const *hdr = _my_address_headers; *hdr != NULL; hdr++) {
		const char *const *values;

		// A field that is absent or cannot be read is passed over, as a later one may still match.
		if (mail_get_headers_utf8(mail, *hdr, &values) < 0 || values[0] == NULL)
			continue;
		// The recipient can be NULL and :addresses can be missing; the half concerned is then
		// skipped. With both missing, no message counts as explicitly addressed.
		if (recipient != NULL && act_vacation_values_have_address(values, recipient))
			return true;
		for (const char *const *my = addresses; my != NULL && *my != NULL; my++) {
			if (act_vacation_values_have_address(values, *my))
				return true;
		}
	}
	return false;
}

// The log line of the first rule that refuses the reply, or NULL.
static const char *act_vacation_refusal(const struct sieve_action_exec_env *aenv,
					const struct act_vacation_context *ctx,
					const char *sender, const char *recipient,
					const unsigned char key[MD5_RESULTLEN])
{
	const struct sieve_message_data *msgdata = aenv->msgdata;
	const struct sieve_script_env *senv = aenv->scriptenv;
	struct mail *mail = msgdata->mail;
	// The printable, shortened form is for log lines. Comparisons below use the full sender.
	const char *sender_log = str_sanitize(sender, EXT_VACATION_ADDRESS_MAX);
	const char *const *values;

	// Both addresses come from sieve_address_response_destination, so they are compared in the
	// same form.
	if (recipient != NULL && strcmp(sender, recipient) == 0)
		return "discarded vacation reply to own address";
	// The store is asked with the same key and user name that act_vacation_commit uses for
	// marking; if the two differed, no earlier reply would be found. Without the callback this
	// rule drops out.
	if (senv->duplicate_check != NULL &&
	    senv->duplicate_check(key, MD5_RESULTLEN, senv->username) != 0)
		return t_strdup_printf("discarded duplicate vacation response to <%s>", sender_log);
	for (const char *const *hdr = _list_headers; *hdr != NULL; hdr++) {
		// The presence of one such field is enough; its content is not examined.
		if (act_vacation_first_value(mail, *hdr) != NULL) {
			return t_strdup_printf("discarding vacation response to mailinglist "
					       "recipient <%s>", sender_log);
		}
	}
	if (mail_get_headers_utf8(mail, "auto-submitted", &values) >= 0) {
		for (; *values != NULL; values++) {
			// The whole value has to be "no" in any letter case: "No" passes, "auto-replied"
			// refuses. Each occurrence is tested, so one "no" does not outweigh a different value
			// beside it.
			if (strcasecmp(*values, "no") != 0) {
				return t_strdup_printf("discardig vacation response to "
						       "auto-submitted message from <%s>",
						       sender_log);
			}
		}
	}
	if (mail_get_headers_utf8(mail, "precedence", &values) >= 0) {
		for (; *values != NULL; values++) {
			// Three words refuse, in any letter case: "Bulk" does, while "first-class" passes.
			if (strcasecmp(*values, "junk") == 0 || strcasecmp(*values, "bulk") == 0 ||
			    strcasecmp(*values, "list") == 0) {
				return t_strdup_printf("discarding vacation response to "
						       "precedence=%s message from <%s>",
						       str_sanitize(*values, EXT_VACATION_ADDRESS_MAX),
						       sender_log);
			}
		}
	}
	if (sieve_address_is_system(sender))
		return t_strdup_printf("not sending vacation response to system address <%s>",
				       sender_log);
	// This rule refuses when something is not found, unlike those above. It is the one that makes
	// :addresses matter, for mail sent to another address of the same user.
	if (!act_vacation_explicitly_addressed(mail, recipient, ctx->addresses))
		return "discarding vacation response for implicitly delivered message";
	return NULL;
}

static void act_vacation_write(const struct sieve_action_exec_env *aenv,
			       const struct act_vacation_context *ctx, const char *sender,
			       const char *from, struct ostream *output)
{
	const struct sieve_message_data *msgdata = aenv->msgdata;
	// The message is put together in memory and handed to the stream in one call. The 1024 is a
	// starting size; a long reason makes the string grow.
	string_t *msg = t_str_new(1024);

	str_printfa(msg, "Message-ID: %s\r\n", sieve_get_new_message_id(aenv->scriptenv));
	str_printfa(msg, "Date: %s\r\n", message_date_create(ioloop_time));
	str_printfa(msg, "From: <%s>\r\n", from);
	str_printfa(msg, "To: <%s>\r\n", sender);
	// act_vacation_commit has filled in a missing or empty subject by now, so there is a text
	// here. Sanitizing replaces control characters, line breaks among them.
	str_printfa(msg, "Subject: %s\r\n", str_sanitize(ctx->subject, EXT_VACATION_SUBJECT_MAX));
	// The id comes from the received message. A line break in it would start another header line
	// in the reply, so the field is then left out.
	if (msgdata->id != NULL && strpbrk(msgdata->id, "\r\n") == NULL)
		str_printfa(msg, "In-Reply-To: %s\r\n", msgdata->id);
	// A reply carrying this value is itself refused by the auto-submitted rule, as the text is not
	// "no". Two mailboxes that both use vacation therefore do not keep answering each other.
	str_append(msg, "Auto-Submitted: auto-replied (vacation)\r\n");
	str_append(msg, "X-Sieve: Pelmora Sieve 0.0.1\r\n");
	// The precedence rule above refuses this value as well, which also helps with responders that
	// look at this field alone.
	str_append(msg, "Precedence: bulk\r\n");
	str_append(msg, "MIME-Version: 1.0\r\n");
	// With :mime the reason follows directly after MIME-Version, so it has to bring its own
	// content headers, the blank line and the body. Without it the reason is plain UTF-8 text, and
	// the lone line break ends the header; if that were missing, the reason would be read as
	// header lines.
	if (!ctx->mime) {
		str_append(msg, "Content-Type: text/plain; charset=utf-8\r\n");
		str_append(msg, "Content-Transfer-Encoding: 8bit\r\n");
		str_append(msg, "\r\n");
	}
	str_printfa(msg, "%s\r\n", ctx->reason);
	(void)o_stream_send(output, str_data(msg), str_len(msg));
}

static bool act_vacation_commit(const struct sieve_action *action ATTR_UNUSED,
				const struct sieve_action_exec_env *aenv, void *tr_context,
				bool *keep ATTR_UNUSED)
{
	struct act_vacation_context *ctx = (struct act_vacation_context *)tr_context;
	const struct sieve_message_data *msgdata = aenv->msgdata;
	const struct sieve_script_env *senv = aenv->scriptenv;
	bool invalid, invalid_recipient;
	const char *sender = sieve_address_response_destination(msgdata->return_path, &invalid);
	// The recipient may be NULL, and why does not matter here, so invalid_recipient is not looked
	// at. The rules and the choice of the From address handle NULL.
	const char *recipient =
		sieve_address_response_destination(msgdata->to_address, &invalid_recipient);

	// Has to come before the key and the rules, which use the sender without a check. The invalid
	// flag separates a path that cannot be parsed from the null path.
	if (sender == NULL) {
		if (invalid) {
			sieve_result_log(aenv, "discarded vacation reply to unparsable sender <%s>",
					 str_sanitize(msgdata->return_path,
						      EXT_VACATION_ADDRESS_MAX));
		} else {
			sieve_result_log(aenv, "discarded vacation reply to <>");
		}
		return true;
	}

	// The digest covers the sender followed by the handle, so the same sender under a new handle
	// is a new entry and can be answered again. It consists of raw bytes and is no C string, hence
	// the explicit length in the store's calls.
	unsigned char key[MD5_RESULTLEN];
	struct md5_context md5;

	md5_init(&md5);
	md5_update(&md5, sender, strlen(sender));
	md5_update(&md5, ctx->handle, strlen(ctx->handle));
	md5_final(&md5, key);

	const char *refusal = act_vacation_refusal(aenv, ctx, sender, recipient, key);

	if (refusal != NULL) {
		sieve_result_log(aenv, "%s", refusal);
		return true;
	}

	// An empty :from is treated like a missing one.
	const char *from = ctx->from != NULL && *ctx->from != '\0' ? ctx->from : recipient;
	const char *sender_log = str_sanitize(sender, EXT_VACATION_ADDRESS_MAX);

	// Reached when the recipient is unknown and the message matched one of the :addresses, but the
	// script gave no :from.
	if (from == NULL) {
		sieve_result_log(aenv, "discarding vacation response to <%s>: "
				 "no recipient address to send it from", sender_log);
		return true;
	}
	// A message with the subject "Meeting" is answered with "Auto: Meeting". If the field is
	// absent or cannot be read, the fixed text is used. The joined string lives in the result's
	// pool because ctx keeps pointing to it.
	if (ctx->subject == NULL || *ctx->subject == '\0') {
		const char *subject;

		if (mail_get_first_header_utf8(msgdata->mail, "subject", &subject) > 0)
			ctx->subject = p_strconcat(sieve_result_pool(aenv->result), "Auto: ",
						   subject, NULL);
		else
			ctx->subject = "Automated reply";
	}
	// Tested after the rules, so a message that gets no reply anyway does not fail for want of the
	// callbacks.
	if (senv->smtp_open == NULL || senv->smtp_close == NULL) {
		sieve_result_error(aenv, "vacation action has no means to send mail.");
		sieve_result_error(aenv, "failed to send vacation response to <%s>", sender_log);
		return false;
	}

	// Starts as NULL so that a smtp_open that supplies no stream can be recognized below.
	struct ostream *output = NULL;
	// The NULL argument is the return path. If the reply cannot be delivered, its bounce has no
	// address to go to.
	void *handle = senv->smtp_open(sender, NULL, &output);

	// The close call below runs with or without a stream because it stands first in the condition;
	// with the operands swapped, a missing stream would leave the handle open.
	if (output != NULL)
		act_vacation_write(aenv, ctx, sender, from, output);
	// Without a stream nothing was sent, whatever the sender says.
	if (!senv->smtp_close(handle) || output == NULL) {
		sieve_result_error(aenv, "failed to send vacation response to <%s>", sender_log);
		return false;
	}
	sieve_result_log(aenv, "sent vacation response to <%s>", sender_log);
	// The mark is set after a successful send, so a failed attempt does not silence the next
	// message. With 7 days it expires at ioloop_time + 604800. The cast makes the multiplication
	// use time_t and not the script's number type.
	if (senv->duplicate_mark != NULL) {
		senv->duplicate_mark(key, MD5_RESULTLEN, senv->username,
				     ioloop_time + (time_t)ctx->days * EXT_VACATION_SECONDS_PER_DAY);
	}
	return true;
}

// All work happens in commit, so there is no start or execute step and nothing for a rollback to
// undo. The flag is what check_conflict of this and other actions can test.
const struct sieve_action act_vacation = {
	.name = "vacation",
	.flags = SIEVE_ACTFLAG_SENDS_RESPONSE,
	.check_duplicate = act_vacation_check_duplicate,
	.check_conflict = act_vacation_check_conflict,
	.print = act_vacation_print,
	.start = NULL,
	.execute = NULL,
	.commit = act_vacation_commit,
	.rollback = NULL
};

/* The extension */

static bool ext_vacation_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_vacation_validator_load(struct sieve_validator *validator)
{
	// Makes the command known to this validator; its tags are added by the command's own
	// registered callback.
	sieve_validator_register_command(validator, &vacation_command);
	return true;
}

const struct sieve_extension vacation_extension = {
	.name = "vacation",
	.id = &ext_my_id,
	.load = ext_vacation_load,
	.validator_load = ext_vacation_validator_load,
	.operations = SIEVE_EXT_DEFINE_OBJECT(vacation_operation)
};
