// Fuzz target: the input is a maildir's UID list file, then a NUL byte and its keywords file
// (used when it holds no CR and no NUL). The UID list is read (it may be found corrupted and
// deleted, never crash), its records must come in rising UID order, and a locked full
// synchronisation over the names it holds writes a file that a second reader reads back to
// the same UIDs and names. Every keyword letter is mapped to an index keyword and back, and
// after the keywords file was written a new reader maps the letters to the same names.
#include "lib.h"
#include "array.h"
#include "mail-index.h"
#include "maildir-storage.h"
#include "maildir-uidlist.h"
#include "maildir-keywords.h"
#include "fuzz-common.h"
#include "maildir-fuzz-standins.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

struct fuzz_state {
	std::string dir;
	struct mailbox_list list;
	struct mail_storage storage;
	struct maildir_storage mstorage;
	struct maildir_mailbox mbox;
};

struct fuzz_state state;

const char *fuzz_list_get_path(struct mailbox_list *, const char *, enum mailbox_list_path_type)
{
	return state.dir.c_str();
}

const char *fuzz_list_get_temp_prefix(struct mailbox_list *, bool)
{
	return ".temp.fuzz.";
}

void fuzz_init(void)
{
	if (!state.dir.empty())
		return;
	fuzz_lib_init();
	i_set_error_handler(fuzz_log_discard);
	state.dir = fuzz_temp_dir("fuzz-maildir-uidlist");
	state.list.v.get_path = fuzz_list_get_path;
	state.list.v.get_temp_prefix = fuzz_list_get_temp_prefix;
	state.storage.list = &state.list;
	state.mstorage.temp_prefix = ".temp.fuzz.";

	struct maildir_mailbox *mbox = &state.mbox;
	mbox->storage = &state.mstorage;
	mbox->path = state.dir.c_str();
	mbox->ibox.storage = &state.storage;
	mbox->ibox.fsync_disable = true;
	mbox->ibox.box.name = "fuzz";
	mbox->ibox.box.storage = &state.storage;
	mbox->ibox.box.file_create_mode = 0600;
	mbox->ibox.box.file_create_gid = (gid_t)-1;
}

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(size == 0 || write(fd, data, size) == (ssize_t)size);
	check(close(fd) == 0);
}

std::map<uint32_t, std::string> records_of(struct maildir_uidlist *uidlist)
{
	std::map<uint32_t, std::string> records;
	struct maildir_uidlist_iter_ctx *iter = maildir_uidlist_iter_init(uidlist);
	enum maildir_uidlist_rec_flag flags;
	const char *name;
	uint32_t uid, prev_uid = 0;

	while (maildir_uidlist_iter_next(iter, &uid, &flags, &name)) {
		check(uid > prev_uid);
		check(strchr(name, '/') == NULL);
		prev_uid = uid;
		records[uid] = name;
	}
	maildir_uidlist_iter_deinit(&iter);
	return records;
}

void fuzz_uidlist(const uint8_t *data, size_t size)
{
	struct maildir_mailbox *mbox = &state.mbox;
	std::string path = state.dir + "/" MAILDIR_UIDLIST_NAME;

	(void)unlink((path + ".lock").c_str());
	write_file(path, data, size);
	struct maildir_uidlist *uidlist = maildir_uidlist_init(mbox);
	mbox->uidlist = uidlist;
	mbox->maildir_hdr = {};
	check(maildir_uidlist_refresh(uidlist) >= 0);
	std::map<uint32_t, std::string> read = records_of(uidlist);

	if (maildir_uidlist_get_uid_validity(uidlist) == 0)
		maildir_uidlist_set_uid_validity(uidlist, 1);
	struct maildir_uidlist_sync_ctx *ctx;
	check(maildir_uidlist_sync_init(uidlist, (enum maildir_uidlist_sync_flags)0, &ctx) == 1);
	for (const auto &rec : read) {
		check(maildir_uidlist_sync_next(ctx, rec.second.c_str(),
						(enum maildir_uidlist_rec_flag)0) == 1);
	}
	check(maildir_uidlist_sync_deinit(&ctx) == 0);
	std::map<uint32_t, std::string> synced = records_of(uidlist);
	for (const auto &rec : synced)
		check(read.count(rec.first) == 1);

	struct maildir_uidlist *reader = maildir_uidlist_init(mbox);
	check(maildir_uidlist_refresh(reader) >= 0);
	if (!synced.empty())
		check(records_of(reader) == synced);
	maildir_uidlist_deinit(&reader);
	maildir_uidlist_deinit(&uidlist);
	mbox->uidlist = NULL;
}

void fuzz_keywords(const uint8_t *data, size_t size)
{
	struct maildir_mailbox *mbox = &state.mbox;
	std::string path = state.dir + "/" MAILDIR_KEYWORDS_NAME;
	std::string names[MAILDIR_MAX_KEYWORDS];

	// a name ending in CR or holding NUL is not written back byte for byte; keywords
	// never hold either
	if (memchr(data, '\r', size) != NULL || memchr(data, '\0', size) != NULL)
		return;
	(void)unlink((path + ".lock").c_str());
	write_file(path, data, size);
	// the file's time must move on for a reader to notice a change
	check(utimes(path.c_str(), NULL) == 0);

	struct mail_index *index = mail_index_alloc(NULL, "fuzz");
	check(mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) == 1);
	mbox->uidlist = maildir_uidlist_init(mbox);
	check(maildir_uidlist_lock(mbox->uidlist) == 1);

	for (int pass = 0; pass < 2; pass++) {
		struct maildir_keywords *mk = maildir_keywords_init(mbox);
		struct maildir_keywords_sync_ctx *ctx = maildir_keywords_sync_init(mk, index);
		for (char c = 'a'; c <= 'z'; c++) {
			unsigned int idx = maildir_keywords_char_idx(ctx, c);
			const char *name = *array_idx(mail_index_get_keywords(index), idx);
			check(maildir_keywords_idx_char(ctx, idx) == c);
			if (pass == 0)
				names[c - 'a'] = name;
			else
				check(names[c - 'a'] == name);
		}
		maildir_keywords_sync_deinit(&ctx);
		maildir_keywords_deinit(&mk);
	}

	maildir_uidlist_unlock(mbox->uidlist);
	maildir_uidlist_deinit(&mbox->uidlist);
	mail_index_free(&index);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_init();
	const uint8_t *sep = (const uint8_t *)memchr(data, '\0', size);
	size_t uidlist_size = sep == NULL ? size : (size_t)(sep - data);

	T_BEGIN {
		fuzz_uidlist(data, uidlist_size);
		if (sep != NULL)
			fuzz_keywords(sep + 1, size - uidlist_size - 1);
	} T_END;
	return 0;
}
