// Change notification of index mailboxes: inotify watches on the mailbox's paths, and a
// polling timer that compares their modification times. Watches that cannot be had are
// left to the polling; nothing here fails.
#include "lib.h"
#include "ioloop.h"
#include "index-storage.h"

#include <sys/stat.h>

static void index_mailbox_notify(struct index_mailbox *ibox)
{
	ibox->notify_pending = false;
	ibox->notify_last_sent = ioloop_time;
	ibox->box.notify_callback(&ibox->box, ibox->box.notify_context);
}

static void index_mailbox_check_timeout(void *context)
{
	struct index_mailbox *ibox = (struct index_mailbox *)context;
	bool changed = ibox->notify_pending;
	struct stat st;

	for (struct index_notify_file *file = ibox->notify_files; file != NULL;
	     file = file->next) {
		if (stat(file->path, &st) == 0 && file->last_stamp != st.st_mtime) {
			file->last_stamp = st.st_mtime;
			changed = true;
		}
	}
	if (changed)
		index_mailbox_notify(ibox);
}

static void index_mailbox_check_notify(void *context)
{
	struct index_mailbox *ibox = (struct index_mailbox *)context;

	if (ibox->notify_to != NULL)
		timeout_reset(ibox->notify_to);
	// at most once a second from watches; the timer sends what is left pending
	if (ibox->notify_last_sent < ioloop_time)
		index_mailbox_notify(ibox);
	else
		ibox->notify_pending = true;
}

void index_mailbox_check_add(struct index_mailbox *ibox, const char *path)
{
	struct index_notify_file *file;
	struct stat st;
	struct io *io;

	if (io_add_notify(path, index_mailbox_check_notify, ibox, &io) == IO_NOTIFY_ADDED) {
		struct index_notify_io *aio = i_new(struct index_notify_io, 1);

		aio->io = io;
		aio->next = ibox->notify_ios;
		ibox->notify_ios = aio;
	}

	file = i_new(struct index_notify_file, 1);
	file->path = i_strdup(path);
	file->last_stamp = stat(path, &st) < 0 ? 0 : st.st_mtime;
	file->next = ibox->notify_files;
	ibox->notify_files = file;

	if (ibox->notify_to == NULL) {
		ibox->notify_to = timeout_add(ibox->box.notify_min_interval * 1000,
					      index_mailbox_check_timeout, ibox);
	}
}

void index_mailbox_check_remove_all(struct index_mailbox *ibox)
{
	ibox->notify_last_sent = 0;
	while (ibox->notify_files != NULL) {
		struct index_notify_file *file = ibox->notify_files;

		ibox->notify_files = file->next;
		i_free(file->path);
		i_free(file);
	}
	while (ibox->notify_ios != NULL) {
		struct index_notify_io *aio = ibox->notify_ios;

		ibox->notify_ios = aio->next;
		io_remove(&aio->io);
		i_free(aio);
	}
	if (ibox->notify_to != NULL)
		timeout_remove(&ibox->notify_to);
}
