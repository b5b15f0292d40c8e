// The side-effect operand class, the store action and message ids. The store opens its mailbox
// at start, copies the message in a mailbox transaction at execute and commits or rolls back;
// every outcome is logged through the result ("stored mail into mailbox ..."), failures with
// the storage's own error text.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "str-sanitize.h"
#include "ioloop.h"
#include "hostpid.h"
#include "mail-storage.h"
#include "mail-namespace.h"
#include "mailbox-list.h"
#include "sieve-error.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve.h"
#include "sieve-actions.h"

#include <strings.h>

// Folder names in messages and prints are cut to this length.
#define SIEVE_ACT_FOLDER_MAX 128

const unsigned int sieve_max_actions = 32;
const unsigned int sieve_max_redirects = 4;

/* Side-effect operands */

const struct sieve_operand_class sieve_side_effect_operand_class = { "SIDE-EFFECT" };

bool sieve_opr_side_effect_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	const struct sieve_object *obj;

	if (!sieve_opr_object_dump(denv, &sieve_side_effect_operand_class, address, &obj))
		return false;

	const struct sieve_side_effect *seffect = (const struct sieve_side_effect *)obj;

	// A side effect without a context dumper has no operands of its own to print, so the object
	// alone completes the dump.
	if (seffect->dump_context == NULL)
		return true;
	sieve_code_descend(denv);

	bool result = seffect->dump_context(seffect, denv, address);

	sieve_code_ascend(denv);
	return result;
}

/* The store action */

static const char *act_store_folder(const struct act_store_transaction *trans)
{
	return str_sanitize(trans->context->folder, SIEVE_ACT_FOLDER_MAX);
}

// Gives 1 when both stores name the same folder, otherwise 0. Names are compared exactly except
// for INBOX, which is case-insensitive: "Inbox" and "INBOX" are duplicates, "Work" and "work" are
// not.
static int act_store_check_duplicate(const struct sieve_runtime_env *renv ATTR_UNUSED,
				     const struct sieve_action *action ATTR_UNUSED,
				     void *context1, void *context2,
				     const char *location1 ATTR_UNUSED,
				     const char *location2 ATTR_UNUSED)
{
	const struct act_store_context *ctx1 = (const struct act_store_context *)context1;
	const struct act_store_context *ctx2 = (const struct act_store_context *)context2;

	if (strcmp(ctx1->folder, ctx2->folder) == 0)
		return 1;
	return strcasecmp(ctx1->folder, "INBOX") == 0 && strcasecmp(ctx2->folder, "INBOX") == 0 ?
		1 : 0;
}

static void act_store_print(const struct sieve_action *action ATTR_UNUSED,
			    const struct sieve_result_print_env *penv, void *context, bool *keep)
{
	const struct act_store_context *ctx = (const struct act_store_context *)context;

	sieve_result_action_printf(penv, "store message in folder: %s",
				   str_sanitize(ctx->folder, SIEVE_ACT_FOLDER_MAX));
	*keep = false;
}

// Opens the mailbox of the store, creating (and subscribing) it when the environment allows.
static struct mailbox *act_store_mailbox_open(const struct sieve_action_exec_env *aenv,
					      struct mail_namespace *ns, const char *folder)
{
	// KEEP_RECENT leaves the \Recent state of the messages already there to the user's own mail
	// client.
	const enum mailbox_open_flags flags = MAILBOX_OPEN_FAST | MAILBOX_OPEN_KEEP_RECENT;
	struct mail_storage *storage = ns->storage;
	struct mailbox *box = mailbox_open(storage, folder, NULL, flags);
	enum mail_error error;

	if (box != NULL || !aenv->scriptenv->mailbox_autocreate)
		return box;
	(void)mail_storage_get_last_error(storage, &error);
	// Only a mailbox that does not exist is created. After any other error, such as missing
	// permission, NULL is returned and the caller reads the reason from the storage.
	if (error != MAIL_ERROR_NOTFOUND || mail_storage_mailbox_create(storage, folder, false) < 0)
		return NULL;
	// A failed subscription does not keep the message out of its new mailbox.
	if (aenv->scriptenv->mailbox_autosubscribe)
		(void)mailbox_list_set_subscribed(ns->list, folder, true);
	box = mailbox_open(storage, folder, NULL, flags);
	// The new mailbox is synchronized before use. If that fails it is closed, which also sets box
	// to NULL, so the caller sees an ordinary failure to open.
	if (box != NULL && mailbox_sync(box, (enum mailbox_sync_flags)0,
					(enum mailbox_status_items)0, NULL) < 0)
		(void)mailbox_close(&box);
	return box;
}

// Prepares the transaction record that execute, commit and rollback receive as tr_context. It is
// handed over before anything can fail, so a rollback after a failed start still has the folder
// and error to log. The record is allocated zeroed, and the later steps rely on NULL fields to
// tell how far the store got.
static bool act_store_start(const struct sieve_action *action ATTR_UNUSED,
			    const struct sieve_action_exec_env *aenv, void *context,
			    void **tr_context)
{
	struct act_store_context *ctx = (struct act_store_context *)context;
	struct sieve_result *result = aenv->result;
	struct act_store_transaction *trans =
		p_new(sieve_result_pool(result), struct act_store_transaction, 1);

	trans->context = ctx;
	*tr_context = trans;

	// Without a mail store nothing is opened; the store then fails as skipped.
	if (aenv->scriptenv->namespaces == NULL)
		return true;

	const char *folder = ctx->folder;

	// The lookup may advance folder past the namespace prefix. The remaining name is what the
	// storage expects, and it replaces the one in the context, so later messages show it too.
	trans->namespace_ = mail_namespace_find(aenv->scriptenv->namespaces, &folder);
	if (trans->namespace_ == NULL)
		return false;
	ctx->folder = p_strdup(sieve_result_pool(result), folder);

	struct mail_storage *storage = trans->namespace_->storage;

	trans->box = act_store_mailbox_open(aenv, trans->namespace_, ctx->folder);
	aenv->estatus->last_storage = storage;
	if (trans->box == NULL) {
		// Copied at once, because the storage's error text can be replaced by its next operation.
		trans->error = p_strdup(sieve_result_pool(result),
					mail_storage_get_last_error(storage, NULL));
		return false;
	}
	return true;
}

static bool act_store_execute(const struct sieve_action *action ATTR_UNUSED,
			      const struct sieve_action_exec_env *aenv, void *tr_context)
{
	struct act_store_transaction *trans = (struct act_store_transaction *)tr_context;
	const char *default_mailbox = aenv->scriptenv->default_mailbox;

	// Covers a store that had no mail store, no namespace or no open mailbox; act_store_log_status
	// tells these apart afterwards.
	if (trans == NULL || trans->namespace_ == NULL || trans->box == NULL)
		return false;

	struct mail_storage *storage = trans->namespace_->storage;

	// Without a configured default mailbox, INBOX takes its place. The mark is set before the
	// copy, so a failed attempt at the default mailbox counts as tried as well.
	if (strcmp(trans->context->folder, default_mailbox != NULL ? default_mailbox : "INBOX") == 0)
		aenv->estatus->tried_default_save = true;
	aenv->estatus->last_storage = storage;

	trans->mail_trans = mailbox_transaction_begin(trans->box,
						      MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	// The mail object belongs to the transaction and has to be freed before that is committed or
	// rolled back.
	trans->dest_mail = mail_alloc(trans->mail_trans, (enum mail_fetch_field)0, NULL);

	struct mail_keywords *keywords = NULL;

	// The array exists only if something added keywords to this store. The zeroed element appended
	// here is the NULL that ends the list for mailbox_keywords_create.
	if (array_is_created(&trans->keywords)) {
		(void)array_append_space(&trans->keywords);
		if (mailbox_keywords_create(trans->box, array_idx(&trans->keywords, 0),
					    &keywords) < 0) {
			sieve_result_error(aenv, "invalid keywords set for stored message");
			// Bad keywords are reported but do not cost the user the message: it is copied without
			// them.
			keywords = NULL;
		}
	}

	int ret = mailbox_copy(trans->mail_trans, aenv->msgdata->mail, trans->flags, keywords,
			       trans->dest_mail);

	// The keywords are needed only during the copy and are released before its result is examined,
	// so the failure path does not leak them.
	if (keywords != NULL)
		mailbox_keywords_free(trans->box, &keywords);
	// The transaction stays open on failure; act_store_close rolls it back later.
	if (ret < 0) {
		trans->error = p_strdup(sieve_result_pool(aenv->result),
					mail_storage_get_last_error(storage, NULL));
		return false;
	}
	return true;
}

// The line that tells what became of the store.
static void act_store_log_status(const struct act_store_transaction *trans,
				 const struct sieve_action_exec_env *aenv, bool rolled_back,
				 bool status)
{
	const char *folder = act_store_folder(trans);

	// No namespace has two meanings. Without any namespaces there is no mail store and the store
	// counts as skipped; with them, the lookup failed for this folder, which is an error.
	if (trans->namespace_ == NULL) {
		if (aenv->scriptenv->namespaces == NULL)
			sieve_result_log(aenv, "store into mailbox '%s' skipped", folder);
		else
			sieve_result_error(aenv, "failed to find namespace for mailbox '%s'",
					   folder);
	} else if (status) {
		// Nothing was wrong with this store itself; it was undone along with the rest of the
		// result.
		if (rolled_back)
			sieve_result_log(aenv, "store into mailbox '%s' aborted", folder);
		else
			sieve_result_log(aenv, "stored mail into mailbox '%s'", folder);
	} else {
		// The saved text is preferred, since it was taken when the failure happened. The storage's
		// current error is the fallback when none was saved.
		const char *error = trans->error != NULL ? trans->error :
			mail_storage_get_last_error(trans->namespace_->storage, NULL);

		sieve_result_error(aenv, "failed to store into mailbox '%s': %s", folder, error);
	}
}

// Releases whatever is still held, innermost first: the mail, its transaction, then the mailbox.
// The calls clear the pointers they are given, so after a commit only the mailbox is left to
// close, and an uncommitted transaction is rolled back.
static void act_store_close(struct act_store_transaction *trans)
{
	if (trans->dest_mail != NULL)
		mail_free(&trans->dest_mail);
	if (trans->mail_trans != NULL)
		mailbox_transaction_rollback(&trans->mail_trans);
	if (trans->box != NULL)
		(void)mailbox_close(&trans->box);
}

// Makes the copy permanent. It expects a successful execute, which left both the mail and the
// transaction open. *keep is cleared only when the commit succeeded; after a failure it stays as
// it was, so the message can still be kept some other way.
static bool act_store_commit(const struct sieve_action *action ATTR_UNUSED,
			     const struct sieve_action_exec_env *aenv, void *tr_context,
			     bool *keep)
{
	struct act_store_transaction *trans = (struct act_store_transaction *)tr_context;

	if (trans == NULL || trans->namespace_ == NULL || trans->box == NULL)
		return false;

	struct mail_storage *storage = trans->namespace_->storage;

	aenv->estatus->last_storage = storage;
	mail_free(&trans->dest_mail);

	bool success = mailbox_transaction_commit(&trans->mail_trans) == 0;

	if (success) {
		// Set only here, after the commit, because until then the copy can still be lost.
		aenv->estatus->message_saved = true;
	} else {
		trans->error = p_strdup(sieve_result_pool(aenv->result),
					mail_storage_get_last_error(storage, NULL));
	}
	// Logged before closing, while the storage's state still belongs to this store.
	act_store_log_status(trans, aenv, false, success);
	if (success)
		*keep = false;
	act_store_close(trans);
	return success;
}

// Undoes a store at whatever point it stopped: after a failed start, a failed copy, or a good copy
// that must not be kept. The success flag only selects the log line; the cleanup is the same.
static void act_store_rollback(const struct sieve_action *action ATTR_UNUSED,
			       const struct sieve_action_exec_env *aenv, void *tr_context,
			       bool success)
{
	struct act_store_transaction *trans = (struct act_store_transaction *)tr_context;

	if (trans == NULL)
		return;
	act_store_log_status(trans, aenv, true, success);
	act_store_close(trans);
}

const struct sieve_action act_store = {
	.name = "store",
	.flags = SIEVE_ACTFLAG_TRIES_DELIVER,
	.check_duplicate = act_store_check_duplicate,
	.check_conflict = NULL,
	.print = act_store_print,
	.start = act_store_start,
	.execute = act_store_execute,
	.commit = act_store_commit,
	.rollback = act_store_rollback
};

int sieve_act_store_add_to_result(const struct sieve_runtime_env *renv,
				  struct sieve_side_effects_list *seffects, const char *folder,
				  unsigned int source_line)
{
	pool_t pool = sieve_result_pool(renv->result);
	struct act_store_context *ctx = p_new(pool, struct act_store_context, 1);

	// Copied into the result's pool, since the action is carried out later, when the caller's
	// string may be gone.
	ctx->folder = p_strdup(pool, folder);
	return sieve_result_add_action(renv, &act_store, seffects, source_line, ctx, 0);
}

/* Message ids */

const char *sieve_get_new_message_id(const struct sieve_script_env *senv)
{
	// Counts across calls, because ioloop_timeval changes only as the I/O loop runs. Two ids made
	// in the same loop pass share both time fields and differ only here, ending for instance in -0
	// and -1.
	static int count = 0;
	const char *hostname = senv->hostname != NULL ? senv->hostname : my_hostname;

	return t_strdup_printf("<pelmora-sieve-%s-%s-%d@%s>",
			       dec2str(ioloop_timeval.tv_sec), dec2str(ioloop_timeval.tv_usec),
			       count++, hostname);
}
