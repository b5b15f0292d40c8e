// Threading algorithms of the index-backed storage: their names and types.
// Parsing never fails; an unknown name is reported as false.
#ifndef INDEX_THREAD_H
#define INDEX_THREAD_H

enum mail_thread_type {
	MAIL_THREAD_NONE = 0,
	MAIL_THREAD_ORDEREDSUBJECT = 1,
	MAIL_THREAD_REFERENCES = 2,
	MAIL_THREAD_REFERENCES2 = 3
};

// "REFERENCES" and "X-REFERENCES2" in any case; *type_r unchanged otherwise.
bool mail_thread_type_parse(const char *str, enum mail_thread_type *type_r);

#endif
