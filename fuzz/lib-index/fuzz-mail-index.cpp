// Fuzz target: the input is an index directory: the first two bytes give the length of the
// index file, the bytes after it are the transaction log. The index is opened over them and
// every message is read through a view (record, UID, keywords, every extension's data), before
// and after a refresh, a driver's sync and the sync of a view opened before them; opening gives
// an error or a usable index, never a crash or a read outside the data.
#include "lib.h"
#include "ioloop.h"
#include "mail-index-private.h"
#include "mail-index-view-private.h"
#include "fuzz-common.h"

#include <string>

namespace {

struct fuzz_state {
	std::string dir;
	std::string index_path;
	std::string log_path;
};

struct fuzz_state *fuzz_init(void)
{
	static struct fuzz_state state;
	if (!state.dir.empty())
		return &state;

	fuzz_lib_init();
	state.dir = fuzz_temp_dir("fuzz-mail-index");
	state.index_path = state.dir + "/pelmora.index";
	state.log_path = state.dir + "/pelmora.index.log";
	return &state;
}

void write_or_remove(const std::string &path, const uint8_t *data, size_t size)
{
	(void)unlink(path.c_str());
	if (size == 0)
		return;
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(write(fd, data, size) == (ssize_t)size);
	check(close(fd) == 0);
}

void read_every_message(struct mail_index *index)
{
	struct mail_index_view *view = mail_index_view_open(index);
	ARRAY_TYPE(keyword_indexes) keywords;
	array_create(&keywords, default_pool, 8);

	const struct mail_index_header *hdr = mail_index_get_header(view);
	uint32_t count = mail_index_view_get_messages_count(view);
	check(count == hdr->messages_count);
	check(count <= view->map->rec_map->records_count);
	unsigned int sum = 0;
	for (uint32_t seq = 1; seq <= count; seq++) {
		const struct mail_index_record *rec = mail_index_lookup(view, seq);
		uint32_t uid;
		mail_index_lookup_uid(view, seq, &uid);
		sum += rec->flags + uid;
		mail_index_lookup_keywords(view, seq, &keywords);
		unsigned int kw_count;
		const unsigned int *kw = array_get(&keywords, &kw_count);
		for (unsigned int i = 0; i < kw_count; i++)
			check(kw[i] < array_count(mail_index_get_keywords(index)));
		for (uint32_t ext_id = 0; ext_id < array_count(&index->extensions); ext_id++) {
			const void *data;
			bool expunged;
			mail_index_lookup_ext(view, seq, ext_id, &data, &expunged);
			uint16_t record_size;
			mail_index_ext_get_size(view, ext_id, view->map, NULL, &record_size, NULL);
			for (uint16_t i = 0; data != NULL && i < record_size; i++)
				sum += static_cast<const unsigned char *>(data)[i];
		}
	}
	for (uint32_t ext_id = 0; ext_id < array_count(&index->extensions); ext_id++) {
		const void *data;
		size_t size;
		mail_index_get_header_ext(view, ext_id, &data, &size);
		for (size_t i = 0; i < size; i++)
			sum += static_cast<const unsigned char *>(data)[i];
	}
	uint32_t seq1, seq2;
	if (mail_index_lookup_seq_range(view, 1, (uint32_t)-1, &seq1, &seq2))
		check(seq1 >= 1 && seq2 <= count);
	mail_index_lookup_first(view, (enum mail_flags)0, MAIL_SEEN, &seq1);
	check(seq1 <= count);
	check(sum != 0xffffffffu || count > 0);

	array_free(&keywords);
	mail_index_view_close(&view);
}

// A driver's sync over whatever the log holds: every change is handed out once, in UID order.
void sync_index(struct mail_index *index)
{
	struct mail_index_sync_ctx *ctx;
	struct mail_index_view *view;
	struct mail_index_transaction *trans;

	if (mail_index_sync_begin(index, &ctx, &view, &trans,
				  MAIL_INDEX_SYNC_FLAG_FLUSH_DIRTY) <= 0)
		return;
	struct mail_index_sync_rec rec;
	uint32_t prev_uid1 = 0;
	bool appends = false;
	while (mail_index_sync_next(ctx, &rec)) {
		check(rec.uid1 <= rec.uid2);
		if (rec.type == MAIL_INDEX_SYNC_TYPE_APPEND) {
			check(!appends);
			appends = true;
		} else {
			check(!appends && rec.uid1 >= prev_uid1);
			prev_uid1 = rec.uid1;
		}
	}
	(void)mail_index_sync_commit(&ctx);
}

// A view from before the refresh, brought forward: expunges within its old numbering.
void sync_view(struct mail_index_view *view)
{
	uint32_t old_count = mail_index_view_get_messages_count(view);
	struct mail_index_view_sync_ctx *ctx =
		mail_index_view_sync_begin(view, (enum mail_index_view_sync_flags)0);
	const ARRAY_TYPE(seq_range) *expunges;
	mail_index_view_sync_get_expunges(ctx, &expunges);
	unsigned int count;
	const struct seq_range *range = array_get(expunges, &count);
	for (unsigned int i = 0; i < count; i++)
		check(range[i].seq1 >= 1 && range[i].seq2 <= old_count);
	struct mail_index_view_sync_rec rec;
	while (mail_index_view_sync_next(ctx, &rec))
		check(rec.uid1 <= rec.uid2);
	bool delayed;
	(void)mail_index_view_sync_commit(&ctx, &delayed);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct fuzz_state *state = fuzz_init();
	if (size < 2)
		return 0;
	size_t index_size = I_MIN((size_t)(data[0] | (data[1] << 8)), size - 2);
	write_or_remove(state->index_path, data + 2, index_size);
	write_or_remove(state->log_path, data + 2 + index_size, size - 2 - index_size);

	ioloop_time = 1700000000;
	i_set_error_handler(fuzz_log_discard);
	struct mail_index *index = mail_index_alloc(state->dir.c_str(), "pelmora.index");
	if (mail_index_open(index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) > 0) {
		read_every_message(index);
		struct mail_index_view *old_view = mail_index_view_open(index);
		// a refresh replays whatever the log holds beyond the file
		if (mail_index_refresh(index) == 0)
			read_every_message(index);
		sync_index(index);
		sync_view(old_view);
		read_every_message(index);
		mail_index_view_close(&old_view);
	}
	mail_index_free(&index);
	i_set_error_handler(NULL);
	return 0;
}
