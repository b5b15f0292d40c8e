// Takes the message ids of Message-ID, In-Reply-To and References values one at a time.
// Only bracketed ids holding an at sign are returned; the cursor never runs past the text's NUL.
#ifndef MESSAGE_ID_H
#define MESSAGE_ID_H

// The next id of the text at *msgid_p without its brackets, on the data
// stack; *msgid_p moves past it. NULL when none is left or *msgid_p is NULL.
const char *message_id_get_next(const char **msgid_p);

#endif
