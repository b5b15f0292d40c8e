// The compact byte form of a part tree, as the mailbox cache keeps it, and its checked reading.
// Reading never trusts the data: every field, position, size and child count is checked.
#ifndef MESSAGE_PART_SERIALIZE_H
#define MESSAGE_PART_SERIALIZE_H

#include "lib.h"
#include "buffer.h"

struct message_part;

// Appends part, its children and its following siblings to dest.
void message_part_serialize(const struct message_part *part, buffer_t *dest);

// The tree from the first size bytes of data, parts from pool; NULL with
// *error_r set when the data is damaged.
struct message_part *
message_part_deserialize(pool_t pool, const void *data, size_t size,
			 const char **error_r);

#endif
