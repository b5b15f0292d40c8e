// Rebuilding the mail index of a skiv mailbox from its files: every "u." and "m." file
// of the primary and the ALT directory and every maildir file of the primary directory
// gives its messages, in UID order, with the flags, keywords and cache records the old
// index had for the same UID or else the flags and keywords of their metadata. Broken
// files are skipped with a warning; any other failure, the first error of a directory
// scan included, leaves the old index as it was.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "skiv-file.h"
#include "skiv-index.h"
#include "skiv-sync.h"
#include "maildir-uidlist.h"
#include "maildir-keywords.h"
#include "maildir-filename.h"
#include "maildir-storage.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>

// One message found in the files.
struct skiv_rebuild_mail {
	uint32_t uid;
	uint32_t file_id;
	// a maildir file (referenced by the rebuild), NULL for skiv files
	struct skiv_file *maildir_file;
	// where a multi-message file holds it; 0 for a "u." file
	uint32_t offset;
	enum mail_flags flags;
	const char *keywords;
	bool alt;
};

struct skiv_sync_rebuild_context {
	struct skiv_mailbox *mbox;
	pool_t pool;
	struct skiv_index_append_context *append_ctx;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;
	// the cache file whose records the old messages keep
	uint32_t cache_ext_id, cache_reset_id;

	struct maildir_uidlist *maildir_uidlist;
	struct maildir_keywords *mk;

	ARRAY(struct skiv_rebuild_mail) mails;
	ARRAY(struct skiv_file *) maildir_new_files;
	// the maildir file objects, released at the end
	ARRAY(struct skiv_file *) files;

	bool have_cache_ext:1;
	bool cache_used:1;
};

struct skiv_sync_io skiv_sync_io = { readdir };

static int skiv_rebuild_maildir_init(struct skiv_sync_rebuild_context *ctx)
{
	struct skiv_mailbox *mbox = ctx->mbox;

	if (ctx->maildir_uidlist != NULL)
		return 0;
	ctx->maildir_uidlist = maildir_uidlist_init_readonly(&mbox->ibox);
	ctx->mk = maildir_keywords_init_readonly(&mbox->ibox.box);
	mbox->maildir_sync_keywords = maildir_keywords_sync_init(ctx->mk, mbox->ibox.index);
	return maildir_uidlist_refresh(ctx->maildir_uidlist) < 0 ? -1 : 0;
}

// Reads one message's metadata into a new entry; 1 added or skipped, -1 error.
static int skiv_rebuild_add_mail(struct skiv_sync_rebuild_context *ctx, struct skiv_file *file,
				 uoff_t offset, uint32_t uid, bool alt)
{
	struct skiv_rebuild_mail *mail;
	const char *value;
	bool expunged;
	int ret;

	ret = skiv_file_metadata_seek_mail_offset(file, offset, &expunged);
	if (ret < 0)
		return -1;
	if (ret == 0) {
		i_warning("%s: Ignoring broken file (metadata)", skiv_file_get_path(file));
		return 1;
	}
	value = skiv_file_metadata_get(file, SKIV_METADATA_EXPUNGED);
	if (expunged || (value != NULL && strcmp(value, "1") == 0))
		return 1;

	mail = array_append_space(&ctx->mails);
	mail->uid = uid;
	mail->file_id = file->file_id;
	mail->maildir_file = file->maildir_file ? file : NULL;
	mail->offset = (uint32_t)offset;
	mail->alt = alt;
	value = skiv_file_metadata_get(file, SKIV_METADATA_FLAGS);
	mail->flags = value == NULL ? (enum mail_flags)0 : skiv_mail_metadata_flags_parse(value);
	value = skiv_file_metadata_get(file, SKIV_METADATA_KEYWORDS);
	mail->keywords = p_strdup(ctx->pool, value == NULL ? "" : value);
	return 1;
}

// Every message of a "u." or "m." file: 1, -1 error.
static int skiv_rebuild_scan_file(struct skiv_sync_rebuild_context *ctx, uint32_t file_id,
				  bool alt)
{
	struct skiv_file *file = skiv_file_init(ctx->mbox, file_id);
	bool single = (file_id & SKIV_SINGLE_FILE_ID_FLAG) != 0;
	uoff_t offset = 0, size;
	uint32_t uid;
	int ret;

	ret = skiv_file_seek_next(file, &offset, &uid, &size);
	// a file found in both directories counts where it is read from
	if (ret > 0 && uid != 0 && file->alt_path != alt)
		uid = 0;
	if (ret > 0 && !single && uid != 0)
		offset = file->file_header_size;
	while (ret > 0 && uid != 0) {
		ret = skiv_rebuild_add_mail(ctx, file, single ? 0 : offset, uid, alt);
		if (ret < 0 || single)
			break;
		ret = skiv_file_seek_next(file, &offset, &uid, &size);
	}
	if (ret == 0)
		i_warning("%s: Ignoring broken file (header)", skiv_file_get_path(file));
	skiv_file_unref(&file);
	return ret < 0 ? -1 : 1;
}

static int skiv_rebuild_scan_maildir_file(struct skiv_sync_rebuild_context *ctx,
					  const char *fname)
{
	struct skiv_file *file;
	uint32_t uid;

	if (skiv_rebuild_maildir_init(ctx) < 0)
		return -1;
	file = skiv_file_init_new_maildir(ctx->mbox, fname);
	array_append(&ctx->files, &file, 1);
	if (!maildir_uidlist_get_uid(ctx->maildir_uidlist, fname, &uid)) {
		array_append(&ctx->maildir_new_files, &file, 1);
		return 1;
	}
	file->last_append_uid = uid;
	return skiv_rebuild_add_mail(ctx, file, 0, uid, false);
}

static bool skiv_rebuild_parse_id(const char *str, uint32_t *id_r)
{
	char *end;
	unsigned long value;

	if (*str < '0' || *str > '9')
		return false;
	errno = 0;
	value = strtoul(str, &end, 10);
	if (errno != 0 || *end != '\0' || value == 0 || value >= 0xffffffffUL)
		return false;
	*id_r = (uint32_t)value;
	return true;
}

// 0, or -1 with the first error met (the scan still looks at every entry).
static int skiv_rebuild_scan_dir(struct skiv_sync_rebuild_context *ctx, bool alt)
{
	struct skiv_mailbox *mbox = ctx->mbox;
	const char *path = alt ? mbox->alt_path : mbox->path;
	struct dirent *d;
	DIR *dir;
	uint32_t id;
	int ret = 0;

	dir = opendir(path);
	if (dir == NULL) {
		if (errno != ENOENT) {
			mail_storage_set_critical(&mbox->storage->storage,
						  "opendir(%s) failed: %m", path);
			return -1;
		}
		if (alt)
			return 0;
		mailbox_set_deleted(&mbox->ibox.box);
		return -1;
	}
	errno = 0;
	while ((d = skiv_sync_io.readdir(dir)) != NULL) {
		const char *name = d->d_name;
		int r = 1;

		T_BEGIN {
			if (strncmp(name, SKIV_PRIMARY_FILE_PREFIX, 2) == 0) {
				if (!skiv_rebuild_parse_id(name + 2, &id) ||
				    (id & SKIV_SINGLE_FILE_ID_FLAG) != 0)
					i_warning("skiv %s: Ignoring invalid filename %s",
						  mbox->path, name + 2);
				else
					r = skiv_rebuild_scan_file(ctx, id | SKIV_SINGLE_FILE_ID_FLAG,
								   alt);
			} else if (strncmp(name, SKIV_MULTI_FILE_PREFIX, 2) == 0) {
				if (skiv_rebuild_parse_id(name + 2, &id) &&
				    (id & SKIV_SINGLE_FILE_ID_FLAG) == 0)
					r = skiv_rebuild_scan_file(ctx, id, alt);
			} else if (!alt && strstr(name, MAILDIR_FLAGS_FULL_SEP) != NULL) {
				r = skiv_rebuild_scan_maildir_file(ctx, name);
			}
		} T_END;
		if (r < 0 && ret == 0)
			ret = -1;
		errno = 0;
	}
	if (errno != 0) {
		mail_storage_set_critical(&mbox->storage->storage, "readdir(%s) failed: %m", path);
		ret = -1;
	}
	if (closedir(dir) < 0) {
		mail_storage_set_critical(&mbox->storage->storage, "closedir(%s) failed: %m", path);
		ret = -1;
	}
	return ret;
}

// The old message's "cache" record follows it to its new sequence. The first record copied
// decides which cache file is kept (its reset id); records of any other one are left
// behind, so no offset is ever read from a cache file it was not written for.
static void skiv_rebuild_copy_cache(struct skiv_sync_rebuild_context *ctx, uint32_t old_seq,
				    uint32_t seq)
{
	struct mail_index_map *map;
	const void *data;
	uint32_t offset, reset_id;
	bool expunged;

	if (!ctx->have_cache_ext)
		return;
	mail_index_lookup_ext_full(ctx->view, old_seq, ctx->cache_ext_id, &map, &data, &expunged);
	if (data == NULL)
		return;
	memcpy(&offset, data, sizeof(offset));
	if (offset == 0 ||
	    !mail_index_ext_get_reset_id(ctx->view, map, ctx->cache_ext_id, &reset_id) ||
	    reset_id == 0)
		return;
	if (!ctx->cache_used) {
		mail_index_ext_reset(ctx->trans, ctx->cache_ext_id, reset_id, false);
		ctx->cache_reset_id = reset_id;
		ctx->cache_used = true;
	} else if (reset_id != ctx->cache_reset_id) {
		return;
	}
	mail_index_update_ext(ctx->trans, seq, ctx->cache_ext_id, &offset, NULL);
}

static void skiv_rebuild_append(struct skiv_sync_rebuild_context *ctx,
				const struct skiv_rebuild_mail *mail)
{
	struct skiv_mailbox *mbox = ctx->mbox;
	struct mail_index *index = mbox->ibox.index;
	struct mail_keywords *keywords;
	uint32_t seq, old_seq;

	mail_index_append(ctx->trans, mail->uid, &seq);
	if (mail_index_lookup_seq(ctx->view, mail->uid, &old_seq)) {
		ARRAY_TYPE(keyword_indexes) old_keywords;

		mail_index_update_flags(ctx->trans, seq, MODIFY_REPLACE,
					(enum mail_flags)mail_index_lookup(ctx->view, old_seq)->flags);
		array_create(&old_keywords, pool_datastack_create(), 16);
		mail_index_lookup_keywords(ctx->view, old_seq, &old_keywords);
		keywords = mail_index_keywords_create_from_indexes(index, &old_keywords);
		skiv_rebuild_copy_cache(ctx, old_seq, seq);
	} else {
		enum mail_flags flags = mail->flags;
		if (mail->alt)
			flags |= (enum mail_flags)MAIL_INDEX_MAIL_FLAG_BACKEND;
		mail_index_update_flags(ctx->trans, seq, MODIFY_REPLACE, flags);
		keywords = mail_index_keywords_create(index, t_strsplit_spaces(mail->keywords, " "));
	}
	mail_index_update_keywords(ctx->trans, seq, MODIFY_REPLACE, keywords);
	mail_index_keywords_free(&keywords);

	if (mail->maildir_file != NULL) {
		mail->maildir_file->maildir_append_seq = seq;
		mail->maildir_file->last_append_uid = mail->uid;
		skiv_index_append_file(ctx->append_ctx, mail->maildir_file);
	} else if ((mail->file_id & SKIV_SINGLE_FILE_ID_FLAG) == 0) {
		struct skiv_mail_index_record rec = { mail->file_id, mail->offset };
		mail_index_update_ext(ctx->trans, seq, mbox->skiv_ext_id, &rec, NULL);
	}
}

static int skiv_rebuild_add_all(struct skiv_sync_rebuild_context *ctx)
{
	struct skiv_rebuild_mail *mails;
	unsigned int count, i;
	uint32_t next_uid, new_uid;

	mails = array_get_modifiable(&ctx->mails, &count);
	std::stable_sort(mails, mails + count, [](const skiv_rebuild_mail &a,
						  const skiv_rebuild_mail &b) {
		return a.uid < b.uid;
	});
	next_uid = 1;
	for (i = 0; i < count; i++) T_BEGIN {
		// the same message in both directories after an interrupted move
		if (mails[i].uid >= next_uid) {
			skiv_rebuild_append(ctx, &mails[i]);
			next_uid = mails[i].uid + 1;
		}
	} T_END;

	if (array_count(&ctx->maildir_new_files) > 0) {
		new_uid = maildir_uidlist_get_next_uid(ctx->maildir_uidlist);
		if (new_uid < next_uid)
			new_uid = next_uid;
		struct skiv_file *const *files = array_get(&ctx->maildir_new_files, &count);
		for (i = 0; i < count; i++) {
			unsigned int first = array_count(&ctx->mails);
			files[i]->last_append_uid = new_uid;
			if (skiv_rebuild_add_mail(ctx, files[i], 0, new_uid, false) < 0)
				return -1;
			if (array_count(&ctx->mails) > first) T_BEGIN {
				skiv_rebuild_append(ctx, array_idx(&ctx->mails, first));
				new_uid++;
			} T_END;
		}
		next_uid = new_uid;
	}
	// UIDs of messages that are gone are not handed out again
	uint32_t old_next_uid = mail_index_get_header(ctx->view)->next_uid;
	if (old_next_uid > next_uid)
		mail_index_update_header(ctx->trans, offsetof(struct mail_index_header, next_uid),
					 &old_next_uid, sizeof(old_next_uid), false);
	return 0;
}

static int skiv_rebuild_finish(struct skiv_sync_rebuild_context *ctx)
{
	struct skiv_mailbox *mbox = ctx->mbox;
	unsigned int count;

	if (skiv_index_append_assign_file_ids(ctx->append_ctx) < 0)
		return -1;
	struct skiv_file *const *files = array_get(&ctx->files, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (files[i]->maildir_append_seq != 0 && files[i]->file_id != 0) {
			struct skiv_mail_index_record rec = { files[i]->file_id, 0 };
			mail_index_update_ext(ctx->trans, files[i]->maildir_append_seq,
					      mbox->skiv_ext_id, &rec, NULL);
		}
	}
	return 0;
}

int skiv_sync_index_rebuild(struct skiv_mailbox *mbox)
{
	struct skiv_sync_rebuild_context ctx;
	uint32_t uid_validity;
	unsigned int count;
	int ret = 0;

	memset(&ctx, 0, sizeof(ctx));
	ctx.mbox = mbox;
	ctx.pool = pool_alloconly_create("skiv rebuild", 4096);
	array_create(&ctx.mails, default_pool, 128);
	array_create(&ctx.maildir_new_files, default_pool, 8);
	array_create(&ctx.files, default_pool, 128);
	ctx.append_ctx = skiv_index_append_begin(mbox->skiv_index);
	ctx.view = mail_index_view_open(mbox->ibox.index);
	ctx.trans = mail_index_transaction_begin(ctx.view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	// an empty index has nothing to drop; a reset would make every open view of it
	// inconsistent, the transactions of saves waiting for this sync among them
	if (mail_index_view_get_messages_count(ctx.view) > 0)
		mail_index_reset(ctx.trans);
	index_mailbox_reset_uidvalidity(&mbox->ibox);
	ctx.have_cache_ext = mail_index_ext_lookup(mbox->ibox.index, "cache", &ctx.cache_ext_id);

	if (skiv_index_get_uid_validity(mbox->skiv_index, &uid_validity) < 0)
		ret = -1;
	else
		mail_index_update_header(ctx.trans,
					 offsetof(struct mail_index_header, uid_validity),
					 &uid_validity, sizeof(uid_validity), true);
	if (ret == 0 && skiv_rebuild_scan_dir(&ctx, false) < 0)
		ret = -1;
	if (ret == 0 && mbox->alt_path != NULL && skiv_rebuild_scan_dir(&ctx, true) < 0)
		ret = -1;
	if (ret == 0 && skiv_rebuild_add_all(&ctx) < 0)
		ret = -1;
	if (ret == 0 && skiv_rebuild_finish(&ctx) < 0)
		ret = -1;

	if (ret == 0) {
		uint32_t log_seq;
		uoff_t log_offset;
		if (mail_index_transaction_commit(&ctx.trans, &log_seq, &log_offset) < 0) {
			mail_storage_set_index_error(&mbox->ibox);
			ret = -1;
		}
	} else {
		mail_index_transaction_rollback(&ctx.trans);
	}
	mail_index_view_close(&ctx.view);
	if (ret == 0) {
		if (skiv_index_append_commit(&ctx.append_ctx) < 0)
			ret = -1;
	} else {
		skiv_index_append_rollback(&ctx.append_ctx);
	}
	if (mbox->maildir_sync_keywords != NULL)
		maildir_keywords_sync_deinit(&mbox->maildir_sync_keywords);
	if (ctx.mk != NULL)
		maildir_keywords_deinit(&ctx.mk);
	if (ctx.maildir_uidlist != NULL)
		maildir_uidlist_deinit(&ctx.maildir_uidlist);

	struct skiv_file **files = array_get_modifiable(&ctx.files, &count);
	for (unsigned int i = 0; i < count; i++)
		skiv_file_unref(&files[i]);
	array_free(&ctx.files);
	array_free(&ctx.maildir_new_files);
	array_free(&ctx.mails);
	pool_unref(&ctx.pool);
	return ret;
}
