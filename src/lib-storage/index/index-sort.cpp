// Sorting search matches: the sort program, the pairwise comparison by the keys after the
// first, and the lists built for the first key. Dates, sizes and scores are sorted in
// memory; unreadable values count as 0, 0.0 or the empty string, so a sort always ends.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "unichar.h"
#include "message-address.h"
#include "imap-base-subject.h"
#include "index-storage.h"
#include "index-sort-private.h"

#include <cstdlib>

// Shared by the arrival and date lists. The sequence has to stay the first field, as
// index_sort_list_next() reads it from the start of whatever node type the list holds.
struct mail_sort_node_date {
	uint32_t seq;
	time_t date;
};
ARRAY_DEFINE_TYPE(mail_sort_node_date, struct mail_sort_node_date);

struct mail_sort_node_size {
	uint32_t seq;
	uoff_t size;
};
ARRAY_DEFINE_TYPE(mail_sort_node_size, struct mail_sort_node_size);

struct mail_sort_node_float {
	uint32_t seq;
	float num;
};
ARRAY_DEFINE_TYPE(mail_sort_node_float, struct mail_sort_node_float);

// Filled by index_sort_list_finish() just before the qsort and read by the node comparators. The
// reverse flag here belongs to the first key; later keys carry their own in the sort program.
struct sort_cmp_context {
	struct mail_search_sort_program *program;
	struct mail *mail;
	bool reverse;
};

// qsort has no context argument; sorting is therefore not reentrant
static struct sort_cmp_context static_node_cmp_context;

static time_t sort_get_received_date(struct mail *mail)
{
	time_t t;

	return mail_get_received_date(mail, &t) < 0 ? 0 : t;
}

static time_t sort_get_date(struct mail *mail)
{
	time_t t;
	int tz;

	// A failed read ends as 0 at once; the received date stands in only for a date that was read
	// and is 0.
	if (mail_get_date(mail, &t, &tz) < 0)
		return 0;
	return t != 0 ? t : sort_get_received_date(mail);
}

static uoff_t sort_get_size(struct mail *mail)
{
	uoff_t size;

	return mail_get_virtual_size(mail, &size) < 0 ? 0 : size;
}

static float sort_get_score(struct mail *mail)
{
	const char *str;

	if (mail_get_special(mail, MAIL_FETCH_SEARCH_SCORE, &str) < 0)
		return 0.0f;
	// Text that doesn't begin with a number also becomes 0.
	return (float)strtod(str, NULL);
}

/* Pairwise comparison */

int index_sort_header_get(struct mail *mail, uint32_t seq, enum mail_sort_type sort_type,
			  string_t *dest)
{
	const char *str;
	int ret;
	bool reply_or_forward;

	mail_set_seq(mail, seq);
	// Emptied before any early return, so a missing header or a failed read leaves the empty
	// string in dest.
	str_truncate(dest, 0);
	switch (sort_type & MAIL_SORT_MASK) {
	case MAIL_SORT_SUBJECT:
		// A missing header returns 0 just as a found one does, with dest empty. A negative result
		// goes up to the caller, and the string list then looks for a neighbour with the same sort
		// id.
		if ((ret = mail_get_first_header(mail, "Subject", &str)) <= 0)
			return ret;
		// Reply and forward markers are dropped, so "Re: lunch" and "lunch" get the same key. The
		// result lives on the data stack, which is why callers wrap this function in T_BEGIN and
		// T_END.
		str = imap_get_base_subject_cased(pool_datastack_create(), str,
						  &reply_or_forward);
		str_append(dest, str);
		return 0;
	case MAIL_SORT_CC:
		ret = mail_get_first_header_utf8(mail, "Cc", &str);
		break;
	case MAIL_SORT_FROM:
		ret = mail_get_first_header_utf8(mail, "From", &str);
		break;
	case MAIL_SORT_TO:
		ret = mail_get_first_header_utf8(mail, "To", &str);
		break;
	default:
		i_panic("index_sort_header_get(): Invalid sort program %u", (unsigned)sort_type);
	}
	if (ret <= 0)
		return ret;

	// At most one address is parsed: a To header with three recipients sorts by the first. Of that
	// address only the mailbox counts, not the display name or the domain.
	struct message_address *addr =
		message_address_parse(pool_datastack_create(), (const unsigned char *)str,
				      strlen(str), 1, true);
	// Titlecasing lets the plain strcmp() of the callers ignore case. Without a usable address
	// dest stays empty, which sorts like a missing header.
	if (addr != NULL && addr->mailbox != NULL)
		(void)uni_utf8_to_decomposed_titlecase(addr->mailbox, strlen(addr->mailbox),
						       dest);
	return 0;
}

static int sort_cmp_strings(struct mail *mail, enum mail_sort_type type,
			    uint32_t seq1, uint32_t seq2)
{
	int ret;

	T_BEGIN {
		string_t *str1 = t_str_new(256), *str2 = t_str_new(256);

		(void)index_sort_header_get(mail, seq1, type, str1);
		(void)index_sort_header_get(mail, seq2, type, str2);
		ret = strcmp(str_c(str1), str_c(str2));
	} T_END;
	return ret;
}

template <typename T>
static int sort_cmp_values(T v1, T v2)
{
	// Compared rather than subtracted: a difference of sizes or dates may not fit an int, and
	// unsigned sizes would wrap.
	return v1 < v2 ? -1 : (v1 > v2 ? 1 : 0);
}

template <typename F>
static int sort_cmp_mails(struct mail *mail, uint32_t seq1, uint32_t seq2, F get)
{
	// One mail object serves both messages, so the first value must be fetched before the mail
	// moves on to seq2.
	mail_set_seq(mail, seq1);
	auto value1 = get(mail);
	mail_set_seq(mail, seq2);
	return sort_cmp_values(value1, get(mail));
}

int index_sort_node_cmp_type(struct mail *mail, const enum mail_sort_type *sort_program,
			     uint32_t seq1, uint32_t seq2)
{
	// The reverse flag is masked off to choose the key; the unmasked entry is looked at again once
	// the values differ.
	enum mail_sort_type sort_type = (enum mail_sort_type)(*sort_program & MAIL_SORT_MASK);
	int ret;

	switch (sort_type) {
	case MAIL_SORT_END:
		// With all keys equal the lower sequence comes first, so two different messages never
		// compare as equal and the qsort result is well defined.
		return sort_cmp_values(seq1, seq2);
	case MAIL_SORT_ARRIVAL:
		ret = sort_cmp_mails(mail, seq1, seq2, sort_get_received_date);
		break;
	case MAIL_SORT_DATE:
		ret = sort_cmp_mails(mail, seq1, seq2, sort_get_date);
		break;
	case MAIL_SORT_SIZE:
		ret = sort_cmp_mails(mail, seq1, seq2, sort_get_size);
		break;
	case MAIL_SORT_SEARCH_SCORE:
		ret = sort_cmp_mails(mail, seq1, seq2, sort_get_score);
		break;
	case MAIL_SORT_CC:
	case MAIL_SORT_FROM:
	case MAIL_SORT_SUBJECT:
	case MAIL_SORT_TO:
		ret = sort_cmp_strings(mail, sort_type, seq1, seq2);
		break;
	case MAIL_SORT_MASK:
	case MAIL_SORT_FLAG_REVERSE:
		i_unreached();
	default:
		// not a key: the next one decides
		ret = 0;
		break;
	}
	// The following key's result is returned as it is, so this key's reverse flag doesn't touch
	// it. With reverse size then date, two mails of equal size still come in rising date order.
	if (ret == 0)
		return index_sort_node_cmp_type(mail, sort_program + 1, seq1, seq2);
	// strcmp() may return any nonzero int, so the sign is replaced by 1 or -1 instead of negated,
	// which could overflow.
	if ((*sort_program & MAIL_SORT_FLAG_REVERSE) != 0)
		ret = ret < 0 ? 1 : -1;
	return ret;
}

/* Date, size and score lists */

// The first key's order of two values, ties broken by the following keys.
template <typename N>
static int sort_node_cmp(const N *n1, const N *n2, int value_cmp)
{
	struct sort_cmp_context *ctx = &static_node_cmp_context;

	if (value_cmp != 0)
		return ctx->reverse ? -value_cmp : value_cmp;
	// The first key's values are already in the nodes, but a tie reads the messages through the
	// mail in the middle of the qsort and leaves it at another sequence.
	return index_sort_node_cmp_type(ctx->mail, ctx->program->sort_program + 1,
					n1->seq, n2->seq);
}

static int sort_node_date_cmp(const void *p1, const void *p2)
{
	const auto *n1 = (const struct mail_sort_node_date *)p1;
	const auto *n2 = (const struct mail_sort_node_date *)p2;

	return sort_node_cmp(n1, n2, sort_cmp_values(n1->date, n2->date));
}

static int sort_node_size_cmp(const void *p1, const void *p2)
{
	const auto *n1 = (const struct mail_sort_node_size *)p1;
	const auto *n2 = (const struct mail_sort_node_size *)p2;

	return sort_node_cmp(n1, n2, sort_cmp_values(n1->size, n2->size));
}

static int sort_node_float_cmp(const void *p1, const void *p2)
{
	const auto *n1 = (const struct mail_sort_node_float *)p1;
	const auto *n2 = (const struct mail_sort_node_float *)p2;

	return sort_node_cmp(n1, n2, sort_cmp_values(n1->num, n2->num));
}

template <typename N>
static void sort_list_add_node(struct mail_search_sort_program *program, const N &node)
{
	// The context is an untyped array whose element size was fixed by sort_nodes_alloc(). N must
	// be the same type there, here and in the finish function, as index_sort_program_init() pairs
	// them.
	array_append_i((struct array *)program->context, &node, 1);
}

static void index_sort_list_add_arrival(struct mail_search_sort_program *program,
					struct mail *mail)
{
	struct mail_sort_node_date node = { mail->seq, sort_get_received_date(mail) };

	sort_list_add_node(program, node);
}

static void index_sort_list_add_date(struct mail_search_sort_program *program,
				     struct mail *mail)
{
	struct mail_sort_node_date node = { mail->seq, sort_get_date(mail) };

	sort_list_add_node(program, node);
}

static void index_sort_list_add_size(struct mail_search_sort_program *program,
				     struct mail *mail)
{
	struct mail_sort_node_size node = { mail->seq, sort_get_size(mail) };

	sort_list_add_node(program, node);
}

static void index_sort_list_add_score(struct mail_search_sort_program *program,
				      struct mail *mail)
{
	struct mail_sort_node_float node = { mail->seq, sort_get_score(mail) };

	sort_list_add_node(program, node);
}

// Sorts the node array in place; it becomes the result, read through its first field.
template <typename N>
static void sort_list_finish_nodes(struct mail_search_sort_program *program,
				   int (*cmp)(const void *, const void *))
{
	struct array *nodes = (struct array *)program->context;
	unsigned int count;
	N *node = (N *)array_get_modifiable_i(nodes, &count);

	// index_sort_list_next() copies the sequence from offset 0 of each element without knowing N.
	static_assert(offsetof(N, seq) == 0);
	if (count > 1)
		qsort(node, count, sizeof(*node), cmp);
	// The struct copy hands the element buffer over to program->seqs, so only the array header is
	// freed here; index_sort_program_deinit() frees the buffer.
	program->seqs = *nodes;
	i_free(nodes);
	// Tells index_sort_program_deinit() that the list is finished and needs no second run.
	program->context = NULL;
}

static void index_sort_list_finish_date(struct mail_search_sort_program *program)
{
	sort_list_finish_nodes<struct mail_sort_node_date>(program, sort_node_date_cmp);
}

static void index_sort_list_finish_size(struct mail_search_sort_program *program)
{
	sort_list_finish_nodes<struct mail_sort_node_size>(program, sort_node_size_cmp);
}

static void index_sort_list_finish_float(struct mail_search_sort_program *program)
{
	sort_list_finish_nodes<struct mail_sort_node_float>(program, sort_node_float_cmp);
}

template <typename N>
static void *sort_nodes_alloc(void)
{
	struct array *nodes = i_new(struct array, 1);

	array_create_i(nodes, default_pool, sizeof(N), 128);
	return nodes;
}

/* The program */

struct mail_search_sort_program *
index_sort_program_init(struct mailbox_transaction_context *t,
			const enum mail_sort_type *sort_program)
{
	struct mail_search_sort_program *program;
	unsigned int i;

	// NULL means no sorting was asked for. Such a result can't be given to the other program
	// functions, which dereference it.
	if (sort_program == NULL || sort_program[0] == MAIL_SORT_END)
		return NULL;

	program = i_new(struct mail_search_sort_program, 1);
	program->t = t;
	// A mail of the program's own, so that comparisons can move between messages without
	// disturbing the caller's mail.
	program->temp_mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	// The end marker is copied too, since the recursion in index_sort_node_cmp_type() stops on it.
	// With the maximum number of keys it lands in the last slot and i equals INDEX_SORT_MAX_KEYS;
	// a larger i means no marker was found.
	for (i = 0; i <= INDEX_SORT_MAX_KEYS; i++) {
		program->sort_program[i] = sort_program[i];
		if (sort_program[i] == MAIL_SORT_END)
			break;
	}
	if (i > INDEX_SORT_MAX_KEYS)
		i_panic("index_sort_program_init(): Invalid sort program");

	// Only the first key gets a list. The others are evaluated during comparisons, where an
	// unknown key is skipped, while here it is a panic.
	switch (program->sort_program[0] & MAIL_SORT_MASK) {
	case MAIL_SORT_ARRIVAL:
	case MAIL_SORT_DATE:
		program->context = sort_nodes_alloc<struct mail_sort_node_date>();
		program->sort_list_add =
			(program->sort_program[0] & MAIL_SORT_MASK) == MAIL_SORT_ARRIVAL ?
			index_sort_list_add_arrival : index_sort_list_add_date;
		program->sort_list_finish = index_sort_list_finish_date;
		break;
	case MAIL_SORT_SIZE:
		program->context = sort_nodes_alloc<struct mail_sort_node_size>();
		program->sort_list_add = index_sort_list_add_size;
		program->sort_list_finish = index_sort_list_finish_size;
		break;
	case MAIL_SORT_SEARCH_SCORE:
		program->context = sort_nodes_alloc<struct mail_sort_node_float>();
		program->sort_list_add = index_sort_list_add_score;
		program->sort_list_finish = index_sort_list_finish_float;
		break;
	case MAIL_SORT_CC:
	case MAIL_SORT_FROM:
	case MAIL_SORT_SUBJECT:
	case MAIL_SORT_TO:
		// Sets the context and both callbacks itself.
		index_sort_list_init_string(program);
		break;
	default:
		i_panic("index_sort_program_init(): Invalid sort program");
	}
	return program;
}

void index_sort_program_deinit(struct mail_search_sort_program **_program)
{
	struct mail_search_sort_program *program = *_program;

	*_program = NULL;
	// The list was never finished. Finishing it now costs a sort, but lets each list type release
	// its own memory; it needs temp_mail, so this comes before mail_free().
	if (program->context != NULL)
		index_sort_list_finish(program);
	mail_free(&program->temp_mail);
	if (array_is_created_i(&program->seqs))
		array_free_i(&program->seqs);
	i_free(program);
}

void index_sort_list_add(struct mail_search_sort_program *program, struct mail *mail)
{
	// Sequences are compared later through temp_mail, so they must come from the same transaction.
	i_assert(mail->transaction == program->t);
	program->sort_list_add(program, mail);
}

void index_sort_list_finish(struct mail_search_sort_program *program)
{
	// To be called once, after the last add and before the first index_sort_list_next(): it
	// consumes program->context. The static context is set for each sort, as another program may
	// have used it last.
	memset(&static_node_cmp_context, 0, sizeof(static_node_cmp_context));
	static_node_cmp_context.program = program;
	static_node_cmp_context.mail = program->temp_mail;
	static_node_cmp_context.reverse =
		(program->sort_program[0] & MAIL_SORT_FLAG_REVERSE) != 0;
	program->sort_list_finish(program);
}

bool index_sort_list_next(struct mail_search_sort_program *program, struct mail *mail)
{
	uint32_t seq;

	// At the end the mail keeps its last position.
	if (program->iter_idx >= array_count_i(&program->seqs))
		return false;
	// Elements may be bare sequences or larger nodes; the array steps by its own element size and
	// only the leading sequence is copied.
	memcpy(&seq, array_idx_i(&program->seqs, program->iter_idx++), sizeof(seq));
	mail_set_seq(mail, seq);
	return true;
}
