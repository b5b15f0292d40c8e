// The mailbox list index's file format and the operations its reader and its
// synchronisation share.
#ifndef MAILBOX_LIST_INDEX_PRIVATE_H
#define MAILBOX_LIST_INDEX_PRIVATE_H

#include "file-dotlock.h"
#include "mailbox-list-index.h"

#define MAILBOX_LIST_INDEX_MAJOR_VERSION 1
#define MAILBOX_LIST_INDEX_MINOR_VERSION 0
// files at least this large are mapped, smaller ones read
#define MAILBOX_LIST_INDEX_MMAP_MIN_SIZE 32768
#define MAILBOX_LIST_INDEX_MAX_DIR_COUNT 134217727U

struct file_cache;

struct mailbox_list_index_header {
	uint8_t major_version;
	uint8_t minor_version;
	uint8_t unused[2];

	uint32_t file_seq;
	uint32_t header_size;
	uint32_t uid_validity;
	uint32_t next_uid;
	uint32_t used_space;
	uint32_t deleted_space;
};
static_assert(sizeof(struct mailbox_list_index_header) == 28);

struct mailbox_list_dir_record {
	// a newer version, in the offset encoding; 0 in the newest
	uint32_t next_offset;
	// header, records and the names stored with them
	uint32_t dir_size;
	uint32_t count;
	// followed by count records and names
};
static_assert(sizeof(struct mailbox_list_dir_record) == 12);

struct mailbox_list_record {
	uint32_t name_hash;
	uint32_t uid:31;
	uint32_t deleted:1;
	uint32_t name_offset;
	// the child directory's first version, in the offset encoding; 0 without children
	uint32_t dir_offset;
};
static_assert(sizeof(struct mailbox_list_record) == 16);

struct mailbox_list_index {
	char *filepath;
	char separator;
	struct mail_index *mail_index;
	struct file_cache *file_cache;
	struct dotlock_settings dotlock_set;

	int fd;
	void *mmap_base;
	const void *const_mmap_base;
	size_t mmap_size;
	// NULL until a valid header is mapped
	const struct mailbox_list_index_header *hdr;

	bool mmap_disable;
};

struct mailbox_list_index_view {
	struct mailbox_list_index *index;
	struct mail_index_view *mail_view;
};

static inline const struct mailbox_list_record *
mailbox_list_dir_records(const struct mailbox_list_dir_record *dir)
{
	return (const struct mailbox_list_record *)(dir + 1);
}

// 1 valid, 0 invalid (reported and deleted when damaged), -1 error.
int mailbox_list_index_map(struct mailbox_list_index *index);
// 1 created, 0 another process recreated the file meanwhile, -1 error.
int mailbox_list_index_file_create(struct mailbox_list_index *index, uint32_t uid_validity);

// The newest version of the directory whose first version is at *offset (decoded), and
// its offset: 0, or -1 when the file is damaged.
int mailbox_list_index_get_dir(struct mailbox_list_index_view *view, uint32_t *offset,
			       const struct mailbox_list_dir_record **dir_r);
// 1 with *rec_r, 0 not there, -1 damaged.
int mailbox_list_index_dir_lookup_rec(struct mailbox_list_index *index,
				      const struct mailbox_list_dir_record *dir,
				      const char *name, const struct mailbox_list_record **rec_r);
// A record's name from the file (data stack): 0, or -1 when damaged.
int mailbox_list_index_get_name(struct mailbox_list_index *index, uint32_t name_offset,
				const char **name_r);

// Deletes and closes the file after logging the damage; -1.
int mailbox_list_index_set_corrupted(struct mailbox_list_index *index, const char *reason);
int mailbox_list_index_set_syscall_error(struct mailbox_list_index *index,
					 const char *function);

#endif
