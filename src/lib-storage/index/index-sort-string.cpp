// Sorting by a string key (Cc, From, Subject, To) with persistent sort ids: each message's
// id, kept in an index extension per key, is a monotone map of its sort string, so a
// mailbox sorted once sorts again by comparing integers. New messages get ids spread
// between their neighbours'. Ids that contradict the strings, or that break the prefix
// of messages with ids, are logged, computed afresh, and the sort still completes.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "seq-range-array.h"
#include "index-storage.h"
#include "index-sort-private.h"

#include <cstdlib>

struct mail_sort_node {
	uint32_t seq:29;
	// a search match, to be returned
	uint32_t wanted:1;
	// expunged: its id is never written
	uint32_t no_update:1;
	uint32_t sort_id_changed:1;
	// 0 = none yet
	uint32_t sort_id;
};
static_assert(sizeof(struct mail_sort_node) == 8);
ARRAY_DEFINE_TYPE(mail_sort_node, struct mail_sort_node);

struct sort_string_context {
	struct mail_search_sort_program *program;

	ARRAY_TYPE(mail_sort_node) zero_nodes, nonzero_nodes, sorted_nodes;
	// by sequence; NULL = not read yet
	const char **sort_strings;
	pool_t sort_string_pool;

	uint32_t ext_id;
	uint32_t last_seq;
	uint32_t highest_reset_id;
	uint32_t lowest_nonexpunged_zero;
	uint32_t highest_nonzero_seq;

	bool regetting:1;
	bool have_all_wanted:1;
	bool no_writing:1;
	bool reverse:1;
	// the stored ids break the prefix of messages with ids
	bool broken_prefix:1;
	// another process renumbered after all matches were added
	bool numbering_moved:1;
	// the merge met strings that fall while the ids rise
	bool broken_ids:1;
};

// the address marks the sort string of an expunged message; as text it is empty
static char expunged_msg;
// qsort has no context argument; sorting is therefore not reentrant
static struct sort_string_context *static_zero_cmp_context;

static const char *const sort_ext_names[] = { "sort-c", "sort-f", "sort-s", "sort-t" };

static const char *sort_ext_name(enum mail_sort_type type)
{
	switch (type & MAIL_SORT_MASK) {
	case MAIL_SORT_CC:
		return sort_ext_names[0];
	case MAIL_SORT_FROM:
		return sort_ext_names[1];
	case MAIL_SORT_SUBJECT:
		return sort_ext_names[2];
	case MAIL_SORT_TO:
		return sort_ext_names[3];
	default:
		i_unreached();
	}
}

static struct mail_index_view *sort_view(struct sort_string_context *ctx)
{
	return ((struct index_transaction_context *)ctx->program->t)->trans_view;
}

static void index_sort_node_add(struct sort_string_context *ctx, struct mail_sort_node *node);

// A newer numbering appeared while matches are still added: every id is read again.
// The sequences of all nodes so far, on the data stack.
static void index_sort_node_seqs(struct sort_string_context *ctx, ARRAY_TYPE(seq_range) *seqs)
{
	const ARRAY_TYPE(mail_sort_node) *arrs[] = { &ctx->zero_nodes, &ctx->nonzero_nodes };
	const struct mail_sort_node *nodes;
	unsigned int i, count;

	array_create(seqs, pool_datastack_create(), 64);
	for (const ARRAY_TYPE(mail_sort_node) *arr : arrs) {
		nodes = array_get(arr, &count);
		for (i = 0; i < count; i++)
			seq_range_array_add(seqs, 0, nodes[i].seq);
	}
}

static void index_sort_reget_sort_ids(struct sort_string_context *ctx)
{
	ARRAY_TYPE(seq_range) seqs;
	struct mail_sort_node node;
	struct seq_range_iter iter;
	unsigned int n = 0;
	uint32_t seq;

	i_assert(!ctx->regetting);
	ctx->regetting = true;
	T_BEGIN {
		index_sort_node_seqs(ctx, &seqs);
		array_clear(&ctx->zero_nodes);
		array_clear(&ctx->nonzero_nodes);
		ctx->lowest_nonexpunged_zero = 0;
		ctx->highest_nonzero_seq = 0;
		ctx->broken_prefix = false;

		seq_range_array_iter_init(&iter, &seqs);
		while (seq_range_array_iter_nth(&iter, n++, &seq)) {
			memset(&node, 0, sizeof(node));
			node.seq = seq;
			node.wanted = 1;
			index_sort_node_add(ctx, &node);
		}
	} T_END;
	ctx->regetting = false;
}

static void index_sort_node_add(struct sort_string_context *ctx, struct mail_sort_node *node)
{
	struct mail_index_view *view = sort_view(ctx);
	struct mail_index_map *map;
	const void *data;
	uint32_t reset_id, sort_id = 0;
	bool expunged;

	mail_index_lookup_ext_full(view, node->seq, ctx->ext_id, &map, &data, &expunged);
	if (expunged)
		node->no_update = 1;
	else if (data != NULL)
		memcpy(&sort_id, data, sizeof(sort_id));

	if (sort_id != 0) {
		if (!mail_index_ext_get_reset_id(view, map, ctx->ext_id, &reset_id))
			reset_id = 0;
		if (reset_id == ctx->highest_reset_id) {
			// the current numbering
		} else if (reset_id < ctx->highest_reset_id) {
			// only an expunged message's record can be this old
			sort_id = 0;
		} else if (!ctx->have_all_wanted) {
			ctx->highest_reset_id = reset_id;
			index_sort_reget_sort_ids(ctx);
		} else {
			sort_id = 0;
			ctx->numbering_moved = true;
			ctx->no_writing = true;
		}
	}
	node->sort_id = sort_id;

	// messages with ids must come before every existing one without: data of other
	// processes may say otherwise
	if (sort_id == 0 && !expunged) {
		if (ctx->lowest_nonexpunged_zero == 0 || ctx->lowest_nonexpunged_zero > node->seq)
			ctx->lowest_nonexpunged_zero = node->seq;
		if (node->seq < ctx->highest_nonzero_seq)
			ctx->broken_prefix = true;
	} else if (sort_id != 0) {
		if (ctx->highest_nonzero_seq < node->seq)
			ctx->highest_nonzero_seq = node->seq;
		if (ctx->lowest_nonexpunged_zero != 0 && ctx->lowest_nonexpunged_zero < node->seq)
			ctx->broken_prefix = true;
	}

	if (sort_id != 0)
		array_append(&ctx->nonzero_nodes, node, 1);
	else
		array_append(&ctx->zero_nodes, node, 1);
	if (node->seq > ctx->last_seq)
		ctx->last_seq = node->seq;
}

static void index_sort_list_add_string(struct mail_search_sort_program *program,
				       struct mail *mail)
{
	struct mail_sort_node node;

	memset(&node, 0, sizeof(node));
	node.seq = mail->seq;
	node.wanted = 1;
	index_sort_node_add((struct sort_string_context *)program->context, &node);
}

/* Strings */

static const char *sort_string_store(struct sort_string_context *ctx, string_t *str)
{
	return str_len(str) == 0 ? "" : p_strdup(ctx->sort_string_pool, str_c(str));
}

// The string of the node at idx of nodes; an unreadable one borrows from a neighbour of
// the same id, or is the expunged marker.
static const char *index_sort_get_string(struct sort_string_context *ctx,
					 const struct mail_sort_node *nodes,
					 unsigned int count, unsigned int idx)
{
	struct mail_search_sort_program *program = ctx->program;
	uint32_t seq = nodes[idx].seq, sort_id = nodes[idx].sort_id;
	const char *result = NULL;
	unsigned int i;

	if (ctx->sort_strings[seq] != NULL)
		return ctx->sort_strings[seq];

	T_BEGIN {
		string_t *str = t_str_new(256);

		if (index_sort_header_get(program->temp_mail, seq, program->sort_program[0],
					  str) == 0) {
			result = sort_string_store(ctx, str);
		} else if (idx > 0 && nodes[idx - 1].sort_id == sort_id &&
			   ctx->sort_strings[nodes[idx - 1].seq] != NULL) {
			result = ctx->sort_strings[nodes[idx - 1].seq];
		} else {
			for (i = idx + 1; i < count && nodes[i].sort_id == sort_id; i++) {
				result = ctx->sort_strings[nodes[i].seq];
				if (result == NULL &&
				    index_sort_header_get(program->temp_mail, nodes[i].seq,
							  program->sort_program[0], str) == 0)
					result = sort_string_store(ctx, str);
				if (result != NULL)
					break;
			}
			if (result == NULL)
				result = &expunged_msg;
			else {
				for (unsigned int j = idx + 1; j <= i && j < count; j++)
					ctx->sort_strings[nodes[j].seq] = result;
			}
		}
	} T_END;
	ctx->sort_strings[seq] = result;
	return result;
}

static void index_sort_zero_strings(struct sort_string_context *ctx)
{
	struct mail_search_sort_program *program = ctx->program;
	const struct mail_sort_node *nodes;
	unsigned int i, count;

	ctx->sort_strings = i_new(const char *, ctx->last_seq + 1);
	ctx->sort_string_pool = pool_alloconly_create("sort strings", 65536);
	nodes = array_get(&ctx->zero_nodes, &count);
	for (i = 0; i < count; i++) {
		i_assert(nodes[i].seq <= ctx->last_seq);
		T_BEGIN {
			string_t *str = t_str_new(256);

			// an unreadable message sorts as the empty string
			(void)index_sort_header_get(program->temp_mail, nodes[i].seq,
						    program->sort_program[0], str);
			ctx->sort_strings[nodes[i].seq] = sort_string_store(ctx, str);
		} T_END;
	}
}

static void index_sort_free_strings(struct sort_string_context *ctx)
{
	i_free(ctx->sort_strings);
	if (ctx->sort_string_pool != NULL)
		pool_unref(&ctx->sort_string_pool);
}

/* Ordering */

static int sort_node_tie_cmp(struct sort_string_context *ctx, int ret,
			     const struct mail_sort_node *n1, const struct mail_sort_node *n2)
{
	if (ret != 0)
		return ctx->reverse ? -ret : ret;
	return index_sort_node_cmp_type(ctx->program->temp_mail,
					ctx->program->sort_program + 1, n1->seq, n2->seq);
}

static int sort_node_id_cmp(const void *p1, const void *p2)
{
	const struct mail_sort_node *n1 = (const struct mail_sort_node *)p1;
	const struct mail_sort_node *n2 = (const struct mail_sort_node *)p2;
	int ret = n1->sort_id < n2->sort_id ? -1 : (n1->sort_id > n2->sort_id ? 1 : 0);

	return sort_node_tie_cmp(static_zero_cmp_context, ret, n1, n2);
}

static int sort_node_zero_string_cmp(const void *p1, const void *p2)
{
	struct sort_string_context *ctx = static_zero_cmp_context;
	const struct mail_sort_node *n1 = (const struct mail_sort_node *)p1;
	const struct mail_sort_node *n2 = (const struct mail_sort_node *)p2;

	return sort_node_tie_cmp(ctx, strcmp(ctx->sort_strings[n1->seq],
					     ctx->sort_strings[n2->seq]), n1, n2);
}

static void sort_nodes_qsort(ARRAY_TYPE(mail_sort_node) *arr,
			     int (*cmp)(const void *, const void *))
{
	unsigned int count;
	struct mail_sort_node *nodes = array_get_modifiable(arr, &count);

	if (count > 1)
		qsort(nodes, count, sizeof(*nodes), cmp);
}

static void sort_nodes_reverse(ARRAY_TYPE(mail_sort_node) *arr)
{
	unsigned int i, count;
	struct mail_sort_node *nodes = array_get_modifiable(arr, &count), tmp;

	for (i = 0; i < count / 2; i++) {
		tmp = nodes[i];
		nodes[i] = nodes[count - 1 - i];
		nodes[count - 1 - i] = tmp;
	}
}

// The first position from start whose string is not below z (just after an equal one).
static unsigned int index_sort_bsearch(struct sort_string_context *ctx,
				       const struct mail_sort_node *nodes, unsigned int count,
				       unsigned int start, const char *z)
{
	unsigned int left = start, right = count, mid, i;
	const char *n;
	int ret;

	while (left < right) {
		mid = (left + right) / 2;
		n = index_sort_get_string(ctx, nodes, count, mid);
		for (i = mid; n == &expunged_msg && i > 0; )
			n = index_sort_get_string(ctx, nodes, count, --i);
		if (n == &expunged_msg) {
			left = mid + 1;
			continue;
		}
		ret = strcmp(z, n);
		if (ret > 0)
			left = mid + 1;
		else if (ret < 0)
			right = mid;
		else
			return I_MAX(i + 1, start);
	}
	return left;
}

// The last known string among the taken nodes before end of the same id as end - 1.
static const char *index_sort_last_string(struct sort_string_context *ctx,
					  const struct mail_sort_node *nodes,
					  unsigned int count, unsigned int end)
{
	const char *str = index_sort_get_string(ctx, nodes, count, end - 1);
	unsigned int i;

	for (i = end - 1; str == &expunged_msg && i > 0 &&
	     nodes[i - 1].sort_id == nodes[end - 1].sort_id; i--) {
		if (ctx->sort_strings[nodes[i - 1].seq] != NULL)
			str = ctx->sort_strings[nodes[i - 1].seq];
	}
	return str;
}

// Zero nodes in string order into nonzero nodes in id order.
static void index_sort_merge(struct sort_string_context *ctx)
{
	const struct mail_sort_node *znodes, *nznodes;
	unsigned int zi = 0, ni = 0, zcount, ncount, stop;
	const char *z, *n, *last = NULL, *prev_n = NULL;

	znodes = array_get(&ctx->zero_nodes, &zcount);
	nznodes = array_get(&ctx->nonzero_nodes, &ncount);
	array_create(&ctx->sorted_nodes, default_pool, zcount + ncount + 1);

	while (zi < zcount && ni < ncount) {
		z = ctx->sort_strings[znodes[zi].seq];
		n = index_sort_get_string(ctx, nznodes, ncount, ni);
		bool take_z = n == &expunged_msg ?
			(last != NULL && strcmp(z, last) == 0) : strcmp(z, n) <= 0;
		if (take_z) {
			array_append(&ctx->sorted_nodes, &znodes[zi++], 1);
			last = z;
			continue;
		}
		array_append(&ctx->sorted_nodes, &nznodes[ni++], 1);
		last = n;
		// ids rise with the strings: strings that fall mean broken ids
		if (n != &expunged_msg) {
			if (prev_n != NULL && strcmp(n, prev_n) < 0)
				ctx->broken_ids = true;
			prev_n = n;
		}

		// few new messages left: skip over the runs of messages with ids between them
		if (ni < ncount && zcount - zi < (ncount - ni) / 2) {
			stop = index_sort_bsearch(ctx, nznodes, ncount, ni, z);
			if (stop > ni) {
				array_append(&ctx->sorted_nodes, &nznodes[ni], stop - ni);
				ni = stop;
				last = index_sort_last_string(ctx, nznodes, ncount, ni);
				if (last != &expunged_msg)
					prev_n = last;
			}
		}
	}
	if (zi < zcount)
		array_append(&ctx->sorted_nodes, &znodes[zi], zcount - zi);
	if (ni < ncount)
		array_append(&ctx->sorted_nodes, &nznodes[ni], ncount - ni);
}

/* Assigning ids */

// FALSE when the stored ids are broken.
static bool index_sort_add_ids_range(struct sort_string_context *ctx, unsigned int left,
				     unsigned int right)
{
	struct mail_sort_node *nodes;
	unsigned int count, rightmost, i;
	uint32_t left_id, right_id, remaining, step;
	const char *left_str = NULL, *right_str = NULL, *str, *last_str = NULL;
	bool renumber_left = false, renumber_right = false;

	nodes = array_get_modifiable(&ctx->sorted_nodes, &count);
	rightmost = count - 1;

	if (nodes[left].sort_id != 0 && nodes[left].sort_id == nodes[right].sort_id) {
		for (i = left + 1; i < right; i++) {
			nodes[i].sort_id = nodes[left].sort_id;
			nodes[i].sort_id_changed = 1;
		}
		return true;
	}

	left_id = nodes[left].sort_id != 0 ? nodes[left].sort_id : 1;
	right_id = nodes[right].sort_id != 0 ? nodes[right].sort_id : (uint32_t)-1;
	while ((right_id - left_id) / (right - left + 2) == 0) {
		unsigned int old_left = left, old_right = right;

		if (left > 0) {
			uint32_t prev_id = left_id;

			left--;
			while (left > 0 && nodes[left].sort_id == prev_id)
				left--;
			left_id = nodes[left].sort_id != 0 ? nodes[left].sort_id : 1;
		}
		if (right < rightmost) {
			right++;
			while (right < rightmost &&
			       (nodes[right].sort_id == 0 || nodes[right].sort_id <= right_id))
				right++;
			right_id = nodes[right].sort_id != 0 ? nodes[right].sort_id :
				(uint32_t)-1;
		}
		if (left == old_left && right == old_right) {
			if (left_id > 1) {
				left_id = 1;
				renumber_left = true;
			} else if (right_id != (uint32_t)-1) {
				right_id = (uint32_t)-1;
				renumber_right = true;
			} else {
				// more messages than ids
				return false;
			}
		}
	}

	if (nodes[left].sort_id != 0 && !renumber_left) {
		str = index_sort_get_string(ctx, nodes, count, left);
		left_str = str == &expunged_msg ? NULL : str;
		left++;
	}
	if (nodes[right].sort_id != 0 && !renumber_right) {
		str = index_sort_get_string(ctx, nodes, count, right);
		right_str = str == &expunged_msg ? NULL : str;
		right--;
	}

	for (i = left; i <= right && i < count; i++) {
		remaining = right - i + 2;
		str = index_sort_get_string(ctx, nodes, count, i);
		if (str == &expunged_msg) {
			nodes[i].sort_id = left_id;
			continue;
		}
		if (left_str != NULL && strcmp(str, left_str) <= 0) {
			if (strcmp(str, left_str) < 0)
				return false;
		} else if (right_str != NULL && strcmp(str, right_str) == 0) {
			left_id = right_id;
		} else {
			step = (right_id - left_id) / remaining;
			if (step == 0)
				return false;
			left_id += step;
			left_str = str;
		}
		nodes[i].sort_id = left_id;
		nodes[i].sort_id_changed = 1;
		last_str = str;
		if (i == right)
			break;
	}
	if (right_str != NULL && last_str != NULL) {
		int ret = strcmp(last_str, right_str);

		if (ret > 0 || (ret == 0 && nodes[right].sort_id != right_id))
			return false;
	}
	return true;
}

static bool index_sort_add_ids(struct sort_string_context *ctx)
{
	const struct mail_sort_node *nodes;
	unsigned int i, left, right, count;

	nodes = array_get(&ctx->sorted_nodes, &count);
	for (i = 0; i < count; i++) {
		if (nodes[i].sort_id != 0)
			continue;
		for (right = i + 1; right < count && nodes[right].sort_id == 0; right++) ;
		if (right == count)
			right = count - 1;
		left = i == 0 ? 0 : i - 1;
		if (!index_sort_add_ids_range(ctx, left, right))
			return false;
		nodes = array_get(&ctx->sorted_nodes, &count);
		i = right;
	}
	// an id of 0 is never written: the writer counts it as broken numbering
	for (i = 0; i < count; i++) {
		if (nodes[i].sort_id == 0)
			return false;
	}
	return true;
}

// Every node of the merged list back to having no id.
static void index_sort_reset_ids(struct sort_string_context *ctx)
{
	struct mail_sort_node *nodes;
	unsigned int i, count;

	mail_storage_set_critical(ctx->program->t->box->storage,
				  "Sort IDs %u broken in mailbox %s, resetting",
				  ctx->ext_id, ctx->program->t->box->name);
	nodes = array_get_modifiable(&ctx->sorted_nodes, &count);
	for (i = 0; i < count; i++)
		nodes[i].sort_id = 0;
	array_clear(&ctx->zero_nodes);
	array_append_array(&ctx->zero_nodes, &ctx->sorted_nodes);
	array_clear(&ctx->nonzero_nodes);
	array_free(&ctx->sorted_nodes);
	index_sort_free_strings(ctx);
	ctx->no_writing = ctx->numbering_moved;
}

static void index_sort_write_changed_ids(struct sort_string_context *ctx)
{
	struct index_transaction_context *it =
		(struct index_transaction_context *)ctx->program->t;
	const struct mail_sort_node *nodes;
	unsigned int i, count;

	mail_index_ext_reset_inc(it->trans, ctx->ext_id, ctx->highest_reset_id, false);
	nodes = array_get(&ctx->sorted_nodes, &count);
	for (i = 0; i < count; i++) {
		if (nodes[i].sort_id_changed && !nodes[i].no_update) {
			uint32_t sort_id = nodes[i].sort_id;

			mail_index_update_ext(it->trans, nodes[i].seq, ctx->ext_id, &sort_id, NULL);
		}
	}
}

// Every message up to the last match takes part, so that new ids are placed against all
// the messages that have one.
static void index_sort_add_missing(struct sort_string_context *ctx)
{
	ARRAY_TYPE(seq_range) seqs;
	struct mail_sort_node node;
	uint32_t seq, last_seq = ctx->last_seq;

	ctx->have_all_wanted = true;
	T_BEGIN {
		index_sort_node_seqs(ctx, &seqs);
		for (seq = 1; seq <= last_seq; seq++) {
			if (seq_range_exists(&seqs, seq))
				continue;
			memset(&node, 0, sizeof(node));
			node.seq = seq;
			index_sort_node_add(ctx, &node);
		}
	} T_END;
	if (ctx->lowest_nonexpunged_zero == 0)
		ctx->no_writing = true;
}

static void index_sort_result_seqs(struct mail_search_sort_program *program,
				   const ARRAY_TYPE(mail_sort_node) *arr)
{
	const struct mail_sort_node *nodes;
	unsigned int i, count;
	uint32_t seq;

	nodes = array_get(arr, &count);
	array_create_i(&program->seqs, default_pool, sizeof(uint32_t), I_MAX(count, 1));
	for (i = 0; i < count; i++) {
		if (nodes[i].wanted) {
			seq = nodes[i].seq;
			array_append_i(&program->seqs, &seq, 1);
		}
	}
}

static void index_sort_list_finish_string(struct mail_search_sort_program *program)
{
	struct sort_string_context *ctx = (struct sort_string_context *)program->context;
	bool reset_done = false, have_ids = true;

	static_zero_cmp_context = ctx;
	if (array_count(&ctx->zero_nodes) == 0 && !ctx->broken_prefix) {
		sort_nodes_qsort(&ctx->nonzero_nodes, sort_node_id_cmp);
		index_sort_result_seqs(program, &ctx->nonzero_nodes);
	} else {
		index_sort_add_missing(ctx);
		if (ctx->broken_prefix) {
			array_create(&ctx->sorted_nodes, default_pool, 1);
			array_append_array(&ctx->sorted_nodes, &ctx->zero_nodes);
			array_append_array(&ctx->sorted_nodes, &ctx->nonzero_nodes);
			index_sort_reset_ids(ctx);
			reset_done = true;
		}
		sort_nodes_qsort(&ctx->nonzero_nodes, sort_node_id_cmp);
		for (;;) {
			index_sort_zero_strings(ctx);
			sort_nodes_qsort(&ctx->zero_nodes, sort_node_zero_string_cmp);
			if (ctx->reverse) {
				sort_nodes_reverse(&ctx->zero_nodes);
				sort_nodes_reverse(&ctx->nonzero_nodes);
			}
			index_sort_merge(ctx);
			if (!ctx->broken_ids && index_sort_add_ids(ctx))
				break;
			ctx->broken_ids = false;
			if (reset_done) {
				// even fresh ids do not fit: the strings' order, nothing written
				ctx->no_writing = true;
				have_ids = false;
				break;
			}
			index_sort_reset_ids(ctx);
			reset_done = true;
		}
		if (!ctx->no_writing)
			index_sort_write_changed_ids(ctx);
		// by id, ties by the following keys: the order a later sort over the
		// stored ids gives
		if (have_ids)
			sort_nodes_qsort(&ctx->sorted_nodes, sort_node_id_cmp);
		else if (ctx->reverse)
			sort_nodes_reverse(&ctx->sorted_nodes);
		index_sort_result_seqs(program, &ctx->sorted_nodes);
		array_free(&ctx->sorted_nodes);
		index_sort_free_strings(ctx);
	}

	array_free(&ctx->zero_nodes);
	array_free(&ctx->nonzero_nodes);
	i_free(ctx);
	program->context = NULL;
}

void index_sort_list_init_string(struct mail_search_sort_program *program)
{
	struct index_mailbox *ibox = (struct index_mailbox *)program->t->box;
	struct sort_string_context *ctx = i_new(struct sort_string_context, 1);

	ctx->program = program;
	ctx->reverse = (program->sort_program[0] & MAIL_SORT_FLAG_REVERSE) != 0;
	ctx->ext_id = mail_index_ext_register(ibox->index,
					      sort_ext_name(program->sort_program[0]),
					      0, sizeof(uint32_t), sizeof(uint32_t));
	array_create(&ctx->zero_nodes, default_pool, 128);
	array_create(&ctx->nonzero_nodes, default_pool, 128);
	program->context = ctx;
	program->sort_list_add = index_sort_list_add_string;
	program->sort_list_finish = index_sort_list_finish_string;
}
