// The compact byte form of a part tree, as the mailbox cache keeps it, and its checked reading.
// Both directions walk the tree without recursion, so any depth of nesting is safe.
#include "lib.h"
#include "buffer.h"
#include "message-parser.h"
#include "message-part-serialize.h"

// flags, position and four sizes: what every child takes at least
#define MIN_SERIALIZED_CHILD_SIZE (4 + 5 * 8)

// Packs a tree of message parts into a flat run of bytes and rebuilds the tree from such bytes.
// Parts are stored in pre-order, each followed by its children, and a part's flags decide which
// optional fields it has. When reading, read_part takes one part's fields while deserialize_tree
// links the parts and keeps a stack of the levels still open. Both work on this context: data
// moves forward to end, pos never goes back, and error, once set, makes the whole read fail.
struct deserialize_context {
	pool_t pool;
	const unsigned char *data, *end;
	// the lowest position the next part may have
	uoff_t pos;
	const char *error;
};

// The line count is stored for these types only; for other parts it is dropped on writing and
// comes back as 0. Writer and reader both ask this function, so their layouts agree.
static bool part_has_lines(enum message_part_flags flags)
{
	return (flags & (MESSAGE_PART_FLAG_TEXT | MESSAGE_PART_FLAG_MESSAGE_RFC822)) != 0;
}

static bool part_has_children_field(enum message_part_flags flags)
{
	return (flags & (MESSAGE_PART_FLAG_MULTIPART |
			 MESSAGE_PART_FLAG_MESSAGE_RFC822)) != 0;
}

// Fields go out as they lie in memory, so the bytes are in the host's byte order. The root has no
// position field and is read back with position 0: a plain text root takes 4 + 4 * 8 + 4 = 40
// bytes, the same part as a child 48.
static void serialize_part(const struct message_part *part, bool root,
			   buffer_t *dest)
{
	uint32_t flags = part->flags;

	buffer_append(dest, &flags, sizeof(flags));
	if (!root)
		buffer_append(dest, &part->physical_pos, sizeof(part->physical_pos));
	buffer_append(dest, &part->header_size.physical_size,
		      sizeof(part->header_size.physical_size));
	buffer_append(dest, &part->header_size.virtual_size,
		      sizeof(part->header_size.virtual_size));
	buffer_append(dest, &part->body_size.physical_size,
		      sizeof(part->body_size.physical_size));
	buffer_append(dest, &part->body_size.virtual_size,
		      sizeof(part->body_size.virtual_size));
	if (part_has_lines(part->flags)) {
		uint32_t lines = part->body_size.lines;
		buffer_append(dest, &lines, sizeof(lines));
	}
	if (part_has_children_field(part->flags)) {
		uint32_t count = 0;
		for (const struct message_part *child = part->children;
		     child != NULL; child = child->next)
			count++;
		buffer_append(dest, &count, sizeof(count));
	} else {
		i_assert(part->children == NULL);
	}
}

void message_part_serialize(const struct message_part *part, buffer_t *dest)
{
	unsigned int depth = 0;

	for (;;) {
		serialize_part(part, depth == 0, dest);
		if (part->children != NULL) {
			part = part->children;
			depth++;
			continue;
		}
		// After a leaf, climb until some ancestor has a sibling left; running out at depth 0 ends
		// the walk.
		while (part->next == NULL) {
			if (depth == 0)
				return;
			part = part->parent;
			depth--;
		}
		part = part->next;
	}
}

static bool read_field(struct deserialize_context *ctx, void *dest, size_t size)
{
	// Comparing with the bytes left avoids forming a pointer past the end. The copy goes through
	// memcpy because 8-byte fields follow 4-byte ones and may be unaligned.
	if ((size_t)(ctx->end - ctx->data) < size) {
		ctx->error = "Not enough data";
		return false;
	}
	memcpy(dest, ctx->data, size);
	ctx->data += size;
	return true;
}

static bool part_body_start(const struct message_part *part, uoff_t *start_r)
{
	return !__builtin_add_overflow(part->physical_pos,
				       part->header_size.physical_size, start_r);
}

static bool part_end(const struct message_part *part, uoff_t *end_r)
{
	uoff_t start;

	return part_body_start(part, &start) &&
		!__builtin_add_overflow(start, part->body_size.physical_size, end_r);
}

// One part's fields; *children_r is its child count.
static struct message_part *
read_part(struct deserialize_context *ctx, struct message_part *parent,
	  uint32_t *children_r)
{
	struct message_part *part = p_new(ctx->pool, struct message_part, 1);
	uint32_t flags, lines = 0, children = 0;
	uoff_t end;

	part->parent = parent;
	if (!read_field(ctx, &flags, sizeof(flags)))
		return NULL;
	part->flags = (enum message_part_flags)flags;
	if (parent != NULL) {
		if (!read_field(ctx, &part->physical_pos, sizeof(part->physical_pos)))
			return NULL;
		if (part->physical_pos < ctx->pos) {
			ctx->error = "physical_pos less than expected";
			return NULL;
		}
	}

	if (!read_field(ctx, &part->header_size.physical_size,
			sizeof(part->header_size.physical_size)) ||
	    !read_field(ctx, &part->header_size.virtual_size,
			sizeof(part->header_size.virtual_size)))
		return NULL;
	if (part->header_size.virtual_size < part->header_size.physical_size) {
		ctx->error = "header_size.virtual_size too small";
		return NULL;
	}
	if (!read_field(ctx, &part->body_size.physical_size,
			sizeof(part->body_size.physical_size)) ||
	    !read_field(ctx, &part->body_size.virtual_size,
			sizeof(part->body_size.virtual_size)))
		return NULL;
	if (part_has_lines(part->flags) &&
	    !read_field(ctx, &lines, sizeof(lines)))
		return NULL;
	part->body_size.lines = lines;
	if (part->body_size.virtual_size < part->body_size.physical_size) {
		ctx->error = "body_size.virtual_size too small";
		return NULL;
	}
	// Checked once here, which is why deserialize_tree can ignore the results of part_end and
	// part_body_start.
	if (!part_end(part, &end)) {
		ctx->error = "part size overflows";
		return NULL;
	}

	// With 100 bytes left, at most 100 / 44 = 2 children are accepted, so a huge count fails
	// before any child is allocated.
	if (part_has_children_field(part->flags)) {
		if (!read_field(ctx, &children, sizeof(children)))
			return NULL;
		// every child takes bytes of its own
		if (children > (size_t)(ctx->end - ctx->data) / MIN_SERIALIZED_CHILD_SIZE) {
			ctx->error = "Not enough data";
			return NULL;
		}
	}
	if ((part->flags & MESSAGE_PART_FLAG_MESSAGE_RFC822) != 0) {
		if (children == 0) {
			ctx->error = "message/rfc822 part has no children";
			return NULL;
		}
		if (children > 1) {
			ctx->error = "message/rfc822 part has multiple children";
			return NULL;
		}
	}
	*children_r = children;
	return part;
}

// A part whose children are being read.
struct deserialize_level {
	struct message_part *part;
	// where the next child is linked
	struct message_part **next_link;
	uint32_t children_left;
};

// Looked up anew after each push or pop, since appending may move the buffer and leave older level
// pointers stale.
static struct deserialize_level *deserialize_top(buffer_t *stack)
{
	if (stack->used == 0)
		return NULL;
	return (struct deserialize_level *)buffer_get_modifiable_data(stack, NULL) +
		(stack->used / sizeof(struct deserialize_level) - 1);
}

static struct message_part *deserialize_tree(struct deserialize_context *ctx)
{
	buffer_t *stack = buffer_create_dynamic(default_pool,
		16 * sizeof(struct deserialize_level));
	struct deserialize_level *top = NULL;
	struct message_part *root = NULL, *part;
	uint32_t children;
	uoff_t end;

	// Example: a root with a 100-byte header and a 500-byte body sets pos to 100. A child at 150
	// with 20 + 80 bytes moves it to 250, the lowest position for the next sibling. After the last
	// child, pos must not be beyond the root's end at 600.
	do {
		part = read_part(ctx, top == NULL ? NULL : top->part, &children);
		if (part == NULL)
			break;
		if (top == NULL)
			root = part;
		else {
			*top->next_link = part;
			// The link lies in the part, not in the stack, so it stays valid when the stack grows.
			top->next_link = &part->next;
			top->children_left--;
		}

		(void)part_end(part, &end);
		if (children > 0) {
			struct deserialize_level level = { part, &part->children, children };

			buffer_append(stack, &level, sizeof(level));
			(void)part_body_start(part, &ctx->pos);
		} else {
			// a sibling may not overlap what this part covers
			ctx->pos = end;
		}

		// leave every part whose children are all read
		while ((top = deserialize_top(stack)) != NULL && top->children_left == 0) {
			(void)part_end(top->part, &end);
			if (ctx->pos > end) {
				ctx->error = "child part location exceeds our size";
				break;
			}
			// The parent's next sibling has to start behind the whole parent, not just behind its
			// last child.
			ctx->pos = end;
			buffer_set_used_size(stack, stack->used - sizeof(*top));
		}
	} while (top != NULL && ctx->error == NULL);

	buffer_free(&stack);
	return ctx->error == NULL ? root : NULL;
}

struct message_part *
message_part_deserialize(pool_t pool, const void *data, size_t size,
			 const char **error_r)
{
	struct deserialize_context ctx;
	struct message_part *root;

	memset(&ctx, 0, sizeof(ctx));
	ctx.pool = pool;
	ctx.data = (const unsigned char *)data;
	ctx.end = ctx.data + size;

	root = deserialize_tree(&ctx);
	// Leftover bytes mean the data is not exactly one tree, so it is refused even though each part
	// passed.
	if (root != NULL && ctx.data != ctx.end) {
		ctx.error = "Too much data";
		root = NULL;
	}
	if (root == NULL)
		*error_r = ctx.error;
	return root;
}
