// Substring search of a key over the decoded text of a message: its headers and text bodies.
// Matching is in decomposed titlecase, so case and compatibility forms do not matter.
#ifndef MESSAGE_SEARCH_H
#define MESSAGE_SEARCH_H

struct istream;
struct message_block;
struct message_part;
struct message_search_context;

enum message_search_flags {
	// search only the bodies
	MESSAGE_SEARCH_FLAG_SKIP_HEADERS = 0x01,
};

// 1 with a new context; 0 when charset is not supported; -1 when key is not
// valid in charset (also when it ends inside a character). An empty key is
// found in anything.
int message_search_init(const char *key, const char *charset,
			enum message_search_flags flags,
			struct message_search_context **ctx_r);
void message_search_deinit(struct message_search_context **ctx);

// Feeds one block of the MIME parser; TRUE once the key was found.
bool message_search_more(struct message_search_context *ctx,
			 const struct message_block *raw_block);
// Feeds a block that is already decoded (in decomposed titlecase); every
// header line and body block is searched.
bool message_search_more_decoded(struct message_search_context *ctx,
				 const struct message_block *block);

// Searches a whole blocking message stream, walking parts when given.
// 1 found, 0 not found, -1 on a read error (stream_errno set) or when parts
// did not match the message (stream_errno 0).
int message_search_msg(struct message_search_context *ctx,
		       struct istream *input, struct message_part *parts);

// Starts over, as at a new part.
void message_search_reset(struct message_search_context *ctx);

#endif
