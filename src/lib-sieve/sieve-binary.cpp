// A compiled Sieve program in memory and in its ".svbin" file.
// Saving writes a uniquely named temporary file beside the target, syncs it and renames it into
// place, so a reader sees the old or the new file and never a partial one; no temporary file
// survives a failed save. Opening trusts nothing in the file: every count, size and offset is
// checked against the file before memory is taken, and every failure is logged and returned.
#include "lib.h"
#include "array.h"
#include "buffer.h"
#include "str.h"
#include "str-sanitize.h"
#include "read-full.h"
#include "safe-mkstemp.h"
#include "ostream.h"
#include "sieve-script.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"

// The magic is written in the writer's own byte order, so a machine of the other order reads its
// four bytes reversed, as 0xbebafeca. That tells a sound file from a foreign machine apart from a
// damaged one.
#define SIEVE_BINARY_MAGIC 0xcafebabe
#define SIEVE_BINARY_MAGIC_OTHER_ENDIAN 0xbebafeca
#define SIEVE_BINARY_VERSION_MAJOR 0
#define SIEVE_BINARY_VERSION_MINOR 0

// Rounds up to a multiple of 4: 13 becomes 16, while 16 stays 16. Block headers and block data
// start at such offsets, and the reader applies the same rounding, so both sides must change
// together.
#define SIEVE_BINARY_ALIGN(offset) (((offset) + 3) & ~(uoff_t)3)

// The on-disk records, all in the writer's byte order.
struct sieve_binary_header {
	uint32_t magic;
	uint16_t version_major;
	uint16_t version_minor;
	uint32_t blocks;
};

struct sieve_binary_block_index {
	uint32_t id;
	uint32_t size;
	uint32_t offset;
	uint32_t ext_id;
};

struct sieve_binary_block_header {
	uint32_t id;
	uint32_t size;
};

// The records are written and read as raw memory, so padding or a changed field would silently
// change the file format. These checks stop the build instead.
static_assert(sizeof(struct sieve_binary_header) == 12);
static_assert(sizeof(struct sieve_binary_block_index) == 16);
static_assert(sizeof(struct sieve_binary_block_header) == 8);

/* Life and access */

static struct sieve_binary *sieve_binary_create(struct sieve_script *script)
{
	pool_t pool = pool_alloconly_create("sieve_binary", 8192);
	// p_new returns zeroed memory, so file, path and the active block start out empty. Opening
	// sets file and path afterwards, and a binary without a file can never load a block from disk.
	struct sieve_binary *sbin = p_new(pool, struct sieve_binary, 1);
	unsigned int ext_count = sieve_extensions_get_count();

	sbin->pool = pool;
	sbin->refcount = 1;
	sbin->script = script;
	if (script != NULL)
		sieve_script_ref(script);

	// The same registrations are reached by three arrays: extensions by index within this binary,
	// extension_index by the global extension id, and linked_extensions for those named in the
	// saved table.
	array_create(&sbin->extensions, pool, ext_count);
	array_create(&sbin->extension_index, pool, ext_count);
	array_create(&sbin->linked_extensions, pool, ext_count);
	array_create(&sbin->blocks, pool, 3);
	return sbin;
}

// Creates the two system blocks first so that they get the lowest ids, the extension table before
// the main program. The main program is then made active, so code emitted next lands there. The
// preloaded extensions get their binary_load call after that and can already use the blocks.
struct sieve_binary *sieve_binary_create_new(struct sieve_script *script)
{
	struct sieve_binary *sbin = sieve_binary_create(script);

	(void)sieve_binary_block_create(sbin);
	(void)sieve_binary_block_create(sbin);
	(void)sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_MAIN_PROGRAM, NULL);

	for (unsigned int i = 0; i < sieve_preloaded_extensions_count; i++) {
		const struct sieve_extension *ext = sieve_core_extensions[i];

		if (ext->binary_load != NULL)
			(void)ext->binary_load(sbin);
	}
	return sbin;
}

void sieve_binary_ref(struct sieve_binary *sbin)
{
	sbin->refcount++;
}

static void sieve_binary_file_close(struct sieve_binary_file **_file)
{
	struct sieve_binary_file *file = *_file;

	*_file = NULL;
	// The file structure lives in its own pool, so the pool pointer is taken out before the pool
	// is released. Block buffers loaded from the file come from this pool as well and go with it.
	pool_t pool = file->pool;

	if (file->fd != -1 && close(file->fd) < 0)
		i_error("sieve: binary close(fd) failed: %m");
	pool_unref(&pool);
}

// The caller's pointer is set to NULL only when the last reference goes; with references left it
// keeps its value. The last release runs the binary_free hooks first, while the file, the script
// and the blocks still exist for them to use.
void sieve_binary_unref(struct sieve_binary **_sbin)
{
	struct sieve_binary *sbin = *_sbin;

	i_assert(sbin->refcount > 0);
	if (--sbin->refcount != 0)
		return;

	unsigned int count;
	struct sieve_binary_extension_reg *const *regs = array_get(&sbin->extensions, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (regs[i]->binext != NULL && regs[i]->binext->binary_free != NULL)
			regs[i]->binext->binary_free(sbin);
	}
	if (sbin->file != NULL)
		sieve_binary_file_close(&sbin->file);
	if (sbin->script != NULL)
		sieve_script_unref(&sbin->script);

	// The binary lies inside its own pool, so the pool pointer has to be copied out before the
	// release frees the structure that holds it.
	pool_t pool = sbin->pool;

	*_sbin = NULL;
	pool_unref(&pool);
}

pool_t sieve_binary_pool(struct sieve_binary *sbin)
{
	return sbin->pool;
}

struct sieve_script *sieve_binary_script(struct sieve_binary *sbin)
{
	return sbin->script;
}

const char *sieve_binary_path(struct sieve_binary *sbin)
{
	return sbin->path;
}

// The number of bytes in the active block, which is also the address the next emitted byte will
// get.
sieve_size_t sieve_binary_get_code_size(struct sieve_binary *sbin)
{
	return (sieve_size_t)sbin->data->used;
}

unsigned int sieve_binary_extensions_count(struct sieve_binary *sbin)
{
	return array_count(&sbin->extensions);
}

/* Blocks */

static struct sieve_binary_block *sieve_binary_block_get(struct sieve_binary *sbin,
							 unsigned int id)
{
	// Ids may come from a file or from an extension, so one beyond the array gives NULL instead of
	// an assertion. Callers that pass outside ids test for it.
	if (id >= array_count(&sbin->blocks))
		return NULL;
	return *array_idx(&sbin->blocks, id);
}

static struct sieve_binary_block *sieve_binary_block_add(struct sieve_binary *sbin)
{
	// The new block has no buffer yet. A NULL buffer means that the data still has to be read from
	// the file, so code that creates a block for writing must give it a buffer, as
	// sieve_binary_block_create does.
	struct sieve_binary_block *block = p_new(sbin->pool, struct sieve_binary_block, 1);

	array_append(&sbin->blocks, &block, 1);
	return block;
}

unsigned int sieve_binary_block_create(struct sieve_binary *sbin)
{
	// A block's id is its position in the array, so the count before the append is the id of the
	// new block. Blocks are not removed, which keeps ids valid for the life of the binary.
	unsigned int id = array_count(&sbin->blocks);
	struct sieve_binary_block *block = sieve_binary_block_add(sbin);

	block->buffer = buffer_create_dynamic(sbin->pool, 64);
	return id;
}

void sieve_binary_block_clear(struct sieve_binary *sbin, unsigned int id)
{
	struct sieve_binary_block *block = sieve_binary_block_get(sbin, id);

	if (block == NULL)
		return;
	// A block not yet loaded gets an empty buffer here. Since it then counts as loaded, its old
	// content in the file is not read again.
	if (block->buffer == NULL)
		block->buffer = buffer_create_dynamic(sbin->pool, 64);
	else
		buffer_set_used_size(block->buffer, 0);
}

static bool sieve_binary_block_load(struct sieve_binary *sbin, unsigned int id, uoff_t *offset);

// Makes a block the target of the emit functions and the source of the read functions, loading its
// data on first use. On failure the earlier block stays active. A caller that switches for a while
// takes the old id from old_id_r and activates it again afterwards.
bool sieve_binary_block_set_active(struct sieve_binary *sbin, unsigned int id,
				   unsigned int *old_id_r)
{
	struct sieve_binary_block *block = sieve_binary_block_get(sbin, id);

	if (block == NULL)
		return false;
	if (block->buffer == NULL) {
		// Loading moves the offset it is given to the end of the block, so a copy is passed and
		// block->offset keeps pointing at the block's header.
		uoff_t offset = block->offset;

		if (sbin->file == NULL || !sieve_binary_block_load(sbin, id, &offset))
			return false;
	}

	if (old_id_r != NULL)
		*old_id_r = sbin->active_block;
	sbin->active_block = id;
	sbin->data = block->buffer;
	// code and code_size are a snapshot for the read functions. Emitting can move the buffer and
	// makes it longer, so data emitted after this point can be read only once the block is
	// activated again.
	sbin->code = (const unsigned char *)block->buffer->data;
	sbin->code_size = (sieve_size_t)block->buffer->used;
	return true;
}

// Prepares a binary for use: the main program becomes the active block, then each linked extension
// gets its binary_load call. The first one that fails ends the walk and makes the result false.
bool sieve_binary_activate(struct sieve_binary *sbin)
{
	if (!sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_MAIN_PROGRAM, NULL))
		return false;

	unsigned int count;
	struct sieve_binary_extension_reg *const *regs =
		array_get(&sbin->linked_extensions, &count);

	for (unsigned int i = 0; i < count; i++) {
		const struct sieve_extension *ext = regs[i]->extension;

		if (ext->binary_load != NULL && !ext->binary_load(sbin))
			return false;
	}
	return true;
}

/* Extensions */

// Calls one bool hook of every registration in index order; false when one returned false, which
// with stop ends the walk there.
static bool
sieve_binary_extensions_call(struct sieve_binary *sbin,
			     bool (*const sieve_binary_extension::*hook)(struct sieve_binary *sbin),
			     bool stop)
{
	// The count is taken before the walk, so registrations that a hook adds are not visited in
	// this round.
	unsigned int count;
	struct sieve_binary_extension_reg *const *regs = array_get(&sbin->extensions, &count);
	bool ok = true;

	for (unsigned int i = 0; i < count && (ok || !stop); i++) {
		const struct sieve_binary_extension *binext = regs[i]->binext;

		// An extension without a binext, or whose binext leaves this hook NULL, counts as success.
		if (binext != NULL && binext->*hook != NULL && !(binext->*hook)(sbin))
			ok = false;
	}
	return ok;
}

static int sieve_extension_id_of(const struct sieve_extension *ext)
{
	return ext->id == NULL ? -1 : *ext->id;
}

static struct sieve_binary_extension_reg *
sieve_binary_extension_lookup(struct sieve_binary *sbin, const struct sieve_extension *ext)
{
	int ext_id = sieve_extension_id_of(ext);

	// Extension ids are global, so the id of an extension this binary has not registered may lie
	// beyond the array. An id inside it that was skipped over has a NULL entry, which also means
	// not registered.
	if (ext_id < 0 || (unsigned int)ext_id >= array_count(&sbin->extension_index))
		return NULL;
	return *array_idx(&sbin->extension_index, (unsigned int)ext_id);
}

// NULL only for an extension without an id, which a binary cannot refer to.
static struct sieve_binary_extension_reg *
sieve_binary_extension_register(struct sieve_binary *sbin, const struct sieve_extension *ext)
{
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_lookup(sbin, ext);
	int ext_id = sieve_extension_id_of(ext);

	if (reg != NULL || ext_id < 0)
		return reg;

	reg = p_new(sbin->pool, struct sieve_binary_extension_reg, 1);
	// The index is the position the registration is about to take in extensions.
	// sieve_binary_extension_get_by_index and sieve_binary_read_extension rely on that match, so
	// entries must not be reordered or removed.
	reg->index = (int)array_count(&sbin->extensions);
	reg->extension = ext;
	array_append(&sbin->extensions, &reg, 1);
	// Setting an entry past the end fills the gap with zeroes. With ids 0 and 5 registered,
	// entries 1 to 4 are NULL, and the lookup reports them as not registered.
	array_idx_set(&sbin->extension_index, (unsigned int)ext_id, &reg);
	return reg;
}

// Registers the extension and adds it to the list that is written to the file. The result is -1
// for an extension without an id and also for one that is already registered, whether it was
// linked or only given a context or hooks before.
int sieve_binary_extension_link(struct sieve_binary *sbin, const struct sieve_extension *ext)
{
	if (sieve_binary_extension_lookup(sbin, ext) != NULL)
		return -1;

	struct sieve_binary_extension_reg *reg = sieve_binary_extension_register(sbin, ext);

	if (reg == NULL)
		return -1;
	array_append(&sbin->linked_extensions, &reg, 1);
	return reg->index;
}

int sieve_binary_extension_get_index(struct sieve_binary *sbin, const struct sieve_extension *ext)
{
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_lookup(sbin, ext);

	return reg == NULL ? -1 : reg->index;
}

const struct sieve_extension *sieve_binary_extension_get_by_index(struct sieve_binary *sbin,
								  int index)
{
	if (index < 0 || (unsigned int)index >= array_count(&sbin->extensions))
		return NULL;
	return (*array_idx(&sbin->extensions, (unsigned int)index))->extension;
}

// This and the context and block functions below register the extension when needed, but do not
// link it, so such a registration alone does not put its name in the saved table.
void sieve_binary_extension_set(struct sieve_binary *sbin, const struct sieve_extension *ext,
				const struct sieve_binary_extension *binext)
{
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_register(sbin, ext);

	if (reg != NULL)
		reg->binext = binext;
}

void *sieve_binary_extension_get_context(struct sieve_binary *sbin,
					 const struct sieve_extension *ext)
{
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_register(sbin, ext);

	return reg == NULL ? NULL : reg->context;
}

void sieve_binary_extension_set_context(struct sieve_binary *sbin,
					const struct sieve_extension *ext, void *context)
{
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_register(sbin, ext);

	if (reg != NULL)
		reg->context = context;
}

unsigned int sieve_binary_extension_get_block(struct sieve_binary *sbin,
					      const struct sieve_extension *ext)
{
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_register(sbin, ext);

	// A fresh registration has block id 0, the id of the extension table, so 0 also means that the
	// extension has no block of its own.
	return reg == NULL ? 0 : reg->block_id;
}

unsigned int sieve_binary_extension_create_block(struct sieve_binary *sbin,
						 const struct sieve_extension *ext)
{
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_register(sbin, ext);
	unsigned int id = sieve_binary_block_create(sbin);

	if (reg != NULL) {
		sieve_binary_block_get(sbin, id)->ext_index = reg->index;
		// Only the first block an extension creates becomes its main one, which the saved table
		// records. Later blocks carry the extension's index, but the extension has to remember
		// their ids itself.
		if (reg->block_id < SBIN_SYSBLOCK_LAST)
			reg->block_id = id;
	}
	return id;
}

/* Emitting */

sieve_size_t sieve_binary_emit_data(struct sieve_binary *sbin, const void *data, sieve_size_t size)
{
	// The address is taken before the append, so it points at the first emitted byte. It counts
	// from the start of the active block and is what sieve_binary_update_data expects later.
	sieve_size_t address = (sieve_size_t)sbin->data->used;

	buffer_append(sbin->data, data, size);
	return address;
}

sieve_size_t sieve_binary_emit_byte(struct sieve_binary *sbin, unsigned char byte)
{
	return sieve_binary_emit_data(sbin, &byte, 1);
}

sieve_size_t sieve_binary_emit_integer(struct sieve_binary *sbin, sieve_number_t integer)
{
	// Seven bits go in each byte, the highest group first, and bit 7 marks that more bytes follow.
	// The array is filled from its end: 300 gives 0x2c, then 2 with the mark in front of it, so
	// 0x82 0x2c is emitted. Zero still takes one byte. Five bytes hold 35 bits, enough for a
	// 32-bit number.
	unsigned char encoded[5];
	unsigned int pos = sizeof(encoded) - 1;

	encoded[pos] = integer & 0x7f;
	for (integer >>= 7; integer > 0; integer >>= 7)
		encoded[--pos] = (integer & 0x7f) | 0x80;
	return sieve_binary_emit_data(sbin, encoded + pos, sizeof(encoded) - pos);
}

static void sieve_binary_encode_offset(unsigned char encoded[4], int offset)
{
	// The conversion to unsigned makes the shifts well defined for negative offsets too. The bytes
	// are stored highest first, whatever the machine's own order is, as sieve_binary_read_offset
	// expects.
	uint32_t value = (uint32_t)offset;

	for (int i = 3; i >= 0; i--, value >>= 8)
		encoded[i] = value & 0xff;
}

sieve_size_t sieve_binary_emit_offset(struct sieve_binary *sbin, int offset)
{
	unsigned char encoded[4];

	sieve_binary_encode_offset(encoded, offset);
	return sieve_binary_emit_data(sbin, encoded, sizeof(encoded));
}

static sieve_size_t sieve_binary_emit_string_data(struct sieve_binary *sbin, const void *data,
						  size_t size)
{
	// The returned address is that of the length, where sieve_binary_read_string has to start. The
	// length leaves out the 0 byte added at the end: "keep" is stored as 4, its four letters and
	// 0, six bytes in all.
	sieve_size_t address = sieve_binary_emit_integer(sbin, (sieve_number_t)size);

	(void)sieve_binary_emit_data(sbin, data, (sieve_size_t)size);
	(void)sieve_binary_emit_byte(sbin, 0);
	return address;
}

sieve_size_t sieve_binary_emit_cstring(struct sieve_binary *sbin, const char *str)
{
	return sieve_binary_emit_string_data(sbin, str, strlen(str));
}

sieve_size_t sieve_binary_emit_string(struct sieve_binary *sbin, const string_t *str)
{
	return sieve_binary_emit_string_data(sbin, str_data(str), str_len(str));
}

sieve_size_t sieve_binary_emit_extension(struct sieve_binary *sbin,
					 const struct sieve_extension *ext, unsigned int offset)
{
	// The extension is named by one byte: its index in this binary plus the offset where extension
	// codes begin, with lower values left for the caller's own codes. With offset 10, the
	// extension of index 2 is emitted as 12.
	struct sieve_binary_extension_reg *reg = sieve_binary_extension_register(sbin, ext);

	i_assert(reg != NULL);
	return sieve_binary_emit_byte(sbin, (unsigned char)(offset + (unsigned int)reg->index));
}

void sieve_binary_emit_extension_object(struct sieve_binary *sbin,
					const struct sieve_extension_obj_registry *reg,
					unsigned int code)
{
	// With a single object there is nothing to choose, so no byte is written.
	// sieve_binary_read_extension_object skips the byte under the same condition; if the two
	// differed, everything read after it would be shifted.
	if (reg->count > 1)
		(void)sieve_binary_emit_byte(sbin, (unsigned char)code);
}

void sieve_binary_update_data(struct sieve_binary *sbin, sieve_size_t address, const void *data,
			      sieve_size_t size)
{
	buffer_write(sbin->data, address, data, size);
}

// Fills in a forward jump whose four bytes were emitted earlier as a placeholder. The target is
// the current end of the block, and the distance counts from the address of the offset itself: a
// field at 10 resolved with 30 bytes emitted gets 20.
void sieve_binary_resolve_offset(struct sieve_binary *sbin, sieve_size_t address)
{
	unsigned char encoded[4];

	i_assert(address + 4 <= sbin->data->used);
	sieve_binary_encode_offset(encoded, (int)(sbin->data->used - address));
	buffer_write(sbin->data, address, encoded, sizeof(encoded));
}

/* Reading */

bool sieve_binary_read_byte(struct sieve_binary *sbin, sieve_size_t *address,
			    unsigned int *byte_r)
{
	// At the end of the code the address stays where it is and the byte is given as 0, so a caller
	// that ignores the result still has a defined value.
	if (*address >= sbin->code_size) {
		if (byte_r != NULL)
			*byte_r = 0;
		return false;
	}
	if (byte_r != NULL)
		*byte_r = sbin->code[*address];
	(*address)++;
	return true;
}

bool sieve_binary_read_code(struct sieve_binary *sbin, sieve_size_t *address, int *code_r)
{
	unsigned int byte;
	bool ok = sieve_binary_read_byte(sbin, address, &byte);

	// Passing through signed char restores negative codes that were stored in one byte: 0xff is
	// returned as -1.
	if (code_r != NULL)
		*code_r = (int)(signed char)byte;
	return ok;
}

bool sieve_binary_read_offset(struct sieve_binary *sbin, sieve_size_t *address, int *offset_r)
{
	// The address is compared first because the subtraction is unsigned and would wrap to a huge
	// number for an address beyond the code. An offset needs all four bytes; with fewer left the
	// address does not move.
	if (*address > sbin->code_size || sbin->code_size - *address < 4)
		return false;

	uint32_t value = 0;

	for (unsigned int i = 0; i < 4; i++)
		value = (value << 8) | sbin->code[*address + i];
	*address += 4;
	if (offset_r != NULL)
		*offset_r = (int)value;
	return true;
}

// At most this many continuation bytes precede the final byte.
#define SIEVE_BINARY_INTEGER_MAX_CONTINUATIONS 5

bool sieve_binary_read_integer(struct sieve_binary *sbin, sieve_size_t *address,
			       sieve_number_t *int_r)
{
	// Works on a copy of the address, so a cut off or overlong number leaves the caller's position
	// unchanged and its result 0.
	sieve_size_t pos = *address;
	sieve_number_t value = 0;
	unsigned int continuations = 0;

	if (int_r != NULL)
		*int_r = 0;
	while (pos < sbin->code_size && (sbin->code[pos] & 0x80) != 0) {
		if (++continuations > SIEVE_BINARY_INTEGER_MAX_CONTINUATIONS)
			return false;
		// Each step makes room for seven more bits. For 0x82 0x2c the value is 2 after the first
		// byte, and the last byte below makes it 2 * 128 + 44 = 300.
		value = (value << 7) | (sbin->code[pos] & 0x7f);
		pos++;
	}
	if (pos >= sbin->code_size)
		return false;
	value = (value << 7) | sbin->code[pos];
	*address = pos + 1;
	if (int_r != NULL)
		*int_r = value;
	return true;
}

bool sieve_binary_read_string(struct sieve_binary *sbin, sieve_size_t *address,
			      string_t **str_r)
{
	// The caller's address moves only after the length, the text and the final 0 have all been
	// checked. The text may itself contain 0 bytes, as only the byte after it is tested.
	sieve_size_t pos = *address;
	sieve_number_t len;

	if (!sieve_binary_read_integer(sbin, &pos, &len))
		return false;
	// The terminating 0 byte must lie inside the code too.
	if (len >= sbin->code_size - pos || sbin->code[pos + len] != 0)
		return false;
	// The string is allocated on the data stack, so it is valid only until the caller's current
	// data stack frame ends.
	if (str_r != NULL)
		*str_r = t_str_new_const((const char *)sbin->code + pos, len);
	*address = pos + len + 1;
	return true;
}

bool sieve_binary_read_extension(struct sieve_binary *sbin, sieve_size_t *address,
				 unsigned int *offset_r, const struct sieve_extension **ext_r)
{
	// offset_r works both ways: it brings the first code that stands for an extension and returns
	// the byte that was read. With 10 passed in, a byte of 12 means the extension of index 2,
	// while 5 is a code below the extensions, which succeeds with *ext_r set to NULL.
	unsigned int base = *offset_r;
	unsigned int byte;
	const struct sieve_extension *ext = NULL;

	if (!sieve_binary_read_byte(sbin, address, &byte))
		return false;
	*offset_r = byte;
	if (byte >= base) {
		unsigned int index = byte - base;

		if (index >= array_count(&sbin->extensions))
			return false;
		ext = (*array_idx(&sbin->extensions, index))->extension;
		if (ext == NULL)
			return false;
	}
	if (ext_r != NULL)
		*ext_r = ext;
	return true;
}

const void *sieve_binary_read_extension_object(struct sieve_binary *sbin, sieve_size_t *address,
					       const struct sieve_extension_obj_registry *reg)
{
	unsigned int code;

	if (reg->count == 0)
		return NULL;
	// With one object, objects points to that object itself; with more it points to an array of
	// pointers, which the code byte indexes.
	if (reg->count == 1)
		return reg->objects;
	if (!sieve_binary_read_byte(sbin, address, &code) || code >= reg->count)
		return NULL;
	return ((const void *const *)reg->objects)[code];
}

/* Saving */

static bool sieve_binary_stream_align(struct ostream *output)
{
	static const unsigned char zeroes[3] = { 0, 0, 0 };
	size_t gap = SIEVE_BINARY_ALIGN(output->offset) - output->offset;

	return gap == 0 || o_stream_send(output, zeroes, gap) == (ssize_t)gap;
}

static bool sieve_binary_stream_write(struct ostream *output, const void *data, size_t size)
{
	return o_stream_send(output, data, size) == (ssize_t)size;
}

// Every block's data must be in memory before the file is rewritten.
static bool sieve_binary_load_blocks(struct sieve_binary *sbin)
{
	unsigned int count = array_count(&sbin->blocks);

	for (unsigned int id = 0; id < count; id++) {
		struct sieve_binary_block *block = sieve_binary_block_get(sbin, id);
		uoff_t offset = block->offset;

		// Saving overwrites block->offset with the position in the new file, while sbin->file
		// still refers to the old one. A block left unloaded would afterwards be looked for at the
		// wrong place.
		if (block->buffer == NULL &&
		    (sbin->file == NULL || !sieve_binary_block_load(sbin, id, &offset)))
			return false;
	}
	return true;
}

static void sieve_binary_write_extension_table(struct sieve_binary *sbin)
{
	unsigned int count;
	struct sieve_binary_extension_reg *const *regs =
		array_get(&sbin->linked_extensions, &count);

	// Block 0 is rebuilt from the current registrations on each save, so its old content is
	// dropped. The layout is a count, then a name and a block id per linked extension, which
	// sieve_binary_read_extension_table reads in the same order.
	sieve_binary_block_clear(sbin, SBIN_SYSBLOCK_EXTENSIONS);
	(void)sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_EXTENSIONS, NULL);
	(void)sieve_binary_emit_integer(sbin, count);
	for (unsigned int i = 0; i < count; i++) {
		(void)sieve_binary_emit_cstring(sbin, regs[i]->extension->name);
		(void)sieve_binary_emit_integer(sbin, regs[i]->block_id);
	}
}

static bool sieve_binary_write_blocks(struct sieve_binary *sbin, struct ostream *output)
{
	unsigned int count = array_count(&sbin->blocks);

	for (unsigned int id = 0; id < count; id++) {
		struct sieve_binary_block *block = sieve_binary_block_get(sbin, id);
		struct sieve_binary_block_header header;

		// Offsets are stored in 32 bits in the index, so a block that would start beyond that
		// range ends the save instead of being recorded with a cut off offset.
		if (!sieve_binary_stream_align(output) || output->offset > UINT32_MAX)
			return false;
		// Remembered here because the index is written after the blocks, once all their positions
		// are known.
		block->offset = output->offset;
		header.id = id;
		header.size = (uint32_t)block->buffer->used;
		if (!sieve_binary_stream_write(output, &header, sizeof(header)) ||
		    !sieve_binary_stream_align(output) ||
		    !sieve_binary_stream_write(output, block->buffer->data, block->buffer->used))
			return false;
	}
	return true;
}

static bool sieve_binary_write_index(struct sieve_binary *sbin, struct ostream *output)
{
	unsigned int count = array_count(&sbin->blocks);

	for (unsigned int id = 0; id < count; id++) {
		struct sieve_binary_block *block = sieve_binary_block_get(sbin, id);
		struct sieve_binary_block_index record;

		record.id = id;
		record.size = (uint32_t)block->buffer->used;
		record.offset = (uint32_t)block->offset;
		record.ext_id = (uint32_t)block->ext_index;
		if (!sieve_binary_stream_write(output, &record, sizeof(record))) {
			errno = output->stream_errno;
			i_error("sieve: failed to save block index header %d: %m", id);
			return false;
		}
	}
	return true;
}

// Only the size of a file beyond 32-bit offsets fails without a stream error.
static void sieve_binary_write_failed(struct ostream *output, const char *path)
{
	errno = output->stream_errno != 0 ? output->stream_errno : EFBIG;
	i_error("sieve: write(%s) failed for binary save: %m", path);
}

static bool sieve_binary_write(struct sieve_binary *sbin, struct ostream *output,
			       const char *path)
{
	(void)sieve_binary_extensions_call(sbin, &sieve_binary_extension::binary_save, false);
	if (!sieve_binary_load_blocks(sbin))
		return false;

	// Counted only after the binary_save hooks have run, since a hook may create blocks. The
	// header and the room left for the index both depend on this number.
	unsigned int blocks = array_count(&sbin->blocks);
	struct sieve_binary_header header;

	header.magic = SIEVE_BINARY_MAGIC;
	header.version_major = SIEVE_BINARY_VERSION_MAJOR;
	header.version_minor = SIEVE_BINARY_VERSION_MINOR;
	header.blocks = blocks;
	if (!sieve_binary_stream_write(output, &header, sizeof(header))) {
		errno = output->stream_errno;
		i_error("sieve: failed to save binary header: %m");
		return false;
	}
	// Leaves a gap for the index, which is filled last. With two blocks the header takes 12 bytes
	// and the index 32, so the first block starts at 44, already a multiple of 4.
	if (o_stream_seek(output, sizeof(header) +
			  (uoff_t)blocks * sizeof(struct sieve_binary_block_index)) < 0) {
		sieve_binary_write_failed(output, path);
		return false;
	}

	// Written after the hooks, so that block ids they have assigned are included. It leaves the
	// extension block active, hence the switch back to the main program right below.
	sieve_binary_write_extension_table(sbin);
	if (!sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_MAIN_PROGRAM, NULL))
		return false;

	if (!sieve_binary_write_blocks(sbin, output) || o_stream_seek(output, sizeof(header)) < 0) {
		sieve_binary_write_failed(output, path);
		return false;
	}
	if (!sieve_binary_write_index(sbin, output))
		return false;
	// Sending may only have buffered the data. A result of 0 means that some of it is still
	// unwritten, which counts as a failure just like an error, because the file is about to
	// replace the old one.
	if (o_stream_flush(output) <= 0) {
		sieve_binary_write_failed(output, path);
		return false;
	}
	return true;
}

// With a NULL path the script's default binary path is used. The old file at the path stays
// untouched until the final rename, and a failure at any step before that removes the temporary
// file.
bool sieve_binary_save(struct sieve_binary *sbin, const char *path)
{
	bool ok = false;

	T_BEGIN {
		if (path == NULL && sbin->script != NULL)
			path = sieve_script_binpath(sbin->script);
		if (path == NULL) {
			i_error("sieve: cannot determine default binary save path "
				"with missing script object");
		} else {
			string_t *temp_path = t_str_new(256);
			int fd;

			str_printfa(temp_path, "%s.tmp.", path);
			fd = safe_mkstemp_hostpid(temp_path, 0600, (uid_t)-1, (gid_t)-1);
			if (fd == -1) {
				i_error("sieve: open(%s) failed for binary save: %m", str_c(temp_path));
			} else {
				// The stream is created without closing the descriptor on its own, because fsync
				// still needs it after the stream is destroyed.
				struct ostream *output = o_stream_create_fd(fd, 0, false);

				ok = sieve_binary_write(sbin, output, str_c(temp_path));
				o_stream_destroy(&output);
				if (ok && fsync(fd) < 0) {
					i_error("sieve: fsync(%s) failed for binary save: %m",
						str_c(temp_path));
					ok = false;
				}
				if (close(fd) < 0)
					i_error("sieve: close(fd) failed for binary save: %m");
				if (ok && rename(str_c(temp_path), path) < 0) {
					i_error("sieve: rename(%s, %s) failed for binary save: %m",
						str_c(temp_path), path);
					ok = false;
				}
				if (!ok && unlink(str_c(temp_path)) < 0 && errno != ENOENT)
					i_error("unlink(%s) failed: %m", str_c(temp_path));
			}
			// Memory in the binary's pool is not given back before the binary goes, so saving
			// repeatedly to the same path does not copy it again.
			if (ok && (sbin->path == NULL || strcmp(sbin->path, path) != 0))
				sbin->path = p_strdup(sbin->pool, path);
		}
	} T_END;
	return ok;
}

/* Opening */

static bool sieve_binary_file_seek(struct sieve_binary_file *file, uoff_t offset)
{
	// file->offset mirrors the descriptor's position, so reading consecutive records needs no
	// lseek. It starts at 0 like the newly opened descriptor.
	if (file->offset == offset)
		return true;
	if (lseek(file->fd, (off_t)offset, SEEK_SET) == (off_t)-1) {
		i_error("sieve: failed to seek(fd, %lld, SEEK_SET) in binary %s: %m",
			(long long)offset, file->path);
		return false;
	}
	file->offset = offset;
	return true;
}

// Reads size bytes at the aligned *offset into data, which holds at least size bytes.
static bool sieve_binary_file_read(struct sieve_binary_file *file, uoff_t *offset, void *data,
				   size_t size)
{
	uoff_t start = SIEVE_BINARY_ALIGN(*offset);

	if (!sieve_binary_file_seek(file, start))
		return false;

	// read_full returns 1 when all bytes were read, 0 when the file ended early and -1 on an
	// error. The size was checked before, but the file may have become shorter since it was
	// opened.
	int ret = read_full(file->fd, data, size);

	if (ret == 0) {
		i_error("sieve: binary %s is truncated (more data expected)", file->path);
		return false;
	}
	if (ret < 0) {
		i_error("sieve: failed to read from binary %s: %m", file->path);
		return false;
	}
	file->offset = start + size;
	*offset = start + size;
	return true;
}

// Whether size bytes at the aligned offset lie inside the file as it was opened.
static bool sieve_binary_file_has(struct sieve_binary_file *file, uoff_t offset, size_t size)
{
	uoff_t start = SIEVE_BINARY_ALIGN(offset);
	uoff_t file_size = (uoff_t)file->st.st_size;

	// Written as a subtraction after the first test so that a huge size from a damaged file cannot
	// overflow a sum. In a file of 100 bytes, offset 90 is aligned to 92, so 8 bytes fit and 9 do
	// not.
	return start <= file_size && size <= file_size - start;
}

static const void *sieve_binary_file_load_data(struct sieve_binary_file *file, uoff_t *offset,
					       size_t size)
{
	if (!sieve_binary_file_has(file, *offset, size)) {
		i_error("sieve: binary %s is truncated (more data expected)", file->path);
		return NULL;
	}

	// The data stack keeps this only until the enclosing frame ends, so callers copy out what they
	// need before their T_END.
	void *data = t_malloc(size);

	return sieve_binary_file_read(file, offset, data, size) ? data : NULL;
}

// The buffer can grow, so that a loaded block can be rewritten before a save.
static buffer_t *sieve_binary_file_load_buffer(struct sieve_binary_file *file, uoff_t *offset,
					       size_t size)
{
	if (!sieve_binary_file_has(file, *offset, size)) {
		i_error("sieve: binary %s is truncated (more data expected)", file->path);
		return NULL;
	}

	buffer_t *buffer = buffer_create_dynamic(file->pool, size);
	// Reserves the space and sets the used size at once, so the data can be read straight into the
	// buffer.
	void *data = buffer_append_space_unsafe(buffer, size);

	return sieve_binary_file_read(file, offset, data, size) ? buffer : NULL;
}

// Reads block id (header and data) at *offset and leaves *offset behind it.
static bool sieve_binary_block_load(struct sieve_binary *sbin, unsigned int id, uoff_t *offset)
{
	struct sieve_binary_file *file = sbin->file;
	bool ok = false;

	T_BEGIN {
		const struct sieve_binary_block_header *header = (const struct sieve_binary_block_header *)
			file->load_data(file, offset, sizeof(struct sieve_binary_block_header));

		if (header == NULL) {
			// The block's own header repeats its id, so an offset that points to another block or
			// into the middle of one is noticed before the size next to it is used.
			i_error("sieve: block %d of loaded binary %s is truncated", id, file->path);
		} else if (header->id != id) {
			i_error("sieve: block %d of loaded binary %s has unexpected id %d",
				id, file->path, (int)header->id);
		} else {
			buffer_t *buffer = file->load_buffer(file, offset, header->size);

			if (buffer == NULL) {
				i_error("sieve: block %d of loaded binary %s has invalid size %d",
					id, file->path, (int)header->size);
			} else {
				sieve_binary_block_get(sbin, id)->buffer = buffer;
				ok = true;
			}
		}
		if (!ok)
			i_error("sieve: block %d of loaded binary %s is corrupt", id, file->path);
	} T_END;
	return ok;
}

// Reads all blocks from the main program on that are not yet in memory; the extension table was
// already read when the file was opened. Without this call a block is read when it is first
// activated.
bool sieve_binary_load(struct sieve_binary *sbin)
{
	if (sbin->file == NULL)
		return false;

	unsigned int count = array_count(&sbin->blocks);

	for (unsigned int id = SBIN_SYSBLOCK_MAIN_PROGRAM; id < count; id++) {
		struct sieve_binary_block *block = sieve_binary_block_get(sbin, id);
		uoff_t offset = block->offset;

		if (block->buffer == NULL && !sieve_binary_block_load(sbin, id, &offset))
			return false;
	}
	return true;
}

// 1 read, 0 rejected silently, -1 rejected with a message.
static int sieve_binary_read_header(struct sieve_binary *sbin, uoff_t *offset,
				    unsigned int *blocks_r)
{
	struct sieve_binary_file *file = sbin->file;
	const struct sieve_binary_header *header = (const struct sieve_binary_header *)
		file->load_data(file, offset, sizeof(struct sieve_binary_header));

	if (header == NULL) {
		i_error("sieve: opened binary %s is not even large enough to contain a header.",
			file->path);
		return -1;
	}
	if (header->magic != SIEVE_BINARY_MAGIC) {
		// A file from a machine of the other byte order, or of another version, is not damaged but
		// cannot be used here, so it is refused without a message.
		if (header->magic == SIEVE_BINARY_MAGIC_OTHER_ENDIAN)
			return 0;
		i_error("sieve: opened binary %s has corrupted header (0x%08x)", file->path,
			header->magic);
		return -1;
	}
	if (header->version_major != SIEVE_BINARY_VERSION_MAJOR ||
	    header->version_minor != SIEVE_BINARY_VERSION_MINOR)
		return 0;
	if (header->blocks == 0) {
		i_error("sieve: opened binary %s contains no blocks", file->path);
		return -1;
	}
	*blocks_r = header->blocks;
	return 1;
}

// Makes one block without data per record. A count beyond what the file can hold fails at
// the first record that is not there, before anything is taken for it.
static bool sieve_binary_read_index(struct sieve_binary *sbin, uoff_t *offset,
				    unsigned int blocks)
{
	struct sieve_binary_file *file = sbin->file;

	for (unsigned int id = 0; id < blocks; id++) {
		bool ok = false;

		T_BEGIN {
			const struct sieve_binary_block_index *record =
				(const struct sieve_binary_block_index *)file->load_data(
					file, offset, sizeof(struct sieve_binary_block_index));

			if (record == NULL) {
				i_error("sieve: failed to read index record for block %d in binary %s",
					id, file->path);
			} else if (record->id != id) {
				i_error("sieve: block index record %d of loaded binary %s "
					"has unexpected id %d", id, file->path, (int)record->id);
			} else {
				struct sieve_binary_block *block = sieve_binary_block_add(sbin);

				block->ext_index = (int)record->ext_id;
				// Only the position and the extension index are kept. The size is taken from the
				// block's own header when the block is loaded.
				block->offset = record->offset;
				ok = true;
			}
		} T_END;
		if (!ok) {
			i_error("sieve: block index record %d of opened binary %s is corrupt",
				id, file->path);
			return false;
		}
	}
	return true;
}

static bool sieve_binary_read_extension_table(struct sieve_binary *sbin)
{
	sieve_size_t address = 0;
	sieve_number_t count;
	bool ok = true;

	if (!sieve_binary_read_integer(sbin, &address, &count))
		return false;
	// The count comes from the file and is not limited by itself, but each entry has to be read
	// from the block, so the loop ends with a failure as soon as the data runs out.
	for (sieve_number_t i = 0; ok && i < count; i++) {
		T_BEGIN {
			string_t *name;
			sieve_number_t block_id;

			if (!sieve_binary_read_string(sbin, &address, &name) ||
			    !sieve_binary_read_integer(sbin, &address, &block_id)) {
				ok = false;
			} else {
				const struct sieve_extension *ext =
					sieve_extension_get_by_name(str_c(name));
				struct sieve_binary_extension_reg *reg;

				if (ext == NULL) {
					i_error("sieve: loaded binary %s requires unknown extension '%s'",
						sbin->file->path, str_sanitize(str_c(name), 128));
					ok = false;
				} else if ((reg = sieve_binary_extension_lookup(sbin, ext)) == NULL &&
					   sieve_binary_extension_link(sbin, ext) < 0) {
					ok = false;
				} else {
					// reg is still NULL when the extension was linked just now, so it is looked up
					// again. A name that occurs twice is not linked twice; the later block id
					// replaces the earlier one.
					if (reg == NULL)
						reg = sieve_binary_extension_lookup(sbin, ext);
					reg->block_id = block_id;
				}
			}
		} T_END;
	}
	return ok;
}

static bool sieve_binary_open_file(struct sieve_binary *sbin)
{
	// The same offset passes through the header, the index and the extension table, each step
	// leaving it where the next begins. With three blocks it goes from 12 to 60, where the table's
	// block header starts.
	uoff_t offset = 0;
	unsigned int blocks;
	int ret = sieve_binary_read_header(sbin, &offset, &blocks);

	if (ret <= 0 || !sieve_binary_read_index(sbin, &offset, blocks))
		return false;

	// The extension table directly follows the index.
	if (!sieve_binary_block_load(sbin, SBIN_SYSBLOCK_EXTENSIONS, &offset))
		return false;
	if (!sieve_binary_block_set_active(sbin, SBIN_SYSBLOCK_EXTENSIONS, NULL) ||
	    !sieve_binary_read_extension_table(sbin)) {
		i_error("sieve: extension block of opened binary %s is corrupt", sbin->file->path);
		return false;
	}
	// The hooks need the extensions linked from the table and the main program active, so they run
	// last. The first binary_open that returns false rejects the binary.
	return sieve_binary_activate(sbin) &&
	       sieve_binary_extensions_call(sbin, &sieve_binary_extension::binary_open, true);
}

// Returns NULL on any failure. A file that does not exist is not reported, while other open errors
// are logged.
struct sieve_binary *sieve_binary_open(const char *path, struct sieve_script *script)
{
	pool_t pool = pool_alloconly_create("sieve_binary_file_lazy", 1024);
	struct sieve_binary_file *file = p_new(pool, struct sieve_binary_file, 1);

	file->pool = pool;
	file->path = p_strdup(pool, path);
	file->load_data = sieve_binary_file_load_data;
	file->load_buffer = sieve_binary_file_load_buffer;
	file->fd = open(path, O_RDONLY);
	if (file->fd == -1) {
		if (errno != ENOENT)
			i_error("sieve: binary open(%s) failed: %m", path);
		sieve_binary_file_close(&file);
		return NULL;
	}
	// The size found here bounds all later reads, and the modification time is what the script is
	// compared with in sieve_binary_script_older.
	if (fstat(file->fd, &file->st) < 0) {
		if (errno != ENOENT)
			i_error("sieve: binary stat(%s) failed: %m", path);
		sieve_binary_file_close(&file);
		return NULL;
	}

	struct sieve_binary *sbin = sieve_binary_create(script);

	sbin->path = p_strdup(sbin->pool, path);
	// From here on the binary owns the file, so releasing the binary also closes it.
	sbin->file = file;

	bool ok;

	T_BEGIN {
		ok = sieve_binary_open_file(sbin);
	} T_END;
	// This drops the only reference taken in this function, which frees the binary and sets sbin
	// to NULL, so the return below gives NULL.
	if (!ok)
		sieve_binary_unref(&sbin);
	return sbin;
}

/* Freshness */

bool sieve_binary_script_older(struct sieve_binary *sbin, struct sieve_script *script)
{
	return sbin->file != NULL && sieve_script_older(script, sbin->file->st.st_mtime);
}

// A binary that was not opened from a file, or has no script to compare with, counts as out of
// date. The extensions are asked only after the script test has passed, and the first one that
// returns false decides.
bool sieve_binary_up_to_date(struct sieve_binary *sbin)
{
	if (sbin->file == NULL || sbin->script == NULL ||
	    !sieve_binary_script_older(sbin, sbin->script))
		return false;
	return sieve_binary_extensions_call(sbin, &sieve_binary_extension::binary_up_to_date, true);
}
