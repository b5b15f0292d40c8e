// A compiled Sieve program: numbered blocks of byte code and the table of extensions they use,
// the primitives that write and read encoded values in the active block, and the ".svbin" file.
// File failures are logged ("sieve: ...") and returned as false or NULL, never fatal; the read
// primitives never log and never read past the active block: they return false instead.
#ifndef SIEVE_BINARY_H
#define SIEVE_BINARY_H

#include <cstdint>
#include <sys/stat.h>

#include "sieve-common.h"
#include "array-decl.h"
#include "str.h"

struct sieve_extension_obj_registry;

// An address in the byte code of the active block.
typedef uint32_t sieve_size_t;
// A number in the byte code.
typedef uint32_t sieve_number_t;

enum sieve_binary_system_block {
	SBIN_SYSBLOCK_EXTENSIONS = 0,
	SBIN_SYSBLOCK_MAIN_PROGRAM = 1,
	// The first id free for extensions.
	SBIN_SYSBLOCK_LAST = 2
};

struct sieve_binary_block {
	// NULL while not yet loaded from the file.
	buffer_t *buffer;
	// Index in this binary of the owning extension; 0 for the system blocks.
	int ext_index;
	// Of the block's header in the file.
	uoff_t offset;
};

// Hooks an extension attaches to one binary; every hook may be NULL.
struct sieve_binary_extension {
	const struct sieve_extension *extension;

	// Before the file is written (to write the extension's blocks).
	bool (*binary_save)(struct sieve_binary *sbin);
	// After a file was opened; false fails the open.
	bool (*binary_open)(struct sieve_binary *sbin);
	void (*binary_free)(struct sieve_binary *sbin);
	// Asked by the up-to-date check.
	bool (*binary_up_to_date)(struct sieve_binary *sbin);
};

// One extension known to the binary.
struct sieve_binary_extension_reg {
	// Position in the binary's extensions.
	int index;
	const struct sieve_extension *extension;
	const struct sieve_binary_extension *binext;
	void *context;
	// The extension's own block; below SBIN_SYSBLOCK_LAST means none.
	unsigned int block_id;
};

// The lazy reader of an opened file.
struct sieve_binary_file {
	pool_t pool;
	const char *path;
	struct stat st;
	int fd;
	// The descriptor's current position.
	uoff_t offset;

	// Whole-file load; the lazy reader leaves it NULL.
	bool (*load)(struct sieve_binary_file *file);
	// size bytes at *offset (rounded up to 4), advancing *offset past them.
	// Into data-stack memory, NULL on failure.
	const void *(*load_data)(struct sieve_binary_file *file, uoff_t *offset, size_t size);
	// Into a buffer of exactly size bytes from the file's pool, NULL on failure.
	buffer_t *(*load_buffer)(struct sieve_binary_file *file, uoff_t *offset, size_t size);
};

struct sieve_binary {
	pool_t pool;
	int refcount;

	// Referenced; may be NULL.
	struct sieve_script *script;
	// NULL unless opened from a file.
	struct sieve_binary_file *file;

	// Indexed by the extension's index in this binary.
	ARRAY(struct sieve_binary_extension_reg *) extensions;
	// Indexed by the extension's global id.
	ARRAY(struct sieve_binary_extension_reg *) extension_index;
	// The extension table (block 0), in link order.
	ARRAY(struct sieve_binary_extension_reg *) linked_extensions;

	// Opened from or last saved to; NULL when neither happened.
	const char *path;

	// Indexed by block id.
	ARRAY(struct sieve_binary_block *) blocks;

	unsigned int active_block;
	// The active block's buffer, which the emit functions append to.
	buffer_t *data;
	// What the read functions see: the active block as taken at activation.
	const unsigned char *code;
	sieve_size_t code_size;
};

/* Life and access */

// Blocks 0 and 1, block 1 active; the preloaded extensions' binary_load hooks are called.
struct sieve_binary *sieve_binary_create_new(struct sieve_script *script);
void sieve_binary_ref(struct sieve_binary *sbin);
// Clears the pointer at the last reference only.
void sieve_binary_unref(struct sieve_binary **sbin);

pool_t sieve_binary_pool(struct sieve_binary *sbin);
struct sieve_script *sieve_binary_script(struct sieve_binary *sbin);
// NULL for a binary never opened or saved.
const char *sieve_binary_path(struct sieve_binary *sbin);
// The live size of the active block (code emitted since activation included).
sieve_size_t sieve_binary_get_code_size(struct sieve_binary *sbin);
unsigned int sieve_binary_extensions_count(struct sieve_binary *sbin);

/* Files */

// Reads the header, the block index and the extension table, and makes block 1 active.
// A missing file, a foreign byte order and another version give NULL silently.
struct sieve_binary *sieve_binary_open(const char *path, struct sieve_script *script);
// Reads every remaining block of an opened binary.
bool sieve_binary_load(struct sieve_binary *sbin);
// true while the script is older than the file and every extension agrees.
bool sieve_binary_up_to_date(struct sieve_binary *sbin);
// The same time test for another script (included ones).
bool sieve_binary_script_older(struct sieve_binary *sbin, struct sieve_script *script);
// path NULL is the script's binary path. The file is replaced atomically; no temporary file
// is left behind on any outcome.
bool sieve_binary_save(struct sieve_binary *sbin, const char *path);

/* Blocks */

// An empty growable block; returns its id.
unsigned int sieve_binary_block_create(struct sieve_binary *sbin);
// Loads the block from the file when needed. old_id_r may be NULL.
bool sieve_binary_block_set_active(struct sieve_binary *sbin, unsigned int id,
				   unsigned int *old_id_r);
// Ignores ids without a block.
void sieve_binary_block_clear(struct sieve_binary *sbin, unsigned int id);
// Makes block 1 active and calls the linked extensions' binary_load hooks; false when
// block 1 cannot be activated or a hook fails.
bool sieve_binary_activate(struct sieve_binary *sbin);

/* Extensions */

// Registers and links; the new index, or -1 when already registered here.
int sieve_binary_extension_link(struct sieve_binary *sbin, const struct sieve_extension *ext);
// -1 when not registered.
int sieve_binary_extension_get_index(struct sieve_binary *sbin, const struct sieve_extension *ext);
// NULL when out of range.
const struct sieve_extension *sieve_binary_extension_get_by_index(struct sieve_binary *sbin,
								  int index);
// These register an unknown extension without linking it.
void sieve_binary_extension_set(struct sieve_binary *sbin, const struct sieve_extension *ext,
				const struct sieve_binary_extension *binext);
void *sieve_binary_extension_get_context(struct sieve_binary *sbin,
					 const struct sieve_extension *ext);
void sieve_binary_extension_set_context(struct sieve_binary *sbin,
					const struct sieve_extension *ext, void *context);
// Below SBIN_SYSBLOCK_LAST: none.
unsigned int sieve_binary_extension_get_block(struct sieve_binary *sbin,
					      const struct sieve_extension *ext);
// A new block owned by ext, which becomes its own block when it had none.
unsigned int sieve_binary_extension_create_block(struct sieve_binary *sbin,
						 const struct sieve_extension *ext);

/* Emitting into the active block; each returns the address at which the value starts */

sieve_size_t sieve_binary_emit_data(struct sieve_binary *sbin, const void *data, sieve_size_t size);
sieve_size_t sieve_binary_emit_byte(struct sieve_binary *sbin, unsigned char byte);
sieve_size_t sieve_binary_emit_integer(struct sieve_binary *sbin, sieve_number_t integer);
sieve_size_t sieve_binary_emit_offset(struct sieve_binary *sbin, int offset);
sieve_size_t sieve_binary_emit_cstring(struct sieve_binary *sbin, const char *str);
sieve_size_t sieve_binary_emit_string(struct sieve_binary *sbin, const string_t *str);
// The byte offset + the extension's index, registering it when needed.
sieve_size_t sieve_binary_emit_extension(struct sieve_binary *sbin,
					 const struct sieve_extension *ext, unsigned int offset);
// The object's code byte, only for a registry of more than one object.
void sieve_binary_emit_extension_object(struct sieve_binary *sbin,
					const struct sieve_extension_obj_registry *reg,
					unsigned int code);
void sieve_binary_update_data(struct sieve_binary *sbin, sieve_size_t address, const void *data,
			      sieve_size_t size);
// Fills the offset field at address with the distance to the current end of the block.
void sieve_binary_resolve_offset(struct sieve_binary *sbin, sieve_size_t address);

/* Reading from the active block: each advances *address past what it read and returns false
   when the data are not there. */

// byte_r may be NULL; 0 is stored at the end of the code.
bool sieve_binary_read_byte(struct sieve_binary *sbin, sieve_size_t *address,
			    unsigned int *byte_r);
bool sieve_binary_read_code(struct sieve_binary *sbin, sieve_size_t *address, int *code_r);
// offset_r may be NULL.
bool sieve_binary_read_offset(struct sieve_binary *sbin, sieve_size_t *address, int *offset_r);
// int_r may be NULL.
bool sieve_binary_read_integer(struct sieve_binary *sbin, sieve_size_t *address,
			       sieve_number_t *int_r);
// str_r (may be NULL) becomes a read-only data-stack string over the binary's bytes.
bool sieve_binary_read_string(struct sieve_binary *sbin, sieve_size_t *address,
			      string_t **str_r);
// *offset_r holds the base on entry and the byte read on return; a byte below the base
// gives a NULL extension (a core code).
bool sieve_binary_read_extension(struct sieve_binary *sbin, sieve_size_t *address,
				 unsigned int *offset_r, const struct sieve_extension **ext_r);
// NULL for an empty registry or a code byte not below its count.
const void *sieve_binary_read_extension_object(struct sieve_binary *sbin, sieve_size_t *address,
					       const struct sieve_extension_obj_registry *reg);

#endif
