// A Sieve script source file: its path split into directory, file and base name, its file status,
// the path of its compiled binary, and the input stream the lexer reads.
#ifndef SIEVE_SCRIPT_H
#define SIEVE_SCRIPT_H

#include <sys/stat.h>

#include "sieve-common.h"

struct istream;

struct sieve_script {
	pool_t pool;
	unsigned int refcount;

	// Of the file the path leads to (the target of a symbolic link).
	struct stat st;
	// Of the path itself: the link when it is one, else the same as st.
	struct stat lnk_st;
	time_t mtime;

	struct sieve_error_handler *ehandler;

	// NULL when the caller gave none.
	const char *name;
	const char *basename;
	const char *filename;
	const char *dirpath;
	const char *path;

	int fd;
	// Only while the script is open for reading.
	struct istream *stream;
};

// Problems go to ehandler. With exists_r, a missing file is no error: the
// script is created without a file status and *exists_r becomes false.
struct sieve_script *sieve_script_create(const char *path, const char *name,
					 struct sieve_error_handler *ehandler,
					 bool *exists_r);
// The file is name (".sieve" appended unless it ends so) in dirpath; an
// empty dirpath is the current directory.
struct sieve_script *sieve_script_create_in_directory(const char *dirpath, const char *name,
						      struct sieve_error_handler *ehandler,
						      bool *exists_r);
// Fills script (its pool must be set, and the script takes it over), or a new
// record when script is NULL.
struct sieve_script *sieve_script_init(struct sieve_script *script, const char *path,
				       const char *name, struct sieve_error_handler *ehandler,
				       bool *exists_r);

void sieve_script_ref(struct sieve_script *script);
// Clears the pointer at the last reference.
void sieve_script_unref(struct sieve_script **script);

const char *sieve_script_name(const struct sieve_script *script);
const char *sieve_script_filename(const struct sieve_script *script);
const char *sieve_script_path(const struct sieve_script *script);
const char *sieve_script_dirpath(const struct sieve_script *script);
off_t sieve_script_get_size(const struct sieve_script *script);

// Scripts that are the same file have the same hash; cmp is 0 for the same
// file (device and inode), -1 otherwise.
unsigned int sieve_script_hash(const struct sieve_script *script);
int sieve_script_cmp(const struct sieve_script *script1, const struct sieve_script *script2);

// true when both the file and the path were last modified before time.
bool sieve_script_older(const struct sieve_script *script, time_t time);

// The binary beside the script: the base name with ".svbin"; on the data stack.
const char *sieve_script_binpath(const struct sieve_script *script);

// NULL on failure; *deleted_r (may be NULL) tells that the file has vanished,
// which is then not reported.
struct istream *sieve_script_open(struct sieve_script *script, bool *deleted_r);
void sieve_script_close(struct sieve_script *script);

#endif
