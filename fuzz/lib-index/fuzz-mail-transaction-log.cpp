// Fuzz target: the input is a transaction log file. It is opened as an index's ".log" and every
// record is read through a log view, also from an offset taken from the input as an index would
// give it; reading gives records or an error, never a crash or a read outside the file.
#include "lib.h"
#include "ioloop.h"
#include "mail-index-private.h"
#include "mail-transaction-log-private.h"
#include "fuzz-common.h"

#include <string>

namespace {

struct fuzz_state {
	std::string dir;
	std::string log_path;
	struct mail_index *index;
};

struct fuzz_state *fuzz_init(void)
{
	static struct fuzz_state state;
	if (state.index != NULL)
		return &state;

	fuzz_lib_init();
	ioloop_time = 1700000000;
	state.dir = fuzz_temp_dir("fuzz-mail-transaction-log");
	state.log_path = state.dir + "/pelmora.index.log";
	state.index = mail_index_alloc(state.dir.c_str(), "pelmora.index");
	check(mail_index_open(state.index, MAIL_INDEX_OPEN_FLAG_CREATE, FILE_LOCK_METHOD_FCNTL) == 1);
	return &state;
}

void read_records(struct mail_transaction_log *log, uoff_t min_offset, uint32_t *count)
{
	struct mail_transaction_log_view *view = mail_transaction_log_view_open(log);
	bool reset;
	uint32_t file_seq = log->head->hdr.file_seq;

	if (mail_transaction_log_view_set(view, file_seq, min_offset, (uint32_t)-1, (uoff_t)-1,
					  &reset) > 0) {
		const struct mail_transaction_header *hdr;
		const void *data;
		uoff_t end = log->head->sync_offset;
		while (mail_transaction_log_view_next(view, &hdr, &data) > 0) {
			uint32_t prev_seq;
			uoff_t prev_offset;
			mail_transaction_log_view_get_prev_pos(view, &prev_seq, &prev_offset);
			check(prev_offset + sizeof(*hdr) + hdr->size <= end);
			// the whole body must be readable
			unsigned int sum = 0;
			for (uint32_t i = 0; i < hdr->size; i++)
				sum += static_cast<const unsigned char *>(data)[i];
			*count += sum == 0 ? 1 : 2;
		}
	}
	mail_transaction_log_view_close(&view);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct fuzz_state *state = fuzz_init();
	struct mail_index *index = state->index;
	struct mail_transaction_log *log = index->log;

	mail_transaction_log_close(log);
	int fd = open(state->log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	check(fd != -1);
	check(size == 0 || write(fd, data, size) == (ssize_t)size);
	check(close(fd) == 0);

	// whatever the file claims to be, this process takes it as its index's log
	index->indexid = 0;
	index->map->hdr.log_file_seq = 0;
	if (mail_transaction_log_open(log) > 0) {
		uint32_t count = 0;
		read_records(log, 0, &count);
		// a position an index header might name: the restart rule must cope with it
		if (size >= 44) {
			uint32_t offset;
			memcpy(&offset, data + size - 4, sizeof(offset));
			index->map->hdr.log_file_seq = log->head->hdr.file_seq;
			index->map->hdr.log_file_head_offset = offset;
			mail_transaction_log_close(log);
			if (mail_transaction_log_open(log) > 0)
				read_records(log, 0, &count);
		}
	}
	mail_transaction_log_close(log);
	mail_index_reset_error(index);
	return 0;
}
