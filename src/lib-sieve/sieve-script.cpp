// A Sieve script source file: its path split into directory, file and base name, its file status,
// the path of its compiled binary, and the input stream the lexer reads.
#include "lib.h"
#include "istream.h"
#include "sieve-error.h"
#include "sieve-script.h"

// Gathers a script's identity first and its content later: creation takes the status of the path,
// derives the names from it and copies them into the script's pool without opening the file.
// Opening checks the descriptor again and replaces the stored status with the descriptor's, so
// size, hash, comparison and age then describe the file being read. The record is reference
// counted, and the last release closes the stream, drops the error handler reference and frees the
// pool.
#define SIEVE_SCRIPT_FILEEXT ".sieve"
#define SIEVE_BINARY_FILEEXT ".svbin"
#define SIEVE_SCRIPT_READ_BUFFER_SIZE 8192

// Declared apart from the definition because the format attribute cannot follow the parameter list
// of a function definition.
static void sieve_ehandler_error(struct sieve_error_handler *ehandler, const char *location,
				 const char *fmt, ...) ATTR_FORMAT(3, 4);
static void sieve_ehandler_critical(struct sieve_error_handler *ehandler, const char *location,
				    const char *fmt, ...) ATTR_FORMAT(3, 4);

static void sieve_ehandler_error(struct sieve_error_handler *ehandler, const char *location,
				 const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	T_BEGIN {
		sieve_verror(ehandler, location, fmt, args);
	} T_END;
	va_end(args);
}

static void sieve_ehandler_critical(struct sieve_error_handler *ehandler, const char *location,
				    const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	T_BEGIN {
		sieve_vcritical(ehandler, location, fmt, args);
	} T_END;
	va_end(args);
}

// The length of filename without a ".sieve" suffix that starts at its last
// dot; a dot at the very start does not count.
static size_t sieve_script_name_len(const char *filename)
{
	const char *ext = strrchr(filename, '.');

	// "vacation.sieve" gives 8 and "vacation.old" gives 12. ".sieve" alone keeps its full length
	// of 6, so the base name does not become empty.
	if (ext == NULL || ext == filename ||
	    strncmp(ext, SIEVE_SCRIPT_FILEEXT, strlen(SIEVE_SCRIPT_FILEEXT)) != 0)
		return strlen(filename);
	return (size_t)(ext - filename);
}

// A missing file is an error unless the caller asked whether it exists.
static int sieve_script_missing(struct sieve_error_handler *ehandler, const char *basename,
				bool *exists_r)
{
	if (exists_r == NULL) {
		sieve_ehandler_error(ehandler, basename, "sieve script does not exist");
		return -1;
	}
	*exists_r = false;
	return 0;
}

// Takes the file status into st and lnk_st. -1 on failure (reported), 0 for
// a missing file that the caller asked to know about, 1 otherwise.
static int sieve_script_stat(const char *path, const char *basename,
			     struct sieve_error_handler *ehandler, bool *exists_r,
			     struct stat *st, struct stat *lnk_st)
{
	// The path's own status comes first, so that a link's modification time is kept beside that of
	// its target.
	if (lstat(path, lnk_st) < 0) {
		if (errno != ENOENT) {
			sieve_ehandler_critical(ehandler, basename,
				"failed to lstat sieve script file '%s': %m", path);
			return -1;
		}
		return sieve_script_missing(ehandler, basename, exists_r);
	}

	*st = *lnk_st;
	// A link whose target is gone passes lstat but fails here with ENOENT, and so counts as a
	// missing script.
	if (S_ISLNK(lnk_st->st_mode) && stat(path, st) < 0) {
		if (errno != ENOENT) {
			sieve_ehandler_critical(ehandler, basename,
				"failed to stat sieve script file '%s': %m", path);
			return -1;
		}
		return sieve_script_missing(ehandler, basename, exists_r);
	}

	// Tested on the target's status, so a link to a regular file passes while a directory is
	// refused.
	if (!S_ISREG(st->st_mode)) {
		sieve_ehandler_critical(ehandler, basename,
			"sieve script file '%s' is not a regular file.", path);
		return -1;
	}
	return 1;
}

struct sieve_script *sieve_script_init(struct sieve_script *script, const char *path,
				       const char *name, struct sieve_error_handler *ehandler,
				       bool *exists_r)
{
	struct stat st, lnk_st;
	int ret;

	// Stays true on failures other than a missing file, so the caller must check for a NULL result
	// too.
	if (exists_r != NULL)
		*exists_r = true;

	// The split path pieces live on the data stack until the end of this frame; whatever the
	// script keeps is copied into its pool before that.
	T_BEGIN {
		const char *filename, *dirpath, *basename;
		const char *slash = strrchr(path, '/');

		if (slash == NULL) {
			dirpath = "";
			filename = path;
		} else {
			dirpath = t_strdup_until(path, slash);
			filename = slash + 1;
		}

		if (name != NULL && *name != '\0')
			basename = name;
		else
			basename = t_strndup(filename, sieve_script_name_len(filename));

		ret = sieve_script_stat(path, basename, ehandler, exists_r, &st, &lnk_st);
		if (ret == 0) {
			// A missing file has no status.
			memset(&st, 0, sizeof(st));
			memset(&lnk_st, 0, sizeof(lnk_st));
		}
		if (ret >= 0) {
			// Not reached on failure, so a record supplied by the caller is then left untouched.
			if (script == NULL) {
				pool_t pool = pool_alloconly_create("sieve_script", 1024);

				// The record lies in the pool it points to, so releasing that pool frees the
				// record as well.
				script = p_new(pool, struct sieve_script, 1);
				script->pool = pool;
			}
			script->refcount = 1;
			script->ehandler = ehandler;
			sieve_error_handler_ref(ehandler);
			script->st = st;
			script->lnk_st = lnk_st;
			script->path = p_strdup(script->pool, path);
			script->filename = p_strdup(script->pool, filename);
			script->dirpath = p_strdup(script->pool, dirpath);
			script->basename = p_strdup(script->pool, basename);
			// An empty name is kept as given, although the base name was then derived from the
			// file name.
			script->name = name == NULL ? NULL : p_strdup(script->pool, name);
			// The stream field is not set here, so a supplied record must arrive with it NULL;
			// sieve_script_close decides by it.
			script->fd = -1;
		}
	} T_END;

	return ret < 0 ? NULL : script;
}

struct sieve_script *sieve_script_create(const char *path, const char *name,
					 struct sieve_error_handler *ehandler,
					 bool *exists_r)
{
	return sieve_script_init(NULL, path, name, ehandler, exists_r);
}

struct sieve_script *sieve_script_create_in_directory(const char *dirpath, const char *name,
						      struct sieve_error_handler *ehandler,
						      bool *exists_r)
{
	struct sieve_script *script;

	// In "/etc/sieve", both "spam" and "spam.sieve" lead to "/etc/sieve/spam.sieve". The joined
	// path may vanish with the frame because the script holds its own copy.
	T_BEGIN {
		const char *filename = name;
		const char *path;

		if (sieve_script_name_len(name) == strlen(name))
			filename = t_strconcat(name, SIEVE_SCRIPT_FILEEXT, NULL);

		size_t dirlen = strlen(dirpath);

		// No directory is the current one, as for a path without a "/".
		if (dirlen == 0 || dirpath[dirlen - 1] == '/')
			path = t_strconcat(dirpath, filename, NULL);
		else
			path = t_strconcat(dirpath, "/", filename, NULL);
		script = sieve_script_create(path, name, ehandler, exists_r);
	} T_END;
	return script;
}

void sieve_script_ref(struct sieve_script *script)
{
	script->refcount++;
}

void sieve_script_unref(struct sieve_script **_script)
{
	struct sieve_script *script = *_script;

	i_assert(script->refcount > 0);
	if (--script->refcount != 0)
		return;

	// Closing and dropping the handler still read the record, so the pool has to be released after
	// them.
	sieve_script_close(script);
	sieve_error_handler_unref(&script->ehandler);
	pool_unref(&script->pool);
	*_script = NULL;
}

const char *sieve_script_name(const struct sieve_script *script)
{
	return script->name;
}

const char *sieve_script_filename(const struct sieve_script *script)
{
	return script->filename;
}

const char *sieve_script_path(const struct sieve_script *script)
{
	return script->path;
}

const char *sieve_script_dirpath(const struct sieve_script *script)
{
	return script->dirpath;
}

off_t sieve_script_get_size(const struct sieve_script *script)
{
	// Is 0 for a script created for a missing file, whose status is zeroed.
	return script->st.st_size;
}

unsigned int sieve_script_hash(const struct sieve_script *script)
{
	// The conversion may cut a large inode number and the device is left out, so equal hashes
	// still need sieve_script_cmp.
	return (unsigned int)script->st.st_ino;
}

int sieve_script_cmp(const struct sieve_script *script1, const struct sieve_script *script2)
{
	// The same inode number on another file system is another file.
	return script1->st.st_ino == script2->st.st_ino &&
		script1->st.st_dev == script2->st.st_dev ? 0 : -1;
}

bool sieve_script_older(const struct sieve_script *script, time_t time)
{
	// The link counts too, so that pointing it at another old file is noticed: with the file at
	// 100, the link at 200 and time 150 the result is false. Equal times also give false.
	return script->st.st_mtime < time && script->lnk_st.st_mtime < time;
}

const char *sieve_script_binpath(const struct sieve_script *script)
{
	// A path without a directory names a file in the current directory,
	// and so does its binary.
	if (strchr(script->path, '/') == NULL)
		return t_strconcat(script->basename, SIEVE_BINARY_FILEEXT, NULL);
	// For "/a.sieve" the directory part is empty and the result is "/a.svbin", which is why the
	// path and not dirpath is tested above.
	return t_strconcat(script->dirpath, "/", script->basename, SIEVE_BINARY_FILEEXT, NULL);
}

static void sieve_script_close_fd(const struct sieve_script *script, int fd)
{
	if (close(fd) < 0)
		i_error("sieve: close(fd) failed for sieve script %s: %m", script->path);
}

struct istream *sieve_script_open(struct sieve_script *script, bool *deleted_r)
{
	struct stat st;
	int fd;

	if (deleted_r != NULL)
		*deleted_r = false;

	fd = open(script->path, O_RDONLY);
	if (fd < 0) {
		if (errno != ENOENT) {
			sieve_ehandler_critical(script->ehandler, script->path,
						"failed to open sieve script: %m");
		} else if (deleted_r != NULL) {
			*deleted_r = true;
		} else {
			sieve_ehandler_error(script->ehandler, script->basename,
					     "sieve script does not exist");
		}
		return NULL;
	}

	if (fstat(fd, &st) < 0) {
		// Reported before the descriptor is closed, because %m reads errno and close may change
		// it.
		sieve_ehandler_critical(script->ehandler, script->path,
					"failed to fstat opened sieve script: %m");
		sieve_script_close_fd(script, fd);
		return NULL;
	}
	// The path may lead to something else than at creation, so the file type is checked again on
	// the descriptor itself.
	if (!S_ISREG(st.st_mode)) {
		sieve_ehandler_critical(script->ehandler, script->path,
					"opened sieve script file is not a regular file");
		sieve_script_close_fd(script, fd);
		return NULL;
	}

	script->fd = fd;
	// The last argument hands the descriptor to the stream, which closes it when destroyed;
	// sieve_script_close therefore just resets fd.
	script->stream = i_stream_create_fd(fd, SIEVE_SCRIPT_READ_BUFFER_SIZE, true);
	script->st = st;
	script->lnk_st = st;
	return script->stream;
}

void sieve_script_close(struct sieve_script *script)
{
	// Makes closing a script that is not open harmless, which the last unref relies on.
	if (script->stream == NULL)
		return;
	i_stream_destroy(&script->stream);
	script->fd = -1;
}
