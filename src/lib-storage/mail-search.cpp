// Search arguments: reference counting, simplification into an equal simpler tree,
// preparation for one mailbox (UID sets to sequence sets, keyword sets, INTHREAD
// subtrees), the evaluation walk, header analysis and comparison. Nothing fails;
// broken contracts panic.
#include "lib.h"
#include "array.h"
#include "mail-index.h"
#include "mail-storage-private.h"
#include "mail-search.h"

#include <strings.h>

// Carries a tree of search keys from binding to result: holders count references, init ties the
// tree to one mailbox, foreach evaluates it through a callback, and reset returns its results to
// undecided for the next round. Init simplifies first if that has not been done, because later
// steps keep pointers into the list that simplification rewires. The mailbox in args->box is what
// init, deinit and the sequence-to-UID conversion all work with, so the conversion belongs between
// the other two. Arrays and thread records made here come from args->pool, while keyword sets and
// thread results are released one by one in deinit.
void mail_search_args_ref(struct mail_search_args *args)
{
	i_assert(args->refcount > 0);
	args->refcount++;
}

// Takes the caller's pointer away even when other holders remain. At count 0 the deinit call goes
// through, since it refuses only counts above 1, and it has to come before pool_unref because it
// still reads the tree.
void mail_search_args_unref(struct mail_search_args **_args)
{
	struct mail_search_args *args = *_args;

	*_args = NULL;
	i_assert(args->refcount > 0);
	if (--args->refcount > 0)
		return;
	mail_search_args_deinit(args);
	pool_unref(&args->pool);
}

// The outer args supply pool and mailbox for the whole tree, thread subtrees included, so the
// recursion never switches to a thread's own record.
static void
mail_search_args_init_sub(struct mail_search_args *args, struct mail_search_arg *arg,
			  bool change_uidsets,
			  const ARRAY_TYPE(seq_range) *search_saved_uidset)
{
	for (; arg != NULL; arg = arg->next) {
		switch (arg->type) {
		case SEARCH_UIDSET:
			if (!change_uidsets)
				break;
			// The saved result is copied in as UIDs and the node stays a SEARCH_UIDSET, unlike the
			// other sets, which become SEARCH_SEQSET below. Without a saved result the set ends up
			// empty.
			if (arg->value.str != NULL && strcmp(arg->value.str, "$") == 0) {
				array_clear(&arg->value.seqset);
				if (search_saved_uidset != NULL)
					array_append_array(&arg->value.seqset,
							   search_saved_uidset);
				break;
			} else {
				// Copies only the array handle. It keeps the old ranges reachable once
				// array_create gives seqset a new buffer, so reading and writing don't touch the
				// same memory.
				ARRAY_TYPE(seq_range) uids = arg->value.seqset;
				unsigned int i, count;
				const struct seq_range *range = array_get(&uids, &count);
				uint32_t seq1, seq2;

				array_create(&arg->value.seqset, args->pool, I_MAX(count, 1));
				// In a mailbox with UIDs 5, 12, 15 and 30, the range 10:20 becomes sequences 2:3.
				// A range that holds no message comes back as 0 and adds nothing.
				for (i = 0; i < count; i++) {
					mailbox_get_seq_range(args->box, range[i].seq1,
							      range[i].seq2, &seq1, &seq2);
					// "*" always reaches the last message
					if (range[i].seq2 == (uint32_t)-1 && seq2 == 0) {
						// With UID 30 as the highest of 4 messages, 40:* finds nothing by itself
						// and is turned into 4:4 here. In an empty mailbox both ends stay 0 and
						// the range is dropped.
						struct mailbox_status status;
						mailbox_get_status(args->box, STATUS_MESSAGES,
								   &status);
						if (status.messages > 0) {
							seq1 = seq1 == 0 ? status.messages : seq1;
							seq2 = status.messages;
						}
					}
					if (seq1 != 0)
						seq_range_array_add_range(&arg->value.seqset,
									  seq1, seq2);
				}
				// Type and contents have to change together, or the new sequence numbers would be
				// read as UIDs.
				arg->type = SEARCH_SEQSET;
			}
			break;
		case SEARCH_MODSEQ:
			if (arg->value.str == NULL)
				break;
			/* fall through */
		case SEARCH_KEYWORDS: {
			const char *keywords[2] = { arg->value.str, NULL };

			// A set still present from an earlier init would be lost by the assignment, so deinit
			// has to have released it.
			i_assert(arg->value.keywords == NULL);
			arg->value.keywords =
				mailbox_keywords_create_valid(args->box, keywords);
			break;
		}
		case SEARCH_SUB:
		case SEARCH_OR:
			mail_search_args_init_sub(args, arg->value.subargs,
						  change_uidsets, search_saved_uidset);
			break;
		case SEARCH_INTHREAD: {
			struct mail_search_args *thread_args = arg->value.search_args;

			// shares the pool and the children; counts its users only
			if (thread_args == NULL) {
				// Made on the first init and kept in the node, so a later init reuses it. p_new
				// zeroes the record, which starts refcount at 0.
				thread_args = p_new(args->pool, struct mail_search_args, 1);
				thread_args->pool = args->pool;
				// Holds the head of the child list. Simplification can replace that head, so it
				// has to be finished by now.
				thread_args->args = arg->value.subargs;
				thread_args->charset = args->charset;
				// The outer simplification already covered these children, and
				// mail_search_args_equal asserts that both sides agree on this flag.
				thread_args->simplified = true;
				arg->value.search_args = thread_args;
			}
			thread_args->refcount++;
			thread_args->box = args->box;
			thread_args->initialized = true;
			mail_search_args_init_sub(args, arg->value.subargs,
						  change_uidsets, search_saved_uidset);
			break;
		}
		default:
			break;
		}
	}
}

// A repeated call for the same mailbox does nothing and takes no reference. Moving to another
// mailbox needs a deinit first.
void mail_search_args_init(struct mail_search_args *args, struct mailbox *box,
			   bool change_uidsets,
			   const ARRAY_TYPE(seq_range) *search_saved_uidset)
{
	if (args->initialized) {
		i_assert(args->box == box);
		return;
	}
	args->box = box;
	if (!args->simplified)
		mail_search_args_simplify(args);
	mail_search_args_init_sub(args, args->args, change_uidsets, search_saved_uidset);
	args->initialized = true;
}

// Undoes only what the pool does not hold: keyword sets and thread results. Sets that init turned
// into sequences stay sequences.
static void mail_search_args_deinit_sub(struct mail_search_args *args,
					struct mail_search_arg *arg)
{
	for (; arg != NULL; arg = arg->next) {
		switch (arg->type) {
		case SEARCH_MODSEQ:
		case SEARCH_KEYWORDS:
			if (arg->value.keywords != NULL)
				mailbox_keywords_free(args->box, &arg->value.keywords);
			break;
		case SEARCH_SUB:
		case SEARCH_OR:
			mail_search_args_deinit_sub(args, arg->value.subargs);
			break;
		case SEARCH_INTHREAD: {
			struct mail_search_args *thread_args = arg->value.search_args;

			mail_search_args_deinit_sub(args, arg->value.subargs);
			// Lowering a count of 0 would make it negative, so a thread key without users is
			// passed over.
			if (thread_args == NULL || thread_args->refcount == 0)
				break;
			// The thread's result goes with its last user, but the record stays in the node for
			// the next init.
			if (--thread_args->refcount == 0) {
				if (arg->value.search_result != NULL)
					mailbox_search_result_free(&arg->value.search_result);
				thread_args->initialized = false;
				thread_args->box = NULL;
			}
			break;
		}
		default:
			break;
		}
	}
}

// While other holders remain this does nothing, and the last mail_search_args_unref does the work.
void mail_search_args_deinit(struct mail_search_args *args)
{
	if (args->refcount > 1 || !args->initialized)
		return;
	// Freeing keyword sets needs args->box, so the box is cleared only after the walk.
	mail_search_args_deinit_sub(args, args->args);
	args->initialized = false;
	args->box = NULL;
}

static void mail_search_args_seq2uid_sub(struct mail_search_args *args,
					 struct mail_search_arg *arg,
					 ARRAY_TYPE(seq_range) *uids)
{
	for (; arg != NULL; arg = arg->next) {
		switch (arg->type) {
		case SEARCH_SEQSET:
			// One scratch array serves the whole walk and would otherwise still hold the previous
			// set. The detour is needed because seqset is the input of the lookup and cannot be
			// emptied before it. Sequences 2:3 standing for UIDs 12 and 15 end up as those two
			// UIDs.
			array_clear(uids);
			mailbox_get_uid_range(args->box, &arg->value.seqset, uids);
			array_clear(&arg->value.seqset);
			array_append_array(&arg->value.seqset, uids);
			arg->type = SEARCH_UIDSET;
			break;
		case SEARCH_SUB:
		case SEARCH_OR:
		case SEARCH_INTHREAD:
			mail_search_args_seq2uid_sub(args, arg->value.subargs, uids);
			break;
		default:
			break;
		}
	}
}

void mail_search_args_seq2uid(struct mail_search_args *args)
{
	// The scratch array lives in this data stack frame; each node gets its UIDs copied into its
	// own array before the frame ends.
	T_BEGIN {
		ARRAY_TYPE(seq_range) uids;

		array_create(&uids, pool_datastack_create(), 16);
		mail_search_args_seq2uid_sub(args, args->args, &uids);
	} T_END;
}

// Thread keys are treated as leaves: their own result is reset, but their children are not
// visited.
void mail_search_args_reset(struct mail_search_arg *args, bool full_reset)
{
	for (; args != NULL; args = args->next) {
		if (args->type == SEARCH_OR || args->type == SEARCH_SUB)
			mail_search_args_reset(args->value.subargs, full_reset);

		if (!args->match_always)
			args->result = -1;
		else if (full_reset) {
			args->match_always = false;
			args->result = -1;
		} else {
			// Starts the next round already decided, so the evaluation walk skips this node.
			args->result = 1;
		}
	}
}

// Nodes that already have a result are skipped, so a second walk with another callback visits only
// what the first left at -1.
static void search_arg_foreach(struct mail_search_arg *arg,
			       mail_search_foreach_callback_t *callback,
			       void *context)
{
	struct mail_search_arg *subarg;

	if (arg->result != -1)
		return;

	if (arg->type == SEARCH_SUB) {
		i_assert(arg->value.subargs != NULL);

		// One 0 settles an AND even after an undecided child, and the children behind it are not
		// evaluated. Child results 1, -1, 0 give 0, while 1, -1, 1 give -1.
		arg->result = 1;
		for (subarg = arg->value.subargs; subarg != NULL; subarg = subarg->next) {
			if (subarg->result == -1)
				search_arg_foreach(subarg, callback, context);
			if (subarg->result == -1)
				arg->result = -1;
			else if (subarg->result == 0) {
				arg->result = 0;
				break;
			}
		}
	} else if (arg->type == SEARCH_OR) {
		i_assert(arg->value.subargs != NULL);

		// The mirror image for OR: child results 0, -1, 1 give 1, while 0, -1, 0 give -1.
		arg->result = 0;
		for (subarg = arg->value.subargs; subarg != NULL; subarg = subarg->next) {
			if (subarg->result == -1)
				search_arg_foreach(subarg, callback, context);
			if (subarg->result == -1)
				arg->result = -1;
			else if (subarg->result > 0) {
				arg->result = 1;
				break;
			}
		}
	} else {
		// The callback has to store a leaf's result with negation already applied, as
		// ARG_SET_RESULT does, because the return skips the inversion below. It may also leave the
		// leaf at -1.
		callback(arg, context);
		return;
	}
	// Inverting -1 would yield 0, a definite mismatch, so an undecided group keeps its value.
	if (arg->not_ && arg->result != -1)
		arg->result = !arg->result;
}

// An empty list counts as a match. The first failed argument ends the walk, so later siblings may
// be left unvisited.
int mail_search_args_foreach(struct mail_search_arg *args,
			     mail_search_foreach_callback_t *callback,
			     void *context)
{
	int result = 1;

	for (; args != NULL; args = args->next) {
		search_arg_foreach(args, callback, context);
		if (args->result == 0)
			return 0;
		if (args->result < 0)
			result = -1;
	}
	return result;
}

static void search_arg_analyze(struct mail_search_arg *arg, ARRAY_TYPE(const_string) *headers,
			       bool *have_body, bool *have_text)
{
	if (arg->result != -1)
		return;

	switch (arg->type) {
	case SEARCH_OR:
	case SEARCH_SUB:
		for (struct mail_search_arg *subarg = arg->value.subargs;
		     subarg != NULL; subarg = subarg->next)
			search_arg_analyze(subarg, headers, have_body, have_text);
		break;
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE: {
		const char *date = "Date";
		array_append(headers, &date, 1);
		break;
	}
	case SEARCH_HEADER:
	case SEARCH_HEADER_ADDRESS:
	case SEARCH_HEADER_COMPRESS_LWSP:
		// Only the name's pointer is stored, and a field named by two keys is listed twice.
		array_append(headers, &arg->hdr_field_name, 1);
		break;
	case SEARCH_BODY:
	case SEARCH_BODY_FAST:
		*have_body = true;
		break;
	// Any header may contain the text, so this key makes the list of names useless as a
	// restriction.
	case SEARCH_TEXT:
	case SEARCH_TEXT_FAST:
		*have_text = true;
		*have_body = true;
		break;
	default:
		break;
	}
}

// A NULL return is told apart by have_headers: false means no header is needed, true means all
// are. The list lives on the data stack, so it lasts only as long as the caller's frame.
const char *const *mail_search_args_analyze(struct mail_search_arg *args,
					    bool *have_headers, bool *have_body)
{
	ARRAY_TYPE(const_string) headers;
	bool have_text = false;

	*have_headers = *have_body = false;
	array_create(&headers, pool_datastack_create(), 16);
	for (; args != NULL; args = args->next)
		search_arg_analyze(args, &headers, have_body, &have_text);

	*have_headers = have_text || array_count(&headers) > 0;
	if (array_count(&headers) == 0 || have_text)
		return NULL;
	const char *end = NULL;
	// The terminator goes in after the count checks, which would otherwise take it for a header.
	array_append(&headers, &end, 1);
	return array_idx(&headers, 0);
}

// Indexes {1, 4} and {4, 7} become {1, 4, 7}. The new set is created inside the frame because the
// scratch indexes end with it, and the old sets are freed only after they have been read.
struct mail_keywords *mail_search_keywords_merge(struct mail_keywords **_kw1,
						 struct mail_keywords **_kw2)
{
	struct mail_keywords *kw1 = *_kw1, *kw2 = *_kw2, *new_kw;

	// Keyword indexes are numbers within one mail index, so sets from different ones cannot be
	// combined.
	i_assert(kw1->index == kw2->index);
	T_BEGIN {
		ARRAY_TYPE(keyword_indexes) indexes;
		unsigned int i, j;

		array_create(&indexes, pool_datastack_create(), kw1->count + kw2->count + 1);
		array_append(&indexes, kw1->idx, kw1->count);
		for (i = 0; i < kw2->count; i++) {
			for (j = 0; j < kw1->count; j++) {
				if (kw1->idx[j] == kw2->idx[i])
					break;
			}
			if (j == kw1->count)
				array_append(&indexes, &kw2->idx[i], 1);
		}
		new_kw = mail_index_keywords_create_from_indexes(kw1->index, &indexes);
	} T_END;
	mail_index_keywords_free(_kw1);
	mail_index_keywords_free(_kw2);
	return new_kw;
}

static bool mail_search_arg_is_group(const struct mail_search_arg *arg)
{
	return arg->type == SEARCH_SUB || arg->type == SEARCH_OR;
}

// argp is the link that leads to the current node, which lets a node be dropped or replaced
// without a special case for the head. Each continue leaves argp in place, so whatever now stands
// there goes through the same rules.
static void mail_search_args_simplify_sub(struct mail_search_arg **argp, bool parent_and)
{
	struct mail_search_arg *arg, *sub, *prev_flags = NULL, *prev_keywords = NULL;
	// AND levels merge plain flag tests, OR levels negated ones
	bool merge_not = !parent_and;

	while ((arg = *argp) != NULL) {
		if (mail_search_arg_is_group(arg)) {
			i_assert(arg->value.subargs != NULL);
			// Pushes the negation down: NOT (a b) becomes OR (NOT a) (NOT b), and an already
			// negated child turns plain. This comes first because the new kind decides whether the
			// group can be spliced into its level.
			if (arg->not_) {
				arg->type = arg->type == SEARCH_SUB ? SEARCH_OR : SEARCH_SUB;
				arg->not_ = false;
				for (sub = arg->value.subargs; sub != NULL; sub = sub->next)
					sub->not_ = !sub->not_;
			}
			if ((arg->type == SEARCH_SUB) == parent_and) {
				// same kind as the level: splice the children in
				for (sub = arg->value.subargs; sub->next != NULL; sub = sub->next) ;
				sub->next = arg->next;
				*argp = arg->value.subargs;
				continue;
			}
			// A group of one equals its child, and the negation has already moved into that child.
			if (arg->value.subargs->next == NULL) {
				sub = arg->value.subargs;
				sub->next = arg->next;
				*argp = sub;
				continue;
			}
			mail_search_args_simplify_sub(&arg->value.subargs,
						      arg->type == SEARCH_SUB);
		} else if (arg->type == SEARCH_INTHREAD) {
			// Thread children are ANDed. A negated thread key keeps its negation, since it is not
			// the same as a thread of negated children.
			mail_search_args_simplify_sub(&arg->value.subargs, true);
		} else if (arg->type == SEARCH_FLAGS && arg->not_ == merge_not) {
			if (prev_flags != NULL) {
				// Relies on a flag test matching only when all its flags are set. Two plain tests
				// under AND are then one test of both, and NOT a OR NOT b is NOT (a and b). Plain
				// tests under OR have to stay apart.
				prev_flags->value.flags |= arg->value.flags;
				*argp = arg->next;
				continue;
			}
			prev_flags = arg;
		} else if (arg->type == SEARCH_KEYWORDS && arg->not_ == merge_not &&
			   arg->value.keywords != NULL) {
			// keyword sets exist only once the arguments are initialised
			if (prev_keywords != NULL) {
				prev_keywords->value.keywords =
					mail_search_keywords_merge(&prev_keywords->value.keywords,
								   &arg->value.keywords);
				*argp = arg->next;
				continue;
			}
			prev_keywords = arg;
		}
		argp = &arg->next;
	}
}

// Moves nothing: it only sets have_inthreads when a thread key occurs at some depth, and it does
// not clear the flag when there is none.
static void mail_search_args_unnest_inthreads(struct mail_search_args *args,
					      struct mail_search_arg *arg)
{
	for (; arg != NULL; arg = arg->next) {
		if (arg->type == SEARCH_INTHREAD)
			args->have_inthreads = true;
		if (mail_search_arg_is_group(arg) || arg->type == SEARCH_INTHREAD)
			mail_search_args_unnest_inthreads(args, arg->value.subargs);
	}
}

void mail_search_args_simplify(struct mail_search_args *args)
{
	args->simplified = true;
	mail_search_args_simplify_sub(&args->args, true);
	mail_search_args_unnest_inthreads(args, args->args);
}

static bool mail_search_arg_equals(const struct mail_search_arg *arg1,
				   const struct mail_search_arg *arg2);

static bool mail_search_arg_one_equals(const struct mail_search_arg *arg1,
				       const struct mail_search_arg *arg2)
{
	if (arg1->type != arg2->type || arg1->not_ != arg2->not_)
		return false;

	switch (arg1->type) {
	case SEARCH_OR:
	case SEARCH_SUB:
		return mail_search_arg_equals(arg1->value.subargs, arg2->value.subargs);
	case SEARCH_ALL:
		return true;
	// As a result, a tree with a sequence set does not even equal itself.
	case SEARCH_SEQSET:
		// sequence numbers change with expunges
		return false;
	case SEARCH_UIDSET:
		// Unlike strcmp, array_cmp returns true when the contents are equal.
		return array_cmp(&arg1->value.seqset, &arg2->value.seqset);
	case SEARCH_FLAGS:
		return arg1->value.flags == arg2->value.flags;
	case SEARCH_KEYWORDS:
		// Compares the names and not the keyword sets, which exist only after init.
		return strcasecmp(arg1->value.str, arg2->value.str) == 0;
	case SEARCH_BEFORE:
	case SEARCH_ON:
	case SEARCH_SINCE:
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE:
		return arg1->value.time == arg2->value.time;
	case SEARCH_SMALLER:
	case SEARCH_LARGER:
		return arg1->value.size == arg2->value.size;
	case SEARCH_HEADER:
	case SEARCH_HEADER_ADDRESS:
	case SEARCH_HEADER_COMPRESS_LWSP:
		// Field names ignore case, but the searched text, compared after the fall through, does
		// not.
		if (strcasecmp(arg1->hdr_field_name, arg2->hdr_field_name) != 0)
			return false;
		/* fall through */
	case SEARCH_BODY:
	case SEARCH_TEXT:
	case SEARCH_BODY_FAST:
	case SEARCH_TEXT_FAST:
	case SEARCH_GUID:
	case SEARCH_MAILBOX:
		return strcmp(arg1->value.str, arg2->value.str) == 0;
	case SEARCH_MODSEQ:
		return arg1->value.modseq->modseq == arg2->value.modseq->modseq &&
			arg1->value.modseq->type == arg2->value.modseq->type;
	case SEARCH_INTHREAD:
		return mail_search_args_equal(arg1->value.search_args,
					      arg2->value.search_args);
	}
	// The switch has no default, so a compiler can warn about an enum value that lacks a case.
	i_unreached();
}

// Compares position by position, so the same keys in another order count as different.
static bool mail_search_arg_equals(const struct mail_search_arg *arg1,
				   const struct mail_search_arg *arg2)
{
	for (; arg1 != NULL && arg2 != NULL; arg1 = arg1->next, arg2 = arg2->next) {
		if (!mail_search_arg_one_equals(arg1, arg2))
			return false;
	}
	return arg1 == NULL && arg2 == NULL;
}

bool mail_search_args_equal(const struct mail_search_args *args1,
			    const struct mail_search_args *args2)
{
	i_assert(args1->simplified == args2->simplified);
	i_assert(args1->box == args2->box);

	if (args1->charset == NULL || args2->charset == NULL) {
		// At least one side is NULL here, so the pointers are equal only when both are.
		if (args1->charset != args2->charset)
			return false;
	} else if (strcmp(args1->charset, args2->charset) != 0) {
		return false;
	}
	return mail_search_arg_equals(args1->args, args2->args);
}
