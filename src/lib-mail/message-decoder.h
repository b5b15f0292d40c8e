// Turns the blocks of the MIME parser into decoded blocks: header values in UTF-8, bodies
// freed of their transfer encoding and converted from their charset. Never fails on bad input.
#ifndef MESSAGE_DECODER_H
#define MESSAGE_DECODER_H

struct message_block;
struct message_decoder_context;

// With dtcase all output (header names too) is in decomposed titlecase.
struct message_decoder_context *message_decoder_init(bool dtcase);
void message_decoder_deinit(struct message_decoder_context **ctx);

// TRUE with the decoded form of input in *output (same part; valid until the
// next call); FALSE when input yields nothing to hand out. A header line's
// decoded value is its full_value (value_len is 0). A header line that
// continues is marked use_full_value and comes out with the field's last line.
bool message_decoder_decode_next_block(struct message_decoder_context *ctx,
				       const struct message_block *input,
				       struct message_block *output);

// Back to UTF-8 text without transfer encoding, forgetting undecoded tails.
void message_decoder_decode_reset(struct message_decoder_context *ctx);

#endif
