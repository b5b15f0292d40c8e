// Fuzz target: the input is a cache file beside a small valid index of eight messages. The
// first 32 bytes are the messages' cache offsets as the index would hold them, the rest is the
// file (its index id patched to match, so that it is not just discarded). Every message is
// looked up field by field, as header lines and by iteration, and one value is added; the cache
// may find the file damaged, never crash or read outside it.
#include "lib.h"
#include "ioloop.h"
#include "str.h"
#include "fuzz-common.h"
#include "../../tests/lib-index/mail-cache-replay-fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

const uint32_t fuzz_messages = 8;

struct fuzz_state {
	std::string cache_path;
	struct mail_index *index;
};

struct fuzz_state *fuzz_init(void)
{
	static struct fuzz_state state;
	if (state.index != NULL)
		return &state;

	lib_init();
	ioloop_time = 1700000000;
	std::string dir = fuzz_temp_dir("fuzz-mail-cache");
	state.cache_path = dir + "/pelmora.index.cache";
	state.index = mail_index_alloc(dir.c_str(), "pelmora.index");
	check(mail_index_open(state.index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) == 1);
	check(cache_test_index_fill(state.index, fuzz_messages) == 0);
	cache_test_replay_install();
	return &state;
}

void write_cache_file(const struct fuzz_state *state, const uint8_t *data, size_t size)
{
	int fd = open(state->cache_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(size == 0 || write(fd, data, size) == (ssize_t)size);
	close(fd);
}

// The index's view of the file: its sequence as reset id and the offsets from the input.
void set_index_offsets(struct mail_index *index, const uint8_t *data, size_t size)
{
	struct mail_index_map *map = index->map;
	uint32_t idx, file_seq = 0;

	check(mail_index_map_get_ext_idx(map, index->cache->ext_id, &idx));
	struct mail_index_ext *ext = array_idx_modifiable(&map->extensions, idx);
	if (size >= 4 * fuzz_messages + sizeof(struct mail_cache_header))
		memcpy(&file_seq, data + 4 * fuzz_messages + 8, 4);
	ext->reset_id = file_seq;
	for (uint32_t seq = 1; seq <= fuzz_messages; seq++) {
		uint32_t offset = 0;
		if (size >= 4 * seq)
			memcpy(&offset, data + 4 * (seq - 1), 4);
		memcpy((char *)MAIL_INDEX_REC_AT_SEQ(map, seq) + ext->record_offset, &offset, 4);
	}
}

void lookup_all(struct mail_cache_view *cview, const struct mail_cache_field *fields,
		unsigned int count)
{
	buffer_t *buf = buffer_create_dynamic(default_pool, 256);
	string_t *str = str_new(default_pool, 256);
	unsigned int idxs[8];

	for (unsigned int i = 0; i < count; i++)
		idxs[i] = fields[i].idx;
	for (uint32_t seq = 1; seq <= fuzz_messages; seq++) {
		for (unsigned int i = 0; i < count; i++) {
			buffer_set_used_size(buf, 0);
			if (mail_cache_lookup_field(cview, buf, seq, fields[i].idx) > 0 &&
			    fields[i].type == MAIL_CACHE_FIELD_BITMASK)
				check(buf->used == fields[i].field_size);
		}
		str_truncate(str, 0);
		(void)mail_cache_lookup_headers(cview, str, seq, idxs + 3, 2);

		struct mail_cache_lookup_iterate_ctx iter;
		struct mail_cache_iterate_field field;
		unsigned int sum = 0;
		mail_cache_lookup_iter_init(cview, seq, &iter);
		while (mail_cache_lookup_iter_next(&iter, &field) > 0) {
			// every byte returned must be readable
			for (unsigned int i = 0; i < field.size; i++)
				sum += ((const unsigned char *)field.data)[i];
		}
		check(sum < 0xffffffffU);
	}
	str_free(&str);
	buffer_free(&buf);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct fuzz_state *state = fuzz_init();
	struct mail_index *index = state->index;
	size_t offsets_size = size < 4 * fuzz_messages ? size : 4 * fuzz_messages;
	std::string file((const char *)data + offsets_size, size - offsets_size);

	if (file.size() >= 8)
		memcpy(&file[4], &index->indexid, 4);
	write_cache_file(state, (const uint8_t *)file.data(), file.size());

	// a fresh cache object, as a new process would have
	mail_cache_free(&index->cache);
	index->cache = mail_cache_open_or_create(index);
	struct mail_cache_field fields[5] = {
		{ "size", 0, MAIL_CACHE_FIELD_FIXED_SIZE, 4, MAIL_CACHE_DECISION_TEMP },
		{ "text", 0, MAIL_CACHE_FIELD_STRING, 0, MAIL_CACHE_DECISION_YES },
		{ "flags", 0, MAIL_CACHE_FIELD_BITMASK, 4, MAIL_CACHE_DECISION_TEMP },
		{ "hdr.a", 0, MAIL_CACHE_FIELD_HEADER, 0, MAIL_CACHE_DECISION_TEMP },
		{ "hdr.b", 0, MAIL_CACHE_FIELD_HEADER, 0, MAIL_CACHE_DECISION_TEMP },
	};
	mail_cache_register_fields(index->cache, fields, 5);
	set_index_offsets(index, data, size);

	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_cache_view *cview = mail_cache_view_open(index->cache, view);
	lookup_all(cview, fields, 5);

	// a writer takes the lock, reads the header again and walks the holes
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, (enum mail_index_transaction_flags)0);
	struct mail_cache_transaction_ctx *ctx = mail_cache_get_transaction(cview, t);
	mail_cache_add(ctx, 1, fields[1].idx, "fuzz", 4);
	mail_cache_add(ctx, 2, fields[1].idx, std::string(1200, 'f').data(), 1200);
	mail_index_transaction_rollback(&t);

	mail_cache_view_close(cview);
	mail_index_view_close(&view);
	return 0;
}
