// Fuzz target: the input is a ".thread" string map file beside a small valid index of ten
// messages, two of them expunged (bytes 4-7 are patched to the index's uid_validity, so that
// the file is not just discarded as obsolete). A view reads it, adds the records of the
// messages it lacks and commits; the records must stay ordered, within the view and their
// string indexes bounded by the file, and a second process must read back what was written.
#include "lib.h"
#include "hash2.h"
#include "fuzz-common.h"
#include "mail-index-private.h"
#include "mail-index-strmap.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

const uint32_t fuzz_messages = 10;

struct fuzz_state {
	std::string path;
	struct mail_index *index;
	// the strings of each message by ref_index; "" is a unique one
	std::map<uint32_t, std::map<uint32_t, std::string>> refs;
	unsigned int resets;
};

void fill_index(struct mail_index *index)
{
	struct mail_index_view *view = mail_index_view_open(index);
	struct mail_index_transaction *t =
		mail_index_transaction_begin(view, MAIL_INDEX_TRANSACTION_FLAG_EXTERNAL);
	uint32_t uid_validity = 1234, seq;
	mail_index_update_header(t, offsetof(struct mail_index_header, uid_validity),
				 &uid_validity, sizeof(uid_validity), false);
	for (uint32_t uid = 1; uid <= fuzz_messages; uid++)
		mail_index_append(t, uid, &seq);
	check(mail_index_transaction_commit(&t, NULL, NULL) == 0);
	mail_index_view_close(&view);

	struct mail_index_sync_ctx *ctx;
	struct mail_index_transaction *trans;
	check(mail_index_sync_begin(index, &ctx, &view, &trans,
				    (enum mail_index_sync_flags)0) == 1);
	// uids 4 and 8
	mail_index_expunge(trans, 8);
	mail_index_expunge(trans, 4);
	check(mail_index_sync_commit(&ctx) == 0);
}

struct fuzz_state *fuzz_init(void)
{
	static struct fuzz_state state;
	if (state.index != NULL)
		return &state;

	fuzz_lib_init();
	i_set_error_handler(fuzz_log_discard);
	std::string dir = fuzz_temp_dir("fuzz-mail-index-strmap");
	state.path = dir + "/pelmora.index.thread";
	state.index = mail_index_alloc(dir.c_str(), "pelmora.index");
	check(mail_index_open(state.index, MAIL_INDEX_OPEN_FLAG_CREATE,
			      FILE_LOCK_METHOD_FCNTL) == 1);
	fill_index(state.index);
	// own ids with repeats, In-Reply-To ids and References chains
	for (uint32_t uid = 1; uid <= fuzz_messages; uid++) {
		auto &msg = state.refs[uid];
		msg[0] = uid % 5 == 0 ? "" : "<m" + std::to_string(uid % 6) + "@fuzz>";
		if (uid % 3 == 1)
			msg[1] = "<m" + std::to_string(uid - 1) + "@fuzz>";
		else if (uid % 3 == 2) {
			for (uint32_t r = 2; r < 2 + uid / 3; r++)
				msg[r] = "<m" + std::to_string(r) + "@fuzz>";
		}
	}
	return &state;
}

const std::string *lookup(const struct mail_index_strmap_rec *rec)
{
	struct fuzz_state *state = fuzz_init();
	auto msg = state->refs.find(rec->uid);
	if (msg == state->refs.end())
		return NULL;
	auto ref = msg->second.find(rec->ref_index);
	return ref == msg->second.end() || ref->second.empty() ? NULL : &ref->second;
}

bool key_cmp(const char *key, const struct mail_index_strmap_rec *rec, void *)
{
	const std::string *str = lookup(rec);
	return str != NULL && *str == key;
}

int rec_cmp(const struct mail_index_strmap_rec *rec1, const struct mail_index_strmap_rec *rec2,
	    void *)
{
	const std::string *str1 = lookup(rec1), *str2 = lookup(rec2);
	if (str1 == NULL || str2 == NULL)
		return -1;
	return *str1 == *str2 ? 1 : 0;
}

void remap(const uint32_t *idx_map, unsigned int old_count, unsigned int new_count, void *)
{
	if (idx_map == NULL) {
		fuzz_init()->resets++;
		return;
	}
	for (unsigned int i = 0; i < old_count; i++)
		check(idx_map[i] < new_count);
}

struct fuzz_reader {
	struct mail_index_strmap *strmap;
	struct mail_index_view *view;
	struct mail_index_strmap_view *sview;
	const ARRAY_TYPE(mail_index_strmap_rec) *recs;
	const struct hash2_table *hash;

	explicit fuzz_reader(struct mail_index *index)
	{
		strmap = mail_index_strmap_init(index, ".thread");
		view = mail_index_view_open(index);
		sview = mail_index_strmap_view_open(strmap, view, key_cmp, rec_cmp, remap, NULL,
						    &recs, &hash);
	}
	~fuzz_reader()
	{
		mail_index_strmap_view_close(&sview);
		mail_index_view_close(&view);
		mail_index_strmap_deinit(&strmap);
	}

	// The records in order, of the view's messages, with indexes up to the highest and
	// within bound; the zero record behind them.
	void check_recs(uint64_t max_str_idx)
	{
		unsigned int count;
		const struct mail_index_strmap_rec *r = array_get(recs, &count);
		uint32_t highest = mail_index_strmap_view_get_highest_idx(sview), seq;

		check(highest <= max_str_idx);
		for (unsigned int i = 0; i < count; i++) {
			check(r[i].str_idx >= 1 && r[i].str_idx <= highest);
			check(i == 0 || r[i].uid > r[i - 1].uid ||
			      (r[i].uid == r[i - 1].uid && r[i].ref_index > r[i - 1].ref_index));
			check(mail_index_lookup_seq(view, r[i].uid, &seq));
		}
		check(r[count].uid == 0 && r[count].ref_index == 0 && r[count].str_idx == 0);
	}

	// Reads the file and adds what it lacks: the last uid the file had.
	uint32_t sync(bool commit)
	{
		struct fuzz_state *state = fuzz_init();
		uint32_t last_uid, count = mail_index_view_get_messages_count(view);
		struct mail_index_strmap_view_sync *sync =
			mail_index_strmap_view_sync_init(sview, &last_uid);
		for (uint32_t seq = 1; seq <= count; seq++) {
			uint32_t uid;
			mail_index_lookup_uid(view, seq, &uid);
			if (uid <= last_uid)
				continue;
			for (const auto &ref : state->refs[uid]) {
				if (ref.second.empty())
					mail_index_strmap_view_sync_add_unique(sync, uid, ref.first);
				else
					mail_index_strmap_view_sync_add(sync, uid, ref.first,
									ref.second.c_str());
			}
		}
		if (commit)
			(void)mail_index_strmap_view_sync_commit(&sync);
		else
			mail_index_strmap_view_sync_rollback(&sync);
		return last_uid;
	}
};

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct fuzz_state *state = fuzz_init();
	struct mail_index *index = state->index;
	std::string file((const char *)data, size);
	uint32_t added_max = 0;

	if (file.size() >= 8)
		memcpy(&file[4], &index->map->hdr.uid_validity, 4);
	int fd = open(state->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(file.empty() || write(fd, file.data(), file.size()) == (ssize_t)file.size());
	close(fd);
	for (const auto &msg : state->refs)
		added_max += (uint32_t)msg.second.size();

	{
		fuzz_reader first(index);
		(void)first.sync(true);
		// every index read stands for a record of the file: 8 bytes each
		first.check_recs(size / 8 + added_max);

		state->resets = 0;
		(void)first.sync(false);
		check(state->resets == 1);
		check(array_count(first.recs) == 0);
		(void)first.sync(true);
		first.check_recs(size / 8 + 2 * added_max);

		// a second process reads what the first one left
		fuzz_reader second(index);
		uint32_t last_uid = second.sync(true);
		second.check_recs(size / 8 + 2 * added_max);
		if (last_uid == fuzz_messages) {
			unsigned int count1, count2;
			const struct mail_index_strmap_rec *r1 = array_get(first.recs, &count1);
			const struct mail_index_strmap_rec *r2 = array_get(second.recs, &count2);
			check(count1 == count2 && memcmp(r1, r2, count1 * sizeof(*r1)) == 0);
		}
	}
	(void)unlink(state->path.c_str());
	return 0;
}
