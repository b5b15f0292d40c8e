// Copying into a maildir: a hard link of the source file into tmp/ when the storage
// allows it and both mailboxes create files alike, else the generic copy that reads
// and saves the message. The program's input file (a raw mailbox) is always copied, so
// that the stored message has the mailbox's owner and mode and later edits of the
// input never change it. Link failures that forbid linking fall back to copying.
#include "lib.h"
#include "nfs-workarounds.h"
#include "mail-copy.h"
#include "maildir-uidlist.h"
#include "maildir-filename.h"
#include "maildir-save.h"

#include <cerrno>
#include <unistd.h>

struct hardlink_ctx {
	string_t *dest_path;
	const char *dest_fname;
	unsigned int base_end_pos;

	bool size_set:1;
	bool vsize_set:1;
	bool success:1;
	bool preserve_filename:1;
};

static int do_hardlink(struct maildir_mailbox *mbox, const char *path, void *context)
{
	struct hardlink_ctx *ctx = (struct hardlink_ctx *)context;
	struct mail_storage *storage = &mbox->storage->storage;
	const char *fname;
	uoff_t size;
	int ret;

	if (!ctx->preserve_filename && !ctx->vsize_set) {
		fname = strrchr(path, '/');
		fname = fname == NULL ? path : fname + 1;
		if (maildir_filename_get_size(fname, MAILDIR_UIDLIST_REC_EXT_VSIZE, &size)) {
			// keep the W size of the source name: readers need not open the file
			str_insert(ctx->dest_path, ctx->base_end_pos,
				   t_strdup_printf(",%c=%llu", MAILDIR_UIDLIST_REC_EXT_VSIZE,
						   (unsigned long long)size));
			ctx->vsize_set = true;
			const char *full = str_c(ctx->dest_path);
			ctx->dest_fname = strrchr(full, '/') + 1;
		}
	}

	if ((storage->flags & MAIL_STORAGE_FLAG_NFS_FLUSH_STORAGE) != 0)
		ret = nfs_safe_link(path, str_c(ctx->dest_path), false);
	else
		ret = link(path, str_c(ctx->dest_path));
	if (ret == 0) {
		ctx->success = true;
		return 1;
	}
	switch (errno) {
	case ENOENT:
		return 0;
	case EPERM: case EACCES: case EEXIST: case EXDEV: case EMLINK:
		return 1;
	default:
		break;
	}
	if (MAILDIR_ERRNO_NOSPACE(errno)) {
		mail_storage_set_error(storage, MAIL_ERROR_NOSPACE, "Not enough disk space");
		return -1;
	}
	mail_storage_set_critical(storage, "link(%s, %s) failed: %m", path, str_c(ctx->dest_path));
	return -1;
}

// 1 linked, 0 not possible (copy instead), -1 error.
static int maildir_copy_hardlink(struct maildir_transaction_context *t, struct mail *mail,
				 enum mail_flags flags, struct mail_keywords *keywords,
				 struct mail *dest_mail)
{
	struct maildir_mailbox *dest_mbox = (struct maildir_mailbox *)t->ictx.ibox;
	struct maildir_mailbox *src_mbox = (struct maildir_mailbox *)mail->box;
	struct hardlink_ctx ctx;
	const char *fname = NULL;

	i_assert((t->ictx.flags & MAILBOX_TRANSACTION_FLAG_EXTERNAL) != 0);
	(void)maildir_save_alloc(&t->ictx.mailbox_ctx);
	if (dest_mbox->ibox.keep_recent)
		flags |= MAIL_RECENT;
	else
		flags &= ~MAIL_RECENT;

	memset(&ctx, 0, sizeof(ctx));
	if (dest_mbox->storage->copy_preserve_filename && mail->uid != 0 &&
	    maildir_uidlist_refresh(dest_mbox->uidlist) >= 0) {
		enum maildir_uidlist_rec_flag src_flags;
		const char *src_fname =
			maildir_uidlist_lookup(src_mbox->uidlist, mail->uid, &src_flags);
		if (src_fname != NULL &&
		    maildir_uidlist_get_full_filename(dest_mbox->uidlist, src_fname) == NULL) {
			const char *p = strchr(src_fname, MAILDIR_INFO_SEP);
			fname = p == NULL ? src_fname : t_strdup_until(src_fname, p);
			ctx.preserve_filename = true;
		}
	}
	if (fname == NULL)
		fname = maildir_filename_generate();

	ctx.dest_path = t_str_new(512);
	str_printfa(ctx.dest_path, "%s/tmp/%s", dest_mbox->path, fname);
	ctx.base_end_pos = str_len(ctx.dest_path);
	ctx.dest_fname = fname;

	if (maildir_file_do(src_mbox, mail->uid, do_hardlink, &ctx) < 0)
		return -1;
	if (!ctx.success)
		return 0;
	(void)maildir_save_add(t, ctx.dest_fname, flags, keywords, dest_mail);
	return 1;
}

int maildir_copy(struct mailbox_transaction_context *_t, struct mail *mail,
		 enum mail_flags flags, struct mail_keywords *keywords,
		 struct mail *dest_mail)
{
	struct maildir_transaction_context *t = (struct maildir_transaction_context *)_t;
	struct maildir_mailbox *mbox = (struct maildir_mailbox *)t->ictx.ibox;
	struct mailbox *src = mail->box;
	int ret;

	// a raw message is the program's input: never linked, always copied
	if (mbox->storage->copy_with_hardlinks &&
	    strcmp(src->storage->name, MAILDIR_STORAGE_NAME) == 0 &&
	    src->file_create_mode == mbox->ibox.box.file_create_mode &&
	    src->file_create_gid == mbox->ibox.box.file_create_gid) {
		T_BEGIN {
			ret = maildir_copy_hardlink(t, mail, flags, keywords, dest_mail);
		} T_END;
		if (ret != 0)
			return ret > 0 ? 0 : -1;
	}
	return mail_storage_copy(_t, mail, flags, keywords, dest_mail);
}
