// Fuzz target: the input is a mailbox list index file. It is opened beside a fresh paired
// index, every name is looked up and iterated with and without a depth limit, and one name
// is synced into it; damage is reported and the file deleted, never a crash, an endless
// walk or a read outside the file.
#include "lib.h"
#include "mail-index-private.h"
#include "mailbox-list-index-private.h"
#include "fuzz-common.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct fuzz_state {
	std::string dir, path;
	struct mail_index *index;
};

struct fuzz_state *fuzz_init(void)
{
	static struct fuzz_state state;
	if (!state.dir.empty())
		return &state;

	fuzz_lib_init();
	state.dir = fuzz_temp_dir("fuzz-mailbox-list-index");
	state.path = state.dir + "/pelmora.mailbox.list";
	state.index = mail_index_alloc(state.dir.c_str(), "pelmora.index");
	check(mail_index_open(state.index, MAIL_INDEX_OPEN_FLAG_CREATE |
			      MAIL_INDEX_OPEN_FLAG_FSYNC_DISABLE, FILE_LOCK_METHOD_FCNTL) > 0);
	return &state;
}

// Every name the iteration gives; at most limit of them.
std::vector<std::string> iterate(struct mailbox_list_index_view *view, int levels)
{
	std::vector<std::string> names;
	struct mailbox_list_index_info info;
	struct mailbox_list_iter_ctx *iter = mailbox_list_index_iterate_init(view, NULL, levels);

	// a file can name each directory once per record it holds: bounded by its size
	while (names.size() < 100000 && mailbox_list_index_iterate_next(iter, &info) > 0)
		names.push_back(info.name);
	check(names.size() < 100000);
	(void)mailbox_list_index_iterate_deinit(&iter);
	return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct fuzz_state *state = fuzz_init();
	struct mailbox_list_index_view *view;
	struct mailbox_list_index *list;
	uint32_t uid;

	int fd = open(state->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(write(fd, data, size) == (ssize_t)size);
	check(close(fd) == 0);

	list = mailbox_list_index_alloc(state->path.c_str(), '/', state->index);
	if (mailbox_list_index_view_init(list, NULL, &view) == 0) {
		std::vector<std::string> names = iterate(view, -1);
		for (const std::string &name : names)
			(void)mailbox_list_index_lookup(view, name.c_str(), &uid);
		(void)iterate(view, 1);
		(void)mailbox_list_index_lookup(view, "a/b", &uid);
		mailbox_list_index_view_deinit(&view);
	}
	struct mailbox_list_index_sync_ctx *sync;
	uint32_t seq;
	if (mailbox_list_index_sync_init(list, NULL, MAILBOX_LIST_SYNC_FLAG_PARTIAL, &sync) == 0) {
		if (mailbox_list_index_sync_more(sync, "a/b", &seq) == 0)
			(void)mailbox_list_index_sync_commit(&sync);
		else
			mailbox_list_index_sync_rollback(&sync);
	}
	mailbox_list_index_free(&list);
	mail_index_reset_error(state->index);
	return 0;
}
