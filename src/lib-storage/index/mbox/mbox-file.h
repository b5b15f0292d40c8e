// Access to the mbox file of a mailbox: opening and closing the descriptor and the
// reading streams, and positioning the raw stream on a message through the offset kept
// in the index. Failures are recorded on the storage; a wrong index offset is reported
// as 0 so that the caller resynchronises.
#ifndef MBOX_FILE_H
#define MBOX_FILE_H

#include "mbox-storage.h"

// Opens the file (read-write, read-only when it must be): 0, or -1.
int mbox_file_open(struct mbox_mailbox *mbox);
// Closes the streams and the descriptor.
void mbox_file_close(struct mbox_mailbox *mbox);

// Builds the file stream and the raw mbox stream over it, opening the file if needed:
// 0, or -1.
int mbox_file_open_stream(struct mbox_mailbox *mbox);
// Destroys the raw stream and the file stream (a caller's stream is only rewound).
void mbox_file_close_stream(struct mbox_mailbox *mbox);

// The From_ line offset of message seq in view: 1 found, 0 not in the index (the mailbox
// is marked dirty), -1 the message is expunged.
int mbox_file_lookup_offset(struct mbox_mailbox *mbox, struct mail_index_view *view,
			    uint32_t seq, uoff_t *offset_r);
// Positions the raw stream on message seq: 1 positioned, 0 the index offset is wrong
// (resynchronise), -1 error (*deleted_r tells whether because the message is expunged).
int mbox_file_seek(struct mbox_mailbox *mbox, struct mail_index_view *view,
		   uint32_t seq, bool *deleted_r);

#endif
