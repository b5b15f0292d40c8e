// Maps: the in-memory form of the index file. Bringing the index's map up to date from the log
// or by reading the file (memory-mapped private, or read), header and extension checks, keyword
// parsing, and copy on write between maps sharing records.
// Every size and offset taken from a file is computed in 64 bits. Damaged contents are reported
// ("Corrupted index file %s: ...") and repaired at most twice; unusable files are removed, and
// so is a file whose log position is not a record boundary of its log: the log, when it holds
// the whole history, then rebuilds the index.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "mmap-util.h"
#include "nfs-workarounds.h"
#include "read-full.h"
#include "str-sanitize.h"
#include "mail-index-private.h"
#include "mail-index-modseq.h"
#include "mail-transaction-log-private.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

// Brings index->map up to date, trying the log first when a map already exists and reading the
// file when the log sync returns 0. A reading fills a new map under a shared lock, checks header,
// records, extensions and keywords in that order, and replaces index->map only at the end, so a
// failed reading leaves the previous map in place. Each map has its own header but points to a
// record map that several clones may share; the record map lists its users, and a map splits off
// its own copy before changing shared records. A memory-mapped record map also carries the shared
// lock until it is moved to memory or freed.
#define MAIL_INDEX_READ_BUF_SIZE 4096

// Rounds up to a multiple of 8: 13 gives 16, while 16 and 0 stay as they are. The 64-bit type
// keeps a 32-bit size near its maximum from wrapping to 0.
static uint64_t align8(uint64_t n)
{
	return (n + 7) & ~(uint64_t)7;
}

/* Record maps */

static struct mail_index_record_map *mail_index_record_map_alloc(struct mail_index_map *map)
{
	struct mail_index_record_map *rec_map = i_new(struct mail_index_record_map, 1);
	array_create(&rec_map->maps, default_pool, 4);
	// The list of maps doubles as the reference count: the record map is freed when the list
	// becomes empty, and more than one entry means the records are shared.
	array_append(&rec_map->maps, &map, 1);
	return rec_map;
}

// Records live either in the buffer or in the mapping, and a set buffer hides the mapping from
// this cleanup. That is why mail_index_mmap drops the buffer before it maps the file.
static void mail_index_record_map_free(struct mail_index *index,
				       struct mail_index_record_map *rec_map)
{
	if (rec_map->lock_id != 0)
		mail_index_unlock(index, &rec_map->lock_id);
	if (rec_map->buffer != NULL) {
		buffer_free(&rec_map->buffer);
	} else if (rec_map->mmap_base != NULL) {
		if (munmap(rec_map->mmap_base, rec_map->mmap_size) < 0)
			mail_index_set_syscall_error(index, "munmap()");
		rec_map->mmap_base = NULL;
	}
	if (rec_map->modseq != NULL)
		mail_index_map_modseq_free(&rec_map->modseq);
	array_free(&rec_map->maps);
	i_free(rec_map);
}

// The record map may be gone after this call, since the last map to leave frees it along with its
// lock, mapping and modseq data.
static void mail_index_record_map_unlink(struct mail_index_map *map)
{
	struct mail_index_record_map *rec_map = map->rec_map;
	unsigned int count;
	struct mail_index_map *const *maps = array_get(&rec_map->maps, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (maps[i] == map) {
			array_delete(&rec_map->maps, i, 1);
			break;
		}
	}
	map->rec_map = NULL;
	if (array_count(&rec_map->maps) == 0)
		mail_index_record_map_free(map->index, rec_map);
}

// The records pointer is cached from the buffer, so it must be fetched again whenever the buffer
// may have grown and moved.
static void mail_index_record_map_set_buffer(struct mail_index_record_map *rec_map,
					     buffer_t *buffer)
{
	rec_map->buffer = buffer;
	rec_map->records = buffer_get_modifiable_data(buffer, NULL);
}

/* Map life */

struct mail_index_map *mail_index_map_alloc(struct mail_index *index)
{
	struct mail_index_map *map = i_new(struct mail_index_map, 1);
	map->index = index;
	map->refcount = 1;

	// These defaults already satisfy mail_index_map_check_header: with uid_validity 0 the only
	// accepted next_uid is 1, and first_recent_uid must lie between 1 and next_uid.
	struct mail_index_header *hdr = &map->hdr;
	hdr->major_version = MAIL_INDEX_MAJOR_VERSION;
	hdr->minor_version = MAIL_INDEX_MINOR_VERSION;
	hdr->base_header_size = sizeof(*hdr);
	hdr->header_size = sizeof(*hdr);
	hdr->record_size = MAIL_INDEX_RECORD_MIN_SIZE;
	hdr->compat_flags = MAIL_INDEX_COMPAT_LITTLE_ENDIAN;
	hdr->indexid = index->indexid;
	hdr->log_file_seq = 1;
	hdr->next_uid = 1;
	hdr->first_recent_uid = 1;

	map->hdr_copy_buf = buffer_create_dynamic(default_pool, 1024);
	buffer_append(map->hdr_copy_buf, hdr, sizeof(*hdr));
	map->hdr_base = map->hdr_copy_buf->data;

	map->rec_map = mail_index_record_map_alloc(map);
	mail_index_record_map_set_buffer(map->rec_map, buffer_create_dynamic(default_pool, 1024));
	return map;
}

// Both arrays and the extension names live in the pool, so clearing it drops them all at once. The
// arrays have to be created again each time, and older pointers to extensions or their names are
// no longer valid.
static void mail_index_map_init_extbufs(struct mail_index_map *map, unsigned int initial_count)
{
	if (map->extension_pool == NULL)
		map->extension_pool = pool_alloconly_create("map extensions", 1024);
	else
		p_clear(map->extension_pool);
	array_create(&map->extensions, map->extension_pool, initial_count);
	array_create(&map->ext_id_map, map->extension_pool, initial_count);
}

// Copies the header area of src into dest's own buffer (src may be dest).
static void mail_index_map_copy_header(struct mail_index_map *dest,
				       const struct mail_index_map *src)
{
	// The base part comes from the hdr struct, which may have been changed since reading.
	// Everything after it, including base fields beyond the struct's size, comes from the raw
	// header area.
	size_t base_size = I_MIN(src->hdr.base_header_size, sizeof(src->hdr));
	buffer_t *buf = buffer_create_dynamic(default_pool, src->hdr.header_size);
	buffer_append(buf, &src->hdr, base_size);
	if (src->hdr.header_size > base_size) {
		buffer_append(buf, (const char *)src->hdr_base + base_size,
			      src->hdr.header_size - base_size);
	}
	i_assert(buf->used == src->hdr.header_size);

	dest->hdr = src->hdr;
	// The old buffer goes only after the copy is complete: when src is dest, hdr_base may point
	// into this very buffer.
	if (dest->hdr_copy_buf != NULL)
		buffer_free(&dest->hdr_copy_buf);
	dest->hdr_copy_buf = buf;
	dest->hdr_base = buf->data;
}

// The clone gets its own header, extension list and keyword list but shares the records, so
// cloning costs little however many messages there are. Whoever changes records must first call
// mail_index_record_map_move_to_private.
struct mail_index_map *mail_index_map_clone(const struct mail_index_map *map)
{
	struct mail_index_map *mem_map = i_new(struct mail_index_map, 1);
	mem_map->index = map->index;
	mem_map->refcount = 1;
	mem_map->rec_map = map->rec_map;
	// This entry is what shows other code that the records are now shared; without it a map would
	// change them under the clone, or free them too early.
	array_append(&map->rec_map->maps, &mem_map, 1);

	mail_index_map_copy_header(mem_map, map);
	mem_map->write_atomic = map->write_atomic;
	mem_map->write_base_header = map->write_base_header;
	mem_map->write_ext_header = map->write_ext_header;

	if (array_is_created(&map->extensions)) {
		unsigned int count;
		const struct mail_index_ext *exts = array_get(&map->extensions, &count);
		mail_index_map_init_extbufs(mem_map, count + 2);
		for (unsigned int i = 0; i < count; i++) {
			i_assert((uint32_t)exts[i].record_offset + exts[i].record_size <=
				 map->hdr.record_size);
			struct mail_index_ext *ext = array_append_space(&mem_map->extensions);
			*ext = exts[i];
			// The copied struct still points at a name in the source map's pool, which can be
			// cleared or freed before the clone.
			ext->name = p_strdup(mem_map->extension_pool, exts[i].name);
		}
		// The extensions were copied in the same order, so the positions stored in the id map fit
		// the clone unchanged.
		array_append_array(&mem_map->ext_id_map, &map->ext_id_map);
	}
	if (array_is_created(&map->keyword_idx_map)) {
		array_create(&mem_map->keyword_idx_map, default_pool,
			     array_count(&map->keyword_idx_map) + 4);
		array_append_array(&mem_map->keyword_idx_map, &map->keyword_idx_map);
	}
	return mem_map;
}

// The caller's pointer is cleared even when other references keep the map alive, so each reference
// can be dropped only once through it.
void mail_index_unmap(struct mail_index_map **_map)
{
	struct mail_index_map *map = *_map;
	*_map = NULL;
	i_assert(map->refcount > 0);
	if (--map->refcount > 0)
		return;

	mail_index_record_map_unlink(map);
	if (map->extension_pool != NULL)
		pool_unref(&map->extension_pool);
	if (array_is_created(&map->keyword_idx_map))
		array_free(&map->keyword_idx_map);
	buffer_free(&map->hdr_copy_buf);
	i_free(map);
}

/* Copy on write */

static buffer_t *mail_index_records_copy(const struct mail_index_map *map)
{
	// The cast comes before the multiplication, which could otherwise wrap in 32 bits: 5,000,000
	// records of 1,000 bytes need 5,000,000,000 bytes.
	size_t size = (size_t)map->rec_map->records_count * map->hdr.record_size;
	buffer_t *buf = buffer_create_dynamic(default_pool, I_MIN(size, 1024));
	if (size > 0)
		buffer_append(buf, map->rec_map->records, size);
	return buf;
}

// Gives this map a record map of its own, always in a buffer, even when the old one is a mapping.
// Both callers check that another map still uses the old record map, so removing this map from its
// list never leaves it empty and nothing needs freeing here.
static struct mail_index_record_map *
mail_index_record_map_split(struct mail_index_map *map)
{
	struct mail_index_record_map *old = map->rec_map;
	struct mail_index_record_map *rec_map = mail_index_record_map_alloc(map);
	mail_index_record_map_set_buffer(rec_map, mail_index_records_copy(map));
	rec_map->records_count = old->records_count;
	rec_map->last_appended_uid = old->last_appended_uid;
	rec_map->write_seq_first = old->write_seq_first;
	rec_map->write_seq_last = old->write_seq_last;
	if (old->modseq != NULL)
		rec_map->modseq = mail_index_map_modseq_clone(old->modseq);

	// leave the old record map to its other users
	unsigned int count;
	struct mail_index_map *const *maps = array_get(&old->maps, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (maps[i] == map) {
			array_delete(&old->maps, i, 1);
			break;
		}
	}
	map->rec_map = rec_map;
	return rec_map;
}

void mail_index_map_move_to_memory(struct mail_index_map *map)
{
	if (MAIL_INDEX_MAP_IS_IN_MEMORY(map))
		return;

	struct mail_index_record_map *rec_map = map->rec_map;
	if (array_count(&rec_map->maps) > 1) {
		(void)mail_index_record_map_split(map);
		// The header may still be read from the mapping, which stays with the other maps and goes
		// away when they do, so it has to be copied as well.
		mail_index_map_copy_header(map, map);
		return;
	}
	i_assert(rec_map->lock_id != 0 || map->index->lock_method == FILE_LOCK_METHOD_DOTLOCK);
	// Records and header are both copied before the lock is released and the mapping removed,
	// because both copies read from the mapping.
	buffer_t *buf = mail_index_records_copy(map);
	mail_index_map_copy_header(map, map);
	if (rec_map->lock_id != 0)
		mail_index_unlock(map->index, &rec_map->lock_id);
	if (munmap(rec_map->mmap_base, rec_map->mmap_size) < 0)
		mail_index_set_syscall_error(map->index, "munmap()");
	rec_map->mmap_base = NULL;
	rec_map->mmap_size = 0;
	rec_map->mmap_used_size = 0;
	mail_index_record_map_set_buffer(rec_map, buf);
}

// Afterwards the records are in a buffer that belongs to this map alone, and records_count equals
// the header's messages_count. Pointers to records taken before the call may no longer be valid.
void mail_index_record_map_move_to_private(struct mail_index_map *map)
{
	struct mail_index_record_map *rec_map = map->rec_map;
	if (array_count(&rec_map->maps) > 1)
		rec_map = mail_index_record_map_split(map);
	else if (!MAIL_INDEX_MAP_IS_IN_MEMORY(map))
		mail_index_map_move_to_memory(map);
	rec_map = map->rec_map;

	// The counts can differ when another map sharing the records has appended to them, or when the
	// header's count was changed. Surplus records are cut off and missing ones are filled with
	// zeros: with 5 records of 16 bytes and messages_count 3, the buffer shrinks from 80 to 48
	// bytes.
	if (map->hdr.messages_count != rec_map->records_count) {
		buffer_set_used_size(rec_map->buffer,
				     I_MIN(rec_map->buffer->used,
					   (size_t)map->hdr.messages_count * map->hdr.record_size));
		size_t want = (size_t)map->hdr.messages_count * map->hdr.record_size;
		if (rec_map->buffer->used < want)
			buffer_append_zero(rec_map->buffer, want - rec_map->buffer->used);
		rec_map->records = buffer_get_modifiable_data(rec_map->buffer, NULL);
		rec_map->records_count = map->hdr.messages_count;
		// The last appended UID described the old set of records, so it is taken again from the
		// record that is now last.
		rec_map->last_appended_uid = rec_map->records_count == 0 ? 0 :
			MAIL_INDEX_MAP_IDX(map, rec_map->records_count - 1)->uid;
	}
}

// Adds one zeroed record but leaves the header's messages_count alone. The caller has to raise
// that count before the next append, or the assertion below fails.
struct mail_index_record *mail_index_record_map_append(struct mail_index_map *map)
{
	struct mail_index_record_map *rec_map = map->rec_map;
	size_t record_size = map->hdr.record_size;
	i_assert(rec_map->records_count == map->hdr.messages_count);

	if (!MAIL_INDEX_MAP_IS_IN_MEMORY(map)) {
		// The space used counts from the start of the mapping, so it includes the header area. If
		// 36,860 of 36,864 mapped bytes are used, a 16-byte record does not fit and the map moves
		// to memory first.
		size_t used = (size_t)((char *)rec_map->records - (char *)rec_map->mmap_base) +
			(size_t)rec_map->records_count * record_size;
		if (rec_map->mmap_size - used < record_size)
			mail_index_map_move_to_memory(map);
	}
	// Moving to memory may have given this map a different record map, so the pointer is taken
	// again.
	rec_map = map->rec_map;
	void *dest;
	if (MAIL_INDEX_MAP_IS_IN_MEMORY(map)) {
		dest = buffer_append_space_unsafe(rec_map->buffer, record_size);
		rec_map->records = buffer_get_modifiable_data(rec_map->buffer, NULL);
	} else {
		dest = (char *)rec_map->records + (size_t)rec_map->records_count * record_size;
		rec_map->mmap_used_size += record_size;
	}
	// In a mapping, the bytes after the last counted record may be left over from the file, such
	// as part of another record, so they cannot be assumed to be zero.
	memset(dest, 0, record_size);
	rec_map->records_count++;
	return static_cast<struct mail_index_record *>(dest);
}

/* Extensions */

unsigned int mail_index_map_ext_hdr_offset(unsigned int name_len)
{
	// The distance from an extension's header to its data, padded to 8. If the header struct takes
	// 16 bytes, for example, an 8-byte name gives 24 and a 9-byte name gives 32.
	return (name_len + sizeof(struct mail_index_ext_header) + 7) & ~7U;
}

bool mail_index_map_lookup_ext_n(struct mail_index_map *map, const char *name, size_t name_len,
				 uint32_t *idx_r)
{
	if (!array_is_created(&map->extensions))
		return false;
	unsigned int count;
	const struct mail_index_ext *exts = array_get(&map->extensions, &count);
	for (unsigned int i = 0; i < count; i++) {
		// The name need not end in NUL at name_len. The second test demands that the stored name
		// ends there too, so looking up "key" does not find "keywords".
		if (strncmp(exts[i].name, name, name_len) == 0 && exts[i].name[name_len] == '\0') {
			*idx_r = i;
			return true;
		}
	}
	return false;
}

bool mail_index_map_lookup_ext(struct mail_index_map *map, const char *name, uint32_t *idx_r)
{
	return mail_index_map_lookup_ext_n(map, name, strlen(name), idx_r);
}

// Translates an id that is valid for the whole index into a position in this map's extension list.
// False means this map lacks the extension, whether the id lies past the end of the table or is
// marked with -1.
bool mail_index_map_get_ext_idx(struct mail_index_map *map, uint32_t ext_id, uint32_t *idx_r)
{
	if (!array_is_created(&map->ext_id_map) || ext_id >= array_count(&map->ext_id_map))
		return false;
	*idx_r = *array_idx(&map->ext_id_map, ext_id);
	return *idx_r != (uint32_t)-1;
}

static void mail_index_map_set_ext_id(struct mail_index_map *map, uint32_t ext_id,
				      uint32_t idx)
{
	const uint32_t none = (uint32_t)-1;
	// Ids skipped on the way are marked as absent: with 2 entries and ext_id 5, entries 2, 3 and 4
	// become -1 before entry 5 is set.
	while (array_count(&map->ext_id_map) < ext_id)
		array_append(&map->ext_id_map, &none, 1);
	array_idx_set(&map->ext_id_map, ext_id, &idx);
}

// Names are unique within a map, so callers must look the name up first. The returned position
// holds for this map only, while index_idx identifies the extension across all maps of the index.
uint32_t mail_index_map_register_ext(struct mail_index_map *map, const char *name,
				     uint32_t ext_offset,
				     const struct mail_index_ext_header *ext_hdr)
{
	uint32_t idx;
	i_assert(!mail_index_map_lookup_ext(map, name, &idx));
	if (!array_is_created(&map->extensions))
		mail_index_map_init_extbufs(map, 5);

	idx = array_count(&map->extensions);
	struct mail_index_ext *ext = array_append_space(&map->extensions);
	ext->name = p_strdup(map->extension_pool, name);
	ext->ext_offset = ext_offset;
	// An ext_offset of -1 stands for an extension with no place in the header area, so its data
	// has no offset either.
	ext->hdr_offset = ext_offset == (uint32_t)-1 ? (uint32_t)-1 :
		ext_offset + mail_index_map_ext_hdr_offset(ext_hdr->name_size);
	ext->hdr_size = ext_hdr->hdr_size;
	ext->reset_id = ext_hdr->reset_id;
	ext->record_offset = ext_hdr->record_offset;
	ext->record_size = ext_hdr->record_size;
	ext->record_align = ext_hdr->record_align;
	ext->index_idx = mail_index_ext_register(map->index, name, ext_hdr->hdr_size,
						 ext_hdr->record_size, ext_hdr->record_align);
	mail_index_map_set_ext_id(map, ext->index_idx, idx);
	return idx;
}

// Steps over one extension, moving the offset past its header, name and data. On -1 the offset
// keeps its old value, and the name is still usable in an error message, though perhaps empty.
int mail_index_map_ext_get_next(struct mail_index_map *map, unsigned int *offset_p,
				const struct mail_index_ext_header **ext_hdr_r,
				const char **name_r)
{
	const char *base = static_cast<const char *>(map->hdr_base);
	uint64_t header_size = map->hdr.header_size;
	uint64_t offset = *offset_p;

	*name_r = "";
	// An extension header that ends exactly at header_size is refused too, since no room would be
	// left for a name.
	if (offset + sizeof(struct mail_index_ext_header) >= header_size)
		return -1;
	const auto *ext_hdr = reinterpret_cast<const struct mail_index_ext_header *>(base + offset);
	*ext_hdr_r = ext_hdr;

	uint64_t name_offset = offset + sizeof(*ext_hdr);
	uint64_t data_offset = offset + mail_index_map_ext_hdr_offset(ext_hdr->name_size);
	if (data_offset > header_size)
		return -1;
	const char *name = base + name_offset;
	// The name is stored by length without a NUL. One that contains a NUL, or that sanitizing
	// would alter, is passed on as an empty string, so raw bytes from the file never reach a
	// message or the extension list.
	if (memchr(name, '\0', ext_hdr->name_size) == NULL) {
		const char *str = t_strndup(name, ext_hdr->name_size);
		*name_r = strcmp(str_sanitize(str, (size_t)-1), str) == 0 ? str : "";
	}
	// A damaged hdr_size of 4294967295 rounds up to 4294967296 here and fails the comparison. In
	// 32 bits it would become 0 and seem to fit.
	uint64_t end = data_offset + align8(ext_hdr->hdr_size);
	if (end > header_size)
		return -1;
	*offset_p = (unsigned int)end;
	return 0;
}

int mail_index_map_ext_hdr_check(const struct mail_index_header *hdr,
				 const struct mail_index_ext_header *ext_hdr,
				 const char *name, const char **error_r)
{
	// An extension has to carry record data or header data. Record data also needs a nonzero
	// alignment, because the checks below divide by it.
	if ((ext_hdr->record_size == 0 && ext_hdr->hdr_size == 0) ||
	    (ext_hdr->record_size != 0 && ext_hdr->record_align == 0)) {
		*error_r = "Invalid field values";
		return -1;
	}
	if (!mail_index_ext_name_is_valid(name)) {
		*error_r = "Broken name";
		return -1;
	}
	// A field at offset 12 with size 8 needs a record size of at least 20; a smaller one would let
	// it run into the next record.
	if ((uint32_t)ext_hdr->record_offset + ext_hdr->record_size > hdr->record_size) {
		*error_r = t_strdup_printf("Record field points outside record size (%u+%u > %u)",
					   ext_hdr->record_offset, ext_hdr->record_size,
					   hdr->record_size);
		return -1;
	}
	if (ext_hdr->record_size != 0 &&
	    ext_hdr->record_offset < MAIL_INDEX_RECORD_MIN_SIZE) {
		// it would overwrite the UID and flags
		*error_r = t_strdup_printf("Record field overlaps uid and flags (offset %u)",
					   ext_hdr->record_offset);
		return -1;
	}
	if (ext_hdr->record_size != 0 &&
	    ext_hdr->record_offset % ext_hdr->record_align != 0) {
		*error_r = t_strdup_printf("Record field alignment %u not used",
					   ext_hdr->record_align);
		return -1;
	}
	// An aligned offset is not enough, because records follow each other directly. With alignment
	// 8 and record size 20, a field at offset 8 is aligned in the first record but sits at 28 in
	// the second.
	if (ext_hdr->record_offset != 0 && ext_hdr->record_align != 0 &&
	    hdr->record_size % ext_hdr->record_align != 0) {
		*error_r = t_strdup_printf("Record size not aligned by %u as required by extension",
					   ext_hdr->record_align);
		return -1;
	}
	if (ext_hdr->hdr_size > MAIL_INDEX_EXT_HDR_MAX_SIZE) {
		*error_r = t_strdup_printf("Headersize too large (%u)", ext_hdr->hdr_size);
		return -1;
	}
	return 0;
}

int mail_index_map_parse_extensions(struct mail_index_map *map)
{
	struct mail_index *index = map->index;
	unsigned int offset = (unsigned int)align8(map->hdr.base_header_size);
	// Without extensions in the header there is nothing to do, unless an earlier parse left a pool
	// behind; its old entries must then still be cleared.
	if (offset >= map->hdr.header_size && map->extension_pool == NULL)
		return 0;

	mail_index_map_init_extbufs(map, array_count(&index->extensions) + 2);
	// Every extension known to the index starts as absent, so a lookup by id gives a clear no for
	// those the header does not contain.
	for (unsigned int i = 0; i < array_count(&index->extensions); i++)
		mail_index_map_set_ext_id(map, i, (uint32_t)-1);

	int ret = 0;
	// Parsing stops at the first error, and the extensions registered before it stay in the list.
	// The loop comes to an end because each successful step moves the offset by at least one
	// extension header.
	for (unsigned int i = 0; offset < map->hdr.header_size && ret == 0; i++) T_BEGIN {
		unsigned int ext_offset = offset;
		const struct mail_index_ext_header *ext_hdr;
		const char *name, *error;
		uint32_t idx;

		if (mail_index_map_ext_get_next(map, &offset, &ext_hdr, &name) < 0) {
			ret = mail_index_set_error(index, "Corrupted index file %s: "
				"Header extension #%u (%s) goes outside header",
				index->filepath, i, name);
		} else if (mail_index_map_ext_hdr_check(&map->hdr, ext_hdr, name, &error) < 0) {
			ret = mail_index_set_error(index, "Corrupted index file %s: "
				"Broken extension #%u (%s): %s", index->filepath, i, name, error);
		} else if (mail_index_map_lookup_ext(map, name, &idx)) {
			// Duplicates have to be caught here, because mail_index_map_register_ext asserts that
			// the name is new.
			ret = mail_index_set_error(index, "Corrupted index file %s: "
				"Duplicate header extension %s", index->filepath, name);
		} else {
			(void)mail_index_map_register_ext(map, name, ext_offset, ext_hdr);
		}
	} T_END;
	return ret;
}

// Fills keyword_idx_map, which turns a keyword's position in this file into its index-wide number.
// The list only grows between parses: known positions are kept and only names added at the end are
// looked up.
int mail_index_map_parse_keywords(struct mail_index_map *map)
{
	struct mail_index *index = map->index;
	uint32_t idx;

	if (!mail_index_map_lookup_ext(map, MAIL_INDEX_EXT_KEYWORDS, &idx)) {
		if (array_is_created(&map->keyword_idx_map))
			array_clear(&map->keyword_idx_map);
		return 0;
	}
	const struct mail_index_ext *ext = array_idx(&map->extensions, idx);
	i_assert(ext->hdr_offset < map->hdr.header_size ||
		 (ext->hdr_offset == map->hdr.header_size && ext->hdr_size == 0));

	if (!array_is_created(&map->keyword_idx_map))
		array_create(&map->keyword_idx_map, default_pool, 32);
	// Equal counts are taken to mean nothing has changed. With 2 known keywords, a header count of
	// 3 adds one, and a count of 1 is reported as damage.
	unsigned int old_count = array_count(&map->keyword_idx_map);

	const char *data = MAIL_INDEX_MAP_HDR_OFFSET(map, ext->hdr_offset);
	uint32_t keywords_count = 0;
	if (ext->hdr_size >= sizeof(keywords_count))
		memcpy(&keywords_count, data, sizeof(keywords_count));

	if (ext->hdr_size >= sizeof(keywords_count) && keywords_count == old_count)
		return 0;
	if (ext->hdr_size >= sizeof(keywords_count) && keywords_count < old_count) {
		return mail_index_set_error(index, "Corrupted index file %s: "
			"Keywords removed unexpectedly", index->filepath);
	}
	// The count comes straight from the file, so the product is computed in 64 bits; a wrapped
	// result could pass the size check and let the loops below read outside the header.
	uint64_t recs_end = sizeof(keywords_count) +
		(uint64_t)keywords_count * sizeof(struct mail_index_keyword_header_rec);
	if (ext->hdr_size < recs_end) {
		return mail_index_set_error(index, "Corrupted index file %s: "
			"keywords_count larger than header size", index->filepath);
	}

	const char *name_area = data + recs_end;
	size_t name_area_size = ext->hdr_size - recs_end;
	const auto *recs = reinterpret_cast<const struct mail_index_keyword_header_rec *>(
		data + sizeof(keywords_count));
	// All offsets are checked, including those of known keywords. Together with the NUL required
	// at the end of the area, this ensures that each name ends inside the header, so the names can
	// be used as plain strings.
	for (uint32_t i = 0; i < keywords_count; i++) {
		if (recs[i].name_offset >= name_area_size) {
			return mail_index_set_error(index, "Corrupted index file %s: "
				"name_offset points outside allocated header", index->filepath);
		}
	}
	if (name_area_size == 0 || name_area[name_area_size - 1] != '\0') {
		return mail_index_set_error(index, "Corrupted index file %s: "
			"Keyword header doesn't end with NUL", index->filepath);
	}

	for (uint32_t i = old_count; i < keywords_count; i++) {
		const char *name = name_area + recs[i].name_offset;
		if (*name == '\0') {
			return mail_index_set_error(index, "Corrupted index file %s: "
				"Empty keyword name in header", index->filepath);
		}
		unsigned int kw_idx;
		mail_index_keyword_lookup_or_create(index, name, &kw_idx);
		array_append(&map->keyword_idx_map, &kw_idx, 1);
	}
	return 0;
}

/* Header checks */

bool mail_index_check_header_compat(struct mail_index *index,
				    const struct mail_index_header *hdr, uoff_t file_size)
{
	// The major version is tested first because the other fields can be relied on only in a known
	// layout. A different version or the corrupted flag rejects the file without setting an error.
	if (hdr->major_version != MAIL_INDEX_MAJOR_VERSION ||
	    (hdr->flags & MAIL_INDEX_HDR_FLAG_CORRUPTED) != 0)
		return false;
	if (hdr->compat_flags != MAIL_INDEX_COMPAT_LITTLE_ENDIAN) {
		mail_index_set_error(index, "Rebuilding index file %s: CPU architecture changed",
				     index->filepath);
		return false;
	}
	// Records must start 4-aligned: their UIDs are read in place.
	if (hdr->base_header_size < MAIL_INDEX_HEADER_MIN_SIZE ||
	    hdr->header_size < hdr->base_header_size || hdr->header_size % 4 != 0) {
		mail_index_set_error(index, "Corrupted index file %s: "
				     "Corrupted header sizes (base %u, full %u)", index->filepath,
				     hdr->base_header_size, hdr->header_size);
		return false;
	}
	if (hdr->header_size > file_size) {
		mail_index_set_error(index, "Corrupted index file %s: "
				     "Corrupted header size (%u > %llu)", index->filepath,
				     hdr->header_size, (unsigned long long)file_size);
		return false;
	}
	// every file is written with its index's id: 0 is damage, not a new index
	if (hdr->indexid == 0 && index->indexid != 0) {
		mail_index_set_error(index, "Corrupted index file %s: indexid 0", index->filepath);
		return false;
	}
	// An index without an id takes over the file's id. If it had another one, the change is
	// reported and the log is told, but the file is still accepted.
	if (hdr->indexid != index->indexid) {
		if (index->indexid != 0) {
			mail_index_set_error(index, "Index file %s: indexid changed: %u -> %u",
					     index->filepath, index->indexid, hdr->indexid);
			index->indexid = hdr->indexid;
			mail_transaction_log_indexid_changed(index->log);
		} else {
			index->indexid = hdr->indexid;
		}
	}
	return true;
}

// Returns 1 when the header is sound, 0 when mail_index_fsck may repair it, and -1 when the file
// cannot be used. Bad record sizes give -1 because records cannot even be located without a valid
// size.
int mail_index_map_check_header(struct mail_index_map *map)
{
	struct mail_index *index = map->index;
	struct mail_index_header *hdr = &map->hdr;

	// The largest possible size turns off the comparison with the file size, which was already
	// made while reading.
	if (!mail_index_check_header_compat(index, hdr, (uoff_t)-1))
		return -1;
	if (hdr->record_size < MAIL_INDEX_RECORD_MIN_SIZE) {
		mail_index_set_error(index, "Corrupted index file %s: "
				     "record_size too small: %u < %u", index->filepath,
				     hdr->record_size, MAIL_INDEX_RECORD_MIN_SIZE);
		return -1;
	}
	// Record layouts are always padded to 4 (the UIDs are read in place), and extension
	// data lies at 16-bit offsets: anything larger is damage, not a record to allocate.
	if (hdr->record_size > MAIL_INDEX_MAX_RECORD_SIZE) {
		mail_index_set_error(index, "Corrupted index file %s: "
				     "record_size too large: %u", index->filepath,
				     hdr->record_size);
		return -1;
	}
	if (hdr->record_size % 4 != 0) {
		mail_index_set_error(index, "Corrupted index file %s: "
				     "record_size not aligned: %u", index->filepath,
				     hdr->record_size);
		return -1;
	}

	// A messages_count above records_count is what a file that was too short leaves behind: only
	// the whole records were counted, and the header's number is left for the repair.
	if ((hdr->uid_validity == 0 && hdr->next_uid != 1) || hdr->next_uid == 0 ||
	    hdr->next_uid > MAIL_INDEX_MAX_NEXT_UID ||
	    hdr->messages_count > map->rec_map->records_count ||
	    hdr->seen_messages_count > hdr->messages_count ||
	    hdr->deleted_messages_count > hdr->messages_count)
		return 0;

	// Version 0 headers get their missing values and a request to recreate the file, then take the
	// version 1 step too. This has to run before the checks below, which would refuse a
	// first_recent_uid of 0.
	switch (hdr->minor_version) {
	case 0:
		hdr->unused_old_recent_messages_count = 0;
		if (hdr->first_recent_uid == 0)
			hdr->first_recent_uid = 1;
		index->need_recreate = true;
		[[fallthrough]];
	case 1:
		hdr->minor_version = MAIL_INDEX_MINOR_VERSION;
		break;
	default:
		break;
	}

	if (hdr->first_recent_uid == 0 || hdr->first_recent_uid > hdr->next_uid ||
	    hdr->first_unseen_uid_lowwater > hdr->next_uid ||
	    hdr->first_deleted_uid_lowwater > hdr->next_uid)
		return 0;
	if (hdr->messages_count > 0) {
		// Looking at the last record is enough for the upper limit, since
		// mail_index_map_check_records later requires the UIDs to rise.
		const struct mail_index_record *rec = MAIL_INDEX_MAP_IDX(map, hdr->messages_count - 1);
		if (rec->uid == 0 || rec->uid >= hdr->next_uid)
			return 0;
	}
	return 1;
}

/* Reading the file */

// TRUE when both offsets (0: none) are where records of the log file begin, or its end: one
// walk from the file's header, since an offset read from the index file is only a hint.
static bool mail_index_log_offsets_are_boundaries(struct mail_transaction_log_file *file,
						  uoff_t offset1, uoff_t offset2)
{
	// An offset of 0 means none, so the other one takes its place: 0 and 500 give 500 for both,
	// while two zeros leave nothing to check.
	uoff_t low = I_MIN(offset1, offset2), high = I_MAX(offset1, offset2);
	if (low == 0)
		low = high;
	if (high == 0)
		return true;
	// A log that cannot be read proves nothing against the index file, so the offsets are
	// accepted.
	if (mail_transaction_log_file_map(file, file->hdr.hdr_size, (uoff_t)-1) <= 0)
		return true;
	if (low < file->hdr.hdr_size || high > file->sync_offset)
		return false;
	const unsigned char *data = static_cast<const unsigned char *>(file->buffer->data);
	uoff_t pos = file->hdr.hdr_size;
	bool low_seen = pos == low;
	// With a 40-byte file header and records of 24 and 36 bytes, the boundaries are 40, 64 and
	// 100. Offsets 64 and 100 pass, but for 70 the walk jumps from 64 to 100 and the final
	// comparison fails.
	while (pos < high) {
		struct mail_transaction_header hdr;
		// The header is copied out rather than read in place, so its position in the buffer needs
		// no particular alignment.
		memcpy(&hdr, data + (pos - file->buffer_offset), sizeof(hdr));
		uint32_t size = mail_index_offset_to_uint32(hdr.size);
		// records before a skipped-to offset were never checked
		if (size < sizeof(hdr) || size > file->sync_offset - pos)
			return false;
		// The size was checked to be at least one header, so each round moves forward and the walk
		// ends.
		pos += size;
		low_seen = low_seen || pos == low;
	}
	return pos == high && low_seen;
}

// The log position a file names: in the log, on record boundaries. A file that names another
// position cannot say which changes it holds.
static bool mail_index_map_log_pos_trusted(struct mail_index_map *map)
{
	struct mail_index *index = map->index;
	const struct mail_index_header *hdr = &map->hdr;
	struct mail_transaction_log_file *head = index->log->head;
	// With no log, or with a log of another index id, there is nothing to compare the position
	// with, so it is accepted.
	if (head == NULL || hdr->indexid != head->hdr.indexid)
		return true;
	struct mail_transaction_log_file *file;
	// The sequence has to lie between 1 and the newest log file's. If that older log file cannot
	// be found, this range is the only test the position has to pass.
	bool trusted = hdr->log_file_seq != 0 && hdr->log_file_seq <= head->hdr.file_seq;
	if (trusted &&
	    mail_transaction_log_find_file(index->log, hdr->log_file_seq, false, &file) > 0) {
		trusted = mail_index_log_offsets_are_boundaries(file, hdr->log_file_head_offset,
								 hdr->log_file_tail_offset);
	}
	if (!trusted) {
		mail_index_set_error(index, "Corrupted index file %s: "
				     "log position seq=%u head=%u tail=%u is not in the log",
				     index->filepath, hdr->log_file_seq,
				     hdr->log_file_head_offset, hdr->log_file_tail_offset);
	}
	return trusted;
}

// Every record of a file has a UID above the one before it: the storage layer relies on it.
// \Recent is kept in the header only; a record is written only when it has the bit, so that
// a mapped file's pages stay shared. One walk does both: it is the part of a reading that
// grows with the mailbox.
static bool mail_index_map_check_records(struct mail_index_map *map)
{
	uint32_t prev_uid = 0;
	// The walk covers all records held, but the UID order matters only for those the header
	// counts. Since prev_uid starts at 0, a first UID of 0 fails, and so does the third record in
	// 3, 5, 5.
	for (uint32_t i = 0; i < map->rec_map->records_count; i++) {
		struct mail_index_record *rec = MAIL_INDEX_MAP_IDX(map, i);
		if ((rec->flags & MAIL_RECENT) != 0)
			rec->flags &= (uint8_t)~MAIL_RECENT;
		if (i < map->hdr.messages_count) {
			if (rec->uid <= prev_uid)
				return false;
			prev_uid = rec->uid;
		}
	}
	return true;
}

// The count of whole records the file holds from header_size on, reporting a short file.
static unsigned int mail_index_map_records_in_file(struct mail_index_map *map,
						   uoff_t file_size)
{
	const struct mail_index_header *hdr = &map->hdr;
	uint64_t want = (uint64_t)hdr->messages_count * hdr->record_size;
	// A record size of 0 would divide by zero below, so it yields no records;
	// mail_index_map_check_header then rejects the file.
	if (hdr->record_size == 0 || (uint64_t)hdr->header_size + want <= file_size)
		return hdr->record_size == 0 ? 0 : hdr->messages_count;

	// With a 200-byte header, 16-byte records and a 300-byte file, 6 whole records fit even if the
	// header says 10. The subtraction cannot wrap, because header_size was already checked against
	// the file size.
	unsigned int records_count =
		(unsigned int)((file_size - hdr->header_size) / hdr->record_size);
	mail_index_set_error(map->index, "Corrupted index file %s: "
			     "messages_count too large (%u > %u)", map->index->filepath,
			     hdr->messages_count, records_count);
	return records_count;
}

// 1 mapped, 0 unusable, -1 failure.
static int mail_index_mmap(struct mail_index_map *map, uoff_t file_size)
{
	struct mail_index *index = map->index;
	struct mail_index_record_map *rec_map = map->rec_map;

	if (file_size > MAIL_INDEX_MAX_FILE_SIZE) {
		mail_index_set_error(index, "Index file too large: %s", index->filepath);
		return -1;
	}
	buffer_free(&rec_map->buffer);
	rec_map->records = NULL;
	// the file over the start of anonymous memory: appends go on after the file's records
	size_t page_size = mmap_get_page_size();
	size_t reserve = I_MAX((size_t)file_size / MAIL_INDEX_MMAP_APPEND_DIVISOR,
			       (size_t)MAIL_INDEX_MMAP_MIN_SIZE);
	// Rounds up to whole pages: with 4096-byte pages, a file and reserve of 75,536 bytes together
	// take 77,824.
	size_t map_size = ((size_t)file_size + reserve + page_size - 1) & ~(page_size - 1);
	void *base = mmap_anon(map_size);
	if (base == MAP_FAILED) {
		mail_index_set_syscall_error(index, "mmap()");
		return -1;
	}
	// MAP_FIXED puts the file over the first pages of the area just reserved, leaving the rest
	// anonymous. MAP_PRIVATE keeps changes to the records out of the file itself.
	if (mmap(base, (size_t)file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
		 index->fd, 0) == MAP_FAILED) {
		mail_index_set_syscall_error(index, "mmap()");
		if (munmap(base, map_size) < 0)
			mail_index_set_syscall_error(index, "munmap()");
		return -1;
	}
	// Recorded before the header is checked, so that if the file proves unusable, freeing the map
	// also removes the mapping.
	rec_map->mmap_base = base;
	rec_map->mmap_size = map_size;

	const auto *hdr = static_cast<const struct mail_index_header *>(rec_map->mmap_base);
	if (!mail_index_check_header_compat(index, hdr, file_size))
		return 0;

	memcpy(&map->hdr, hdr, sizeof(map->hdr));
	rec_map->records_count = mail_index_map_records_in_file(map, file_size);
	rec_map->mmap_used_size = map->hdr.header_size +
		(size_t)rec_map->records_count * map->hdr.record_size;
	map->hdr_base = rec_map->mmap_base;
	rec_map->records = (char *)rec_map->mmap_base + map->hdr.header_size;
	return 1;
}

// One copy of the file into memory: 1 read, 0 unusable, -1 failure (errno ESTALE: retry).
static int mail_index_read_map(struct mail_index_map *map, uoff_t file_size)
{
	struct mail_index *index = map->index;
	unsigned char buf[MAIL_INDEX_READ_BUF_SIZE];
	size_t pos = 0;

	// At least the smallest header is needed, but each call asks for as much as the buffer holds,
	// so a small file often needs no further reads.
	while (pos < MAIL_INDEX_HEADER_MIN_SIZE) {
		ssize_t ret = pread(index->fd, buf + pos, sizeof(buf) - pos, (off_t)pos);
		if (ret < 0) {
			// A stale handle is returned without setting an error, because the caller may reopen
			// the file and succeed.
			if (errno == ESTALE)
				return -1;
			return mail_index_set_syscall_error(index, "pread_full()");
		}
		if (ret == 0)
			break;
		pos += (size_t)ret;
	}
	if (pos > 0 && buf[0] != MAIL_INDEX_MAJOR_VERSION)
		return 0;

	struct mail_index_header hdr;
	// Fields that a short file does not reach are left as 0 instead of stack contents.
	memset(&hdr, 0, sizeof(hdr));
	memcpy(&hdr, buf, I_MIN(pos, sizeof(hdr)));
	if (pos < MAIL_INDEX_HEADER_MIN_SIZE) {
		mail_index_set_error(index, "Corrupted index file %s: File too small",
				     index->filepath);
		return 0;
	}
	if (!mail_index_check_header_compat(index, &hdr, file_size))
		return 0;
	map->hdr = hdr;

	// the header area
	buffer_set_used_size(map->hdr_copy_buf, 0);
	buffer_append(map->hdr_copy_buf, buf, I_MIN(pos, (size_t)hdr.header_size));
	// Only the part the first reading missed is fetched: with a 5,000-byte header and 4,096 bytes
	// read, 904 bytes remain.
	if (hdr.header_size > pos) {
		size_t left = hdr.header_size - pos;
		void *dest = buffer_append_space_unsafe(map->hdr_copy_buf, left);
		int ret = pread_full(index->fd, dest, left, (off_t)pos);
		if (ret < 0) {
			if (errno == ESTALE)
				return -1;
			return mail_index_set_syscall_error(index, "pread_full()");
		}
		if (ret == 0) {
			mail_index_set_error(index, "Corrupted index file %s: File too small",
					     index->filepath);
			return 0;
		}
	}
	map->hdr_base = map->hdr_copy_buf->data;

	// the records
	struct mail_index_record_map *rec_map = map->rec_map;
	unsigned int records_count = mail_index_map_records_in_file(map, file_size);
	size_t records_size = (size_t)records_count * hdr.record_size;
	buffer_set_used_size(rec_map->buffer, 0);
	// The first reading may already hold records. With 4,096 bytes read, a 1,000-byte header and
	// 8,000 bytes of records, 3,096 bytes are taken from buf and 4,904 are read from offset 4,096.
	size_t in_buf = pos > hdr.header_size ? I_MIN(pos - hdr.header_size, records_size) : 0;
	if (in_buf > 0)
		buffer_append(rec_map->buffer, buf + hdr.header_size, in_buf);
	if (records_size > in_buf) {
		size_t left = records_size - in_buf;
		void *dest = buffer_append_space_unsafe(rec_map->buffer, left);
		int ret = pread_full(index->fd, dest, left,
				     (off_t)(hdr.header_size + in_buf));
		if (ret < 0) {
			if (errno == ESTALE)
				return -1;
			return mail_index_set_syscall_error(index, "pread_full()");
		}
		if (ret == 0) {
			mail_index_set_error(index, "Corrupted index file %s: File too small",
					     index->filepath);
			return 0;
		}
	}
	rec_map->records = buffer_get_modifiable_data(rec_map->buffer, NULL);
	rec_map->records_count = records_count;
	return 1;
}

// fstat of the open file: 1 with the size, 0 size unknown (ESTALE), -1 failure.
static int mail_index_fstat(struct mail_index *index, struct stat *st_r)
{
	if (fstat(index->fd, st_r) == 0)
		return 1;
	if (errno == ESTALE)
		return 0;
	return mail_index_set_syscall_error(index, "fstat()");
}

// Reads the file, reopening it for as long as the handle is stale and retries remain. The lock id
// and the stat data belong to the caller and are replaced on each reopening, so afterwards they
// describe the file that was really read.
static int mail_index_read_map_retry(struct mail_index_map *map, unsigned int *lock_id,
				     struct stat *st, int have_size, bool *unusable_r)
{
	struct mail_index *index = map->index;
	unsigned int count;
	mail_index_sync_lost_handler_t *const *handlers =
		array_get(&index->sync_lost_handlers, &count);
	// The handlers run before the first attempt, whether or not a stale handle turns up.
	for (unsigned int i = 0; i < count; i++)
		handlers[i](index);

	for (unsigned int i = 0;; i++) {
		bool retry = i < MAIL_INDEX_ESTALE_RETRY_COUNT;
		if (have_size > 0) {
			int ret = mail_index_read_map(map, (uoff_t)st->st_size);
			if (ret != -1 || errno != ESTALE) {
				*unusable_r = ret == 0;
				return ret;
			}
			if (!retry) {
				errno = ESTALE;
				return mail_index_set_syscall_error(index, "pread_full()");
			}
		} else if (!retry) {
			*unusable_r = true;
			return 0;
		}

		mail_index_close_file(index);
		*lock_id = 0;
		int ret = mail_index_try_open_only(index);
		if (ret <= 0) {
			if (ret == 0) {
				errno = ENOENT;
				mail_index_set_syscall_error(index, "open()");
			}
			return -1;
		}
		// The reopened file needs a lock of its own before its size and contents are taken.
		if (mail_index_lock_shared(index, lock_id) < 0)
			return -1;
		have_size = mail_index_fstat(index, st);
		if (have_size < 0)
			return -1;
	}
}

// 1 with the new map checked, 0 (unusable_r: the file must go), -1 failure.
static int mail_index_map_latest_file(struct mail_index *index, bool *unusable_r)
{
	*unusable_r = false;
	int ret = mail_index_reopen_if_changed(index);
	if (ret <= 0)
		return ret;

	unsigned int lock_id = 0;
	if (mail_index_lock_shared(index, &lock_id) < 0)
		return -1;
	if (index->nfs_flush)
		(void)nfs_flush_attr_cache_fd_locked(index->filepath, index->fd);

	struct stat st;
	int have_size = mail_index_fstat(index, &st);
	if (have_size < 0) {
		mail_index_unlock(index, &lock_id);
		return -1;
	}

	struct mail_index_map *new_map = mail_index_map_alloc(index);
	// Only larger files with a known size are mapped; the rest are read into memory, where the
	// lock can be released as soon as the reading is done.
	if (!index->mmap_disable && have_size > 0 && st.st_size > MAIL_INDEX_MMAP_MIN_SIZE) {
		// the mapping keeps the shared lock for as long as it lives
		new_map->rec_map->lock_id = lock_id;
		ret = mail_index_mmap(new_map, (uoff_t)st.st_size);
		*unusable_r = ret == 0;
	} else {
		ret = mail_index_read_map_retry(new_map, &lock_id, &st, have_size, unusable_r);
		mail_index_unlock(index, &lock_id);
	}

	// Three checks leave room for two repairs. The order matters, because records can be located
	// only with a checked record size, and keywords are found through the parsed extensions.
	for (unsigned int i = 0; ret > 0; i++) {
		ret = mail_index_map_check_header(new_map);
		if (ret > 0 && !mail_index_map_check_records(new_map))
			ret = 0;
		if (ret > 0 && (mail_index_map_parse_extensions(new_map) < 0 ||
				mail_index_map_parse_keywords(new_map) < 0))
			ret = 0;
		if (ret < 0) {
			*unusable_r = true;
			ret = 0;
			break;
		}
		if (ret > 0)
			break;
		if (i == 2) {
			// still broken after two repairs: keep what we had
			break;
		}
		// mail_index_fsck works on index->map, so the new map stands in for the old one during the
		// repair. It is taken back from there afterwards, because the repair may have put another
		// map in its place.
		struct mail_index_map *old_map = index->map;
		index->map = new_map;
		int fsck_ret = mail_index_fsck(index);
		new_map = index->map;
		index->map = old_map;
		// A successful repair is not taken on trust: 1 sends the loop round to check the result
		// again.
		ret = fsck_ret < 0 ? -1 : 1;
	}
	// The position is tested last, so it is the one the map holds after any repair.
	if (ret > 0 && !mail_index_map_log_pos_trusted(new_map)) {
		*unusable_r = true;
		ret = 0;
	}
	// Unmapping also gives back the shared lock if the new map was holding it.
	if (ret <= 0) {
		mail_index_unmap(&new_map);
		return ret;
	}

	// What was read from the file is remembered separately, because later log syncs move the map's
	// own header on.
	index->last_read_log_file_seq = new_map->hdr.log_file_seq;
	index->last_read_log_file_head_offset = new_map->hdr.log_file_head_offset;
	index->last_read_log_file_tail_offset = new_map->hdr.log_file_tail_offset;
	index->last_read_stat = st;
	// The old map is dropped only now that nothing can fail any more; other holders of a reference
	// keep it alive.
	if (index->map != NULL)
		mail_index_unmap(&index->map);
	index->map = new_map;
	return 1;
}

// Calls must not nest, and no exclusive lock may be held. Once past the assertions, each way out
// clears the mapping flag again, and any new return has to do the same.
int mail_index_map(struct mail_index *index, enum mail_index_sync_handler_type type)
{
	i_assert(!index->mapping);
	i_assert(index->excl_lock_count == 0);

	index->mapping = true;
	// A map made only now has nothing to bring up to date: the file is read first (a log
	// that starts later than the file's contents would otherwise give an empty index).
	bool had_map = index->map != NULL;
	if (!had_map)
		index->map = mail_index_map_alloc(index);

	int ret;
	// A result other than 0 is final, whether success or failure. With 0 the log alone was not
	// enough, and the file is read.
	if (had_map && index->map->hdr.indexid != 0 && index->indexid != 0) {
		ret = mail_index_sync_map(&index->map, type, false);
		if (ret != 0) {
			index->mapping = false;
			return ret;
		}
	}

	bool unusable;
	ret = mail_index_map_latest_file(index, &unusable);
	// A caller that already had a map keeps it and gets 0. Without a log to rebuild from, a first
	// call ends with the empty map made above.
	if (ret == 0 && unusable) {
		// A file that has already disappeared is as good as removed, so those two errors are not
		// reported.
		if (unlink(index->filepath) < 0 && errno != ENOENT && errno != ESTALE)
			mail_index_set_syscall_error(index, "unlink()");
		// a log that holds the whole history rebuilds the index
		if (!had_map && index->log->head != NULL && index->indexid != 0)
			ret = mail_index_sync_map(&index->map, type, true);
		index->mapping = false;
		return ret;
	}
	// Without a log the file read is as new as the index gets: a log created now continues
	// from the file's log position (a result of 0 would make it start a new history that
	// the file is not part of, and the next open would drop the file's contents).
	if (index->log->head != NULL && index->indexid != 0)
		ret = mail_index_sync_map(&index->map, type, true);
	index->mapping = false;
	return ret;
}
