// Listing the "fs" layout: a walk over the directory tree under the root that reads only the
// directories a pattern can reach, or a walk over the subscribed names. Directory read
// errors and storage failures mark the listing failed: no more names, and -1 at its end.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "imap-match.h"
#include "mail-namespace.h"
#include "mailbox-tree.h"
#include "mailbox-list-subscriptions.h"
#include "mailbox-list-fs.h"

#include <dirent.h>

// The name is borrowed from the directory stream or from entry_fname, so it holds only until the
// next entry of that directory is fetched.
struct list_dir_entry {
	const char *fname;
	enum mailbox_list_file_type type;
};

// One level of the walk. The levels form a stack linked by prev, with the deepest directory on
// top.
struct list_dir_context {
	struct list_dir_context *prev;

	// NULL when only the patterns' literal names are looked up
	DIR *dirp;
	// Entry names are appended to virtual_path without adding a separator, so below the root it
	// ends in one; real_path gets a "/" added instead.
	char *real_path, *virtual_path;

	// An entry put back by list_file, to be handed out again before anything new is read.
	const struct list_dir_entry *next_entry;
	struct list_dir_entry entry;
	// Owned copy of a literal name taken from a pattern; entry.fname points to it.
	char *entry_fname;
	// a mailbox held back until it is known whether it has children
	struct mailbox_info info;

	// Index in valid_patterns of the next pattern to look up when there is no directory stream.
	unsigned int pattern_pos;
	bool delayed_send:1;
};

// The generic context has to stay the first member, since the iterator functions cast its pointer
// back to this type.
struct fs_list_iterate_context {
	struct mailbox_list_iterate_context ctx;

	// Owned copies ended by NULL. Patterns that are just INBOX in any case are not among them;
	// they set inbox_match.
	const char **valid_patterns;
	// NULL when no valid pattern is left.
	struct imap_match_glob *glob;
	struct mailbox_tree_context *subs_tree;
	struct mailbox_tree_iterate_context *tree_iter;
	char sep;

	// Flags of an INBOX that list_file met but set aside; fs_list_next reports it after the walk.
	enum mailbox_info_flags inbox_flags;

	const struct mailbox_info *(*next)(struct fs_list_iterate_context *ctx);

	// Holds the names built during the walk. It is cleared when the next entry is fetched, except
	// while a mailbox is held back.
	pool_t info_pool;
	struct mailbox_info info;
	struct list_dir_context *dir;

	bool inbox_match:1;
	// Found without listed means that INBOX still has to be reported from inbox_flags.
	bool inbox_found:1;
	bool inbox_listed:1;
};

static const struct mailbox_info *fs_list_subs(struct fs_list_iterate_context *ctx);
static const struct mailbox_info *fs_list_next(struct fs_list_iterate_context *ctx);

static bool list_ns_has_inbox(struct fs_list_iterate_context *ctx)
{
	struct mail_namespace *ns = ctx->ctx.list->ns;

	return ns != NULL && (ns->flags & NAMESPACE_FLAG_INBOX) != 0;
}

// -1 when the pattern cannot match below path, 0 when it reaches a '*' there,
// 1 with *pos_r at the rest of the pattern after path.
static int pattern_get_path_pos(struct fs_list_iterate_context *ctx, const char *pattern,
				const char *path, size_t *pos_r)
{
	// With "a/%/c" and path "a/b/", "a/" is matched literally, '%' stays in place over "b", and
	// the separator skips "%/", leaving position 4, the "c".
	size_t i = 0, j = 0;

	// INBOX is compared without regard to case: "inbox/%" and path "INBOX/" both start at 6, which
	// leaves "%".
	if (strncasecmp(path, "INBOX", 5) == 0 && path[5] == ctx->sep &&
	    strncasecmp(pattern, "INBOX", 5) == 0 && pattern[5] == ctx->sep)
		i = j = 6;

	for (; path[j] != '\0'; j++) {
		if (pattern[i] == '*')
			return 0;
		if (pattern[i] == '%') {
			// matches within this level; the separator ends it
			if (path[j] == ctx->sep)
				i += pattern[i + 1] == ctx->sep ? 2 : 1;
			continue;
		}
		if (pattern[i] != path[j])
			return -1;
		i++;
	}
	*pos_r = i;
	return 1;
}

// Tells whether names have to be read from the directory. For "work/a%/b" the root needs only a
// lookup of "work", while "work/" has to be read because its next level holds a wildcard.
static bool list_need_readdir(struct fs_list_iterate_context *ctx, const char *virtual_path)
{
	const char *const *pattern, *rest;
	size_t pos;
	int ret;

	for (pattern = ctx->valid_patterns; *pattern != NULL; pattern++) {
		ret = pattern_get_path_pos(ctx, *pattern, virtual_path, &pos);
		if (ret == 0)
			return true;
		if (ret < 0)
			continue;
		rest = *pattern + pos;
		// The pattern ends at this path, as "%" does for "a/". Reading is still needed to learn
		// whether the held back "a" has children.
		if (*rest == '\0')
			return true;
		for (; *rest != '\0' && *rest != ctx->sep; rest++) {
			if (*rest == '%' || *rest == '*')
				return true;
		}
	}
	return false;
}

// 1 with *dir_r, 0 when there is nothing to read, -1 on failure.
static int list_opendir(struct fs_list_iterate_context *ctx, const char *path,
			const char *virtual_path, struct list_dir_context **dir_r)
{
	struct list_dir_context *dir;
	DIR *dirp = NULL;

	if (*path == '\0')
		path = "/";
	// Without a directory stream the path is not checked here; the lstat calls in
	// list_dir_next_entry find out what exists.
	if (list_need_readdir(ctx, virtual_path)) {
		dirp = opendir(path);
		if (dirp == NULL) {
			// A directory that is gone, unreadable or no directory just has no children to list;
			// list_file can still report its name.
			if (errno == ENOENT || errno == EACCES || errno == ENOTDIR ||
			    errno == ELOOP)
				return 0;
			mailbox_list_set_critical(ctx->ctx.list, "opendir(%s) failed: %m", path);
			return -1;
		}
	}
	dir = i_new(struct list_dir_context, 1);
	dir->dirp = dirp;
	dir->real_path = i_strdup(path);
	dir->virtual_path = i_strdup(virtual_path);
	*dir_r = dir;
	return 1;
}

static void list_dir_context_free(struct list_dir_context *dir)
{
	if (dir->dirp != NULL)
		(void)closedir(dir->dirp);
	i_free(dir->entry_fname);
	i_free(dir->real_path);
	i_free(dir->virtual_path);
	i_free(dir);
}

// The new level is read to its end before its parent goes on, which makes the walk depth first.
static void list_dir_push(struct fs_list_iterate_context *ctx, struct list_dir_context *dir)
{
	dir->prev = ctx->dir;
	ctx->dir = dir;
}

// Errors are only marked in the context, which is returned in any case, so the caller has to end
// it with fs_list_iter_deinit to get the -1 and free it.
struct mailbox_list_iterate_context *
fs_list_iter_init(struct mailbox_list *_list, const char *const *patterns,
		  enum mailbox_list_iter_flags flags)
{
	struct fs_list_iterate_context *ctx;
	struct mail_namespace *ns = _list->ns;
	struct list_dir_context *dir = NULL;
	const char *path, *vpath, *test_pattern, *p, *last;
	unsigned int i, count;
	int ret;

	ctx = i_new(struct fs_list_iterate_context, 1);
	ctx->ctx.list = _list;
	ctx->ctx.flags = flags;
	ctx->info_pool = pool_alloconly_create("fs list", 1024);
	ctx->next = fs_list_next;
	ctx->sep = (flags & MAILBOX_LIST_ITER_VIRTUAL_NAMES) != 0 && ns != NULL ?
		ns->sep : _list->hierarchy_sep;

	count = str_array_length(patterns);
	// The extra zeroed slot is the NULL at which the loops over the patterns stop.
	ctx->valid_patterns = i_new(const char *, count + 1);
	for (i = count = 0; patterns[i] != NULL; i++) {
		test_pattern = patterns[i];
		// The prefix is removed only for the validity check. The stored pattern keeps it, because
		// the walk starts with the prefix as its virtual path.
		if ((flags & MAILBOX_LIST_ITER_VIRTUAL_NAMES) != 0 && ns != NULL &&
		    strncmp(test_pattern, ns->prefix, ns->prefix_len) == 0)
			test_pattern += ns->prefix_len;
		if (strcasecmp(patterns[i], "INBOX") == 0) {
			ctx->inbox_match = true;
			continue;
		}
		if (mailbox_list_is_valid_pattern(_list, test_pattern))
			ctx->valid_patterns[count++] = i_strdup(patterns[i]);
	}
	if (count == 0) {
		// nothing to read or select; at most INBOX is reported
		if ((flags & MAILBOX_LIST_ITER_SELECT_SUBSCRIBED) != 0)
			ctx->inbox_found = ctx->inbox_listed = true;
		return &ctx->ctx;
	}
	ctx->glob = imap_match_init_multiple(default_pool, ctx->valid_patterns, true, ctx->sep);

	if ((flags & (MAILBOX_LIST_ITER_SELECT_SUBSCRIBED |
		      MAILBOX_LIST_ITER_RETURN_SUBSCRIBED)) != 0) {
		ctx->subs_tree = mailbox_tree_init(ctx->sep);
		if (mailbox_list_subscriptions_fill(&ctx->ctx, ctx->subs_tree, ctx->glob,
						    false) < 0) {
			ctx->ctx.failed = true;
			return &ctx->ctx;
		}
	}
	// Selecting subscriptions walks the tree and opens no directory; merely returning them uses
	// the tree for flags during the directory walk.
	if ((flags & MAILBOX_LIST_ITER_SELECT_SUBSCRIBED) != 0) {
		ctx->next = fs_list_subs;
		ctx->tree_iter = mailbox_tree_iterate_init(ctx->subs_tree, NULL,
							   MAILBOX_MATCHED);
		return &ctx->ctx;
	}
	path = _list->set.root_dir;
	vpath = (flags & MAILBOX_LIST_ITER_VIRTUAL_NAMES) != 0 && ns != NULL ? ns->prefix : "";
	// The first pattern that begins with '/' or resolves from '~' sets the root of the whole walk.
	// For "~/mail/%" the last '/' before the wildcard gives "~/mail", whose absolute path is read
	// under the virtual path "~/mail/".
	if ((_list->flags & MAILBOX_LIST_FLAG_FULL_FS_ACCESS) != 0) {
		for (i = 0; i < count; i++) {
			test_pattern = ctx->valid_patterns[i];
			if (*test_pattern == '/') {
				path = "/";
				vpath = "/";
				break;
			}
			if (*test_pattern != '~')
				continue;
			// the literal part up to the last '/' before any wildcard
			last = NULL;
			for (p = test_pattern; *p != '\0' && *p != '%' && *p != '*'; p++) {
				if (*p == '/')
					last = p;
			}
			if (last == NULL)
				continue;
			test_pattern = t_strdup_until(test_pattern, last);
			p = test_pattern;
			if (mailbox_list_try_get_absolute_path(_list, &p)) {
				path = p;
				vpath = t_strconcat(test_pattern, "/", NULL);
				break;
			}
		}
	}
	// A result of 0 leaves the stack empty, and fs_list_next then goes straight to its INBOX
	// steps.
	ret = list_opendir(ctx, path, vpath, &dir);
	if (ret < 0)
		ctx->ctx.failed = true;
	else if (ret > 0)
		list_dir_push(ctx, dir);
	return &ctx->ctx;
}

static enum mailbox_info_flags
fs_list_get_subscription_flags(struct fs_list_iterate_context *ctx, const char *vname)
{
	struct mailbox_node *node;

	if (ctx->subs_tree == NULL)
		return (enum mailbox_info_flags)0;
	node = mailbox_tree_lookup(ctx->subs_tree, vname);
	if (node == NULL)
		return (enum mailbox_info_flags)0;
	// The mask keeps the tree's own markers, such as MAILBOX_MATCHED, out of the reported flags.
	return node->flags & (MAILBOX_SUBSCRIBED | MAILBOX_CHILD_SUBSCRIBED);
}

// "/a/b" gives "/a" and "b"; both "/b" and "b" give an empty directory and "b". The directory part
// may be on the data stack, so it is short-lived.
static void path_split(const char *path, const char **dir_r, const char **fname_r)
{
	const char *p = strrchr(path, '/');

	if (p == NULL) {
		*dir_r = "";
		*fname_r = path;
	} else {
		*dir_r = t_strdup_until(path, p);
		*fname_r = p + 1;
	}
}

// Asks the storage about the mailbox of a storage name. -1 on failure.
static int fs_list_name_is_mailbox(struct fs_list_iterate_context *ctx, const char *name,
				   const char *vname, enum mailbox_info_flags *flags_r)
{
	const char *path, *dir, *fname;

	path = mailbox_list_get_path(ctx->ctx.list, name, MAILBOX_LIST_PATH_TYPE_DIR);
	path_split(path, &dir, &fname);
	return ctx->ctx.list->v.iter_is_mailbox(&ctx->ctx, dir, fname, vname,
						MAILBOX_LIST_FILE_TYPE_UNKNOWN, flags_r);
}

static void inbox_flags_set(struct fs_list_iterate_context *ctx,
			    enum mailbox_info_flags *flags)
{
	struct mail_namespace *ns = ctx->ctx.list->ns;

	// INBOX always exists
	*flags &= ~(MAILBOX_NOSELECT | MAILBOX_NONEXISTENT);
	if (ns != NULL && *ns->prefix != '\0') {
		// INBOX has no children under a prefix
		*flags &= ~MAILBOX_CHILDREN;
		*flags |= MAILBOX_NOINFERIORS;
	}
}

// Fills ctx->info for an INBOX the walk has not met. list_file also calls it just for the flags
// and sets ctx->info again afterwards. On failure fs_list_iter_next drops the result.
static const struct mailbox_info *fs_list_inbox(struct fs_list_iterate_context *ctx)
{
	enum mailbox_info_flags flags = (enum mailbox_info_flags)0;

	ctx->info.ns = ctx->ctx.list->ns;
	ctx->info.name = "INBOX";
	if (fs_list_name_is_mailbox(ctx, "INBOX", "INBOX", &flags) < 0)
		ctx->ctx.failed = true;
	flags |= fs_list_get_subscription_flags(ctx, "INBOX");
	inbox_flags_set(ctx, &flags);
	ctx->info.flags = flags | MAILBOX_NOCHILDREN;
	return &ctx->info;
}

// The paths are compared as text, so a symlink leading to INBOX does not count as INBOX.
static bool list_file_is_inbox(struct fs_list_iterate_context *ctx, const char *dir,
			       const char *fname)
{
	const char *inbox_path, *path;

	inbox_path = mailbox_list_get_path(ctx->ctx.list, "INBOX", MAILBOX_LIST_PATH_TYPE_DIR);
	path = t_strconcat(dir, "/", fname, NULL);
	return strcmp(path, inbox_path) == 0;
}

// 1 with ctx->info to report, 0 to skip the entry, -1 on failure.
static int list_file(struct fs_list_iterate_context *ctx, struct list_dir_context *dir,
		     const struct list_dir_entry *entry)
{
	struct mailbox_list *list = ctx->ctx.list;
	struct list_dir_context *subdir = NULL;
	enum mailbox_info_flags flags = (enum mailbox_info_flags)0;
	enum imap_match_result match, match2;
	const char *fname = entry->fname, *vname, *name;
	int ret;

	if (strcmp(fname, ".") == 0 || strcmp(fname, "..") == 0)
		return 0;

	// The name goes to info_pool because ctx->info may point to it after the data stack frame of
	// this call has ended.
	vname = p_strconcat(ctx->info_pool, dir->virtual_path, fname, NULL);
	match = imap_match(ctx->glob, vname);
	// While a mailbox is held back, a child that matches no pattern matters too, since it proves
	// that the mailbox has children.
	if ((match & (IMAP_MATCH_YES | IMAP_MATCH_CHILDREN)) == 0 && !dir->delayed_send)
		return 0;

	// Tested before the held back mailbox is settled, so that this directory does not count as its
	// child.
	if (list->set.maildir_name != NULL && strcmp(fname, list->set.maildir_name) == 0)
		return 0;

	ret = list->v.iter_is_mailbox(&ctx->ctx, dir->real_path, fname, vname,
				      entry->type, &flags);
	if (ret <= 0)
		return ret;

	if (dir->delayed_send) {
		// the held back mailbox has a child
		dir->delayed_send = false;
		// This call returns the parent, so a child that may match is put back for the next call.
		// Nothing is read from the directory in between, so its name stays valid.
		if ((match & (IMAP_MATCH_YES | IMAP_MATCH_CHILDREN)) != 0)
			dir->next_entry = entry;
		ctx->info = dir->info;
		ctx->info.flags |= MAILBOX_CHILDREN;
		return 1;
	}

	flags |= fs_list_get_subscription_flags(ctx, vname);

	if (list_ns_has_inbox(ctx)) {
		if (strcasecmp(vname, "INBOX") == 0) {
			if (ctx->inbox_listed)
				return 0;
			inbox_flags_set(ctx, &flags);
			// The entry is INBOX itself and cannot have children: its flags are saved and it is
			// reported once the walk is over.
			if ((flags & MAILBOX_NOINFERIORS) != 0 &&
			    list_file_is_inbox(ctx, dir->real_path, fname)) {
				ctx->inbox_found = true;
				ctx->inbox_flags = flags;
				return 0;
			}
			// Other spellings such as "inbox" are not listed as a second INBOX.
			if (strcmp(fname, "INBOX") != 0 || (flags & MAILBOX_NOINFERIORS) != 0)
				return 0;
			// Where mailboxes are files, INBOX itself may lie at another path than this entry. Its
			// flags come from the copy saved above if the walk has met it, otherwise from the
			// storage now.
			if ((list->flags & MAILBOX_LIST_FLAG_MAILBOX_FILES) != 0) {
				if (ctx->inbox_found) {
					flags &= ~(MAILBOX_NOSELECT | MAILBOX_NONEXISTENT);
					flags |= ctx->inbox_flags &
						(MAILBOX_NOSELECT | MAILBOX_NONEXISTENT);
				} else {
					enum mailbox_info_flags inbox = fs_list_inbox(ctx)->flags;

					// fs_list_inbox always sets MAILBOX_NOCHILDREN, which must not be carried over
					// to an entry that may hold children.
					flags |= inbox & ~(MAILBOX_NOSELECT | MAILBOX_NONEXISTENT |
							   MAILBOX_NOCHILDREN |
							   MAILBOX_NOINFERIORS);
				}
			}
			vname = "INBOX";
			ctx->inbox_found = true;
			ctx->inbox_listed = true;
		} else if (strcasecmp(fname, "INBOX") == 0 &&
			   list_file_is_inbox(ctx, dir->real_path, fname) &&
			   (flags & MAILBOX_CHILDREN) == 0) {
			// INBOX's own path met under a longer name, such as "mail/INBOX" with the prefix
			// "mail/". Without children it is left to the INBOX step at the end of fs_list_next,
			// so it does not appear twice.
			return 0;
		}
	}

	ctx->info.ns = list->ns;
	ctx->info.flags = flags;
	if ((flags & MAILBOX_NOINFERIORS) != 0) {
		// Nothing can lie below this entry, so a pattern that only reaches deeper names gives no
		// result.
		if (match != IMAP_MATCH_YES)
			return 0;
		ctx->info.name = vname;
		return 1;
	}

	// the entry may hold children
	name = NULL;
	if (match == IMAP_MATCH_YES) {
		name = vname;
	} else {
		const char *vname_sep = p_strdup_printf(ctx->info_pool, "%s%c", vname, ctx->sep);

		// A pattern may end in the separator: "%/" does not match "work" but matches "work/", and
		// the name is then reported in that form.
		match2 = imap_match(ctx->glob, vname_sep);
		if (match2 == IMAP_MATCH_YES)
			name = vname_sep;
	}
	ctx->info.name = name;

	if ((match & (IMAP_MATCH_YES | IMAP_MATCH_CHILDREN)) == 0)
		return name != NULL ? 1 : 0;

	ret = list_opendir(ctx, t_strconcat(dir->real_path, "/", fname, NULL),
			   t_strdup_printf("%s%c", vname, ctx->sep), &subdir);
	if (ret < 0)
		return -1;
	if (ret > 0) {
		// Pushed before the entry itself is returned; ctx->info already holds the name, so the
		// parent is reported first and its children by later calls.
		list_dir_push(ctx, subdir);
		// Holding back is needed only if the caller wants child flags and the storage has not
		// settled them. The 0 returned makes fs_list_next go on with the new directory.
		if ((ctx->ctx.flags & MAILBOX_LIST_ITER_RETURN_CHILDREN) != 0 &&
		    name != NULL &&
		    (flags & (MAILBOX_CHILDREN | MAILBOX_NOCHILDREN)) == 0) {
			// report it once it is known whether it has children
			subdir->info = ctx->info;
			subdir->delayed_send = true;
			return 0;
		}
	}
	return name != NULL ? 1 : 0;
}

// The next entry of the directory, or NULL when it has no more.
static const struct list_dir_entry *
list_dir_next_entry(struct fs_list_iterate_context *ctx, struct list_dir_context *dir)
{
	const struct list_dir_entry *entry;
	const char *pattern, *rest, *end, *path;
	struct dirent *d;
	struct stat st;
	size_t pos;

	if (dir->next_entry != NULL) {
		entry = dir->next_entry;
		dir->next_entry = NULL;
		return entry;
	}

	if (dir->dirp != NULL) {
		// readdir returns NULL both at the end and on error; only errno, cleared first, tells them
		// apart.
		errno = 0;
		if ((d = readdir(dir->dirp)) == NULL) {
			if (errno != 0) {
				mailbox_list_set_critical(ctx->ctx.list, "readdir(%s) failed: %m",
							  dir->real_path);
				ctx->ctx.failed = true;
			}
			return NULL;
		}
		dir->entry.fname = d->d_name;
		dir->entry.type = mailbox_list_get_file_type(d);
		return &dir->entry;
	}

	// no directory stream: the patterns' literal next levels, each once
	while ((pattern = ctx->valid_patterns[dir->pattern_pos]) != NULL) {
		unsigned int i;
		bool seen = false;

		dir->pattern_pos++;
		if (pattern_get_path_pos(ctx, pattern, dir->virtual_path, &pos) <= 0)
			continue;
		rest = pattern + pos;
		end = strchrnul(rest, ctx->sep);
		i_free(dir->entry_fname);
		dir->entry_fname = i_strdup_until(rest, end);

		// pattern_pos is already advanced, so this covers the patterns before the current one.
		// With "work/a" and "work/b" at the root, the second gives "work" again and is dropped.
		for (i = 0; i + 1 < dir->pattern_pos && !seen; i++) {
			if (pattern_get_path_pos(ctx, ctx->valid_patterns[i],
						 dir->virtual_path, &pos) <= 0)
				continue;
			rest = ctx->valid_patterns[i] + pos;
			end = strchrnul(rest, ctx->sep);
			seen = strlen(dir->entry_fname) == (size_t)(end - rest) &&
				strncmp(dir->entry_fname, rest, (size_t)(end - rest)) == 0;
		}
		if (seen)
			continue;

		path = t_strconcat(dir->real_path, "/", dir->entry_fname, NULL);
		// lstat lets a symlink be passed on as one. Errors here only skip the name, unlike a
		// readdir error, which fails the listing.
		if (lstat(path, &st) < 0) {
			if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP &&
			    errno != EACCES)
				i_error("fs list: lstat(%s) failed: %m", path);
			continue;
		}
		dir->entry.fname = dir->entry_fname;
		dir->entry.type = S_ISREG(st.st_mode) ? MAILBOX_LIST_FILE_TYPE_FILE :
			S_ISDIR(st.st_mode) ? MAILBOX_LIST_FILE_TYPE_DIR :
			S_ISLNK(st.st_mode) ? MAILBOX_LIST_FILE_TYPE_SYMLINK :
			MAILBOX_LIST_FILE_TYPE_UNKNOWN;
		return &dir->entry;
	}
	return NULL;
}

static const struct mailbox_info *fs_list_next(struct fs_list_iterate_context *ctx)
{
	const struct list_dir_entry *entry;
	struct list_dir_context *dir;
	int ret;

	while ((dir = ctx->dir) != NULL) {
		// A held back mailbox still has its name in this pool, so clearing waits until it has been
		// reported.
		if (!dir->delayed_send)
			p_clear(ctx->info_pool);

		entry = list_dir_next_entry(ctx, dir);
		// Has to come before the test of entry, as a read error also gives NULL and would pass for
		// the end of the directory.
		if (ctx->ctx.failed)
			return NULL;
		if (entry != NULL) {
			ret = list_file(ctx, dir, entry);
			if (ret > 0)
				return &ctx->info;
			if (ret < 0) {
				ctx->ctx.failed = true;
				return NULL;
			}
			continue;
		}

		if (dir->delayed_send) {
			// no child was listed
			dir->delayed_send = false;
			// The directory stays on the stack for now; the next call finds it at its end again
			// and removes it.
			ctx->info = dir->info;
			ctx->info.flags |= MAILBOX_NOCHILDREN;
			return &ctx->info;
		}
		ctx->dir = dir->prev;
		list_dir_context_free(dir);
	}

	// The walk did not meet INBOX, but it is reported if a pattern asks for it. inbox_match is
	// needed because a plain "INBOX" pattern is not part of the glob.
	if (!ctx->inbox_found && list_ns_has_inbox(ctx) &&
	    (ctx->inbox_match ||
	     (ctx->glob != NULL && imap_match(ctx->glob, "INBOX") == IMAP_MATCH_YES))) {
		ctx->inbox_found = true;
		ctx->inbox_listed = true;
		return fs_list_inbox(ctx);
	}
	if (ctx->inbox_found && !ctx->inbox_listed) {
		// Set before returning, so that the following call ends the listing.
		ctx->inbox_listed = true;
		ctx->info.ns = ctx->ctx.list->ns;
		ctx->info.name = "INBOX";
		ctx->info.flags = ctx->inbox_flags;
		return &ctx->info;
	}
	return NULL;
}

static const struct mailbox_info *fs_list_subs(struct fs_list_iterate_context *ctx)
{
	struct mail_namespace *ns = ctx->ctx.list->ns;
	struct mailbox_node *node;
	enum mailbox_info_flags flags;
	const char *vname, *name;

	node = mailbox_tree_iterate_next(ctx->tree_iter, &vname);
	if (node == NULL)
		return NULL;

	ctx->info.ns = ns;
	ctx->info.name = vname;
	flags = node->flags & (MAILBOX_SUBSCRIBED | MAILBOX_CHILD_SUBSCRIBED);
	// When only subscription flags are wanted, the tree is enough and the storage is not asked.
	if ((ctx->ctx.flags & MAILBOX_LIST_ITER_RETURN_NO_FLAGS) != 0 &&
	    (ctx->ctx.flags & MAILBOX_LIST_ITER_RETURN_CHILDREN) == 0) {
		ctx->info.flags = flags;
		return &ctx->info;
	}

	name = vname;
	// The tree holds virtual names, while the storage needs its own: the prefix is removed and the
	// separators are converted.
	if ((ctx->ctx.flags & MAILBOX_LIST_ITER_VIRTUAL_NAMES) != 0 && ns != NULL) {
		if (strncmp(name, ns->prefix, ns->prefix_len) == 0)
			name += ns->prefix_len;
		name = mail_namespace_fix_sep(ns, name);
	}
	if (!mailbox_list_is_valid_existing_name(ctx->ctx.list, name)) {
		// a subscription to a name no mailbox can have
		ctx->info.flags = flags | MAILBOX_NONEXISTENT;
		return &ctx->info;
	}
	ctx->info.flags = (enum mailbox_info_flags)0;
	if (fs_list_name_is_mailbox(ctx, name, vname, &ctx->info.flags) < 0)
		ctx->ctx.failed = true;
	ctx->info.flags |= flags;
	return &ctx->info;
}

// A failure is final: later calls give NULL, and a result produced by the failing call is dropped.
// The returned info is a member of the context and is overwritten by the next call.
const struct mailbox_info *fs_list_iter_next(struct mailbox_list_iterate_context *_ctx)
{
	struct fs_list_iterate_context *ctx = (struct fs_list_iterate_context *)_ctx;
	const struct mailbox_info *info;

	if (ctx->ctx.failed)
		return NULL;

	T_BEGIN {
		info = ctx->next(ctx);
	} T_END;
	return ctx->ctx.failed ? NULL : info;
}

// Also works for a listing stopped early or failed during init, when directories may still be on
// the stack and optional members may be NULL.
int fs_list_iter_deinit(struct mailbox_list_iterate_context *_ctx)
{
	struct fs_list_iterate_context *ctx = (struct fs_list_iterate_context *)_ctx;
	struct list_dir_context *dir;
	unsigned int i;
	int ret = ctx->ctx.failed ? -1 : 0;

	for (i = 0; ctx->valid_patterns[i] != NULL; i++)
		i_free(ctx->valid_patterns[i]);
	i_free(ctx->valid_patterns);

	while ((dir = ctx->dir) != NULL) {
		ctx->dir = dir->prev;
		list_dir_context_free(dir);
	}
	// The iterator walks subs_tree, so it has to end before the tree is freed.
	if (ctx->tree_iter != NULL)
		mailbox_tree_iterate_deinit(&ctx->tree_iter);
	if (ctx->subs_tree != NULL)
		mailbox_tree_deinit(&ctx->subs_tree);
	pool_unref(&ctx->info_pool);
	if (ctx->glob != NULL)
		imap_match_deinit(&ctx->glob);
	i_free(ctx);
	return ret;
}
