// Tests of compiled Sieve binaries: value encodings, reads that stay inside the block, extension
// registrations, the byte-exact ".svbin" file, corrupt and truncated files, saving and freshness.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"

#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <pwd.h>

#include <string>
#include <vector>

namespace {

// A byte vector compares by value, so one EXPECT_EQ can check the full contents of a block or a
// file.
typedef std::vector<unsigned char> bytes;

// Takes both operands by reference and returns a new vector, so an expected value can be built as
// prefix + encoding in one expression.
bytes operator+(const bytes &a, const bytes &b)
{
	bytes r = a;

	r.insert(r.end(), b.begin(), b.end());
	return r;
}

/* A test extension with its own block and every binary hook */

int testext_id = -1;
// The counters are global and other tests open binaries that use this extension, so a test sets
// the counters it checks to 0 first. The address of testext_opens also serves as the context that
// the open hook registers.
int testext_saves, testext_opens, testext_frees;
// What the up-to-date hook answers. It outlives a test, so a test that sets it to false has to set
// it back.
bool testext_fresh = true;

// Declared ahead because the two structures below need the hook addresses, while
// testext_binary_load() in turn needs testext_binext.
bool testext_binary_save(struct sieve_binary *sbin);
bool testext_binary_open(struct sieve_binary *sbin);
void testext_binary_free(struct sieve_binary *sbin);
bool testext_binary_up_to_date(struct sieve_binary *sbin);
bool testext_binary_load(struct sieve_binary *sbin);

// Keeps the id given at registration. The extension structure points at the same variable, so both
// see one value.
bool testext_load(int ext_id)
{
	testext_id = ext_id;
	return true;
}

// The initialiser goes by position: the load hook is third and the binary load hook seventh.
// Moving an entry would put a hook in another slot.
const struct sieve_extension testext_extension = {
	"x-binary-test", &testext_id, testext_load, NULL, NULL, NULL, testext_binary_load, NULL,
	NULL, SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};

// The hooks that act on one binary. They take effect for a binary once testext_binary_load() has
// set them on it.
const struct sieve_binary_extension testext_binext = {
	&testext_extension, testext_binary_save, testext_binary_open, testext_binary_free,
	testext_binary_up_to_date
};

// Attaches the save, open, free and up-to-date hooks to this binary. This is the one place that
// does so; without it the counters would stay at 0.
bool testext_binary_load(struct sieve_binary *sbin)
{
	sieve_binary_extension_set(sbin, &testext_extension, &testext_binext);
	return true;
}

// Writes the extension's own block during a save. The first save creates the block and later ones
// reuse it. The block that was active on entry is made active again at the end, so the caller goes
// on with the block it had.
bool testext_binary_save(struct sieve_binary *sbin)
{
	unsigned int block = sieve_binary_extension_get_block(sbin, &testext_extension);
	unsigned int old_block;

	testext_saves++;
	// An extension without a block of its own reports block 0, which is a system block. Own blocks
	// get ids from 2 up, so a low id means that one has to be created first.
	if (block < SBIN_SYSBLOCK_LAST)
		block = sieve_binary_extension_create_block(sbin, &testext_extension);
	// Emitting appends. Without the clear, saving an opened or already saved binary would store
	// the string twice and the file would differ from the first one.
	sieve_binary_block_clear(sbin, block);
	if (!sieve_binary_block_set_active(sbin, block, &old_block))
		return false;
	(void)sieve_binary_emit_cstring(sbin, "extension data");
	// A failure to switch back is reported as a failed save.
	return sieve_binary_block_set_active(sbin, old_block, NULL);
}

// Registers the address of testext_opens as context. The value behind it doesn't matter: a test
// compares the pointer to see that the context set here is the one handed back.
bool testext_binary_open(struct sieve_binary *sbin)
{
	testext_opens++;
	sieve_binary_extension_set_context(sbin, &testext_extension, &testext_opens);
	return true;
}

// Counts the call, which lets a test check that dropping the last reference to a binary runs the
// hook once.
void testext_binary_free(struct sieve_binary *)
{
	testext_frees++;
}

// Has its say beside the script's age: with testext_fresh false the binary counts as out of date
// even when its script is older.
bool testext_binary_up_to_date(struct sieve_binary *)
{
	return testext_fresh;
}

int plainext_id = -1;

bool plainext_load(int ext_id)
{
	plainext_id = ext_id;
	return true;
}

// No binary hooks at all.
const struct sieve_extension plainext_extension = {
	"x-binary-plain", &plainext_id, plainext_load, NULL, NULL, NULL, NULL, NULL, NULL,
	SIEVE_EXT_DEFINE_NO_OBJECTS, SIEVE_EXT_DEFINE_NO_OBJECTS
};

// Two objects: a code byte follows the extension reference.
const int testext_objects[2] = { 10, 20 };
// A registry with several objects refers to an array of pointers, while a registry with one object
// refers to the object itself. This array is for the first form.
const void *const testext_object_ptrs[2] = { &testext_objects[0], &testext_objects[1] };

// Registers both extensions once, before the first test runs, since tests compare the addresses of
// these structures with what the library looks up by name or index.
class binary_test_environment : public ::testing::Environment {
public:
	void SetUp() override
	{
		// The extension system has to be set up before anything can be registered with it.
		test_extensions_init();
		ASSERT_GE(sieve_extension_register(&testext_extension), 0);
		ASSERT_GE(sieve_extension_register(&plainext_extension), 0);
	}
};

// The variable exists for its initialiser, which runs before main() and so before the tests start.
// googletest takes ownership of the environment, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment *const binary_env =
	::testing::AddGlobalTestEnvironment(new binary_test_environment);

/* Helpers */

bytes block_bytes(struct sieve_binary *sbin)
{
	// Looks straight at the active block's buffer. It therefore shows bytes that were emitted but
	// not yet activated, which the read functions would refuse.
	const unsigned char *data = (const unsigned char *)sbin->data->data;

	return bytes(data, data + sbin->data->used);
}

// A binary whose active block holds exactly code, readable at once.
struct sieve_binary *binary_with_code(const bytes &code)
{
	// The caller owns the reference and has to drop it with sieve_binary_unref().
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	(void)sieve_binary_emit_data(sbin, code.data(), (sieve_size_t)code.size());
	// Reads go by the size at the last activation, so the emitted bytes have to be activated
	// first. EXPECT is used because an ASSERT can't return from a function that returns a value.
	EXPECT_TRUE(sieve_binary_activate(sbin));
	return sbin;
}

// What the generator writes for "keep;": no extensions, KEEP, source line 1.
const bytes keep_program = { 0x00, 0x05, 0x01 };

// Puts the program bytes in by hand, without the compiler. The script may be NULL, but then a save
// needs an explicit path. The caller drops the reference.
struct sieve_binary *keep_binary(struct sieve_script *script)
{
	struct sieve_binary *sbin = sieve_binary_create_new(script);

	(void)sieve_binary_emit_data(sbin, keep_program.data(), (sieve_size_t)keep_program.size());
	EXPECT_TRUE(sieve_binary_activate(sbin));
	return sbin;
}

// Appends the bytes as they lie in memory, so the result follows the host: 2 becomes 02 00 00 00
// on a little-endian machine and 00 00 00 02 on a big-endian one.
void put32(bytes &b, uint32_t v)
{
	const unsigned char *p = (const unsigned char *)&v;

	b.insert(b.end(), p, p + 4);
}

// The 16-bit counterpart of put32(), used for the two version fields.
void put16(bytes &b, uint16_t v)
{
	const unsigned char *p = (const unsigned char *)&v;

	b.insert(b.end(), p, p + 2);
}

// Overwrites four bytes in place without a bounds check: pos + 4 must not exceed the size. A case
// that shortens the file to 12 bytes can thus still set the field at 8.
void set32(bytes &b, size_t pos, uint32_t v)
{
	memcpy(b.data() + pos, &v, 4);
}

// The file of "keep;" in host byte order.
bytes keep_file()
{
	// The layout that the offsets in the tests below rely on: a header of 12 bytes, index records
	// of 16 bytes each from 12, then the blocks. Each block has its own header of 8 bytes with id
	// and size, and starts at a multiple of 4.
	bytes b;

	put32(b, 0xcafebabe);
	// The major version at offset 4 and the minor version at offset 6, both 0.
	put16(b, 0);
	put16(b, 0);
	// The number of blocks, which is also the number of index records that follow.
	put32(b, 2);
	// index: id, size, offset, owning extension
	put32(b, 0); put32(b, 1); put32(b, 44); put32(b, 0);
	// Two records end at 12 + 2 * 16 = 44, which is where block 0 starts. The sizes in the index
	// count the contents only, not the 8 bytes of block header.
	put32(b, 1); put32(b, 3); put32(b, 56); put32(b, 0);
	// block 0 at 44: the empty extension table, then padding to 56
	put32(b, 0); put32(b, 1);
	b.push_back(0x00);
	// The contents of block 0 end at 44 + 8 + 1 = 53, so three zero bytes are needed to reach 56.
	b.insert(b.end(), 3, 0x00);
	// block 1 at 56
	put32(b, 1); put32(b, 3);
	// The last block is not padded: its contents start at 64 and the file ends after 67 bytes.
	b.insert(b.end(), keep_program.begin(), keep_program.end());
	return b;
}

std::string as_string(const bytes &b)
{
	// The size is passed along because the contents hold zero bytes, at which a plain C string
	// would end.
	return std::string((const char *)b.data(), b.size());
}

bytes file_bytes(const std::string &path)
{
	std::string s = read_file(path);

	return bytes(s.begin(), s.end());
}

// Lists a directory without "." and "..". A directory that can't be opened gives an empty list,
// the same as an empty one.
std::vector<std::string> dir_entries(const std::string &path)
{
	std::vector<std::string> names;
	DIR *dir = opendir(path.c_str());
	struct dirent *d;

	while (dir != NULL && (d = readdir(dir)) != NULL) {
		if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
			names.push_back(d->d_name);
	}
	if (dir != NULL)
		closedir(dir);
	// readdir() returns names in no particular order; sorting makes two lists comparable.
	std::sort(names.begin(), names.end());
	return names;
}

// Sets access and modification time to whole seconds, so that tests can compare times without
// waiting. lutimes() changes a symbolic link itself and not its target. A failed ASSERT leaves
// only this function, not the calling test.
void set_mtime(const std::string &path, time_t mtime)
{
	struct timeval tv[2] = { { mtime, 0 }, { mtime, 0 } };

	ASSERT_EQ(lutimes(path.c_str(), tv), 0);
}

/* Encodings */

struct integer_case {
	sieve_number_t value;
	bytes encoded;
};

// Integers are stored in groups of 7 bits, highest group first, with the top bit set on each byte
// but the last. 300 is 2 * 128 + 44 and becomes 0x82 0x2c. The largest 32-bit value needs five
// bytes: its top 4 bits give 0x8f, then four groups of 7 ones follow.
TEST(SieveBinaryEncoding, Integers)
{
	const integer_case cases[] = {
		{ 0, { 0x00 } },
		{ 1, { 0x01 } },
		{ 127, { 0x7f } },
		{ 128, { 0x81, 0x00 } },
		{ 300, { 0x82, 0x2c } },
		{ 0x3fff, { 0xff, 0x7f } },
		{ 0x4000, { 0x81, 0x80, 0x00 } },
		{ 0x200000, { 0x81, 0x80, 0x80, 0x00 } },
		{ 0x10000000, { 0x81, 0x80, 0x80, 0x80, 0x00 } },
		{ 0xffffffff, { 0x8f, 0xff, 0xff, 0xff, 0x7f } },
	};

	for (const integer_case &c : cases) {
		SCOPED_TRACE(c.value);
		struct sieve_binary *sbin = sieve_binary_create_new(NULL);

		// A byte in front moves the integer to address 1. That shows that emitting returns the
		// start address, and that reading begins at the given address and not at 0.
		EXPECT_EQ(sieve_binary_emit_byte(sbin, 0xaa), 0u);
		EXPECT_EQ(sieve_binary_emit_integer(sbin, c.value), 1u);
		EXPECT_EQ(block_bytes(sbin), bytes{ 0xaa } + c.encoded);
		ASSERT_TRUE(sieve_binary_activate(sbin));

		sieve_size_t address = 1;
		// Not among the case values, so a read that leaves its result unset is noticed.
		sieve_number_t value = 12345;

		EXPECT_TRUE(sieve_binary_read_integer(sbin, &address, &value));
		EXPECT_EQ(value, c.value);
		EXPECT_EQ(address, 1 + c.encoded.size());
		sieve_binary_unref(&sbin);
	}
}

struct integer_read_case {
	const char *name;
	bytes code;
	bool ok;
	// The expected result, which is 0 when the read fails.
	sieve_number_t value;
	// The expected address afterwards: just past the integer, or the unchanged start address 0
	// after a failure.
	sieve_size_t end;
};

// Covers encodings that the writer doesn't produce. Up to five continuation bytes are accepted
// before the final one, and a sixth fails. With five, the first group is shifted by 35 bits and
// falls out of the 32-bit value, so 0x81 0x80 0x80 0x80 0x80 0x05 reads as 5.
TEST(SieveBinaryEncoding, IntegerReads)
{
	const integer_read_case cases[] = {
		{ "five continuations", { 0x80, 0x80, 0x80, 0x80, 0x81, 0x00 }, true, 0x80, 6 },
		{ "six continuations", { 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00 }, false, 0, 0 },
		{ "low 32 bits kept", { 0x81, 0x80, 0x80, 0x80, 0x80, 0x05 }, true, 5, 6 },
		{ "no final byte", { 0x81 }, false, 0, 0 },
		{ "empty", {}, false, 0, 0 },
		{ "trailing bytes", { 0x05, 0x06 }, true, 5, 1 },
	};

	for (const integer_read_case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sieve_binary *sbin = binary_with_code(c.code);
		sieve_size_t address = 0;
		// A failed read has to replace this 99 with 0.
		sieve_number_t value = 99;

		EXPECT_EQ(sieve_binary_read_integer(sbin, &address, &value), c.ok);
		EXPECT_EQ(value, c.value);
		EXPECT_EQ(address, c.end);
		sieve_binary_unref(&sbin);
	}
}

// A string is its length, its bytes and a terminating 0. The empty string takes two bytes, so
// "abc" starts at 2 and, with five bytes of its own, ends at 7.
TEST(SieveBinaryEncoding, Strings)
{
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);
	string_t *str = t_str_new(16);

	str_append(str, "abc");
	EXPECT_EQ(sieve_binary_emit_cstring(sbin, ""), 0u);
	EXPECT_EQ(sieve_binary_emit_string(sbin, str), 2u);
	EXPECT_EQ(block_bytes(sbin), (bytes{ 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00 }));
	ASSERT_TRUE(sieve_binary_activate(sbin));

	sieve_size_t address = 0;
	string_t *read;

	ASSERT_TRUE(sieve_binary_read_string(sbin, &address, &read));
	EXPECT_EQ(str_len(read), 0u);
	ASSERT_TRUE(sieve_binary_read_string(sbin, &address, &read));
	EXPECT_STREQ(str_c(read), "abc");
	EXPECT_EQ(address, 7u);
	// Address 7 is the end of the code, so there is no length to read. The NULL shows that the
	// result pointer is optional.
	EXPECT_FALSE(sieve_binary_read_string(sbin, &address, NULL));
	sieve_binary_unref(&sbin);
}

struct string_read_case {
	const char *name;
	bytes code;
};

// Each case breaks one rule: the terminator must lie inside the code, must be 0, the length must
// fit in what is left, and must itself be readable. The third case claims 0xffffffff bytes with
// two left.
TEST(SieveBinaryEncoding, CorruptStrings)
{
	const string_read_case cases[] = {
		{ "terminator at the end of the code", { 0x03, 'a', 'b', 'c' } },
		{ "terminator not 0", { 0x02, 'a', 'b', 'c' } },
		{ "length beyond the code", { 0x8f, 0xff, 0xff, 0xff, 0x7f, 'a', 0x00 } },
		{ "length unreadable", { 0x85 } },
	};

	for (const string_read_case &c : cases) {
		SCOPED_TRACE(c.name);
		struct sieve_binary *sbin = binary_with_code(c.code);
		sieve_size_t address = 0;
		string_t *str = NULL;

		EXPECT_FALSE(sieve_binary_read_string(sbin, &address, &str));
		// A failure leaves the address at the start of the string even where the length was
		// already decoded, and the result pointer is left alone.
		EXPECT_EQ(address, 0u);
		EXPECT_EQ(str, nullptr);
		sieve_binary_unref(&sbin);
	}
}

// An offset is four bytes, highest first, in two's complement, independent of the host. The block
// ends up with a byte at 0, offsets at 1 and 5, and three data bytes from 9, which makes 12.
TEST(SieveBinaryEncoding, OffsetsBytesAndCodes)
{
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	EXPECT_EQ(sieve_binary_emit_byte(sbin, 0xff), 0u);
	EXPECT_EQ(sieve_binary_emit_offset(sbin, 0), 1u);
	EXPECT_EQ(sieve_binary_emit_offset(sbin, -2), 5u);
	(void)sieve_binary_emit_data(sbin, "xyz", 3);
	// A forward jump resolved 12 bytes after its field.
	sieve_binary_resolve_offset(sbin, 1);
	EXPECT_EQ(block_bytes(sbin), (bytes{ 0xff, 0x00, 0x00, 0x00, 0x0b, 0xff, 0xff, 0xff,
					     0xfe, 'x', 'y', 'z' }));
	// Replaces the byte at address 9 in place; the size stays 12.
	sieve_binary_update_data(sbin, 9, "Q", 1);
	EXPECT_EQ(sieve_binary_get_code_size(sbin), 12u);
	ASSERT_TRUE(sieve_binary_activate(sbin));

	sieve_size_t address = 0;
	int code, offset;
	unsigned int byte;

	EXPECT_TRUE(sieve_binary_read_code(sbin, &address, &code));
	// A code is signed, so the byte 0xff comes back as -1, whereas sieve_binary_read_byte() gives
	// unsigned values.
	EXPECT_EQ(code, -1);
	EXPECT_TRUE(sieve_binary_read_offset(sbin, &address, &offset));
	// The jump is counted from the start of its own field: the code ended at 12 when the field at
	// 1 was resolved, and 12 - 1 = 11.
	EXPECT_EQ(offset, 11);
	EXPECT_TRUE(sieve_binary_read_offset(sbin, &address, &offset));
	EXPECT_EQ(offset, -2);
	EXPECT_TRUE(sieve_binary_read_byte(sbin, &address, &byte));
	EXPECT_EQ(byte, (unsigned int)'Q');
	// Three bytes left: no offset.
	sieve_size_t before = address - 1;
	EXPECT_FALSE(sieve_binary_read_offset(sbin, &before, NULL));
	address = 12;
	// Set to something other than 0 to show that a failed byte read clears the result.
	byte = 7;
	EXPECT_FALSE(sieve_binary_read_byte(sbin, &address, &byte));
	EXPECT_EQ(byte, 0u);
	EXPECT_FALSE(sieve_binary_read_byte(sbin, &address, NULL));
	EXPECT_EQ(address, 12u);
	sieve_binary_unref(&sbin);
}

// The second byte is in the buffer, and the code size counts it, but reading at address 1 fails
// until the block is activated again. Code that emits and then reads has to activate in between.
TEST(SieveBinaryEncoding, ReadsSeeTheBlockAsActivated)
{
	struct sieve_binary *sbin = binary_with_code({ 0x01 });
	sieve_size_t address = 1;

	(void)sieve_binary_emit_byte(sbin, 0x02);
	EXPECT_EQ(sieve_binary_get_code_size(sbin), 2u);
	EXPECT_FALSE(sieve_binary_read_byte(sbin, &address, NULL));
	ASSERT_TRUE(sieve_binary_activate(sbin));
	EXPECT_TRUE(sieve_binary_read_byte(sbin, &address, NULL));
	sieve_binary_unref(&sbin);
}

/* Extensions */

TEST(SieveBinaryExtensions, RegisterLinkAndReferences)
{
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);
	const struct sieve_extension *plain = &plainext_extension;
	const struct sieve_extension *ext;

	// -1 stands for an extension that this binary doesn't know yet.
	EXPECT_EQ(sieve_binary_extension_get_index(sbin, plain), -1);
	EXPECT_EQ(sieve_binary_extension_link(sbin, plain), 0);
	// Linking the same extension twice is refused with -1 and adds no second entry, as the count
	// of 2 below confirms.
	EXPECT_EQ(sieve_binary_extension_link(sbin, plain), -1);
	// Registered by a context, not linked.
	sieve_binary_extension_set_context(sbin, &testext_extension, &testext_id);
	EXPECT_EQ(sieve_binary_extension_get_index(sbin, &testext_extension), 1);
	EXPECT_EQ(sieve_binary_extension_get_context(sbin, &testext_extension), &testext_id);
	// Block 0 means that the extension has no block of its own.
	EXPECT_EQ(sieve_binary_extension_get_block(sbin, &testext_extension), 0u);
	EXPECT_EQ(sieve_binary_extensions_count(sbin), 2u);
	EXPECT_EQ(sieve_binary_extension_get_by_index(sbin, 1), &testext_extension);
	EXPECT_EQ(sieve_binary_extension_get_by_index(sbin, 2), nullptr);
	EXPECT_EQ(sieve_binary_extension_get_by_index(sbin, -1), nullptr);

	// The two forms of a registry: with a count of 1 the pointer is the object itself, with a
	// larger count it is an array of object pointers.
	const struct sieve_extension_obj_registry one = { &testext_objects[0], 1 };
	const struct sieve_extension_obj_registry two = { testext_object_ptrs, 2 };
	const struct sieve_extension_obj_registry none = { NULL, 0 };

	// A reference is one byte, the base plus the extension's index: 13 + 0 here and 13 + 1 = 14
	// for the test extension. Codes below the base remain free for the core.
	EXPECT_EQ(sieve_binary_emit_extension(sbin, plain, 13), 0u);
	sieve_binary_emit_extension_object(sbin, &one, 0);
	(void)sieve_binary_emit_extension(sbin, &testext_extension, 13);
	// With two objects the code is written, here 1. For the single object above nothing was
	// written, so reader and writer have to use the same registry.
	sieve_binary_emit_extension_object(sbin, &two, 1);
	(void)sieve_binary_emit_byte(sbin, 12);
	(void)sieve_binary_emit_byte(sbin, 15);
	EXPECT_EQ(block_bytes(sbin), (bytes{ 13, 14, 1, 12, 15 }));
	ASSERT_TRUE(sieve_binary_activate(sbin));

	sieve_size_t address = 0;
	// Holds the base when the call is made and the byte that was read afterwards, so it has to be
	// set to 13 again before each further read.
	unsigned int code = 13;

	EXPECT_TRUE(sieve_binary_read_extension(sbin, &address, &code, &ext));
	EXPECT_EQ(ext, plain);
	EXPECT_EQ(code, 13u);
	// One object: no byte consumed.
	EXPECT_EQ(sieve_binary_read_extension_object(sbin, &address, &one), &testext_objects[0]);
	EXPECT_EQ(address, 1u);
	code = 13;
	EXPECT_TRUE(sieve_binary_read_extension(sbin, &address, &code, &ext));
	EXPECT_EQ(ext, &testext_extension);
	EXPECT_EQ(sieve_binary_read_extension_object(sbin, &address, &two), &testext_objects[1]);
	// A core code below the base.
	code = 13;
	EXPECT_TRUE(sieve_binary_read_extension(sbin, &address, &code, &ext));
	EXPECT_EQ(ext, nullptr);
	EXPECT_EQ(code, 12u);
	// An index beyond the registrations.
	code = 13;
	// The byte 15 gives index 15 - 13 = 2, while only 0 and 1 are registered.
	EXPECT_FALSE(sieve_binary_read_extension(sbin, &address, &code, &ext));
	address = 3;
	EXPECT_EQ(sieve_binary_read_extension_object(sbin, &address, &none), nullptr);
	// Code 12 is not below the count of two.
	EXPECT_EQ(sieve_binary_read_extension_object(sbin, &address, &two), nullptr);
	sieve_binary_unref(&sbin);
}

// Blocks 0 and 1 belong to the extension table and the main program, so an extension's blocks
// start at 2. An extension may create several, and the first one remains the block that is looked
// up for it.
TEST(SieveBinaryExtensions, OwnBlocks)
{
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);
	unsigned int first = sieve_binary_extension_create_block(sbin, &testext_extension);
	unsigned int second = sieve_binary_extension_create_block(sbin, &testext_extension);
	unsigned int old_id;

	EXPECT_EQ(first, 2u);
	EXPECT_EQ(second, 3u);
	EXPECT_EQ(sieve_binary_extension_get_block(sbin, &testext_extension), 2u);
	EXPECT_TRUE(sieve_binary_block_set_active(sbin, second, &old_id));
	// A new binary starts with the main program, block 1, as its active block.
	EXPECT_EQ(old_id, 1u);
	EXPECT_FALSE(sieve_binary_block_set_active(sbin, 4, NULL));
	// Clearing a block that doesn't exist has to do nothing.
	sieve_binary_block_clear(sbin, 9);
	sieve_binary_unref(&sbin);
}

/* The file */

class SieveBinaryFile : public ::testing::Test {
protected:
	// Made anew for each test, so files of one test can't show up in the directory listing of
	// another.
	temp_dir dir;
	// Collects the messages of script handling. What the binary code logs goes to a log_capture
	// instead.
	strbuf_handler handler;

	std::string path(const std::string &name) const { return dir.path() + "/" + name; }

	// test.sieve holding "keep;", last modified at mtime.
	struct sieve_script *script_at(time_t mtime)
	{
		std::string file = dir.write("test.sieve", "keep;");

		// Has to follow the write, which sets the time to now, and precede the creation of the
		// script object, which keeps the time it finds.
		set_mtime(file, mtime);
		return sieve_script_create(file.c_str(), NULL, handler.ehandler, NULL);
	}

	// Opens the bytes as a binary and returns what was logged; *opened_r tells whether the
	// open succeeded.
	std::string open_bytes(const bytes &content, bool *opened_r = NULL)
	{
		std::string file = dir.write("test.svbin", as_string(content));
		// Has to exist before the open, or the messages would be missed.
		log_capture log;
		struct sieve_binary *sbin = sieve_binary_open(file.c_str(), NULL);

		if (opened_r != NULL)
			*opened_r = sbin != NULL;
		if (sbin != NULL) {
			// An opened binary must load as well, and messages from loading end up in the returned
			// text too.
			EXPECT_TRUE(sieve_binary_load(sbin));
			sieve_binary_unref(&sbin);
		}
		return log.text();
	}
};

// Without a path the binary is saved beside its script, with ".svbin" in place of ".sieve". The
// path is NULL until the first save has succeeded.
TEST_F(SieveBinaryFile, KeepIsByteExact)
{
	struct sieve_script *script = script_from(dir, "keep;", handler.ehandler);
	struct sieve_binary *sbin = keep_binary(script);

	EXPECT_EQ(sieve_binary_path(sbin), nullptr);
	ASSERT_TRUE(sieve_binary_save(sbin, NULL));
	EXPECT_STREQ(sieve_binary_path(sbin), path("test.svbin").c_str());
	EXPECT_EQ(file_bytes(path("test.svbin")), keep_file());
	// Saving again writes the extension table once.
	ASSERT_TRUE(sieve_binary_save(sbin, NULL));
	EXPECT_EQ(file_bytes(path("test.svbin")), keep_file());
	// The exact list also shows that no temporary file stays behind.
	EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{ "test.sieve", "test.svbin" }));

	struct stat st;

	ASSERT_EQ(stat(path("test.svbin").c_str(), &st), 0);
	// Only the owner may read or write a saved binary.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	sieve_binary_unref(&sbin);
	sieve_script_unref(&script);
}

// Ties the bytes written by hand to the real compiler: if the generator's output for "keep;"
// changes, this fails and keep_program has to follow.
TEST_F(SieveBinaryFile, CompiledKeepIsByteExact)
{
	compile_result compiled = compile_script("keep;", true);

	ASSERT_TRUE(compiled.ok) << compiled.errors;
	ASSERT_TRUE(sieve_binary_save(compiled.sbin, path("keep.svbin").c_str()));
	EXPECT_EQ(file_bytes(path("keep.svbin")), keep_file());
}

TEST_F(SieveBinaryFile, OpenKeep)
{
	std::string file = dir.write("keep.svbin", as_string(keep_file()));
	log_capture log;
	struct sieve_binary *sbin = sieve_binary_open(file.c_str(), NULL);

	ASSERT_NE(sbin, nullptr);
	EXPECT_STREQ(sieve_binary_path(sbin), file.c_str());
	EXPECT_EQ(sieve_binary_extensions_count(sbin), 0u);
	// Opening leaves the main program active, so its code can be read without selecting a block.
	EXPECT_EQ(sbin->active_block, 1u);
	EXPECT_EQ(block_bytes(sbin), keep_program);
	EXPECT_TRUE(sieve_binary_load(sbin));
	// No script: never up to date.
	EXPECT_FALSE(sieve_binary_up_to_date(sbin));
	sieve_binary_unref(&sbin);
	// Checked after the unref so that messages from opening, loading and freeing are all covered.
	// Being out of date is not an error and logs nothing.
	EXPECT_EQ(log.text(), "");
}

struct corrupt_case {
	const char *name;
	// Changes the keep file.
	void (*mend)(bytes &b);
	// %s is the file's path.
	const char *log;
};

// Each case changes the 67-byte file at one place: index records at 12 and 28, block 0 at 44 with
// its contents at 52, block 1 at 56. Messages come innermost first, from the failed read up to the
// open. The foreign magic and other versions are refused without a message, since such a file is
// not damaged, only not usable here.
TEST_F(SieveBinaryFile, CorruptFiles)
{
	// The captureless lambdas convert to plain function pointers. With a block count of 0xffffffff
	// only the 12 header bytes are left, so the open has to stop at index record 0. An extension
	// count of 0x80 is a continuation byte with nothing after it. Size 4 for block 1 is one more
	// than the three bytes present.
	const corrupt_case cases[] = {
		{ "empty", [](bytes &b) { b.clear(); },
		  "Error: sieve: binary %s is truncated (more data expected)\n"
		  "Error: sieve: opened binary %s is not even large enough to contain a header.\n" },
		{ "short header", [](bytes &b) { b.resize(11); },
		  "Error: sieve: binary %s is truncated (more data expected)\n"
		  "Error: sieve: opened binary %s is not even large enough to contain a header.\n" },
		{ "wrong magic", [](bytes &b) { set32(b, 0, 0x12345678); },
		  "Error: sieve: opened binary %s has corrupted header (0x12345678)\n" },
		{ "magic of the other byte order", [](bytes &b) { set32(b, 0, 0xbebafeca); }, "" },
		{ "other major version", [](bytes &b) { b[4] = 1; }, "" },
		{ "other minor version", [](bytes &b) { b[6] = 1; }, "" },
		{ "no blocks", [](bytes &b) { set32(b, 8, 0); },
		  "Error: sieve: opened binary %s contains no blocks\n" },
		{ "impossible block count", [](bytes &b) { b.resize(12); set32(b, 8, 0xffffffff); },
		  "Error: sieve: binary %s is truncated (more data expected)\n"
		  "Error: sieve: failed to read index record for block 0 in binary %s\n"
		  "Error: sieve: block index record 0 of opened binary %s is corrupt\n" },
		{ "index record with another id", [](bytes &b) { set32(b, 28, 7); },
		  "Error: sieve: block index record 1 of loaded binary %s has unexpected id 7\n"
		  "Error: sieve: block index record 1 of opened binary %s is corrupt\n" },
		{ "block 0 with another id", [](bytes &b) { set32(b, 44, 3); },
		  "Error: sieve: block 0 of loaded binary %s has unexpected id 3\n"
		  "Error: sieve: block 0 of loaded binary %s is corrupt\n" },
		{ "block 0 of impossible size", [](bytes &b) { set32(b, 48, 0xffffffff); },
		  "Error: sieve: binary %s is truncated (more data expected)\n"
		  "Error: sieve: block 0 of loaded binary %s has invalid size -1\n"
		  "Error: sieve: block 0 of loaded binary %s is corrupt\n" },
		{ "extension count without entries", [](bytes &b) { b[52] = 1; },
		  "Error: sieve: extension block of opened binary %s is corrupt\n" },
		{ "extension count unreadable", [](bytes &b) { b[52] = 0x80; },
		  "Error: sieve: extension block of opened binary %s is corrupt\n" },
		{ "block 1 beyond the file", [](bytes &b) { set32(b, 36, 4096); },
		  "Error: sieve: binary %s is truncated (more data expected)\n"
		  "Error: sieve: block 1 of loaded binary %s is truncated\n"
		  "Error: sieve: block 1 of loaded binary %s is corrupt\n" },
		{ "block 1 with another id", [](bytes &b) { set32(b, 56, 0); },
		  "Error: sieve: block 1 of loaded binary %s has unexpected id 0\n"
		  "Error: sieve: block 1 of loaded binary %s is corrupt\n" },
		{ "block 1 longer than the file", [](bytes &b) { set32(b, 60, 4); },
		  "Error: sieve: binary %s is truncated (more data expected)\n"
		  "Error: sieve: block 1 of loaded binary %s has invalid size 4\n"
		  "Error: sieve: block 1 of loaded binary %s is corrupt\n" },
	};

	for (const corrupt_case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh copy, so one case's change doesn't carry over to the next.
		bytes content = keep_file();
		// Starts as true so that only a refused open makes the check below pass.
		bool opened = true;

		c.mend(content);

		std::string expected = c.log;
		std::string file = path("test.svbin");

		// Fills in the path for each "%s". The search starts over from the front every time, so
		// the path itself must not contain "%s".
		for (size_t pos; (pos = expected.find("%s")) != std::string::npos;)
			expected.replace(pos, 2, file);
		EXPECT_EQ(open_bytes(content, &opened), expected);
		EXPECT_FALSE(opened);
	}
}

// Every 32-bit and 16-bit field of the keep file byte-swapped.
TEST_F(SieveBinaryFile, OtherByteOrder)
{
	bytes content = keep_file();
	// Magic, block count, the four fields of both index records, and id and size of both blocks.
	// The bytes from 4 to 7 are missing because they are two 16-bit fields, which are swapped
	// separately.
	const size_t fields32[] = { 0, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 56, 60 };

	for (size_t pos : fields32)
		std::reverse(content.begin() + pos, content.begin() + pos + 4);
	// Both versions are 0, so these swaps change nothing now; they keep the file right for a
	// version other than 0.
	std::swap(content[4], content[5]);
	std::swap(content[6], content[7]);

	bool opened = true;

	// The reversed magic is recognised and the file refused silently, before the other swapped
	// fields could cause messages.
	EXPECT_EQ(open_bytes(content, &opened), "");
	EXPECT_FALSE(opened);
}

// Builds a file like keep_file(), but with one entry in the extension table. The table's size
// varies with the name, so the place of block 1 has to be computed.
bytes file_with_extension(const std::string &name)
{
	bytes b;
	bytes table = { 0x01 };

	// The name's length is an integer in 7-bit groups. 200 is 1 * 128 + 72 and gives 0x81 0x48.
	// Two groups suffice up to 16383.
	if (name.size() >= 128)
		table.push_back(0x80 | (unsigned char)(name.size() >> 7));
	table.push_back(name.size() & 0x7f);

	table.insert(table.end(), name.begin(), name.end());
	table.push_back(0x00);
	table.push_back(0x00);

	// The table starts at 52, after header, index and the header of block 0.
	size_t table_end = 52 + table.size();
	// Rounds up to a multiple of 4. For "x-binary-test" the table has 17 bytes and ends at 69, so
	// block 1 starts at 72.
	uint32_t block1 = (uint32_t)((table_end + 3) & ~(size_t)3);

	put32(b, 0xcafebabe);
	put16(b, 0);
	put16(b, 0);
	put32(b, 2);
	put32(b, 0); put32(b, (uint32_t)table.size()); put32(b, 44); put32(b, 0);
	put32(b, 1); put32(b, 3); put32(b, block1); put32(b, 0);
	put32(b, 0); put32(b, (uint32_t)table.size());
	b.insert(b.end(), table.begin(), table.end());
	// Fills the gap up to block 1 with zero bytes.
	b.resize(block1, 0x00);
	put32(b, 1); put32(b, 3);
	b.insert(b.end(), { 0x01, 0x00, 0x06 });
	return b;
}

// A registered extension is found by name and its open hook runs once. The others are refused:
// names are matched with regard to case, and a long name is cut in the message to 125 characters
// and "...".
TEST_F(SieveBinaryFile, Extensions)
{
	bool opened = false;

	testext_opens = 0;
	EXPECT_EQ(open_bytes(file_with_extension("x-binary-test"), &opened), "");
	EXPECT_TRUE(opened);
	EXPECT_EQ(testext_opens, 1);

	const std::string long_name(200, 'x');
	const struct {
		std::string name;
		std::string shown;
	} unknown[] = {
		{ "x-unknown", "x-unknown" },
		{ "X-BINARY-TEST", "X-BINARY-TEST" },
		{ "@comparators", "@comparators" },
		{ long_name, std::string(125, 'x') + "..." },
	};

	for (const auto &c : unknown) {
		SCOPED_TRACE(c.shown);
		std::string file = path("test.svbin");

		EXPECT_EQ(open_bytes(file_with_extension(c.name), &opened),
			  "Error: sieve: loaded binary " + file + " requires unknown extension '" +
			  c.shown + "'\n"
			  "Error: sieve: extension block of opened binary " + file + " is corrupt\n");
		EXPECT_FALSE(opened);
	}
}

// Even one missing byte, at length 66, must make the open fail. A message is required too, which
// tells truncation apart from the silent refusal of other versions and byte orders.
TEST_F(SieveBinaryFile, TruncatedAtEveryLength)
{
	const bytes full = keep_file();

	for (size_t len = 0; len < full.size(); len++) {
		SCOPED_TRACE(len);
		bool opened = true;

		EXPECT_NE(open_bytes(bytes(full.begin(), full.begin() + len), &opened), "");
		EXPECT_FALSE(opened);
	}
}

TEST_F(SieveBinaryFile, ExtensionBlockAndHooks)
{
	struct sieve_script *script = script_at(1000);
	struct sieve_binary *sbin = sieve_binary_create_new(script);

	// Earlier tests may have run the hooks, so counting starts at 0 here.
	testext_saves = testext_opens = testext_frees = 0;
	ASSERT_EQ(sieve_binary_extension_link(sbin, &testext_extension), 0);
	(void)sieve_binary_emit_integer(sbin, 1);
	(void)sieve_binary_emit_extension(sbin, &testext_extension, 0);
	ASSERT_TRUE(sieve_binary_activate(sbin));
	ASSERT_TRUE(sieve_binary_save(sbin, NULL));
	EXPECT_EQ(testext_saves, 1);
	sieve_binary_unref(&sbin);
	// The free hook runs when the last reference goes.
	EXPECT_EQ(testext_frees, 1);

	sbin = sieve_binary_open(path("test.svbin").c_str(), script);
	ASSERT_NE(sbin, nullptr);
	EXPECT_EQ(testext_opens, 1);
	EXPECT_EQ(sieve_binary_extension_get_context(sbin, &testext_extension), &testext_opens);
	// The block id survives the round trip through the file.
	EXPECT_EQ(sieve_binary_extension_get_block(sbin, &testext_extension), 2u);
	EXPECT_TRUE(sieve_binary_load(sbin));
	// Needs both conditions: the script of time 1000 is older than the file just written, and the
	// hook answers true.
	EXPECT_TRUE(sieve_binary_up_to_date(sbin));
	testext_fresh = false;
	EXPECT_FALSE(sieve_binary_up_to_date(sbin));
	// Set back, because the flag is shared with other tests.
	testext_fresh = true;

	// Selecting the block makes its contents readable right away, with no separate activation.
	ASSERT_TRUE(sieve_binary_block_set_active(sbin, 2, NULL));

	sieve_size_t address = 0;
	string_t *str;

	ASSERT_TRUE(sieve_binary_read_string(sbin, &address, &str));
	EXPECT_STREQ(str_c(str), "extension data");
	sieve_binary_unref(&sbin);

	// An opened binary whose extension block was never read saves the same file again.
	sbin = sieve_binary_open(path("test.svbin").c_str(), script);
	ASSERT_NE(sbin, nullptr);
	ASSERT_TRUE(sieve_binary_save(sbin, path("again.svbin").c_str()));
	EXPECT_EQ(file_bytes(path("again.svbin")), file_bytes(path("test.svbin")));
	EXPECT_STREQ(sieve_binary_path(sbin), path("again.svbin").c_str());
	sieve_binary_unref(&sbin);
	sieve_script_unref(&script);
}

// Blocks that were never read are read before the file is written again.
TEST_F(SieveBinaryFile, ResaveUnreadBlocks)
{
	// This extension has no save hook, so nothing writes its block anew. The second file can only
	// match if the contents were fetched from the first one during the save.
	struct sieve_binary *sbin = sieve_binary_create_new(NULL);

	ASSERT_EQ(sieve_binary_extension_link(sbin, &plainext_extension), 0);
	(void)sieve_binary_emit_integer(sbin, 0);

	unsigned int block = sieve_binary_extension_create_block(sbin, &plainext_extension);

	ASSERT_TRUE(sieve_binary_block_set_active(sbin, block, NULL));
	(void)sieve_binary_emit_cstring(sbin, "kept as it was");
	ASSERT_TRUE(sieve_binary_activate(sbin));
	ASSERT_TRUE(sieve_binary_save(sbin, path("first.svbin").c_str()));
	sieve_binary_unref(&sbin);

	sbin = sieve_binary_open(path("first.svbin").c_str(), NULL);
	ASSERT_NE(sbin, nullptr);
	ASSERT_TRUE(sieve_binary_save(sbin, path("second.svbin").c_str()));
	EXPECT_EQ(file_bytes(path("second.svbin")), file_bytes(path("first.svbin")));
	sieve_binary_unref(&sbin);
}

/* Saving and freshness */

TEST_F(SieveBinaryFile, ReuseAndFreshness)
{
	struct sieve_script *script = script_at(1000);
	struct sieve_binary *sbin = keep_binary(script);
	struct stat before, after;

	ASSERT_TRUE(sieve_binary_save(sbin, NULL));
	sieve_binary_unref(&sbin);
	// Set apart from the script's time of 1000, so that whole seconds decide and not the moment
	// the test runs.
	set_mtime(path("test.svbin"), 2000);
	ASSERT_EQ(stat(path("test.svbin").c_str(), &before), 0);

	sbin = sieve_binary_open(path("test.svbin").c_str(), script);
	ASSERT_NE(sbin, nullptr);
	EXPECT_TRUE(sieve_binary_up_to_date(sbin));
	EXPECT_TRUE(sieve_binary_load(sbin));
	// The script's text was never opened: deciding on freshness takes its time alone.
	EXPECT_EQ(script->stream, nullptr);
	sieve_binary_unref(&sbin);
	ASSERT_EQ(stat(path("test.svbin").c_str(), &after), 0);
	// A save puts a new file in place, which would show as another inode. Same inode and time mean
	// that opening and loading left the file alone.
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_mtime, before.st_mtime);

	// A script touched as late as the binary, or later, is not older.
	const time_t script_times[] = { 2000, 3000 };

	for (time_t t : script_times) {
		SCOPED_TRACE(t);
		struct sieve_script *touched = script_at(t);

		ASSERT_NE(touched, nullptr);
		sbin = sieve_binary_open(path("test.svbin").c_str(), touched);
		ASSERT_NE(sbin, nullptr);
		// The script has to be strictly older: 2000 against 2000 already counts as out of date.
		EXPECT_FALSE(sieve_binary_up_to_date(sbin));
		EXPECT_FALSE(sieve_binary_script_older(sbin, touched));
		// script_at() rewrote the same file, but the first script object still carries the time
		// 1000 from its creation.
		EXPECT_TRUE(sieve_binary_script_older(sbin, script));
		sieve_binary_unref(&sbin);
		sieve_script_unref(&touched);
	}
	sieve_script_unref(&script);
	EXPECT_EQ(handler.text(), "");
}

TEST_F(SieveBinaryFile, UnreadableFiles)
{
	std::string plain = dir.write("plain", "x");

	// Some file systems give a directory the size of its entries: make it more than a header.
	(void)dir.write("a-file-whose-long-name-makes-the-directory-large-enough", "");

	// A missing binary is an ordinary situation and gives NULL without a message, while other
	// failures are logged. A directory can be opened for reading, so it fails only at the first
	// read.
	const struct {
		std::string path;
		std::string log;
	} cases[] = {
		{ path("none.svbin"), "" },
		{ plain + "/x.svbin",
		  "Error: sieve: binary open(" + plain + "/x.svbin) failed: Not a directory\n" },
		{ dir.path(),
		  "Error: sieve: failed to read from binary " + dir.path() + ": Is a directory\n"
		  "Error: sieve: opened binary " + dir.path() +
		  " is not even large enough to contain a header.\n" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		log_capture log;

		EXPECT_EQ(sieve_binary_open(c.path.c_str(), NULL), nullptr);
		EXPECT_EQ(log.text(), c.log);
	}
}

// The save writes a temporary file and renames it to the target. The rename replaces the link
// itself, so the file it pointed to keeps its contents.
TEST_F(SieveBinaryFile, SaveReplacesASymbolicLink)
{
	std::string target = dir.write("target", "precious");
	struct sieve_binary *sbin = keep_binary(NULL);
	struct stat st;

	ASSERT_EQ(symlink(target.c_str(), path("link.svbin").c_str()), 0);
	ASSERT_TRUE(sieve_binary_save(sbin, path("link.svbin").c_str()));
	EXPECT_EQ(read_file(target), "precious");
	// lstat() looks at the name itself; stat() would follow a link and report a regular file
	// either way.
	ASSERT_EQ(lstat(path("link.svbin").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(file_bytes(path("link.svbin")), keep_file());
	sieve_binary_unref(&sbin);
}

struct save_failure_case {
	const char *name;
	// Prepares the directory and returns the path to save to.
	std::string (*prepare)(const std::string &dir);
	// The log text starts so.
	std::string (*log)(const std::string &dir);
};

// The first case fails when the temporary file is created, the second only at the rename, when
// that file is already written and has to be removed again.
TEST_F(SieveBinaryFile, SaveFailuresLeaveNothing)
{
	const save_failure_case cases[] = {
		{ "no directory",
		  [](const std::string &d) { return d + "/none/x.svbin"; },
		  [](const std::string &d) {
			  return "Error: sieve: open(" + d + "/none/x.svbin.tmp.";
		  } },
		{ "target is a directory",
		  [](const std::string &d) {
			  // A file can't be renamed over a directory, so the save gets as far as its last
			  // step.
			  mkdir((d + "/x.svbin").c_str(), 0700);
			  mkdir((d + "/x.svbin/sub").c_str(), 0700);
			  return d + "/x.svbin";
		  },
		  [](const std::string &d) { return "Error: sieve: rename(" + d + "/x.svbin.tmp."; } },
	};

	for (const save_failure_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_dir work;
		std::string target = c.prepare(work.path());
		// Taken after the preparation, so the comparison below shows just what the save left
		// behind.
		std::vector<std::string> entries = dir_entries(work.path());
		struct sieve_binary *sbin = keep_binary(NULL);
		log_capture log;

		EXPECT_FALSE(sieve_binary_save(sbin, target.c_str()));
		// rfind() with position 0 tests for a prefix. Only the start is compared because the rest
		// of the temporary name varies.
		EXPECT_EQ(log.text().rfind(c.log(work.path()), 0), 0u) << log.text();
		EXPECT_EQ(dir_entries(work.path()), entries);
		EXPECT_EQ(sieve_binary_path(sbin), nullptr);
		sieve_binary_unref(&sbin);
	}

	struct sieve_binary *sbin = keep_binary(NULL);
	log_capture log;

	// The default path is derived from the script, so without a script and a path the save has to
	// give up.
	EXPECT_FALSE(sieve_binary_save(sbin, NULL));
	EXPECT_EQ(log.text(), "Error: sieve: cannot determine default binary save path "
			      "with missing script object\n");
	sieve_binary_unref(&sbin);
}

// Run in a child as nobody: neither the temporary file nor the binary can be created.
TEST_F(SieveBinaryFile, SaveWithoutPermission)
{
	struct passwd *pw = getpwnam("nobody");

	// Only root may switch to another user.
	if (pw == NULL || geteuid() != 0)
		GTEST_SKIP() << "needs root and the user nobody";
	// Lets the other user enter the directory but not create files in it.
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

	// Giving up root can't be undone in this process, so it happens in a child.
	pid_t pid = fork();

	ASSERT_NE(pid, -1);
	if (pid == 0) {
		// The group goes first: after setuid() the process would no longer be allowed to change
		// it.
		if (setgid(pw->pw_gid) < 0 || setuid(pw->pw_uid) < 0)
			_exit(2);

		struct sieve_binary *sbin = keep_binary(NULL);
		log_capture log;
		std::string target = dir.path() + "/x.svbin";
		bool saved = sieve_binary_save(sbin, target.c_str());
		std::string expected = "Error: sieve: open(" + target + ".tmp.";

		// _exit() skips exit handlers and destructors, so the child neither reports test results
		// nor cleans up what the parent still uses. Status 0 means as expected, 1 a wrong result,
		// and 2 that the preparation failed.
		_exit(!saved && log.text().rfind(expected, 0) == 0 &&
		      log.text().find("Permission denied") != std::string::npos ? 0 : 1);
	}

	int status;

	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
}

// A file size limit makes the writes fail part way; the temporary file goes.
TEST_F(SieveBinaryFile, WriteFailure)
{
	// In a child because a lowered hard limit stays with the process and would affect the tests
	// that follow.
	pid_t pid = fork();

	ASSERT_NE(pid, -1);
	if (pid == 0) {
		// The file needs 67 bytes, so the limit of 20 is reached after the header, within the
		// first index record.
		struct rlimit limit = { 20, 20 };

		// By default this signal ends the process. When it is ignored, the write fails with "File
		// too large" and the save can handle the error.
		signal(SIGXFSZ, SIG_IGN);
		if (setrlimit(RLIMIT_FSIZE, &limit) < 0)
			_exit(2);

		struct sieve_binary *sbin = keep_binary(NULL);
		log_capture log;
		std::string target = dir.path() + "/x.svbin";
		bool saved = sieve_binary_save(sbin, target.c_str());
		std::string expected = "Error: sieve: write(" + target + ".tmp.";

		_exit(!saved && log.text().rfind(expected, 0) == 0 &&
		      log.text().find("failed for binary save: File too large\n") !=
		      std::string::npos ? 0 : 1);
	}

	int status;

	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The temporary file had been created and partly written, so an empty directory shows that the
	// failed save removed it.
	EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{});
}

} // namespace
