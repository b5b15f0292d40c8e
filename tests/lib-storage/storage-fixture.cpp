// Test helpers of the storage framework: fake storage classes over in-memory mailboxes,
// the fake list layout, environment guards and log capture.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "istream.h"
#include "mail-index.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "mail-search.h"
#include "storage-fixture.h"

#include <strings.h>

#include <algorithm>

namespace {

// Implements a mail store in memory that plugs into the storage framework through its function
// tables. fake_storage_class fills one of a few static class slots, creating a storage gives it a
// list and an empty map of mailboxes, and an opened mailbox points into that map, so tests can
// change messages behind it. Saved messages wait in their transaction and get their UIDs at
// commit. StorageTest runs the setup in a fixed order: data stack frame, clean environment,
// framework, list layout, then classes, user and storage on demand. TearDown releases them before
// the framework is shut down.
class lib_environment : public ::testing::Environment {
public:
	void SetUp() override { lib_init(); }
};

::testing::Environment *const lib_env =
	::testing::AddGlobalTestEnvironment(new lib_environment);

}

/* Fake list layout */

char fake_list_sep = '.';

// Copies the class and then replaces the separator with fake_list_sep, so a test that wants
// another separator must set it before the list is allocated. StorageTest::SetUp puts it back to
// '.'.
static struct mailbox_list *fake_list_alloc(void)
{
	pool_t pool = pool_alloconly_create("fake list", 1024);
	struct mailbox_list *list = p_new(pool, struct mailbox_list, 1);

	*list = fake_list_class;
	list->hierarchy_sep = fake_list_sep;
	list->pool = pool;
	return list;
}

static void fake_list_deinit(struct mailbox_list *list)
{
	// The list was allocated from this pool, so it must not be used after this.
	pool_unref(&list->pool);
}

static bool fake_list_is_valid_pattern(struct mailbox_list *, const char *)
{
	return true;
}

static bool fake_list_is_valid_name(struct mailbox_list *, const char *name)
{
	// Refuses an empty name, a leading '/' or '~', and ".." anywhere: "a.b" passes, "a..b" does
	// not.
	return *name != '\0' && *name != '/' && *name != '~' && strstr(name, "..") == NULL;
}

// A NULL name asks for the directory itself. With root "/m" and control directory "/c", the name
// "a" gives "/m/a" for a mailbox and "/c/a" for control files. Without a control or index
// directory of their own, those types fall back to the root.
static const char *fake_list_get_path(struct mailbox_list *list, const char *name,
				      enum mailbox_list_path_type type)
{
	const char *root = list->set.root_dir;

	switch (type) {
	case MAILBOX_LIST_PATH_TYPE_DIR:
	case MAILBOX_LIST_PATH_TYPE_MAILBOX:
		break;
	case MAILBOX_LIST_PATH_TYPE_CONTROL:
		if (list->set.control_dir != NULL)
			root = list->set.control_dir;
		break;
	case MAILBOX_LIST_PATH_TYPE_INDEX:
		if (list->set.index_dir != NULL) {
			// An empty index directory gives an empty path whatever the name, so it must be
			// checked before a name is joined to it.
			if (*list->set.index_dir == '\0')
				return "";
			root = list->set.index_dir;
		}
		break;
	}
	return name == NULL ? root : t_strconcat(root, "/", name, NULL);
}

static int fake_list_get_mailbox_name_status(struct mailbox_list *, const char *,
					     enum mailbox_name_status *status)
{
	*status = MAILBOX_NAME_VALID;
	return 0;
}

static const char *fake_list_get_temp_prefix(struct mailbox_list *, bool global)
{
	return global ? ".temp." : ".temp.host.";
}

struct fake_list_iterate_context {
	struct mailbox_list_iterate_context ctx;
};

// The patterns are ignored and the iterator returns nothing, so listing this layout gives an empty
// result that still ends in success.
static struct mailbox_list_iterate_context *
fake_list_iter_init(struct mailbox_list *list, const char *const *,
		    enum mailbox_list_iter_flags flags)
{
	struct fake_list_iterate_context *ctx = i_new(struct fake_list_iterate_context, 1);

	ctx->ctx.list = list;
	ctx->ctx.flags = flags;
	return &ctx->ctx;
}

static const struct mailbox_info *fake_list_iter_next(struct mailbox_list_iterate_context *)
{
	return NULL;
}

static int fake_list_iter_deinit(struct mailbox_list_iterate_context *ctx)
{
	// The context is the first member of the allocated struct, so its address is also the address
	// to free.
	i_free(ctx);
	return 0;
}

static int fake_list_set_subscribed(struct mailbox_list *list, const char *, bool)
{
	// Subscriptions are refused with an error set on the list, which lets tests see how a failing
	// list is passed on.
	mailbox_list_set_error(list, MAIL_ERROR_NOTPOSSIBLE, "Not supported");
	return -1;
}

// Reports success without touching the storage's mailbox map, so a deleted name can still be
// opened. Renaming behaves the same way.
static int fake_list_delete_mailbox(struct mailbox_list *, const char *)
{
	return 0;
}

static int fake_list_rename_mailbox(struct mailbox_list *, const char *, const char *)
{
	return 0;
}

// The class that fake_list_alloc copies for each new list. Callbacks not assigned here stay NULL,
// so a framework call that needs another one needs an entry added. Names of existing and of new
// mailboxes go through the same check.
const struct mailbox_list fake_list_class = [] {
	struct mailbox_list list = {};

	list.name = "fakelist";
	list.hierarchy_sep = '.';
	list.mailbox_name_max_length = 4096;
	list.v.alloc = fake_list_alloc;
	list.v.deinit = fake_list_deinit;
	list.v.is_valid_pattern = fake_list_is_valid_pattern;
	list.v.is_valid_existing_name = fake_list_is_valid_name;
	list.v.is_valid_create_name = fake_list_is_valid_name;
	list.v.get_path = fake_list_get_path;
	list.v.get_mailbox_name_status = fake_list_get_mailbox_name_status;
	list.v.get_temp_prefix = fake_list_get_temp_prefix;
	list.v.iter_init = fake_list_iter_init;
	list.v.iter_next = fake_list_iter_next;
	list.v.iter_deinit = fake_list_iter_deinit;
	list.v.set_subscribed = fake_list_set_subscribed;
	list.v.delete_mailbox = fake_list_delete_mailbox;
	list.v.rename_mailbox = fake_list_rename_mailbox;
	return list;
}();

/* Fake storage classes */

struct fake_mailbox {
	// Must stay the first member: the framework hands back a pointer to this part, and it is cast
	// to the whole struct. The same holds for the other wrapper structs below.
	struct mailbox box;
	// Owned by the storage's map. Adding other mailboxes doesn't move it, since std::map keeps its
	// elements in place.
	fake_mailbox_data *data;
};

struct fake_transaction {
	struct mailbox_transaction_context t;
	// A pointer, because i_new gives zeroed memory and runs no constructors. The vector is made
	// and deleted by hand.
	std::vector<fake_message> *saved;
};

struct fake_mail {
	struct mail_private mail;
	// Points into the mailbox's message vector and is NULL until a message is selected. Adding
	// messages can move the vector's elements, so the mail has to be selected again afterwards.
	fake_message *msg;
	// the last stream handed out, owned by the mail
	struct istream *input;
};

struct fake_save_context {
	struct mail_save_context ctx;
	struct istream *input;
	std::string *text;
};

struct fake_search_context {
	struct mail_search_context ctx;
	uint32_t next_seq;
};

struct fake_header_lookup {
	struct mailbox_header_lookup_ctx ctx;
	int refcount;
};

static fake_mailbox_data &fake_box_data(struct mailbox *box)
{
	return *((struct fake_mailbox *)box)->data;
}

static bool fake_box_false(struct mailbox *)
{
	return false;
}

static bool fake_box_true(struct mailbox *)
{
	return true;
}

static int fake_box_enable(struct mailbox *box, enum mailbox_feature features)
{
	// Features add up over several calls; none is taken away.
	box->enabled_features |= features;
	return 0;
}

static int fake_box_close(struct mailbox *box)
{
	// The array exists when something has created it, so this has to be asked first. The mailbox
	// itself lives in its pool and is gone after the unref, while its messages stay in the storage
	// and are there when it is opened again.
	if (array_is_created(&box->search_results))
		array_free(&box->search_results);
	pool_unref(&box->pool);
	return 0;
}

// Counts from the messages on every call and fills the same fields whatever items were asked for.
// Three messages, one seen, one recent and one without flags, give messages 3, recent 1 and unseen
// 2.
static void fake_box_get_status(struct mailbox *box, enum mailbox_status_items,
				struct mailbox_status *status_r)
{
	fake_mailbox_data &data = fake_box_data(box);

	*status_r = {};
	status_r->messages = data.messages.size();
	status_r->uidvalidity = data.uidvalidity;
	status_r->uidnext = data.next_uid;
	for (const auto &msg : data.messages) {
		if ((msg.flags & MAIL_RECENT) != 0)
			status_r->recent++;
		if ((msg.flags & MAIL_SEEN) == 0)
			status_r->unseen++;
	}
}

static struct mailbox_sync_context *
fake_box_sync_init(struct mailbox *box, enum mailbox_sync_flags flags)
{
	struct mailbox_sync_context *ctx = i_new(struct mailbox_sync_context, 1);

	ctx->box = box;
	// Kept in the mailbox data, so a test can check how often a sync was started and with which
	// flags the last one was.
	fake_box_data(box).last_sync_flags = flags;
	fake_box_data(box).sync_count++;
	return ctx;
}

static bool fake_box_sync_next(struct mailbox_sync_context *, struct mailbox_sync_rec *)
{
	return false;
}

static int fake_box_sync_deinit(struct mailbox_sync_context *ctx,
				enum mailbox_status_items items,
				struct mailbox_status *status_r)
{
	// The status is optional, and it must be read before the context is freed because the mailbox
	// is reached through it.
	if (status_r != NULL)
		fake_box_get_status(ctx->box, items, status_r);
	i_free(ctx);
	return 0;
}

static void fake_box_notify_changes(struct mailbox *)
{
}

static struct mailbox_transaction_context *
fake_box_transaction_begin(struct mailbox *box, enum mailbox_transaction_flags)
{
	struct fake_transaction *t = i_new(struct fake_transaction, 1);

	t->t.box = box;
	t->saved = new std::vector<fake_message>;
	// Allocated from default_pool and not from a pool of the transaction, so fake_transaction_free
	// has to release it.
	array_create(&t->t.module_contexts, default_pool, 5);
	return &t->t;
}

// The common end of commit and rollback. After it the transaction pointer is invalid, and messages
// not yet moved to the mailbox are dropped.
static void fake_transaction_free(struct fake_transaction *t)
{
	array_free(&t->t.module_contexts);
	delete t->saved;
	i_free(t);
}

// Moves the saved messages into the mailbox in the order they were finished. With next_uid 5 and
// two messages they get UIDs 5 and 6, the returned range is 5 to 6 and next_uid becomes 7. With
// nothing saved both ends of the range are 0.
static int fake_box_transaction_commit(struct mailbox_transaction_context *_t,
				       uint32_t *uid_validity_r,
				       uint32_t *first_saved_uid_r,
				       uint32_t *last_saved_uid_r)
{
	struct fake_transaction *t = (struct fake_transaction *)_t;
	fake_mailbox_data &data = fake_box_data(_t->box);

	*uid_validity_r = data.uidvalidity;
	*first_saved_uid_r = *last_saved_uid_r = 0;
	for (auto &msg : *t->saved) {
		// UIDs are taken here and not when a save finishes, so a rollback uses none up.
		msg.uid = data.next_uid++;
		if (*first_saved_uid_r == 0)
			*first_saved_uid_r = msg.uid;
		*last_saved_uid_r = msg.uid;
		data.messages.push_back(msg);
	}
	fake_transaction_free(t);
	return 0;
}

static void fake_box_transaction_rollback(struct mailbox_transaction_context *t)
{
	fake_transaction_free((struct fake_transaction *)t);
}

static void fake_box_set_max_modseq(struct mailbox_transaction_context *, uint64_t,
				    ARRAY_TYPE(seq_range) *)
{
}

static bool fake_box_keyword_is_valid(struct mailbox *, const char *keyword,
				      const char **error_r)
{
	if (*keyword == '\0' || strpbrk(keyword, " ()") != NULL) {
		*error_r = "Invalid keyword";
		return false;
	}
	return true;
}

// Maps names to their positions in the mailbox's keyword table, adding the ones it doesn't know.
// An invalid name is passed over when skip_invalid is set, and otherwise ends the call with an
// error on the storage.
static int fake_box_keywords_create(struct mailbox *box, const char *const keywords[],
				    struct mail_keywords **keywords_r, bool skip_invalid)
{
	fake_mailbox_data &data = fake_box_data(box);
	ARRAY_TYPE(keyword_indexes) indexes;
	const char *error;

	array_create(&indexes, pool_datastack_create(), 8);
	for (; *keywords != NULL; keywords++) {
		if (!fake_box_keyword_is_valid(box, *keywords, &error)) {
			if (skip_invalid)
				continue;
			mail_storage_set_error(box->storage, MAIL_ERROR_PARAMS, error);
			return -1;
		}
		auto it = std::find(data.keyword_names.begin(), data.keyword_names.end(),
				    *keywords);
		// Computed before the name is added: with two names in the table a new one gets index 2,
		// which is where push_back then puts it. The iterator must not be used after the
		// push_back, which may move the elements.
		unsigned int idx = it - data.keyword_names.begin();
		if (it == data.keyword_names.end())
			data.keyword_names.push_back(*keywords);
		array_append(&indexes, &idx, 1);
	}
	*keywords_r = mail_index_keywords_create_from_indexes(NULL, &indexes);
	return 0;
}

static void fake_box_keywords_free(struct mail_keywords *keywords)
{
	mail_index_keywords_free(&keywords);
}

// Returns the first and the last sequence whose UID lies in the range, or 0 and 0 when there is
// none. With UIDs 3, 5 and 9, the range 4 to 9 gives sequences 2 and 3.
static void fake_box_get_seq_range(struct mailbox *box, uint32_t uid1, uint32_t uid2,
				   uint32_t *seq1_r, uint32_t *seq2_r)
{
	const auto &msgs = fake_box_data(box).messages;

	*seq1_r = *seq2_r = 0;
	for (uint32_t seq = 1; seq <= msgs.size(); seq++) {
		if (msgs[seq - 1].uid >= uid1 && msgs[seq - 1].uid <= uid2) {
			if (*seq1_r == 0)
				*seq1_r = seq;
			*seq2_r = seq;
		}
	}
}

static void fake_box_get_uid_range(struct mailbox *box, const ARRAY_TYPE(seq_range) *seqs,
				   ARRAY_TYPE(seq_range) *uids)
{
	const auto &msgs = fake_box_data(box).messages;

	// Walks the existing messages and not the given ranges, so sequences past the last message are
	// ignored, even in a range with a huge end.
	for (uint32_t seq = 1; seq <= msgs.size(); seq++) {
		if (seq_range_exists(seqs, seq))
			seq_range_array_add(uids, 0, msgs[seq - 1].uid);
	}
}

static bool fake_box_get_expunged_uids(struct mailbox *, uint64_t,
				       const ARRAY_TYPE(seq_range) *,
				       ARRAY_TYPE(seq_range) *)
{
	return false;
}

static struct fake_mail *fake_mail_get(struct mail *mail)
{
	// Works because the public mail is the first member at each level of nesting. The mail must
	// come from fake_box_mail_alloc.
	return (struct fake_mail *)mail;
}

static void fake_mail_close(struct mail *)
{
}

static void fake_mail_free(struct mail *mail)
{
	struct fake_mail *fmail = fake_mail_get(mail);

	// The stream is not part of the pool and has to go first, since the pointer to it is stored in
	// the pool's memory.
	if (fmail->input != NULL)
		i_stream_unref(&fmail->input);
	pool_unref(&fmail->mail.pool);
}

// Selects the message that the getters read, so it or fake_mail_set_uid must run before them.
// Sequences count from 1, so sequence 1 is element 0; anything outside the mailbox stops the
// program at the assertion.
static void fake_mail_set_seq(struct mail *mail, uint32_t seq)
{
	auto &msgs = fake_box_data(mail->box).messages;

	i_assert(seq >= 1 && seq <= msgs.size());
	mail->seq = seq;
	mail->uid = msgs[seq - 1].uid;
	mail->expunged = false;
	fake_mail_get(mail)->msg = &msgs[seq - 1];
}

static bool fake_mail_set_uid(struct mail *mail, uint32_t uid)
{
	auto &msgs = fake_box_data(mail->box).messages;

	for (uint32_t seq = 1; seq <= msgs.size(); seq++) {
		if (msgs[seq - 1].uid == uid) {
			fake_mail_set_seq(mail, seq);
			return true;
		}
	}
	// An unknown UID leaves the mail on the message it had before.
	return false;
}

static enum mail_flags fake_mail_get_flags(struct mail *mail)
{
	return fake_mail_get(mail)->msg->flags;
}

static const char *const *fake_mail_get_keywords(struct mail *mail)
{
	const auto &kw = fake_mail_get(mail)->msg->keywords;
	// One element more than there are keywords: t_new clears the memory, so the last one is the
	// NULL that ends the list. The list and its strings last as long as the caller's data stack
	// frame.
	const char **names = t_new(const char *, kw.size() + 1);

	for (size_t i = 0; i < kw.size(); i++)
		names[i] = t_strdup(kw[i].c_str());
	return names;
}

static const ARRAY_TYPE(keyword_indexes) *fake_mail_get_keyword_indexes(struct mail *)
{
	return NULL;
}

static uint64_t fake_mail_get_modseq(struct mail *)
{
	return 1;
}

static int fake_mail_get_parts(struct mail *mail, const struct message_part **)
{
	// Fails for every message, so callers that need the MIME structure take their error path.
	mail_storage_set_error(mail->box->storage, MAIL_ERROR_NOTPOSSIBLE, "No parts");
	return -1;
}

static int fake_mail_get_date(struct mail *mail, time_t *date_r, int *timezone_r)
{
	*date_r = fake_mail_get(mail)->msg->received_date;
	*timezone_r = 0;
	return 0;
}

static int fake_mail_get_received_date(struct mail *mail, time_t *date_r)
{
	*date_r = fake_mail_get(mail)->msg->received_date;
	return 0;
}

static int fake_mail_get_size(struct mail *mail, uoff_t *size_r)
{
	*size_r = fake_mail_get(mail)->msg->text.size();
	return 0;
}

// Succeeds with a NULL value, which reports the header as absent whatever the message text
// contains.
static int fake_mail_get_first_header(struct mail *, const char *, bool,
				      const char **value_r)
{
	*value_r = NULL;
	return 0;
}

static int fake_mail_get_headers(struct mail *, const char *, bool,
				 const char *const **value_r)
{
	// Static because the caller receives a pointer to it. The result is an empty list and not
	// NULL.
	static const char *const empty[] = { NULL };

	*value_r = empty;
	return 0;
}

// The mail keeps the reference to the stream it returns. The pointer is good until the next stream
// is asked for or the mail is freed, and a caller that needs it longer must take a reference.
static int fake_mail_get_stream(struct mail *mail, struct message_size *,
				struct message_size *, struct istream **stream_r)
{
	struct fake_mail *fmail = fake_mail_get(mail);
	const std::string &text = fmail->msg->text;

	if (fmail->input != NULL)
		i_stream_unref(&fmail->input);
	// Opening still succeeds for such a message; the error appears when the caller reads.
	if (fmail->msg->broken_stream) {
		// reading a directory fails with EISDIR
		int fd = open("/", O_RDONLY);
		if (fd < 0) {
			mail_storage_set_critical(mail->box->storage, "open(/) failed: %m");
			return -1;
		}
		// The last argument hands the descriptor to the stream, which closes it when it is
		// destroyed.
		fmail->input = i_stream_create_fd(fd, 4096, true);
	} else {
		fmail->input = i_stream_create_from_data(text.data(), text.size());
	}
	*stream_r = fmail->input;
	return 0;
}

static int fake_mail_get_header_stream(struct mail *mail,
				       struct mailbox_header_lookup_ctx *,
				       struct istream **stream_r)
{
	// The wanted headers are ignored and the stream holds the whole message, body included.
	return fake_mail_get_stream(mail, NULL, NULL, stream_r);
}

static int fake_mail_get_special(struct mail *mail, enum mail_fetch_field field,
				 const char **value_r)
{
	const fake_message *msg = fake_mail_get(mail)->msg;

	switch (field) {
	case MAIL_FETCH_FROM_ENVELOPE:
		*value_r = t_strdup(msg->from_envelope.c_str());
		return 0;
	case MAIL_FETCH_GUID:
		*value_r = t_strdup(msg->guid.c_str());
		return 0;
	// Fields without data in the fake succeed with an empty string, so callers don't see an error
	// for them.
	default:
		*value_r = "";
		return 0;
	}
}

static void fake_mail_update_flags(struct mail *mail, enum modify_type modify_type,
				   enum mail_flags flags)
{
	// A reference into the stored message, so the change is visible at once and a rollback doesn't
	// undo it. Removing the seen flag from seen and deleted leaves deleted, while replacing drops
	// whatever was set before.
	enum mail_flags &cur = fake_mail_get(mail)->msg->flags;

	switch (modify_type) {
	case MODIFY_ADD:
		cur |= flags;
		break;
	case MODIFY_REMOVE:
		cur &= ~flags;
		break;
	case MODIFY_REPLACE:
		cur = flags;
		break;
	}
}

static void fake_mail_update_keywords(struct mail *, enum modify_type, struct mail_keywords *)
{
}

static void fake_mail_expunge(struct mail *mail)
{
	// Takes the UID out of the mailbox's search results. The message itself stays in the mailbox
	// data, so sequences and counts don't change.
	mailbox_search_results_remove(mail->box, mail->uid);
}

static void fake_mail_set_cache_corrupted(struct mail *, enum mail_fetch_field)
{
}

static struct index_mail *fake_mail_get_index_mail(struct mail *)
{
	return NULL;
}

// Filled by position, so the order must follow struct mail_vfuncs. The received date and the size
// each fill two neighbouring slots with the same function.
static const struct mail_vfuncs fake_mail_vfuncs = {
	fake_mail_close, fake_mail_free, fake_mail_set_seq, fake_mail_set_uid,
	fake_mail_get_flags, fake_mail_get_keywords, fake_mail_get_keyword_indexes,
	fake_mail_get_modseq, fake_mail_get_parts, fake_mail_get_date,
	fake_mail_get_received_date, fake_mail_get_received_date,
	fake_mail_get_size, fake_mail_get_size, fake_mail_get_first_header,
	fake_mail_get_headers, fake_mail_get_header_stream, fake_mail_get_stream,
	fake_mail_get_special, fake_mail_update_flags, fake_mail_update_keywords,
	fake_mail_expunge, fake_mail_set_cache_corrupted, fake_mail_get_index_mail,
};

// The mail, its module contexts and the struct itself share one pool, which fake_mail_free
// releases in one go. No message is selected yet.
static struct mail *fake_box_mail_alloc(struct mailbox_transaction_context *t,
					enum mail_fetch_field,
					struct mailbox_header_lookup_ctx *)
{
	pool_t pool = pool_alloconly_create("fake mail", 512);
	struct fake_mail *mail = p_new(pool, struct fake_mail, 1);

	mail->mail.mail.box = t->box;
	mail->mail.mail.transaction = t;
	mail->mail.v = fake_mail_vfuncs;
	mail->mail.pool = pool;
	array_create(&mail->mail.module_contexts, pool, 5);
	return &mail->mail.mail;
}

static struct mailbox_header_lookup_ctx *
fake_box_header_lookup_init(struct mailbox *box, const char *const headers[])
{
	struct fake_header_lookup *ctx = i_new(struct fake_header_lookup, 1);

	ctx->ctx.box = box;
	// The pointer is kept without copying the names, so the caller's array must live as long as
	// the lookup.
	ctx->ctx.headers = headers;
	ctx->refcount = 1;
	return &ctx->ctx;
}

static void fake_box_header_lookup_ref(struct mailbox_header_lookup_ctx *ctx)
{
	((struct fake_header_lookup *)ctx)->refcount++;
}

static void fake_box_header_lookup_unref(struct mailbox_header_lookup_ctx *ctx)
{
	struct fake_header_lookup *hctx = (struct fake_header_lookup *)ctx;

	// The creator holds the first reference, so the lookup is freed when that one and those added
	// by ref are all given back.
	if (--hctx->refcount == 0)
		i_free(hctx);
}

static bool fake_keyword_set(const fake_message &msg, const char *name)
{
	for (const auto &kw : msg.keywords) {
		// Compares without regard to case, while fake_box_keywords_create looks names up exactly.
		if (strcasecmp(kw.c_str(), name) == 0)
			return true;
	}
	return false;
}

// Called for the arguments of a search with the mail as context, and decides whether the selected
// message matches one of them. The value in match is the plain answer; arg->not_ isn't looked at
// here.
static void fake_search_match(struct mail_search_arg *arg, void *context)
{
	struct mail *mail = (struct mail *)context;
	const fake_message &msg = *fake_mail_get(mail)->msg;
	int match;

	switch (arg->type) {
	case SEARCH_ALL:
		match = 1;
		break;
	case SEARCH_SEQSET:
		match = seq_range_exists(&arg->value.seqset, mail->seq);
		break;
	case SEARCH_UIDSET:
		match = seq_range_exists(&arg->value.seqset, mail->uid);
		break;
	case SEARCH_FLAGS:
		// All the asked flags have to be set: a search for seen and deleted doesn't match a
		// message that is just seen.
		match = (msg.flags & arg->value.flags) == arg->value.flags;
		break;
	case SEARCH_KEYWORDS:
		match = fake_keyword_set(msg, arg->value.str);
		break;
	case SEARCH_LARGER:
		match = msg.text.size() > arg->value.size;
		break;
	case SEARCH_SMALLER:
		match = msg.text.size() < arg->value.size;
		break;
	case SEARCH_BODY:
	case SEARCH_TEXT:
		// Body and text searches both look through the whole message, headers included, and case
		// matters.
		match = msg.text.find(arg->value.str) != std::string::npos;
		break;
	default:
		// Argument types the fake doesn't evaluate count as no match and not as an error.
		match = 0;
		break;
	}
	ARG_SET_RESULT(arg, match);
}

static struct mail_search_context *
fake_box_search_init(struct mailbox_transaction_context *t, struct mail_search_args *args,
		     const enum mail_sort_type *)
{
	struct fake_search_context *ctx = i_new(struct fake_search_context, 1);

	// matches come in sequence order: the fake sorts nothing
	ctx->ctx.transaction = t;
	ctx->ctx.args = args;
	ctx->next_seq = 1;
	// Prepares the arguments for this mailbox and is undone in fake_box_search_deinit. The context
	// keeps the caller's pointer, so the arguments must outlive the search.
	mail_search_args_init(args, t->box, true, NULL);
	return &ctx->ctx;
}

static int fake_box_search_deinit(struct mail_search_context *ctx)
{
	mail_search_args_deinit(ctx->args);
	i_free(ctx);
	return 0;
}

// Goes on from next_seq until a message matches, then returns 1 with the mail set to it; 0 means
// the end. With three messages of which the second matches, the first call looks at 1 and 2 and
// returns 1, and the next looks at 3 and returns 0.
static int fake_box_search_next_nonblock(struct mail_search_context *_ctx,
					 struct mail *mail, bool *tryagain_r)
{
	struct fake_search_context *ctx = (struct fake_search_context *)_ctx;
	// Counted anew on every call, so messages added during a search are found too.
	uint32_t count = fake_box_data(_ctx->transaction->box).messages.size();

	*tryagain_r = false;
	while (ctx->next_seq <= count) {
		mail_set_seq(mail, ctx->next_seq++);
		// The arguments still hold the results of the previous message, which must be cleared
		// before they are evaluated for this one.
		mail_search_args_reset(_ctx->args->args, true);
		if (mail_search_args_foreach(_ctx->args->args, fake_search_match, mail) > 0)
			return 1;
	}
	return 0;
}

static bool fake_box_search_next_update_seq(struct mail_search_context *)
{
	return false;
}

// The context must end in either finish or cancel, as both free it.
static struct mail_save_context *fake_box_save_alloc(struct mailbox_transaction_context *t)
{
	struct fake_save_context *ctx = i_new(struct fake_save_context, 1);

	ctx->ctx.transaction = t;
	ctx->text = new std::string;
	return &ctx->ctx;
}

static void fake_save_free(struct fake_save_context *ctx)
{
	// There is no stream yet when a save is cancelled before it has begun.
	if (ctx->input != NULL)
		i_stream_unref(&ctx->input);
	i_free(ctx->ctx.guid);
	i_free(ctx->ctx.from_envelope);
	delete ctx->text;
	i_free(ctx);
}

static int fake_box_save_begin(struct mail_save_context *_ctx, struct istream *input)
{
	struct fake_save_context *ctx = (struct fake_save_context *)_ctx;

	// The save holds its own reference, so the stream stays alive until fake_save_free even if the
	// caller lets go of it.
	i_stream_ref(input);
	ctx->input = input;
	return 0;
}

// Takes what is already buffered and doesn't read by itself. The caller reads more into the stream
// and calls again; with nothing buffered, nothing is added.
static int fake_box_save_continue(struct mail_save_context *_ctx)
{
	struct fake_save_context *ctx = (struct fake_save_context *)_ctx;
	size_t size;
	const unsigned char *data = i_stream_get_data(ctx->input, &size);

	ctx->text->append((const char *)data, size);
	i_stream_skip(ctx->input, size);
	return 0;
}

static int fake_box_save_finish(struct mail_save_context *_ctx)
{
	struct fake_save_context *ctx = (struct fake_save_context *)_ctx;
	struct fake_transaction *t = (struct fake_transaction *)_ctx->transaction;
	fake_message msg;

	// 0 marks a message without a UID, which fake_box_transaction_commit replaces.
	msg.uid = 0;
	msg.flags = _ctx->flags;
	msg.text = *ctx->text;
	msg.received_date = _ctx->received_date;
	msg.from_envelope = _ctx->from_envelope == NULL ? "" : _ctx->from_envelope;
	msg.guid = _ctx->guid == NULL ? "" : _ctx->guid;
	t->saved->push_back(msg);
	// Frees the context, so the save can't be cancelled or continued afterwards. The message now
	// belongs to the transaction.
	fake_save_free(ctx);
	return 0;
}

static void fake_box_save_cancel(struct mail_save_context *ctx)
{
	fake_save_free((struct fake_save_context *)ctx);
}

static const struct mailbox_vfuncs fake_mailbox_vfuncs = [] {
	struct mailbox_vfuncs v = {};

	v.is_readonly = fake_box_false;
	v.allow_new_keywords = fake_box_true;
	v.enable = fake_box_enable;
	v.close = fake_box_close;
	v.get_status = fake_box_get_status;
	v.sync_init = fake_box_sync_init;
	v.sync_next = fake_box_sync_next;
	v.sync_deinit = fake_box_sync_deinit;
	v.notify_changes = fake_box_notify_changes;
	v.transaction_begin = fake_box_transaction_begin;
	v.transaction_commit = fake_box_transaction_commit;
	v.transaction_rollback = fake_box_transaction_rollback;
	v.transaction_set_max_modseq = fake_box_set_max_modseq;
	v.keywords_create = fake_box_keywords_create;
	v.keywords_free = fake_box_keywords_free;
	v.keyword_is_valid = fake_box_keyword_is_valid;
	v.get_seq_range = fake_box_get_seq_range;
	v.get_uid_range = fake_box_get_uid_range;
	v.get_expunged_uids = fake_box_get_expunged_uids;
	v.mail_alloc = fake_box_mail_alloc;
	v.header_lookup_init = fake_box_header_lookup_init;
	v.header_lookup_ref = fake_box_header_lookup_ref;
	v.header_lookup_unref = fake_box_header_lookup_unref;
	v.search_init = fake_box_search_init;
	v.search_deinit = fake_box_search_deinit;
	v.search_next_nonblock = fake_box_search_next_nonblock;
	v.search_next_update_seq = fake_box_search_next_update_seq;
	v.save_alloc = fake_box_save_alloc;
	v.save_begin = fake_box_save_begin;
	v.save_continue = fake_box_save_continue;
	v.save_finish = fake_box_save_finish;
	v.save_cancel = fake_box_save_cancel;
	// The framework's own copy function; the other entries are fakes from above.
	v.copy = mail_storage_copy;
	v.is_inconsistent = fake_box_false;
	return v;
}();

static fake_class_config fake_configs[FAKE_STORAGE_CLASS_COUNT];
// Static, as each storage keeps a pointer to its class and its configuration. Filling a slot again
// changes both for storages that still point to it.
static struct mail_storage fake_classes[FAKE_STORAGE_CLASS_COUNT];

// The alloc callback has no parameter that could tell which class is meant, so the slot number is
// compiled in and each slot gets its own function.
template <unsigned int IDX>
static struct mail_storage *fake_storage_alloc(void)
{
	pool_t pool = pool_alloconly_create("fake storage", 1024);
	struct fake_storage *storage = p_new(pool, struct fake_storage, 1);

	storage->storage = fake_classes[IDX];
	// Set after the copy above, which overwrites the whole struct.
	storage->storage.pool = pool;
	storage->storage.storage_class = &fake_classes[IDX];
	storage->cfg = &fake_configs[IDX];
	return &storage->storage;
}

// Fails before anything is allocated when the class is set up to fail or the location is empty.
// Otherwise the location is parsed into list settings, and the map of mailboxes is made once the
// list exists. The layout is "fakelist" unless parsing changes it.
static int fake_storage_create(struct mail_storage *_storage, const char *data,
			       const char **error_r)
{
	struct fake_storage *storage = fake_storage_get(_storage);
	struct mailbox_list_settings set = {};
	const char *layout = "fakelist";
	struct mailbox_list *list;

	if (storage->cfg->create_error != NULL) {
		*error_r = storage->cfg->create_error;
		return -1;
	}
	if (*data == '\0') {
		*error_r = "Root mail directory not given";
		return -1;
	}
	if (mailbox_list_settings_parse(data, &set, _storage->ns, &layout, NULL, error_r) < 0 ||
	    mailbox_list_alloc(layout, &list, error_r) < 0)
		return -1;
	// These are pointers into the storage and not copies, so the list sees later changes and must
	// not use them once the storage is gone.
	set.mail_storage_flags = &_storage->flags;
	set.lock_method = &_storage->lock_method;
	if (set.subscription_fname == NULL)
		set.subscription_fname = "subscriptions";
	mailbox_list_init(list, _storage->ns, &set,
			  mail_storage_get_list_flags(_storage->flags));
	_storage->list = list;
	storage->mailboxes = new std::map<std::string, fake_mailbox_data>;
	storage->create_data = new std::string(data);
	return 0;
}

static void fake_storage_destroy(struct mail_storage *_storage)
{
	struct fake_storage *storage = fake_storage_get(_storage);

	// Both pointers are still NULL when create failed, and delete accepts that.
	delete storage->mailboxes;
	delete storage->create_data;
}

template <unsigned int IDX>
static bool fake_storage_autodetect(const char *data, enum mail_storage_flags)
{
	const char *prefix = fake_configs[IDX].autodetect_prefix;

	// A class without a prefix doesn't claim any location. With the prefix "x:" it claims "x:/tmp"
	// but not "/tmp".
	return prefix != NULL && strncmp(data, prefix, strlen(prefix)) == 0;
}

// Opens mailboxes already present in the storage's map and returns NULL with a not-found error for
// the rest. The mailbox refers to the map's entry, so two opens of one name share their messages,
// and the storage must outlive both.
static struct mailbox *fake_storage_mailbox_open(struct mail_storage *_storage,
						 const char *name, struct istream *,
						 enum mailbox_open_flags)
{
	struct fake_storage *storage = fake_storage_get(_storage);
	auto it = storage->mailboxes->find(name);

	if (it == storage->mailboxes->end()) {
		mail_storage_set_error(_storage, MAIL_ERROR_NOTFOUND,
				       t_strdup_printf("Mailbox doesn't exist: %s", name));
		return NULL;
	}

	pool_t pool = pool_alloconly_create("fake mailbox", 1024);
	struct fake_mailbox *fbox = p_new(pool, struct fake_mailbox, 1);
	fbox->box.name = p_strdup(pool, name);
	fbox->box.storage = _storage;
	fbox->box.v = fake_mailbox_vfuncs;
	if (storage->cfg->no_save)
		fbox->box.v.save_begin = NULL;
	fbox->box.pool = pool;
	fbox->box.opened = true;
	array_create(&fbox->box.module_contexts, pool, 5);
	fbox->data = &it->second;
	return &fbox->box;
}

static int fake_storage_mailbox_create(struct mail_storage *_storage, const char *name,
				       bool)
{
	struct fake_storage *storage = fake_storage_get(_storage);

	// Checked first, because the [] below would accept an existing name without a word. For a new
	// name it adds an empty mailbox.
	if (storage->mailboxes->count(name) != 0) {
		mail_storage_set_error(_storage, MAIL_ERROR_NOTPOSSIBLE,
				       "Mailbox already exists");
		return -1;
	}
	(*storage->mailboxes)[name];
	return 0;
}

template <unsigned int IDX>
static void fake_storage_class_setup(const fake_class_config &cfg)
{
	struct mail_storage &cls = fake_classes[IDX];

	fake_configs[IDX] = cfg;
	// Clears the slot, so nothing is left of a class that an earlier test put there.
	cls = {};
	cls.name = fake_configs[IDX].name;
	cls.mailbox_is_file = cfg.mailbox_is_file;
	cls.v.alloc = fake_storage_alloc<IDX>;
	cls.v.create = fake_storage_create;
	cls.v.destroy = fake_storage_destroy;
	cls.v.autodetect = fake_storage_autodetect<IDX>;
	cls.v.mailbox_open = fake_storage_mailbox_open;
	cls.v.mailbox_create = fake_storage_mailbox_create;
}

struct mail_storage *fake_storage_class(unsigned int idx, const fake_class_config &cfg)
{
	// A template argument must be a constant, so the runtime index is turned into one here.
	// Raising FAKE_STORAGE_CLASS_COUNT takes another case as well; an index without one stops the
	// program.
	switch (idx) {
	case 0:
		fake_storage_class_setup<0>(cfg);
		break;
	case 1:
		fake_storage_class_setup<1>(cfg);
		break;
	case 2:
		fake_storage_class_setup<2>(cfg);
		break;
	default:
		i_unreached();
	}
	return &fake_classes[idx];
}

fake_mailbox_data &fake_storage_mailbox(struct mail_storage *storage, const std::string &name)
{
	// Creates the mailbox when it doesn't exist. The reference stays good while others are added.
	return (*fake_storage_get(storage)->mailboxes)[name];
}

// Puts a message straight into the mailbox without a transaction. Its UID comes from the same
// counter that commits use, so the two can be mixed.
uint32_t fake_mailbox_add(fake_mailbox_data &box, enum mail_flags flags,
			  std::vector<std::string> keywords, std::string text)
{
	fake_message msg;

	msg.uid = box.next_uid++;
	msg.flags = flags;
	msg.keywords = std::move(keywords);
	msg.text = std::move(text);
	msg.received_date = 0;
	box.messages.push_back(msg);
	return msg.uid;
}

/* Environment and logs */

void env_guard::save(const char *name)
{
	// The first save of a name wins, as it holds the value from before the guard changed anything.
	// A later one would record the guard's own change.
	for (const auto &entry : saved) {
		if (entry.first == name)
			return;
	}
	const char *value = getenv(name);
	// An unset variable is kept apart from an empty one, so that the destructor removes it instead
	// of setting it to nothing.
	saved.emplace_back(name, value == NULL ? std::nullopt :
			   std::optional<std::string>(value));
}

void env_guard::set(const char *name, const char *value)
{
	save(name);
	setenv(name, value, 1);
}

void env_guard::unset(const char *name)
{
	save(name);
	unsetenv(name);
}

env_guard::~env_guard()
{
	for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
		if (it->second)
			setenv(it->first.c_str(), it->second->c_str(), 1);
		else
			unsetenv(it->first.c_str());
	}
}

void env_clear_storage_settings(env_guard &env)
{
	static const char *const names[] = {
		"FULL_FILESYSTEM_ACCESS", "DEBUG", "MMAP_DISABLE", "MMAP_NO_WRITE",
		"DOTLOCK_USE_EXCL", "MAIL_SAVE_CRLF", "FSYNC_DISABLE",
		"MAIL_NFS_STORAGE", "MAIL_NFS_INDEX", "POP3_UIDL_FORMAT",
		"LOCK_METHOD", "MAIL_MAX_KEYWORD_LENGTH", "MAIL", "MAILDIR",
	};

	for (const char *name : names)
		env.unset(name);
	// Eight names for each of four numbers, from NAMESPACE_1 to NAMESPACE_4_SUBSCRIPTIONS. The
	// names are built on the data stack, so a frame should be open.
	for (unsigned int n = 1; n <= 4; n++) {
		for (const char *key : { "", "_SEP", "_TYPE", "_PREFIX", "_INBOX",
					 "_HIDDEN", "_LIST", "_SUBSCRIPTIONS" })
			env.unset(t_strdup_printf("NAMESPACE_%u%s", n, key));
	}
}

// The log handlers get no context argument, so they find their object through this pointer. One
// capture can be active at a time.
static log_capture *current_capture = NULL;

// Declared apart from the definition because GCC doesn't take the attribute after the declarator
// of a definition.
static void log_capture_handler(enum log_type type, const char *format, va_list args)
	ATTR_FORMAT(2, 0);
static void log_capture_handler(enum log_type type, const char *format, va_list args)
{
	char buf[4096];

	// Messages longer than 4095 characters are cut to fit.
	vsnprintf(buf, sizeof(buf), format, args);
	// Every type other than info lands in errors, warnings included.
	if (type == LOG_TYPE_INFO)
		current_capture->infos.emplace_back(buf);
	else
		current_capture->errors.emplace_back(buf);
}

log_capture::log_capture()
{
	current_capture = this;
	i_set_error_handler(log_capture_handler);
	i_set_info_handler(log_capture_handler);
}

log_capture::~log_capture()
{
	// The handlers are removed before the pointer is cleared, so no message can reach them with a
	// NULL capture.
	i_set_error_handler(NULL);
	i_set_info_handler(NULL);
	current_capture = NULL;
}

std::string exact_re(const std::string &text)
{
	std::string ret;

	for (char c : text) {
		// A backslash goes before each character with a meaning in regular expressions, so "a.b"
		// becomes "a\.b" and no longer matches "axb".
		if (strchr(".[]()*+?{}|^$\\", c) != NULL)
			ret += '\\';
		ret += c;
	}
	return ret;
}

/* The test base */

void StorageTest::SetUp()
{
	// Opened first and popped last, so temporary strings made by the setup and the test itself are
	// released together. Clearing the environment already needs it.
	frame = t_push();
	env_clear_storage_settings(env);
	fake_list_sep = '.';
	mail_storage_init();
	mailbox_list_register(&fake_list_class);
}

void StorageTest::TearDown()
{
	// The user goes first, because its namespaces and storages may still use the classes that are
	// unregistered next.
	if (user != NULL)
		mail_user_deinit(&user);
	for (struct mail_storage *cls : classes)
		mail_storage_class_unregister(cls);
	mailbox_list_unregister(&fake_list_class);
	mail_storage_deinit();
	t_pop_check(&frame);
}

struct mail_storage *StorageTest::add_class(const fake_class_config &cfg)
{
	// The slot is the number of classes added so far, so a fourth class in one test stops the
	// program. The class is filled before it is registered.
	struct mail_storage *cls = fake_storage_class(classes.size(), cfg);

	mail_storage_class_register(cls);
	classes.push_back(cls);
	return cls;
}

struct mail_storage *StorageTest::create_storage(const char *location)
{
	struct mail_namespace *ns;
	const char *error;

	// A test that doesn't care about the class gets one with default settings. The user is made
	// once and shared by later calls, while the storage member follows the latest success.
	if (classes.empty())
		add_class(fake_class_config());
	if (user == NULL)
		user = mail_user_init("tester", "/tmp/filtrun-home");
	ns = mail_namespaces_init_empty(user);
	// On failure the test is marked as failed and NULL returned, with the storage member left as
	// it was.
	if (mail_storage_create(ns, NULL, location, (enum mail_storage_flags)0,
				FILE_LOCK_METHOD_FCNTL, &error) < 0) {
		ADD_FAILURE() << location << ": " << error;
		return NULL;
	}
	storage = ns->storage;
	return storage;
}

struct mailbox *StorageTest::open_mailbox(const char *name)
{
	// Makes the mailbox when the name is unknown, so a test of opening a missing one has to call
	// mailbox_open itself. A storage must have been created before.
	if (fake_storage_get(storage)->mailboxes->count(name) == 0)
		(void)fake_storage_mailbox(storage, name);
	return mailbox_open(storage, name, NULL, (enum mailbox_open_flags)0);
}
