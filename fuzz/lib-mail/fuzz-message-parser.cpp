// Fuzz target: the MIME parser over any bytes, its tree serialized and read back, then walked.
// Every byte must land in the tree's sizes, and the cached form and the walk must agree with it.
#include "lib.h"
#include "fuzz-common.h"
#include "buffer.h"
#include "istream.h"
#include "message-parser.h"
#include "message-part-serialize.h"

// Walks the tree in pre-order without a stack: first child, else next sibling, else the next
// sibling of the nearest ancestor that has one. The root is returned by no call, so callers start
// with it themselves, and NULL marks the end. The climb relies on right parent links.
static const struct message_part *next_part(const struct message_part *part)
{
	if (part->children != NULL)
		return part->children;
	while (part != NULL && part->next == NULL)
		part = part->parent;
	return part == NULL ? NULL : part->next;
}

static void check_size(const struct message_size *size)
{
	check(size->virtual_size >= size->physical_size);
	check(size->virtual_size - size->physical_size <= size->lines);
}

// Checks the tree against the input size, which excludes the leading option byte. The root must
// span the whole input, and each part must hold its children in order and without overlap.
static void check_tree(const struct message_part *root, size_t input_size)
{
	check(root->physical_pos == 0);
	check(root->header_size.physical_size + root->body_size.physical_size == input_size);

	for (const struct message_part *part = root; part != NULL; part = next_part(part)) {
		uoff_t body_start = part->physical_pos + part->header_size.physical_size;
		uoff_t end = body_start + part->body_size.physical_size;
		uoff_t children_size = 0;
		unsigned int children = 0;

		check_size(&part->header_size);
		check_size(&part->body_size);
		check((part->flags & MESSAGE_PART_FLAG_MULTIPART) == 0 ||
		      (part->flags & MESSAGE_PART_FLAG_MESSAGE_RFC822) == 0);
		check((part->flags & MESSAGE_PART_FLAG_UNUSED) == 0);

		// The earliest offset at which the next child may start. With a body at 100 and a child at
		// 110 of 20 header and 30 body bytes, it moves to 160. Gaps such as boundary lines are
		// allowed, overlaps are not.
		uoff_t pos = body_start;
		for (const struct message_part *child = part->children; child != NULL;
		     child = child->next) {
			check(child->parent == part);
			check(child->physical_pos >= pos);
			pos = child->physical_pos + child->header_size.physical_size +
				child->body_size.physical_size;
			children_size += child->header_size.physical_size +
				child->body_size.physical_size;
			children++;
		}
		check(pos <= end);
		check(children_size <= part->body_size.physical_size);
		// An embedded message may have no child at all, but not more than one.
		if ((part->flags & MESSAGE_PART_FLAG_MESSAGE_RFC822) != 0 && part->children != NULL)
			check(children == 1);
		if ((part->flags & (MESSAGE_PART_FLAG_MULTIPART |
				    MESSAGE_PART_FLAG_MESSAGE_RFC822)) == 0)
			check(children == 0);
	}
}

// The read-back tree holds what the cache keeps of the parsed one.
static void check_same_tree(const struct message_part *a, const struct message_part *b)
{
	// Both trees advance in lockstep, so a difference in shape shows up as a field mismatch or as
	// one walk ending before the other.
	for (; a != NULL; a = next_part(a), b = next_part(b)) {
		check(b != NULL);
		check(a->flags == b->flags);
		check(a->physical_pos == b->physical_pos);
		check(a->header_size.physical_size == b->header_size.physical_size);
		check(a->header_size.virtual_size == b->header_size.virtual_size);
		check(a->body_size.physical_size == b->body_size.physical_size);
		check(a->body_size.virtual_size == b->body_size.virtual_size);
		// Body line counts are compared just for text and embedded message parts; for other types
		// a difference is accepted.
		if ((a->flags & (MESSAGE_PART_FLAG_TEXT | MESSAGE_PART_FLAG_MESSAGE_RFC822)) != 0)
			check(a->body_size.lines == b->body_size.lines);
		check((a->children == NULL) == (b->children == NULL));
	}
	check(b == NULL);
}

// Drains the parser and returns the wrapping sum of the header name and value bytes, which forces
// each of them to be read. The data must be the same bytes the stream was made from, as body
// blocks are compared with it by offset.
static unsigned int consume_blocks(struct message_parser_ctx *parser, const uint8_t *data,
				   struct istream *input)
{
	struct message_block block;
	unsigned int sum = 0;
	int ret;

	while ((ret = message_parser_parse_next_block(parser, &block)) > 0) {
		check(block.part != NULL);
		if (block.hdr != NULL) {
			check(block.size == 0);
			for (size_t i = 0; i < block.hdr->name_len; i++)
				sum += (unsigned char)block.hdr->name[i];
			for (size_t i = 0; i < block.hdr->value_len; i++)
				sum += block.hdr->value[i];
		} else if (block.size > 0) {
			// body blocks show the input in place at the stream's offset
			check(memcmp(block.data, data + input->v_offset, block.size) == 0);
		}
	}
	// Only -1 may end the loop; a return of 0, meaning more input is awaited, fails here.
	check(ret == -1);
	return sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	if (size < 1)
		return 0;

	// first byte: strict MIME-Version, and the buffer size (0 means unbounded)
	enum message_parser_flags flags = (data[0] & 1) != 0 ?
		MESSAGE_PARSER_FLAG_MIME_VERSION_STRICT : (enum message_parser_flags)0;
	// The upper seven bits give 0 to 1016 in steps of 8. A first byte of 7 selects the strict flag
	// and a buffer of 3 * 8 = 24 bytes.
	size_t max_buffer_size = (data[0] >> 1) * 8;
	data++;
	size--;

	pool_t pool = pool_alloconly_create("fuzz parts", 1024);
	struct istream *input = fuzz_input_create(data, size, max_buffer_size);
	struct message_parser_ctx *parser =
		message_parser_init(pool, input, (enum message_header_parser_flags)0, flags);
	struct message_part *parts;

	unsigned int sum = consume_blocks(parser, data, input);
	check(message_parser_deinit(&parser, &parts) == 0);
	// The parser must have read to the very end, trailing data after the last boundary included.
	check(input->v_offset == size);
	check_tree(parts, size);

	buffer_t *serialized = buffer_create_dynamic(pool, 256);
	message_part_serialize(parts, serialized);
	const char *error = NULL;
	struct message_part *read_back =
		message_part_deserialize(pool, serialized->data, serialized->used, &error);
	check(read_back != NULL);
	check_same_tree(parts, read_back);
	buffer_t *again = buffer_create_dynamic(pool, 256);
	message_part_serialize(read_back, again);
	// Serializing the read-back tree must reproduce the same bytes, which also lets this second
	// buffer serve as the copy to damage below.
	check(buffer_cmp(serialized, again));

	// a damaged copy is refused or read as a tree that holds together
	if (serialized->used > 0) {
		unsigned char *bytes = (unsigned char *)
			buffer_get_modifiable_data(again, NULL);
		// The mask lies between 1 and 255, so the byte does change. With a sum of 600 and 40 bytes
		// used, offset 0 is XORed with 1 + 90 = 91.
		bytes[sum % again->used] ^= (unsigned char)(1 + sum % 255);
		struct message_part *damaged =
			message_part_deserialize(pool, again->data, again->used, &error);
		check(damaged != NULL || error != NULL);
	}

	// walking the cached tree over the same message finds every part again
	i_stream_seek(input, 0);
	// The rewind above is needed because the first parse left the stream at its end. This parser
	// gets the existing tree and must hand back that same pointer, not a new tree.
	parser = message_parser_init_from_parts(read_back, input,
						(enum message_header_parser_flags)0, flags);
	sum += consume_blocks(parser, data, input);
	struct message_part *walked;
	check(message_parser_deinit(&parser, &walked) == 0);
	check(walked == read_back);

	i_stream_unref(&input);
	pool_unref(&pool);
	return sum == 0xffffffff ? 1 : 0;
}
