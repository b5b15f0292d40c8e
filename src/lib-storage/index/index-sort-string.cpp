// Sorting by a string key (Cc, From, Subject, To): every match's sort string is read
// once and the matches are sorted by it, ties broken by the following keys.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "index-storage.h"
#include "index-sort-private.h"

#include <cstdlib>

struct sort_string_node {
	uint32_t seq;
	const char *str;
};
ARRAY_DEFINE_TYPE(sort_string_node, struct sort_string_node);

struct sort_string_context {
	struct mail_search_sort_program *program;
	ARRAY_TYPE(sort_string_node) nodes;
	pool_t sort_string_pool;
	bool reverse;
};

static struct sort_string_context *static_zero_cmp_context;

static void index_sort_list_add_string(struct mail_search_sort_program *program,
				       struct mail *mail)
{
	struct sort_string_context *ctx = (struct sort_string_context *)program->context;
	struct sort_string_node node = { mail->seq, "" };

	T_BEGIN {
		string_t *str = t_str_new(256);

		if (index_sort_header_get(program->temp_mail, mail->seq,
					  program->sort_program[0], str) == 0 &&
		    str_len(str) > 0)
			node.str = p_strdup(ctx->sort_string_pool, str_c(str));
	} T_END;
	array_append(&ctx->nodes, &node, 1);
}

static int sort_node_string_cmp(const void *p1, const void *p2)
{
	struct sort_string_context *ctx = static_zero_cmp_context;
	const struct sort_string_node *n1 = (const struct sort_string_node *)p1;
	const struct sort_string_node *n2 = (const struct sort_string_node *)p2;
	int ret = strcmp(n1->str, n2->str);

	if (ret != 0)
		return ctx->reverse ? -ret : ret;
	return index_sort_node_cmp_type(ctx->program->temp_mail,
					ctx->program->sort_program + 1, n1->seq, n2->seq);
}

static void index_sort_list_finish_string(struct mail_search_sort_program *program)
{
	struct sort_string_context *ctx = (struct sort_string_context *)program->context;
	struct sort_string_node *nodes;
	unsigned int i, count;

	nodes = array_get_modifiable(&ctx->nodes, &count);
	static_zero_cmp_context = ctx;
	if (count > 1)
		qsort(nodes, count, sizeof(*nodes), sort_node_string_cmp);
	array_create_i(&program->seqs, default_pool, sizeof(uint32_t), I_MAX(count, 1));
	for (i = 0; i < count; i++)
		array_append_i(&program->seqs, &nodes[i].seq, 1);

	array_free(&ctx->nodes);
	pool_unref(&ctx->sort_string_pool);
	i_free(ctx);
	program->context = NULL;
}

void index_sort_list_init_string(struct mail_search_sort_program *program)
{
	struct sort_string_context *ctx = i_new(struct sort_string_context, 1);

	ctx->program = program;
	ctx->reverse = (program->sort_program[0] & MAIL_SORT_FLAG_REVERSE) != 0;
	array_create(&ctx->nodes, default_pool, 128);
	ctx->sort_string_pool = pool_alloconly_create("sort strings", 65536);
	program->context = ctx;
	program->sort_list_add = index_sort_list_add_string;
	program->sort_list_finish = index_sort_list_finish_string;
}
