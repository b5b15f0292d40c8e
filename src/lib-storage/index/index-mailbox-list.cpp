// The index-based mailbox list module: a list with a list index context keeps a mailbox
// list index whose paired index holds, for every mailbox, its message, unseen and recent
// counts, UID validity and next UID, so that the status of a mailbox that has not changed
// is answered without opening the mailbox's own index. The created handler gives no list
// such a context (index_mailbox_list_attach does, for a caller that asks), so in this
// program lists and mailboxes behave as without the module. Failures to store a status
// are silent: the status is only a cache.
#include "lib.h"
#include "array.h"
#include "mkdir-parents.h"
#include "mail-index-private.h"
#include "mail-storage-private.h"
#include "mailbox-list-private.h"
#include "mailbox-list-index.h"
#include "index-mailbox-list.h"

#include <cerrno>
#include <cstddef>

// These are exactly the items for which index_list_map has a row. A request for anything else
// cannot be answered from the cache, so a new cached item needs a bit here, a row there and an
// extension id in index_mailbox_list.
#define INDEX_LIST_STATUS_ITEMS \
	(STATUS_MESSAGES | STATUS_UNSEEN | STATUS_RECENT | STATUS_UIDVALIDITY | STATUS_UIDNEXT)
#define INDEX_LIST_FILE_NAME "pelmora.mailbox.list"
#define INDEX_LIST_INDEX_PREFIX "pelmora.mailbox.list.index"

struct index_mailbox_list {
	union mailbox_list_module_context module_ctx;

	struct mail_index *mail_index;
	struct mailbox_list_index *list_index;
	struct mailbox_list_index_view *list_sync_view;

	// Ids of the extensions that hold the status values in the paired index.
	// index_mailbox_list_sync_init_list fills them, and the loops reach them through the member
	// pointers in index_list_map.
	uint32_t eid_messages, eid_unseen, eid_recent, eid_uid_validity, eid_uidnext;
};

struct index_list_mailbox {
	// super keeps the operations the mailbox had before index_list_mail_mailbox_opened replaced
	// some of them; the wrappers below continue through it.
	union mailbox_module_context module_ctx;
	// where this mailbox's status was last written in the paired index's log; log_seq
	// 0: nothing to apply, (uint32_t)-1: a sync runs
	uint32_t log_seq;
	// Belongs to log_seq and has a meaning only while that holds a real log position. A commit in
	// index_list_update writes the two together.
	uoff_t log_offset;
	// the running synchronisation when the list index showed the mailbox unchanged
	struct mailbox_sync_context *unchanged_ctx;
};

// A synchronisation of a mailbox the list index shows unchanged: it has no changes.
struct index_list_sync_context {
	// Must stay the first member: index_list_sync_deinit frees the whole object through a pointer
	// to this one.
	struct mailbox_sync_context ctx;
};

// Ties each cached value together: the extension name it is registered under, its place in
// mailbox_status, and the member that holds its extension id. Reading, writing and registering all
// loop over these rows, and a cached status is complete only when every row has a value.
static const struct {
	const char *name;
	size_t offset;
	uint32_t index_mailbox_list::*eid;
} index_list_map[] = {
	{ "msgs", offsetof(struct mailbox_status, messages), &index_mailbox_list::eid_messages },
	{ "unseen", offsetof(struct mailbox_status, unseen), &index_mailbox_list::eid_unseen },
	{ "recent", offsetof(struct mailbox_status, recent), &index_mailbox_list::eid_recent },
	{ "uid_validity", offsetof(struct mailbox_status, uidvalidity),
	  &index_mailbox_list::eid_uid_validity },
	{ "uidnext", offsetof(struct mailbox_status, uidnext), &index_mailbox_list::eid_uidnext },
};

void (*index_next_hook_mailbox_list_created)(struct mailbox_list *list);
void (*index_list_next_hook_mailbox_created)(struct mailbox *box);

MODULE_CONTEXT_DEFINE(index_mailbox_list_module, &mailbox_list_module_register);
static MODULE_CONTEXT_DEFINE_INIT(index_mailbox_list_module, &mailbox_list_module_register);
MODULE_CONTEXT_DEFINE(index_list_storage_module, &mail_storage_module_register);
static MODULE_CONTEXT_DEFINE_INIT(index_list_storage_module, &mail_storage_module_register);

struct index_mailbox_list *index_mailbox_list_get(struct mailbox_list *list)
{
	return (struct index_mailbox_list *)MODULE_CONTEXT(list, index_mailbox_list_module);
}

// Callers use the result without a null check. They are reached through the operations that
// index_list_mail_mailbox_opened installs, and that function sets the context in the same call.
static struct index_list_mailbox *index_list_mailbox_get(struct mailbox *box)
{
	return (struct index_list_mailbox *)MODULE_CONTEXT(box, index_list_storage_module);
}

static uint32_t *index_list_status_field(struct mailbox_status *status, unsigned int i)
{
	// The offset is applied to the raw bytes of the status, so each field named in index_list_map
	// has to be a 32-bit unsigned value.
	return (uint32_t *)((char *)status + index_list_map[i].offset);
}

// The mailbox's record in an up-to-date view of the paired index, when the list index
// shows it unchanged: 1 with *view_r and *seq_r, 0 when it cannot be used, -1 error.
static int index_list_mailbox_open_unchanged_view(struct mailbox *box,
						  struct mail_index_view **view_r,
						  uint32_t *seq_r)
{
	struct index_mailbox_list *ilist = index_mailbox_list_get(box->storage->list);
	struct index_list_mailbox *ilbox = index_list_mailbox_get(box);
	struct mailbox_list_index_view *lview;
	uint32_t uid;
	int ret;

	if (ilist == NULL)
		return 0;
	if (mailbox_list_index_view_init(ilist->list_index, NULL, &lview) < 0)
		return -1;
	// The list index turns the mailbox name into a UID, and the same UID identifies the mailbox's
	// record in the paired index. The list view is closed before the result is examined, so no
	// return path leaves it open.
	ret = mailbox_list_index_lookup(lview, box->name, &uid);
	mailbox_list_index_view_deinit(&lview);
	if (ret <= 0)
		return ret;

	// Brings the paired index up to this mailbox's own last status write, so that the view opened
	// below contains it. With 0 or (uint32_t)-1 there is no position to catch up to. The sync
	// records need no handling here; they are read to the end and then committed.
	if (ilbox->log_seq != 0 && ilbox->log_seq != (uint32_t)-1) {
		struct mail_index_sync_ctx *sync_ctx;
		struct mail_index_view *sync_view;
		struct mail_index_transaction *trans;
		struct mail_index_sync_rec rec;

		ret = mail_index_sync_begin_to(ilist->mail_index, &sync_ctx, &sync_view, &trans,
					       ilbox->log_seq, ilbox->log_offset,
					       (enum mail_index_sync_flags)0);
		if (ret < 0)
			return -1;
		if (ret > 0) {
			while (mail_index_sync_next(sync_ctx, &rec)) ;
			if (mail_index_sync_commit(&sync_ctx) < 0)
				return -1;
		}
	}

	struct mail_index_view *view = mail_index_view_open(ilist->mail_index);
	if (!mail_index_lookup_seq(view, uid, seq_r)) {
		mail_index_view_close(&view);
		return 0;
	}
	// The operation saved from the driver decides whether the mailbox still matches its record.
	// Its answers are turned round for the caller: changed (above 0) becomes 0, unchanged (0)
	// becomes 1 and an error stays -1. The view is passed on to the caller only with 1; otherwise
	// it is closed here.
	ret = ilbox->module_ctx.super.list_index_has_changed(box, view, *seq_r);
	if (ret != 0) {
		mail_index_view_close(&view);
		return ret < 0 ? -1 : 0;
	}
	*view_r = view;
	return 1;
}

// The five status values from the list index: TRUE when every one of them is there.
static bool index_list_get_cached_status(struct mailbox *box, struct mailbox_status *status_r)
{
	struct index_mailbox_list *ilist = index_mailbox_list_get(box->storage->list);
	struct mail_index_view *view;
	unsigned int found = 0;
	uint32_t seq;

	// An error counts the same as a changed mailbox: the cache gives no answer and the caller
	// decides what to do next.
	if (index_list_mailbox_open_unchanged_view(box, &view, &seq) <= 0)
		return false;
	for (unsigned int i = 0; i < N_ELEMENTS(index_list_map); i++) {
		const void *data;
		bool expunged;

		mail_index_lookup_ext(view, seq, ilist->*index_list_map[i].eid, &data, &expunged);
		if (data != NULL && !expunged) {
			memcpy(index_list_status_field(status_r, i), data, sizeof(uint32_t));
			found++;
		}
	}
	mail_index_view_close(&view);
	// A partly filled record is not enough. If four of the five values are present, the result is
	// false even though those four have already been copied into status_r.
	return found == N_ELEMENTS(index_list_map);
}

static int index_list_mailbox_close(struct mailbox *box)
{
	return index_list_mailbox_get(box)->module_ctx.super.close(box);
}

static void index_list_get_status(struct mailbox *box, enum mailbox_status_items items,
				  struct mailbox_status *status_r)
{
	struct index_list_mailbox *ilbox = index_list_mailbox_get(box);

	// Only a request that lies wholly within the cached items tries the cache. Fields outside
	// those items are zero in a cached answer, because the structure is cleared first. When the
	// cache has no complete answer, the saved operation gets the request with the same structure.
	if ((items & ~INDEX_LIST_STATUS_ITEMS) == 0) {
		memset(status_r, 0, sizeof(*status_r));
		if (index_list_get_cached_status(box, status_r))
			return;
	}
	ilbox->module_ctx.super.get_status(box, items, status_r);
}

static struct mailbox_sync_context *
index_list_sync_init(struct mailbox *box, enum mailbox_sync_flags flags)
{
	struct index_list_mailbox *ilbox = index_list_mailbox_get(box);
	struct mail_index_view *view;
	uint32_t seq;

	// Marks a sync as running. The check for an unchanged mailbox below then skips its log
	// catch-up, and the mark stays until that check succeeds or index_list_update commits a new
	// position.
	ilbox->log_seq = (uint32_t)-1;
	ilbox->log_offset = 0;
	// The shortcut is for a mailbox that has not been opened. An open one, a changed one or a
	// failed check goes to the saved sync_init.
	if (!box->opened && index_list_mailbox_open_unchanged_view(box, &view, &seq) > 0) {
		struct index_list_sync_context *ctx = i_new(struct index_list_sync_context, 1);

		ctx->ctx.box = box;
		mail_index_view_close(&view);
		ilbox->log_seq = 0;
		// Remembering the pointer is how sync_next and sync_deinit recognise a context made here,
		// which the saved operations did not create and must not be given.
		ilbox->unchanged_ctx = &ctx->ctx;
		return &ctx->ctx;
	}
	return ilbox->module_ctx.super.sync_init(box, flags);
}

static bool index_list_sync_is_unchanged(struct mailbox_sync_context *ctx)
{
	return index_list_mailbox_get(ctx->box)->unchanged_ctx == ctx;
}

static bool index_list_sync_next(struct mailbox_sync_context *ctx,
				 struct mailbox_sync_rec *sync_rec_r)
{
	if (index_list_sync_is_unchanged(ctx))
		return false;
	return index_list_mailbox_get(ctx->box)->module_ctx.super.sync_next(ctx, sync_rec_r);
}

// The mailbox's record in the list index, added by a partial list sync when missing: 1
// with *uid_r, 0 still missing, -1 error.
static int index_list_lookup_or_create(struct index_mailbox_list *ilist, struct mailbox *box,
				       uint32_t *uid_r)
{
	struct mailbox_list_index_view *lview;
	struct mailbox_list_index_sync_ctx *sync_ctx;
	uint32_t seq;
	int ret;

	// The first pass looks the name up and, if it is missing, adds it with a partial sync. The
	// second pass looks it up again to get its UID, and returns whatever it finds, so the sync
	// runs at most once.
	for (int attempt = 0; attempt < 2; attempt++) {
		if (mailbox_list_index_view_init(ilist->list_index, NULL, &lview) < 0)
			return -1;
		ret = mailbox_list_index_lookup(lview, box->name, uid_r);
		mailbox_list_index_view_deinit(&lview);
		if (ret != 0 || attempt > 0)
			return ret;
		if (mailbox_list_index_sync_init(ilist->list_index, NULL,
						 MAILBOX_LIST_SYNC_FLAG_PARTIAL, &sync_ctx) < 0)
			return -1;
		if (mailbox_list_index_sync_more(sync_ctx, box->name, &seq) < 0) {
			mailbox_list_index_sync_rollback(&sync_ctx);
			return -1;
		}
		if (mailbox_list_index_sync_commit(&sync_ctx) < 0)
			return -1;
	}
	return 0;
}

// Stores the mailbox's five status values in the paired index where they differ.
static void index_list_update(struct mailbox *box, struct mailbox_status *status)
{
	struct index_mailbox_list *ilist = index_mailbox_list_get(box->storage->list);
	struct index_list_mailbox *ilbox = index_list_mailbox_get(box);
	struct mail_index_sync_ctx *sync_ctx;
	struct mail_index_view *sync_view, *view;
	struct mail_index_transaction *trans;
	struct mail_index_sync_rec rec;
	uint32_t uid, seq;
	int ret;

	ret = index_list_lookup_or_create(ilist, box, &uid);
	if (ret <= 0) {
		if (ret == 0) {
			mail_storage_set_critical(box->storage,
				"mailbox index: Created mailbox %s not found", box->name);
		}
		return;
	}
	if (ilbox->log_seq != 0 && ilbox->log_seq != (uint32_t)-1) {
		ret = mail_index_sync_begin_to(ilist->mail_index, &sync_ctx, &sync_view, &trans,
					       ilbox->log_seq, ilbox->log_offset,
					       (enum mail_index_sync_flags)0);
		if (ret < 0)
			return;
		if (ret > 0) {
			while (mail_index_sync_next(sync_ctx, &rec)) ;
			if (mail_index_sync_commit(&sync_ctx) < 0)
				return;
		}
	}

	view = mail_index_view_open(ilist->mail_index);
	if (!mail_index_lookup_seq(view, uid, &seq)) {
		mail_index_view_close(&view);
		return;
	}
	trans = mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	for (unsigned int i = 0; i < N_ELEMENTS(index_list_map); i++) {
		uint32_t eid = ilist->*index_list_map[i].eid;
		uint32_t *value = index_list_status_field(status, i);
		const void *data;
		bool expunged;

		mail_index_lookup_ext(view, seq, eid, &data, &expunged);
		// Only values that are absent or different are written. With 10 messages and 3 unseen
		// stored, a status of 10 and 2 adds an update for unseen alone.
		if (data == NULL || memcmp(data, value, sizeof(*value)) != 0)
			mail_index_update_ext(trans, seq, eid, value, NULL);
	}
	// The driver puts its own updates for the record into the same transaction, so they are
	// committed or rolled back together with the status values.
	ret = ilbox->module_ctx.super.list_index_update_sync(box, trans, seq);
	if (ret < 0 || mail_index_transaction_is_expunged(trans, seq)) {
		mail_index_transaction_rollback(&trans);
	} else if (mail_index_transaction_commit(&trans, &ilbox->log_seq,
						 &ilbox->log_offset) < 0) {
		// A failed commit leaves no position to catch up to, so later calls must not try to sync
		// to one.
		ilbox->log_seq = 0;
	}
	mail_index_view_close(&view);
}

static int index_list_sync_deinit(struct mailbox_sync_context *ctx,
				  enum mailbox_status_items status_items,
				  struct mailbox_status *status_r)
{
	struct mailbox *box = ctx->box;
	struct index_list_mailbox *ilbox = index_list_mailbox_get(box);
	struct mailbox_status status;

	if (index_list_sync_is_unchanged(ctx)) {
		// Cleared before the context is freed. Otherwise a later context allocated at the same
		// address would be taken for an unchanged sync.
		ilbox->unchanged_ctx = NULL;
		i_free(ctx);
		if (status_items != 0) {
			memset(status_r, 0, sizeof(*status_r));
			(void)index_list_get_cached_status(box, status_r);
		}
		return 0;
	}
	// index_list_update needs all the cached items even when the caller wants none, so they are
	// added to the request, and a local structure receives them when the caller supplied no place
	// or asked for nothing.
	if (status_r == NULL || status_items == 0)
		status_r = &status;
	if (ilbox->module_ctx.super.sync_deinit(ctx, status_items | INDEX_LIST_STATUS_ITEMS,
						status_r) < 0)
		return -1;
	index_list_update(box, status_r);
	return 0;
}

void index_mailbox_list_created(struct mailbox_list *list)
{
	const char *dir;

	if (index_next_hook_mailbox_list_created != NULL)
		index_next_hook_mailbox_list_created(list);
	dir = mailbox_list_get_path(list, NULL, MAILBOX_LIST_PATH_TYPE_INDEX);
	if (dir != NULL && *dir != '\0')
		(void)getenv("MAILBOX_LIST_INDEX_DISABLE");
	MODULE_CONTEXT_SET_SELF(list, index_mailbox_list_module,
				(union mailbox_list_module_context *)NULL);
}

void index_list_mail_mailbox_opened(struct mailbox *box)
{
	struct index_list_mailbox *ilbox;

	if (index_list_next_hook_mailbox_created != NULL)
		index_list_next_hook_mailbox_created(box);
	// Without both driver operations the cache could neither be checked nor be kept current, so
	// such a mailbox keeps its own operations.
	if (index_mailbox_list_get(box->storage->list) == NULL ||
	    box->v.list_index_has_changed == NULL || box->v.list_index_update_sync == NULL)
		return;

	ilbox = p_new(box->pool, struct index_list_mailbox, 1);
	// The whole table is copied before any entry is replaced. Copying later would make the
	// wrappers call themselves. The context comes from the mailbox's pool and so is not freed
	// separately.
	ilbox->module_ctx.super = box->v;
	box->v.close = index_list_mailbox_close;
	box->v.get_status = index_list_get_status;
	box->v.sync_init = index_list_sync_init;
	box->v.sync_next = index_list_sync_next;
	box->v.sync_deinit = index_list_sync_deinit;
	MODULE_CONTEXT_SET(box, index_list_storage_module, ilbox);
}

static void index_mailbox_list_deinit(struct mailbox_list *list)
{
	struct index_mailbox_list *ilist = index_mailbox_list_get(list);

	// The list index was allocated with the paired index, so it is freed first. The saved deinit
	// is called while ilist still exists, because it is read from there, and the list is not
	// touched afterwards.
	mailbox_list_index_free(&ilist->list_index);
	mail_index_free(&ilist->mail_index);
	ilist->module_ctx.super.deinit(list);
	i_free(ilist);
}

static void index_mailbox_list_sync_init_list(struct index_mailbox_list *ilist)
{
	for (const auto &m : index_list_map) {
		// Each extension has no header data and one 32-bit value per record, aligned as such. The
		// returned id is stored through the member pointer.
		ilist->*m.eid = mail_index_ext_register(ilist->mail_index, m.name, 0,
							sizeof(uint32_t), sizeof(uint32_t));
	}
}

int index_mailbox_list_attach(struct mailbox_list *list, const char *dir)
{
	struct index_mailbox_list *ilist;
	struct mail_index *mail_index;

	if (mkdir_parents(dir, 0700) < 0 && errno != EEXIST) {
		i_error("mkdir(%s) failed: %m", dir);
		return -1;
	}
	mail_index = mail_index_alloc(dir, INDEX_LIST_INDEX_PREFIX);
	// The index is opened with the create flag, so a result of 0 is as unusable as an error and
	// both end in -1. Nothing has been attached to the list yet, so freeing the index is all the
	// cleanup needed.
	if (mail_index_open(mail_index, MAIL_INDEX_OPEN_FLAG_CREATE,
			    list->set.lock_method == NULL ? FILE_LOCK_METHOD_FCNTL :
			    *list->set.lock_method) <= 0) {
		mail_index_free(&mail_index);
		return -1;
	}
	ilist = i_new(struct index_mailbox_list, 1);
	ilist->mail_index = mail_index;
	ilist->list_index = mailbox_list_index_alloc(
		t_strconcat(dir, "/" INDEX_LIST_FILE_NAME, NULL),
		mailbox_list_get_hierarchy_sep(list), mail_index);
	index_mailbox_list_sync_init_list(ilist);
	ilist->module_ctx.super = list->v;
	list->v.deinit = index_mailbox_list_deinit;
	MODULE_CONTEXT_SET(list, index_mailbox_list_module, ilist);
	return 0;
}

void index_mailbox_list_init(void)
{
	// a second call would make the handlers their own predecessors
	i_assert(hook_mailbox_list_created != index_mailbox_list_created);

	index_next_hook_mailbox_list_created = hook_mailbox_list_created;
	hook_mailbox_list_created = index_mailbox_list_created;
	// Despite its name, this variable keeps the previous handler of the mailbox-opened hook.
	index_list_next_hook_mailbox_created = hook_mailbox_opened;
	hook_mailbox_opened = index_list_mail_mailbox_opened;
}
