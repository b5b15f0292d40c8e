// The message flags as IMAP knows them, shared by the mail index and the storage layer.
// One definition whatever the include order, so that every user gets the same operators.
#ifndef MAIL_FLAGS_H
#define MAIL_FLAGS_H

enum mail_flags {
	MAIL_ANSWERED = 1,
	MAIL_FLAGGED = 2,
	MAIL_DELETED = 4,
	MAIL_SEEN = 8,
	MAIL_DRAFT = 16,
	MAIL_RECENT = 32,
	MAIL_FLAGS_MASK = 63,
	MAIL_FLAGS_NONRECENT = 31,
	// the index's own bits (backend, dirty) travel in the same byte
	MAIL_FLAGS_INDEX_BYTE = 0xff
};
constexpr enum mail_flags operator|(enum mail_flags a, enum mail_flags b)
{ return (enum mail_flags)((unsigned int)a | (unsigned int)b); }
constexpr enum mail_flags &operator|=(enum mail_flags &a, enum mail_flags b) { return a = a | b; }
constexpr enum mail_flags operator&(enum mail_flags a, enum mail_flags b)
{ return (enum mail_flags)((unsigned int)a & (unsigned int)b); }
constexpr enum mail_flags &operator&=(enum mail_flags &a, enum mail_flags b) { return a = a & b; }
// within the flags byte: a complement outside the enumeration's range would be undefined
constexpr enum mail_flags operator~(enum mail_flags a)
{ return (enum mail_flags)(~(unsigned int)a & MAIL_FLAGS_INDEX_BYTE); }

enum modify_type {
	MODIFY_ADD = 0,
	MODIFY_REMOVE = 1,
	MODIFY_REPLACE = 2
};

#endif
