// The input message as an ordinary mail object: a message file, standard input or text in
// memory opened as the one message of a raw mailbox under an internal user of its own.
// Every failure is fatal: the process logs the reason, with its cause, and exits with 89.
#ifndef MAIL_RAW_H
#define MAIL_RAW_H

#include "lib.h"
#include "str.h"

struct mail;
struct mailbox;
struct mailbox_header_lookup_ctx;
struct mailbox_transaction_context;

struct mail_raw {
	pool_t pool;
	struct mail *mail;

	struct mailbox *box;
	struct mailbox_header_lookup_ctx *headers_ctx;
	struct mailbox_transaction_context *trans;
};

// Before the first handle; user is the real user's name.
void mail_raw_init(const char *user);
void mail_raw_deinit(void);

// path NULL or "-": standard input, with a leading mbox From_ line cut off and taken as
// the envelope sender and received time. A relative path names a file relative to the
// current directory.
struct mail_raw *mail_raw_open_file(const char *path);
// The message is the text's bytes; the string must live as long as the handle.
struct mail_raw *mail_raw_open_data(string_t *mail_data);
void mail_raw_close(struct mail_raw *mailr);

#endif
