// Fresh UID validity values for new mailboxes, unique under one root even across processes:
// a file holding the last value and a marker file beside it whose atomic rename hands it out.
// Never fails and never gives 0: problems are logged and the clock is the fallback.
#ifndef MAILBOX_UIDVALIDITY_H
#define MAILBOX_UIDVALIDITY_H

#include <cstdint>

uint32_t mailbox_uidvalidity_next(const char *path);

#endif
