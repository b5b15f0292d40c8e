// Search arguments: a reference-counted tree of search keys with a three-valued result
// per node, its simplification, preparation for one mailbox, evaluation walk and
// comparison. Nothing here fails; broken contracts (reference counts, mismatched
// mailboxes, groups without children) panic.
#ifndef MAIL_SEARCH_H
#define MAIL_SEARCH_H

#include "seq-range-array.h"
#include "mail-storage.h"
#include "index-thread.h"

enum mail_search_arg_type {
	SEARCH_OR = 0,
	SEARCH_SUB,

	SEARCH_ALL,
	SEARCH_SEQSET,
	// str "$": the saved result
	SEARCH_UIDSET,

	SEARCH_FLAGS,
	SEARCH_KEYWORDS,

	// received date
	SEARCH_BEFORE,
	SEARCH_ON,
	SEARCH_SINCE,
	// the Date header
	SEARCH_SENTBEFORE,
	SEARCH_SENTON,
	SEARCH_SENTSINCE,

	SEARCH_SMALLER,
	SEARCH_LARGER,

	SEARCH_HEADER,
	SEARCH_HEADER_ADDRESS,
	SEARCH_HEADER_COMPRESS_LWSP,
	SEARCH_BODY,
	SEARCH_TEXT,
	SEARCH_BODY_FAST,
	SEARCH_TEXT_FAST,

	SEARCH_MODSEQ,
	SEARCH_INTHREAD,
	SEARCH_GUID,
	SEARCH_MAILBOX
};

enum mail_search_arg_flag {
	// compare dates in the given time zone
	MAIL_SEARCH_ARG_FLAG_USE_TZ = 1
};

enum mail_search_modseq_type {
	MAIL_SEARCH_MODSEQ_TYPE_ANY = 0,
	MAIL_SEARCH_MODSEQ_TYPE_PRIVATE,
	MAIL_SEARCH_MODSEQ_TYPE_SHARED
};

struct mail_search_modseq {
	uint64_t modseq;
	enum mail_search_modseq_type type;
};

struct mail_search_arg {
	// top-level siblings and children of SUB are ANDed, of OR ORed
	struct mail_search_arg *next;

	enum mail_search_arg_type type;
	struct {
		struct mail_search_arg *subargs;
		ARRAY_TYPE(seq_range) seqset;
		const char *str;
		time_t time;
		uoff_t size;
		enum mail_flags flags;
		enum mail_search_arg_flag search_flags;
		enum mail_thread_type thread_type;
		struct mail_keywords *keywords;
		struct mail_search_modseq *modseq;
		struct mail_search_args *search_args;
		struct mail_search_result *search_result;
	} value;

	// private to the evaluator
	void *context;
	const char *hdr_field_name;
	bool not_:1;
	bool match_always:1;

	// -1 undecided, 0 no match, 1 match
	int result;
};

struct mail_search_args {
	int refcount;
	pool_t pool;

	struct mailbox *box;
	struct mail_search_arg *args;
	const char *charset;

	bool initialized:1;
	bool simplified:1;
	bool have_inthreads:1;
};

// res -1, 0 or 1; negation applied
#define ARG_SET_RESULT(arg, res) \
	STMT_START { \
		int arg_res_ = (res); \
		(arg)->result = !(arg)->not_ || arg_res_ == -1 ? arg_res_ : !arg_res_; \
	} STMT_END

typedef void mail_search_foreach_callback_t(struct mail_search_arg *arg, void *context);

void mail_search_args_ref(struct mail_search_args *args);
void mail_search_args_unref(struct mail_search_args **args);

// Prepares the arguments for evaluation in box. change_uidsets: UID sets
// become sequence sets, "$" takes search_saved_uidset (may be NULL).
void mail_search_args_init(struct mail_search_args *args, struct mailbox *box,
			   bool change_uidsets,
			   const ARRAY_TYPE(seq_range) *search_saved_uidset);
// Only with at most one reference left.
void mail_search_args_deinit(struct mail_search_args *args);

void mail_search_args_simplify(struct mail_search_args *args);
// Every SEQSET becomes a UIDSET of those messages' UIDs.
void mail_search_args_seq2uid(struct mail_search_args *args);

// Every result back to -1; match_always ones stay 1 unless full_reset.
void mail_search_args_reset(struct mail_search_arg *args, bool full_reset);
// Calls callback for every undecided leaf. 1 all top-level arguments
// matched, 0 one did not, -1 some are still undecided.
int mail_search_args_foreach(struct mail_search_arg *args,
			     mail_search_foreach_callback_t *callback,
			     void *context);
// The headers that undecided arguments need (data stack), or NULL for none
// or all of them.
const char *const *mail_search_args_analyze(struct mail_search_arg *args,
					    bool *have_headers, bool *have_body);

// Both must be simplified alike and belong to the same mailbox.
bool mail_search_args_equal(const struct mail_search_args *args1,
			    const struct mail_search_args *args2);

// A new set of kw1's indexes and then kw2's new ones; frees both.
struct mail_keywords *mail_search_keywords_merge(struct mail_keywords **kw1,
						 struct mail_keywords **kw2);

#endif
