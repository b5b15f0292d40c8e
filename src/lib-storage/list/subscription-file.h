// The subscriptions file of a mailbox list: one storage name per line. Changes write a whole
// new file under a dot-lock and move it into place, so readers see the old or the new file.
// Failures are -1 with the list error set; a failed change leaves the old file as it was.
#ifndef SUBSCRIPTION_FILE_H
#define SUBSCRIPTION_FILE_H

struct mailbox_list;
struct subsfile_list_context;

// Adds (set TRUE) or removes a name. 0 also when nothing had to change.
int subsfile_set_subscribed(struct mailbox_list *list, const char *path,
			    const char *temp_prefix, const char *name, bool set);

// A missing file reads as empty.
struct subsfile_list_context *subsfile_list_init(struct mailbox_list *list, const char *path);
// -1 when the reading failed, else 0; frees the context.
int subsfile_list_deinit(struct subsfile_list_context *ctx);
// The next name, or NULL at the end or on failure.
const char *subsfile_list_next(struct subsfile_list_context *ctx);

#endif
