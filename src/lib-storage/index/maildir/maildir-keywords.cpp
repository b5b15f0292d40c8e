// The maildir keywords file: "%u %s\n" lines of letter index and keyword name, read
// once per synchronisation when its modification time changed and replaced atomically
// through its dot-lock. Read failures give keywords no letters; write failures are
// logged as critical errors, leave the file marked changed and never fail the caller.
#include "lib.h"
#include "array.h"
#include "hash.h"
#include "ioloop.h"
#include "istream.h"
#include "str.h"
#include "strfuncs.h"
#include "write-full.h"
#include "file-dotlock.h"
#include "nfs-workarounds.h"
#include "maildir-storage.h"
#include "maildir-uidlist.h"
#include "maildir-keywords.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

// bounds a line; keyword names are far shorter
#define MAILDIR_KEYWORDS_MAX_LINE 1024

struct maildir_keywords {
	// NULL in a read-only instance, which turns off both the lock assertion and the writing of the
	// file in maildir_keywords_sync_deinit.
	struct maildir_mailbox *mbox;
	struct mail_storage *storage;
	char *path;

	// Owns the name strings that list and hash both point to, so the three are cleared together.
	pool_t pool;
	// Indexed by letter, 0 for 'a' up to 25 for 'z'; a NULL slot is a letter without a name.
	ARRAY_TYPE(const_string) list;
	struct hash_table *hash; // name -> idx+1

	struct dotlock_settings dotlock_settings;
	// Modification time belonging to the contents held in memory; an equal time lets
	// maildir_keywords_sync skip the read.
	time_t synced_mtime;

	// Set once the file has been checked and cleared when a synchronisation ends, so that a run of
	// unknown keywords costs one stat and not one each.
	bool synced:1;
	bool changed:1;
};

struct maildir_keywords_sync_ctx {
	struct maildir_keywords *mk;
	struct mail_index *index;
	const ARRAY_TYPE(const_string) *keywords;
	ARRAY(char) idx_to_chr;
	// Holds the index keyword index plus one, so that the zeroed memory from i_new reads as "not
	// looked up yet".
	unsigned int chridx_to_idx[MAILDIR_MAX_KEYWORDS];
};

// Ignores case just as strcase_hash does; the two must agree, or equal names would be missed.
// "Work" and "work" therefore share one letter.
static int maildir_keyword_name_cmp(const void *p1, const void *p2)
{
	return strcasecmp((const char *)p1, (const char *)p2);
}

// Reads nothing yet: the file is loaded by the first lookup that misses in memory.
static struct maildir_keywords *
maildir_keywords_alloc(struct mail_storage *storage, const char *control_dir)
{
	struct maildir_keywords *mk = i_new(struct maildir_keywords, 1);

	mk->storage = storage;
	mk->path = i_strconcat(control_dir, "/" MAILDIR_KEYWORDS_NAME, NULL);
	mk->pool = pool_alloconly_create("maildir keywords", 512);
	array_create(&mk->list, default_pool, MAILDIR_MAX_KEYWORDS);
	mk->hash = hash_create(default_pool, default_pool, 0, strcase_hash,
			       maildir_keyword_name_cmp);

	mk->dotlock_settings.use_excl_lock =
		(storage->flags & MAIL_STORAGE_FLAG_DOTLOCK_USE_EXCL) != 0;
	mk->dotlock_settings.nfs_flush =
		(storage->flags & MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE) != 0;
	// Two seconds more than stale_timeout, so that a wait would outlast the moment at which an
	// abandoned lock may be overridden.
	mk->dotlock_settings.timeout = 120 + 2;
	mk->dotlock_settings.stale_timeout = 120;
	mk->dotlock_settings.temp_prefix = mailbox_list_get_temp_prefix(storage->list);
	return mk;
}

struct maildir_keywords *maildir_keywords_init(struct maildir_mailbox *mbox)
{
	struct mailbox *box = &mbox->ibox.box;
	struct maildir_keywords *mk =
		maildir_keywords_alloc(box->storage,
				       mailbox_list_get_path(box->storage->list, box->name,
							     MAILBOX_LIST_PATH_TYPE_CONTROL));

	mk->mbox = mbox;
	return mk;
}

struct maildir_keywords *maildir_keywords_init_readonly(struct mailbox *box)
{
	return maildir_keywords_alloc(box->storage,
				      mailbox_list_get_path(box->storage->list, box->name,
							    MAILBOX_LIST_PATH_TYPE_CONTROL));
}

// Letters not yet written are lost here, because the file is written from
// maildir_keywords_sync_deinit alone. Contexts over this object have to be ended first, as they
// keep a pointer to it.
void maildir_keywords_deinit(struct maildir_keywords **_mk)
{
	struct maildir_keywords *mk = *_mk;

	*_mk = NULL;
	hash_destroy(&mk->hash);
	array_free(&mk->list);
	pool_unref(&mk->pool);
	i_free(mk->path);
	i_free(mk);
}

// The list and the hash are emptied before the pool, as they would otherwise point to freed names.
static void maildir_keywords_clear(struct maildir_keywords *mk)
{
	array_clear(&mk->list);
	hash_clear(mk->hash, false);
	p_clear(mk->pool);
}

// Returns 0 with synced set, or -1 with synced still false, which is how callers can tell a failed
// read from an unknown keyword. A missing file counts as an empty one.
static int maildir_keywords_sync(struct maildir_keywords *mk)
{
	struct istream *input;
	struct stat st;
	char *line, *p, *end;
	long idx;
	int fd;

	if (mk->dotlock_settings.nfs_flush)
		nfs_flush_file_handle_cache(mk->path);
	if (nfs_safe_stat(mk->path, &st) < 0) {
		if (errno == ENOENT) {
			maildir_keywords_clear(mk);
			mk->synced = true;
			return 0;
		}
		mail_storage_set_critical(mk->storage, "stat(%s) failed: %m", mk->path);
		return -1;
	}
	// Compared for equality and not for being newer, so a file put back with an earlier time is
	// read as well.
	if (st.st_mtime == mk->synced_mtime) {
		mk->synced = true;
		return 0;
	}
	fd = open(mk->path, O_RDONLY);
	if (fd == -1) {
		if (errno == ENOENT) {
			maildir_keywords_clear(mk);
			mk->synced = true;
			return 0;
		}
		mail_storage_set_critical(mk->storage, "open(%s) failed: %m", mk->path);
		return -1;
	}

	maildir_keywords_clear(mk);
	input = i_stream_create_fd(fd, MAILDIR_KEYWORDS_MAX_LINE, false);
	// A line "3 Work" fills list slot 3, which is letter 'd', and stores 4 in the hash. Lines
	// without a name or with a number outside 0 to 25 are skipped without an error.
	while ((line = i_stream_read_next_line(input)) != NULL) {
		p = strchr(line, ' ');
		if (p == NULL || p[1] == '\0')
			continue;
		*p++ = '\0';
		errno = 0;
		idx = strtol(line, &end, 10);
		if (errno != 0 || end == line || idx < 0 || idx >= MAILDIR_MAX_KEYWORDS)
			continue;
		// A name listed twice keeps the letter of its first line.
		if (hash_lookup(mk->hash, p) != NULL)
			continue;

		const char *name = p_strdup(mk->pool, p);
		array_idx_set(&mk->list, (unsigned int)idx, &name);
		hash_insert(mk->hash, (void *)name, (void *)(uintptr_t)(idx + 1));
	}
	int stream_errno = input->stream_errno;
	i_stream_destroy(&input);
	if (stream_errno != 0) {
		// the names read so far may miss letters in use: none can be given out
		errno = stream_errno;
		mail_storage_set_critical(mk->storage, "read(%s) failed: %m", mk->path);
		(void)close(fd);
		return -1;
	}
	if (close(fd) < 0) {
		mail_storage_set_critical(mk->storage, "close(%s) failed: %m", mk->path);
		return -1;
	}
	// remembered only once read, so that a failed read is tried again
	mk->synced_mtime = st.st_mtime;
	mk->synced = true;
	return 0;
}

// The UID list lock guards the letters: while it is held, two processes cannot give the same
// letter to different names. A read-only instance has no UID list to check.
static void maildir_keywords_assert_locked(struct maildir_keywords *mk)
{
	if (mk->mbox != NULL)
		i_assert(maildir_uidlist_is_locked(mk->mbox->uidlist));
}

// Returns the letter index 0 to 25, or -1. A hit in memory is used as it is; a miss has the file
// checked once per synchronisation and is then looked up again.
static int maildir_keywords_lookup(struct maildir_keywords *mk, const char *name)
{
	void *value;

	maildir_keywords_assert_locked(mk);
	value = hash_lookup(mk->hash, name);
	if (value == NULL) {
		if (mk->synced)
			return -1;
		if (maildir_keywords_sync(mk) < 0)
			return -1;
		value = hash_lookup(mk->hash, name);
		if (value == NULL)
			return -1;
	}
	return (int)(uintptr_t)value - 1;
}

static void maildir_keywords_create(struct maildir_keywords *mk, const char *name,
				    unsigned int chridx)
{
	const char *const *slot;
	const char *new_name;

	i_assert(chridx < MAILDIR_MAX_KEYWORDS);
	slot = chridx < array_count(&mk->list) ? array_idx(&mk->list, chridx) : NULL;
	// Without this the old name would still lead to the letter through the hash.
	if (slot != NULL && *slot != NULL)
		hash_remove(mk->hash, *slot);

	new_name = p_strdup(mk->pool, name);
	hash_insert(mk->hash, (void *)new_name, (void *)(uintptr_t)(chridx + 1));
	array_idx_set(&mk->list, chridx, &new_name);
	mk->changed = true;
}

// NULL means that the letter has no name or that the file could not be read.
static const char *maildir_keywords_idx(struct maildir_keywords *mk, unsigned int idx)
{
	if (idx >= array_count(&mk->list)) {
		if (mk->synced || maildir_keywords_sync(mk) < 0)
			return NULL;
		if (idx >= array_count(&mk->list))
			return NULL;
	}
	return *array_idx(&mk->list, idx);
}

static int maildir_keywords_lookup_or_create(struct maildir_keywords *mk, const char *name,
					     bool create)
{
	int idx = maildir_keywords_lookup(mk, name);
	unsigned int i, count;

	if (idx >= 0 || !create)
		return idx;
	// the file could not be read: a new letter might collide with one in use
	if (!mk->synced)
		return -1;

	// The lowest free letter wins: with 'a' and 'c' in use, slot 1 is NULL and the keyword gets
	// 'b'. Without a gap i ends at count, the next unused slot; at 26 no letter is left and the
	// keyword goes without.
	const char *const *names = array_get(&mk->list, &count);
	for (i = 0; i < count; i++) {
		if (names[i] == NULL)
			break;
	}
	if (i >= MAILDIR_MAX_KEYWORDS)
		return -1;
	maildir_keywords_create(mk, name, i);
	return (int)i;
}

struct maildir_keywords_sync_ctx *
maildir_keywords_sync_init(struct maildir_keywords *mk, struct mail_index *index)
{
	struct maildir_keywords_sync_ctx *ctx = i_new(struct maildir_keywords_sync_ctx, 1);

	ctx->mk = mk;
	ctx->index = index;
	ctx->keywords = mail_index_get_keywords(index);
	array_create(&ctx->idx_to_chr, default_pool, MAILDIR_MAX_KEYWORDS);
	return ctx;
}

// A failed group change is only logged, while the other failures return -1 so that the caller
// drops the lock file and the old keywords file stays in place.
static int maildir_keywords_write_fd(struct maildir_keywords *mk, const char *path, int fd)
{
	struct maildir_mailbox *mbox = mk->mbox;
	struct mailbox *box = &mbox->ibox.box;
	const char *const *names;
	unsigned int i, count;
	struct utimbuf ut;
	struct stat st;
	string_t *str;

	str = t_str_new(256);
	names = array_get(&mk->list, &count);
	for (i = 0; i < count; i++) {
		if (names[i] != NULL)
			str_printfa(str, "%u %s\n", i, names[i]);
	}
	if (write_full(fd, str_data(str), str_len(str)) < 0) {
		mail_storage_set_critical(mk->storage, "write_full(%s) failed: %m", path);
		return -1;
	}
	if (fstat(fd, &st) < 0) {
		mail_storage_set_critical(mk->storage, "fstat(%s) failed: %m", path);
		return -1;
	}
	if (st.st_gid != box->file_create_gid && box->file_create_gid != (gid_t)-1) {
		if (fchown(fd, (uid_t)-1, box->file_create_gid) < 0)
			mail_storage_set_critical(mk->storage, "fchown(%s) failed: %m", path);
	}

	// readers notice changes by whole seconds
	if (st.st_mtime <= mk->synced_mtime) {
		// With synced_mtime 1000 and ioloop_time 1000 the file gets 1001; with ioloop_time 1005 it
		// gets 1005. The time moves forward either way, so a process that remembers the old one
		// reads the file again.
		mk->synced_mtime = ioloop_time > mk->synced_mtime ? ioloop_time :
			mk->synced_mtime + 1;
		ut.actime = ioloop_time;
		ut.modtime = mk->synced_mtime;
		if (utime(path, &ut) < 0) {
			mail_storage_set_critical(mk->storage, "utime(%s) failed: %m", path);
			return -1;
		}
	} else {
		mk->synced_mtime = st.st_mtime;
	}
	// Comes after utime, so that contents and time are both on disk before the file replaces the
	// old one.
	if (fsync(fd) < 0) {
		mail_storage_set_critical(mk->storage, "fsync(%s) failed: %m", path);
		return -1;
	}
	return 0;
}

static void maildir_keywords_commit(struct maildir_keywords *mk)
{
	struct mailbox *box = &mk->mbox->ibox.box;
	struct dotlock *dotlock;
	const char *lock_path;
	mode_t old_mask;
	int fd, i;

	lock_path = t_strconcat(mk->path, ".lock", NULL);
	(void)unlink(lock_path);

	for (i = 0;; i++) {
		// Leaves no mode bits outside file_create_mode: 0600 gives a umask of 0177. The umask
		// belongs to the whole process, so it is restored right after the open, with errno saved
		// across the call.
		old_mask = umask(0777 & ~box->file_create_mode);
		fd = file_dotlock_open(&mk->dotlock_settings, mk->path,
				       DOTLOCK_CREATE_FLAG_NONBLOCK, &dotlock);
		int saved_errno = errno;
		umask(old_mask);
		if (fd != -1)
			break;
		errno = saved_errno;
		// Only ENOENT is tried again, up to MAILDIR_DELETE_RETRY_COUNT times and as long as
		// maildir_set_deleted returns false.
		if (errno != ENOENT || i == MAILDIR_DELETE_RETRY_COUNT) {
			mail_storage_set_critical(mk->storage, "file_dotlock_open(%s) failed: %m",
						  mk->path);
			return;
		}
		if (maildir_set_deleted(mk->mbox))
			return;
	}

	if (maildir_keywords_write_fd(mk, lock_path, fd) < 0) {
		(void)file_dotlock_delete(&dotlock);
		return;
	}
	if (file_dotlock_replace(&dotlock, (enum dotlock_replace_flags)0) < 0) {
		mail_storage_set_critical(mk->storage, "file_dotlock_replace(%s) failed: %m",
					  mk->path);
		return;
	}
	mk->changed = false;
}

// Clearing synced makes the next synchronisation check the file again; the names in memory are
// kept for it.
void maildir_keywords_sync_deinit(struct maildir_keywords_sync_ctx **_ctx)
{
	struct maildir_keywords_sync_ctx *ctx = *_ctx;
	struct maildir_keywords *mk = ctx->mk;

	*_ctx = NULL;
	if (mk->changed && mk->mbox != NULL) T_BEGIN {
		maildir_keywords_commit(mk);
	} T_END;
	mk->synced = false;
	array_free(&ctx->idx_to_chr);
	i_free(ctx);
}

// Never fails for a letter 'a' to 'z', since an unnamed one gets a made-up name that is also
// stored for the file. Each letter is resolved once per context.
unsigned int maildir_keywords_char_idx(struct maildir_keywords_sync_ctx *ctx, char keyword)
{
	struct maildir_keywords *mk = ctx->mk;
	const char *name;
	unsigned int chridx, idx;

	i_assert(keyword >= 'a' && keyword <= 'z');
	chridx = keyword - 'a';
	if (ctx->chridx_to_idx[chridx] != 0)
		return ctx->chridx_to_idx[chridx] - 1;

	maildir_keywords_assert_locked(mk);
	name = maildir_keywords_idx(mk, chridx);
	if (name == NULL) T_BEGIN {
		string_t *str = t_str_new(32);

		str_printfa(str, "unknown-%u", chridx);
		// Another letter may already carry that very name; 'd' then becomes "unknown-3?" and not
		// "unknown-3".
		while (hash_lookup(mk->hash, str_c(str)) != NULL)
			str_append_c(str, '?');
		maildir_keywords_create(mk, str_c(str), chridx);
		name = *array_idx(&mk->list, chridx);
	} T_END;

	mail_index_keyword_lookup_or_create(ctx->index, name, &idx);
	ctx->chridx_to_idx[chridx] = idx + 1;
	return idx;
}

// Letter index 3 comes back as 'd'. Only letters that were found are cached, so a keyword that got
// '\0' is looked up again on the next call.
char maildir_keywords_idx_char(struct maildir_keywords_sync_ctx *ctx, unsigned int idx)
{
	const char *name;
	char chr;
	int chridx;

	if (idx < array_count(&ctx->idx_to_chr)) {
		chr = *array_idx(&ctx->idx_to_chr, idx);
		if (chr != '\0')
			return chr;
	}
	if (idx >= array_count(ctx->keywords))
		return '\0';
	name = *array_idx(ctx->keywords, idx);
	chridx = maildir_keywords_lookup_or_create(ctx->mk, name, true);
	if (chridx < 0)
		return '\0';

	chr = (char)('a' + chridx);
	array_idx_set(&ctx->idx_to_chr, idx, &chr);
	return chr;
}
