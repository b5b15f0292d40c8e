// Log views: readers over a range of log records that may span several files. Every record is
// checked before it is handed out; damaged records mark their file corrupted. A range that is
// no longer in the log gives 0 so that callers can fall back; a bad range breaks the view.
#include "lib.h"
#include "array.h"
#include "mail-index-private.h"
#include "mail-transaction-log-private.h"

// The view starts out broken, so mail_transaction_log_view_next gives -1 until
// mail_transaction_log_view_set has chosen a range. It already holds a reference to the current
// head, and it is linked into log->views so that mail_transaction_log_views_close can reach it.
struct mail_transaction_log_view *mail_transaction_log_view_open(struct mail_transaction_log *log)
{
	struct mail_transaction_log_view *view = i_new(struct mail_transaction_log_view, 1);
	view->log = log;
	view->broken = true;

	i_assert(log->head != NULL);
	view->head = view->tail = log->head;
	view->head->refcount++;
	array_create(&view->file_refs, default_pool, 8);
	array_append(&view->file_refs, &view->head, 1);

	view->next = log->views;
	log->views = view;
	return view;
}

// Drops one reference per list entry but frees no file itself. Callers that still have a log run
// mail_transaction_logs_clean afterwards.
static void log_view_unref_all(struct mail_transaction_log_view *view)
{
	unsigned int count;
	struct mail_transaction_log_file *const *files = array_get(&view->file_refs, &count);

	for (unsigned int i = 0; i < count; i++) {
		i_assert(files[i]->refcount > 0);
		files[i]->refcount--;
	}
	array_clear(&view->file_refs);
}

// Each call adds one list entry and one reference, so a file may be listed twice for a moment
// while the range changes, and the counts still balance when entries are dropped.
static void log_view_ref(struct mail_transaction_log_view *view,
			 struct mail_transaction_log_file *file)
{
	file->refcount++;
	array_append(&view->file_refs, &file, 1);
}

void mail_transaction_log_view_close(struct mail_transaction_log_view **_view)
{
	struct mail_transaction_log_view *view = *_view;

	*_view = NULL;
	// log is NULL when mail_transaction_log_views_close ran first. There is then no list to unlink
	// from and no log to clean, only the view's own memory to free.
	if (view->log != NULL) {
		for (struct mail_transaction_log_view **p = &view->log->views; *p != NULL;
		     p = &(*p)->next) {
			if (*p == view) {
				*p = view->next;
				break;
			}
		}
	}
	log_view_unref_all(view);
	if (view->log != NULL)
		mail_transaction_logs_clean(view->log);
	array_free(&view->file_refs);
	if (view->body_copy != NULL)
		buffer_free(&view->body_copy);
	i_free(view);
}

void mail_transaction_log_views_close(struct mail_transaction_log *log)
{
	for (struct mail_transaction_log_view *view = log->views; view != NULL; view = view->next) {
		// the files go with the log; the view can only be closed now
		log_view_unref_all(view);
		// With cur NULL, no later step follows a pointer to a file the view no longer references.
		// The cleared log tells mail_transaction_log_view_close that the log is gone.
		view->cur = view->head = view->tail = view->mark_file = NULL;
		view->log = NULL;
	}
	log->views = NULL;
}

// A range error: the view is unusable, but the log itself is not known to be damaged.
static int log_view_set_broken(struct mail_transaction_log_view *view, const char *fmt, ...)
	ATTR_FORMAT(2, 3);
// Returns -1 in every case so that range checks can return its result directly. The message names
// the head file, whichever file the range was about.
static int log_view_set_broken(struct mail_transaction_log_view *view, const char *fmt, ...)
{
	va_list args;

	view->broken = true;
	va_start(args, fmt);
	T_BEGIN {
		mail_index_set_error(view->log->index, "Corrupted transaction log file %s: %s",
				     view->log->head->filepath, t_strdup_vprintf(fmt, args));
	} T_END;
	va_end(args);
	return -1;
}

// Unlike log_view_set_broken, this also marks the head file itself corrupted, which affects every
// process and not just this view.
void mail_transaction_log_view_set_corrupted(struct mail_transaction_log_view *view,
					     const char *fmt, ...)
{
	va_list args;

	view->broken = true;
	va_start(args, fmt);
	T_BEGIN {
		mail_transaction_log_file_set_corrupted(view->log->head, "%s",
							t_strdup_vprintf(fmt, args));
	} T_END;
	va_end(args);
}

// Collects the files of min_file_seq..max_file_seq into files; 1, 0 missing, -1 error.
static int log_view_collect(struct mail_transaction_log_view *view, uint32_t *min_file_seq,
			    uoff_t *min_file_offset, uint32_t *max_file_seq,
			    ARRAY_TYPE(void_array) *files)
{
	struct mail_transaction_log *log = view->log;
	struct mail_transaction_log_file *file, *last = NULL;

	// Walks the sequence numbers upwards, so files ends up ordered from oldest to newest. The
	// three range values are in-out: a reset or an open end changes them for the caller.
	for (uint32_t seq = *min_file_seq; seq <= *max_file_seq; seq++) {
		int ret = mail_transaction_log_find_file(log, seq, *max_file_seq != (uint32_t)-1,
							 &file);
		if (ret < 0)
			return -1;
		if (ret > 0) {
			void *p = file;
			array_append(files, &p, 1);
			last = file;
			continue;
		}
		// An open-ended range stops once the head has been collected. With head 7, seq 8 is
		// missing and max_file_seq becomes 7.
		if (*max_file_seq == (uint32_t)-1 && last != NULL && last == log->head) {
			*max_file_seq = seq - 1;
			break;
		}
		// a log reset may have started a new history after the missing file
		struct mail_transaction_log_file *f = view->tail != NULL ? view->tail : log->files;
		// Only a file with prev_file_seq 0 can bridge the gap, because it does not continue any
		// earlier file.
		for (; f != NULL; f = f->next) {
			if (f->hdr.file_seq > seq && f->hdr.file_seq <= *max_file_seq &&
			    f->hdr.prev_file_seq == 0)
				break;
		}
		if (f == NULL)
			return 0;
		// Files collected before the gap belong to the old history and are dropped. If 3 is found,
		// 4 is missing and 6 starts anew, files holds only 6, the range now starts at (6, 0) and
		// the loop goes on with 7.
		array_clear(files);
		void *p = f;
		array_append(files, &p, 1);
		last = f;
		seq = f->hdr.file_seq;
		*min_file_seq = seq;
		*min_file_offset = 0;
	}
	return array_count(files) > 0 ? 1 : 0;
}

// Normalises the range, collects its files, swaps the view's references to them, maps them and
// only then stores the final limits. files is scratch space owned by the caller. reset_r becomes
// true when the walk meets a file that starts a new history.
static int log_view_set(struct mail_transaction_log_view *view, ARRAY_TYPE(void_array) *files,
			uint32_t min_file_seq, uoff_t min_file_offset,
			uint32_t max_file_seq, uoff_t max_file_offset, bool *reset_r)
{
	i_assert(view->log != NULL);
	i_assert(min_file_seq <= max_file_seq);

	struct mail_transaction_log *log = view->log;
	struct mail_transaction_log_file *lhead = log->head;

	*reset_r = false;
	// A min_file_seq of 0 asks for everything from the beginning. That can be served only if the
	// head has no predecessor; otherwise 0 sends the caller to its fallback.
	if (min_file_seq == 0) {
		if (lhead->hdr.prev_file_seq != 0)
			return 0;
		min_file_seq = lhead->hdr.file_seq;
		min_file_offset = 0;
		if (max_file_seq == 0) {
			max_file_seq = lhead->hdr.file_seq;
			max_file_offset = 0;
		}
	}
	// With prev_file_seq 4 and prev_file_offset 900 in head 5, a start of (4, 900) becomes (5, 0).
	// File 4 is then not needed, and it may be gone already.
	if (min_file_seq == lhead->hdr.prev_file_seq &&
	    min_file_offset == lhead->hdr.prev_file_offset) {
		// the end of the previous file is the start of the head
		min_file_seq = lhead->hdr.file_seq;
		min_file_offset = 0;
		// The end may still name the previous file, which would put it before the new start. It is
		// moved along, giving an empty range.
		if (max_file_seq < min_file_seq) {
			max_file_seq = min_file_seq;
			max_file_offset = 0;
		}
	}
	if (min_file_seq == max_file_seq && min_file_offset > max_file_offset) {
		return log_view_set_broken(view,
			"file_seq=%u, min_file_offset (%llu) > max_file_offset (%llu)",
			min_file_seq, (unsigned long long)min_file_offset,
			(unsigned long long)max_file_offset);
	}
	// Offset 0 stands for the start of the file, so only other values inside the header are wrong.
	// This early test uses the head's header size; the tail's own size is tested once the file is
	// known.
	if (min_file_offset != 0 && min_file_offset < lhead->hdr.hdr_size) {
		return log_view_set_broken(view, "file_seq=%u, min_file_offset (%llu) < hdr_size (%u)",
					   min_file_seq, (unsigned long long)min_file_offset,
					   lhead->hdr.hdr_size);
	}

	int ret = log_view_collect(view, &min_file_seq, &min_file_offset, &max_file_seq, files);
	if (ret <= 0)
		return ret;

	unsigned int count;
	auto *const *fp = reinterpret_cast<struct mail_transaction_log_file *const *>(
		array_get(files, &count));
	struct mail_transaction_log_file *tail = fp[0], *head = fp[count - 1];

	if (min_file_offset == 0) {
		// Turns 0 into the first record's offset. With a 40-byte header, a range of 0 to 0 in one
		// file becomes 40 to 40, which is empty but valid.
		min_file_offset = tail->hdr.hdr_size;
		if (min_file_seq == max_file_seq && max_file_offset < min_file_offset)
			max_file_offset = min_file_offset;
	} else if (min_file_offset < tail->hdr.hdr_size) {
		return log_view_set_broken(view, "file_seq=%u, min_file_offset (%llu) < hdr_size (%u)",
					   min_file_seq, (unsigned long long)min_file_offset,
					   tail->hdr.hdr_size);
	}

	// reference the new files before the old references go, so that none is freed between
	unsigned int old_count = array_count(&view->file_refs);
	for (unsigned int i = 0; i < count; i++)
		log_view_ref(view, fp[i]);
	// Fetched only after the new entries are appended, since growing the array may move its
	// storage. The first old_count entries are the old references.
	struct mail_transaction_log_file *const *old = array_get(&view->file_refs, NULL);
	for (unsigned int i = 0; i < old_count; i++)
		old[i]->refcount--;
	array_delete(&view->file_refs, 0, old_count);
	mail_transaction_logs_clean(log);

	view->tail = tail;
	view->head = head;
	view->cur = tail;
	view->cur_offset = tail->hdr.file_seq == min_file_seq ? min_file_offset :
		tail->hdr.hdr_size;
	// The end of the header is a known record boundary. Any other start is only the caller's claim
	// until a record there passes its check.
	view->start_unchecked = view->cur_offset != tail->hdr.hdr_size;

	// Goes from newest to oldest, so that meeting the start of a history ends the loop before
	// older files are mapped.
	for (unsigned int i = count; i > 0; i--) {
		struct mail_transaction_log_file *file = fp[i - 1];
		uoff_t start = file->hdr.file_seq == min_file_seq ? min_file_offset :
			file->hdr.hdr_size;
		uoff_t end = file->hdr.file_seq == max_file_seq ? max_file_offset : (uoff_t)-1;
		ret = mail_transaction_log_file_map(file, start, end);
		if (ret <= 0)
			return ret;
		// A file without a predecessor counts as a reset unless the view starts in its middle.
		// Starting at offset 500 of such a file continues a history the reader already knows, so
		// the position is kept and reset_r stays false.
		if (file->hdr.prev_file_seq == 0 &&
		    (file != view->cur || view->cur_offset == file->hdr.hdr_size)) {
			// a new history starts here: nothing older belongs to it
			view->cur = file;
			view->cur_offset = file->hdr.hdr_size;
			view->start_unchecked = false;
			*reset_r = true;
			break;
		}
	}

	i_assert(max_file_seq == (uint32_t)-1 || max_file_seq == head->hdr.file_seq);
	i_assert(max_file_offset == (uoff_t)-1 || max_file_offset <= head->sync_offset ||
		 ret <= 0);

	view->min_file_seq = min_file_seq;
	view->min_file_offset = min_file_offset;
	view->max_file_seq = max_file_seq;
	// Cuts an open end of (uoff_t)-1 down to what is synced now. Records appended to the head
	// later stay outside this view until the range is set again.
	view->max_file_offset = I_MIN(max_file_offset, head->sync_offset);
	view->prev_file_seq = view->cur->hdr.file_seq;
	view->prev_file_offset = view->cur_offset;
	view->broken = false;

	// Finds the modseq at the starting offset. From here on mail_transaction_log_view_next counts
	// upwards from it, so the value must belong to exactly this position.
	if (mail_transaction_log_file_get_highest_modseq_at(view->cur, view->cur_offset,
							    &view->prev_modseq) < 0)
		return -1;
	return 1;
}

// Owns the temporary file array, so that each early return in log_view_set still frees it.
int mail_transaction_log_view_set(struct mail_transaction_log_view *view,
				  uint32_t min_file_seq, uoff_t min_file_offset,
				  uint32_t max_file_seq, uoff_t max_file_offset, bool *reset_r)
{
	ARRAY_TYPE(void_array) files;

	array_create(&files, default_pool, 8);
	int ret = log_view_set(view, &files, min_file_seq, min_file_offset,
			       max_file_seq, max_file_offset, reset_r);
	array_free(&files);
	return ret;
}

// Drops the view's range but can keep one file referenced. The reference to oldest_file_seq is
// taken before the others go, so that the clean-up does not find that file unused. With 0, or if
// the file is not found, nothing is kept.
void mail_transaction_log_view_clear(struct mail_transaction_log_view *view,
				     uint32_t oldest_file_seq)
{
	struct mail_transaction_log_file *keep = NULL;

	if (view->log != NULL && oldest_file_seq != 0 &&
	    mail_transaction_log_find_file(view->log, oldest_file_seq, false, &keep) > 0)
		keep->refcount++;
	log_view_unref_all(view);
	// the reference taken above becomes the view's
	if (keep != NULL)
		array_append(&view->file_refs, &keep, 1);
	if (view->log != NULL)
		mail_transaction_logs_clean(view->log);

	view->cur = view->head = view->tail = view->mark_file = NULL;
	view->cur_offset = 0;
	view->min_file_seq = view->max_file_seq = 0;
	view->min_file_offset = view->max_file_offset = 0;
	view->prev_file_seq = 0;
	view->prev_file_offset = 0;
	view->prev_modseq = 0;
	view->mark_offset = view->mark_next_offset = 0;
	view->mark_modseq = 0;
}

// TRUE when no record remains; otherwise cur is where the next one is.
static inline bool log_view_get_last(struct mail_transaction_log_view *view)
{
	for (;;) {
		struct mail_transaction_log_file *file = view->cur;
		if (file == NULL)
			return true;
		// The head is read only up to the view's limit, older files up to their whole synced
		// length. With a limit of 300 and a sync_offset of 500 in the head, the view ends at 300.
		uoff_t end = file == view->head ? I_MIN(view->max_file_offset, file->sync_offset) :
			file->sync_offset;
		if (view->cur_offset < end)
			return false;
		if (file == view->head || file->next == NULL)
			return true;
		// The next file's records begin after its header. The loop then tests again, so files
		// without records are skipped.
		view->cur = file->next;
		view->cur_offset = view->cur->hdr.hdr_size;
	}
}

// Not a pure query: at the end of a file it moves cur on to the next file that has a record.
bool mail_transaction_log_view_is_last(struct mail_transaction_log_view *view)
{
	return log_view_get_last(view);
}

bool mail_transaction_log_view_is_corrupted(struct mail_transaction_log_view *view)
{
	return view->broken;
}

// Gives the start of the record returned last. Right after the range is set this is the start of
// the range, and after mail_transaction_log_view_next returned 0 it is the point where reading
// ended, from which a later range can continue.
void mail_transaction_log_view_get_prev_pos(struct mail_transaction_log_view *view,
					    uint32_t *file_seq_r, uoff_t *file_offset_r)
{
	*file_seq_r = view->prev_file_seq;
	*file_offset_r = view->prev_file_offset;
}

uint64_t mail_transaction_log_view_get_prev_modseq(struct mail_transaction_log_view *view)
{
	return view->prev_modseq;
}

void mail_transaction_log_view_mark(struct mail_transaction_log_view *view)
{
	// Mark while cur is still in the file of the record returned last.
	// mail_transaction_log_view_is_last may already have moved cur into the next file, which would
	// fail here.
	i_assert(view->cur->hdr.file_seq == view->prev_file_seq);

	view->mark_file = view->cur;
	view->mark_offset = view->prev_file_offset;
	view->mark_next_offset = view->cur_offset;
	view->mark_modseq = view->prev_modseq;
}

// Restores the state as it was just after the marked record was returned, so the next call hands
// out the record following it. The mark stays set and can be used again.
void mail_transaction_log_view_rewind(struct mail_transaction_log_view *view)
{
	i_assert(view->mark_file != NULL);

	view->cur = view->mark_file;
	view->cur_offset = view->mark_next_offset;
	view->prev_file_seq = view->cur->hdr.file_seq;
	view->prev_file_offset = view->mark_offset;
	view->prev_modseq = view->mark_modseq;
}

// NULL when the ranges are well formed, else the reason.
static const char *log_check_uid_ranges(const void *data, size_t size, size_t entry_size,
					uint32_t type)
{
	if (size % entry_size != 0)
		return t_strdup_printf("Invalid record size (type=0x%x)", type);
	if (size == 0)
		return t_strdup_printf("No UID ranges (type=0x%x)", type);

	uint32_t prev_uid2 = 0;
	// Each entry begins with its first and last UID; any further fields are not looked at. They
	// are copied out because the body may be unaligned. Ranges must rise without touching: 1..3
	// then 4..4 passes, 1..3 then 3..5 is refused as unsorted.
	for (size_t pos = 0; pos < size; pos += entry_size) {
		uint32_t uid[2];
		memcpy(uid, CONST_PTR_OFFSET(data, pos), sizeof(uid));
		if (uid[0] == 0 || uid[0] > uid[1]) {
			return t_strdup_printf("Invalid UID range (%u .. %u, type=0x%x)",
					       uid[0], uid[1], type);
		}
		if (pos > 0 && uid[0] <= prev_uid2)
			return t_strdup_printf("Non-sorted UID ranges (type=0x%x)", type);
		prev_uid2 = uid[1];
	}
	return NULL;
}

// Returns NULL for a sound record, else the reason. The caller must have made sure that a whole
// header lies between offset and end.
static const char *log_check_record(const struct mail_transaction_header *hdr, uoff_t offset,
				    uoff_t end, const void *body, uint32_t *size_r)
{
	uint32_t size = mail_index_offset_to_uint32(hdr->size);
	uint32_t type = hdr->type & MAIL_TRANSACTION_TYPE_MASK;
	const uint32_t expunge = MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT;

	*size_r = size;
	// Must come before the body size is computed: the subtraction is unsigned and would wrap to a
	// huge value for a smaller size.
	if (size < sizeof(*hdr)) {
		return t_strdup_printf("record size too small (type=0x%x, offset=%llu, size=%u)",
				       type, (unsigned long long)offset, size);
	}
	// Comparing with the remaining bytes avoids adding offset and size. With offset 1200 and end
	// 1500, a size of 300 fits and 304 does not.
	if (end - offset < size) {
		return t_strdup_printf("record size too large (type=0x%x, offset=%llu, size=%u, end=%u)",
				       type, (unsigned long long)offset, size, (unsigned int)end);
	}
	// The expunge bit counts only together with its protection bits and no other type bit, so a
	// stray bit in a damaged type is not taken for an expunge.
	if ((type & MAIL_TRANSACTION_EXPUNGE) != 0 && type != expunge)
		return "expunge record missing protection mask";

	size_t body_size = size - sizeof(*hdr);
	if (body_size == 0)
		return t_strdup_printf("Empty record contents (type=0x%x)", type);

	switch (type) {
	case MAIL_TRANSACTION_APPEND:
		if (body_size % sizeof(struct mail_index_record) != 0)
			return "Invalid append record size";
		return NULL;
	case expunge:
	case MAIL_TRANSACTION_KEYWORD_RESET:
		return log_check_uid_ranges(body, body_size, sizeof(struct mail_transaction_expunge),
					    type);
	case MAIL_TRANSACTION_FLAG_UPDATE:
		return log_check_uid_ranges(body, body_size,
					    sizeof(struct mail_transaction_flag_update), type);
	case MAIL_TRANSACTION_KEYWORD_UPDATE: {
		struct mail_transaction_keyword_update kw;
		if (body_size < sizeof(kw))
			return "Invalid keyword update record size";
		memcpy(&kw, body, sizeof(kw));
		// The UID ranges start at the next multiple of 4 after the keyword name. A header and name
		// of 13 bytes together give 16, and 16 stays 16.
		size_t name_part = (sizeof(kw) + kw.name_size + 3) & ~(size_t)3;
		if (body_size < name_part)
			return "Invalid keyword update record size";
		return log_check_uid_ranges(CONST_PTR_OFFSET(body, name_part), body_size - name_part,
					    sizeof(struct mail_transaction_expunge), type);
	}
	// Other types pass with just the size checks above; their contents are not examined here.
	default:
		return NULL;
	}
}

// Returns 1 with a record, 0 at the end and -1 on error. hdr_r points to the view's own tmp_hdr,
// and data_r into the file's buffer or to body_copy, so use both before the next call, which may
// overwrite them.
int mail_transaction_log_view_next(struct mail_transaction_log_view *view,
				   const struct mail_transaction_header **hdr_r,
				   const void **data_r)
{
	if (view->broken)
		return -1;
	if (view->cur == NULL)
		return 0;
	if (log_view_get_last(view)) {
		struct mail_transaction_log_file *file = view->cur;
		// Moves the previous position to the end of the range. Clearing cur makes further calls
		// return 0 at once.
		view->prev_file_seq = file->hdr.file_seq;
		view->prev_file_offset = view->cur_offset;
		view->cur = NULL;
		// the next replay starts here, often after more has been appended: its modseq
		// is then not counted again from the start of the file. An offset taken from the
		// index that no record check has reached yet is not kept.
		if (view->cur_offset == file->sync_offset && !file->sync_from_index)
			mail_transaction_log_file_remember_sync_modseq(file);
		return 0;
	}

	struct mail_transaction_log_file *file = view->cur;
	view->prev_file_seq = file->hdr.file_seq;
	view->prev_file_offset = view->cur_offset;

	const unsigned char *data = static_cast<const unsigned char *>(file->buffer->data);
	// buffer_offset is the file offset of the buffer's first byte. With buffer_offset 1000 and 500
	// bytes used, end is 1500 and a record at file offset 1200 lies 200 bytes into the buffer.
	uoff_t end = file->buffer_offset + file->buffer->used;
	uoff_t offset = view->cur_offset;
	const char *error;
	uint32_t size = 0;
	struct mail_transaction_header hdr;
	const unsigned char *pos = NULL;

	// no frame of its own: only a damaged record takes data-stack memory, for its error
	if (offset < file->buffer_offset || offset > end || end - offset < sizeof(hdr)) {
		error = t_strdup_printf("offset points outside file (%llu + %u > %u)",
					(unsigned long long)offset,
					(unsigned int)sizeof(hdr), (unsigned int)end);
	} else {
		pos = data + (offset - file->buffer_offset);
		memcpy(&hdr, pos, sizeof(hdr));
		error = log_check_record(&hdr, offset, end, pos + sizeof(hdr), &size);
	}
	if (unlikely(error != NULL)) {
		if (view->start_unchecked) {
			// the range came from outside the log: do not blame the file
			(void)log_view_set_broken(view, "%s", error);
		} else {
			mail_transaction_log_file_set_corrupted(file, "%s", error);
		}
		// Skips the rest of this file, since without a believable size the start of the next
		// record is unknown.
		view->cur_offset = file->sync_offset;
		return -1;
	}
	// From now on each offset follows from a checked record size, so later damage is the file's
	// own.
	view->start_unchecked = false;

	const void *body = pos + sizeof(hdr);
	// prev_modseq thus includes the record being returned, while the previous offset still points
	// to its start.
	if (mail_transaction_header_has_modseq(&hdr, body, view->prev_modseq))
		view->prev_modseq++;
	view->cur_offset += size;
	if ((uintptr_t)body % 4 != 0) {
		// a damaged header size put the records off their alignment: hand out a copy
		if (view->body_copy == NULL)
			view->body_copy = buffer_create_dynamic(default_pool, size);
		buffer_set_used_size(view->body_copy, 0);
		buffer_append(view->body_copy, body, size - sizeof(hdr));
		body = view->body_copy->data;
	}

	// Readers see a plain expunge type without the protection bits. Flags outside the type mask
	// are kept.
	uint32_t type = hdr.type;
	if ((type & MAIL_TRANSACTION_TYPE_MASK) ==
	    (MAIL_TRANSACTION_EXPUNGE | MAIL_TRANSACTION_EXPUNGE_PROT))
		type &= ~MAIL_TRANSACTION_EXPUNGE_PROT;
	view->tmp_hdr.type = type;
	// The size handed out is already decoded and covers the body only, unlike the size in the
	// file, which includes the header.
	view->tmp_hdr.size = size - sizeof(hdr);
	*hdr_r = &view->tmp_hdr;
	*data_r = body;
	return 1;
}
