// The syntax tree of a parsed Sieve script: commands with their arguments, tests and blocks.
// Everything lives in the tree's one pool; list lengths never overflow, appends fail instead.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "sieve-script.h"
#include "sieve-extensions.h"
#include "sieve-ast.h"

/* Lists */

static struct sieve_ast_list *sieve_ast_list_create(pool_t pool)
{
	// The pool hands out zeroed memory, so a new list starts with head and tail NULL and len 0,
	// which is the empty state the add code relies on.
	return p_new(pool, struct sieve_ast_list, 1);
}

// Appends at the tail in constant time. The node must not be in another list: its next, prev and
// list are overwritten without unlinking it, and old neighbours would keep pointing at it.
static bool sieve_ast_list_add(struct sieve_ast_list *list, struct sieve_ast_node *node)
{
	// Unsigned arithmetic wraps, so at UINT_MAX the sum is 0 and the test is true. It comes before
	// any pointer is touched, so a refused append leaves both list and node as they were.
	if (list->len + 1 < list->len)
		return false;

	node->next = NULL;
	node->prev = list->tail;
	if (list->tail != NULL)
		list->tail->next = node;
	else
		list->head = node;
	list->tail = node;
	list->len++;
	node->list = list;
	return true;
}

struct sieve_ast_arg_list *sieve_ast_arg_list_create(pool_t pool)
{
	return p_new(pool, struct sieve_ast_arg_list, 1);
}

bool sieve_ast_arg_list_add(struct sieve_ast_arg_list *list, struct sieve_ast_argument *arg)
{
	if (list->len + 1 < list->len)
		return false;

	arg->next = NULL;
	arg->prev = list->tail;
	if (list->tail != NULL)
		list->tail->next = arg;
	else
		list->head = arg;
	list->tail = arg;
	list->len++;
	arg->list = list;
	return true;
}

// The item named by before must already be in this list, because its prev decides whether the new
// argument follows a neighbour or becomes the head. The tail needs no update, since before still
// comes after the new item.
bool sieve_ast_arg_list_insert(struct sieve_ast_arg_list *list,
			       struct sieve_ast_argument *before,
			       struct sieve_ast_argument *arg)
{
	if (list->len + 1 < list->len)
		return false;

	arg->next = before;
	arg->prev = before->prev;
	if (before->prev != NULL)
		before->prev->next = arg;
	else
		list->head = arg;
	before->prev = arg;
	list->len++;
	arg->list = list;
	return true;
}

// Moves all items of src, in order, to the end of dest.
static bool sieve_ast_arg_list_join(struct sieve_ast_arg_list *dest,
				    struct sieve_ast_arg_list *src)
{
	// The combined length is tested before the items are moved, so on failure both lists stay
	// intact. With lengths 2 and 3 the sum 5 passes; UINT_MAX and 1 give 0 and fail.
	if (dest->len + src->len < dest->len)
		return false;
	// The splice below dereferences the head of src, so an empty source has to leave here; it
	// counts as success.
	if (src->head == NULL)
		return true;

	// Each item carries a pointer to its owning list, and later inserts, substitutions and
	// detaches go through it, so all of them must name dest.
	for (struct sieve_ast_argument *arg = src->head; arg != NULL; arg = arg->next)
		arg->list = dest;
	src->head->prev = dest->tail;
	if (dest->tail != NULL)
		dest->tail->next = src->head;
	else
		dest->head = src->head;
	dest->tail = src->tail;
	dest->len += src->len;

	// The items now belong to dest. Emptying src keeps the two lists from sharing them.
	src->head = src->tail = NULL;
	src->len = 0;
	return true;
}

// Swaps one argument for another without changing len, so unlike an append it cannot fail. The
// replacement must be unlinked beforehand, as its own links are overwritten.
void sieve_ast_arg_list_substitute(struct sieve_ast_arg_list *list,
				   struct sieve_ast_argument *arg,
				   struct sieve_ast_argument *replacement)
{
	// A sole item is both head and tail, so the two ends are tested separately and both may
	// change.
	if (list->head == arg)
		list->head = replacement;
	if (list->tail == arg)
		list->tail = replacement;
	if (arg->prev != NULL)
		arg->prev->next = replacement;
	if (arg->next != NULL)
		arg->next->prev = replacement;

	replacement->list = list;
	replacement->prev = arg->prev;
	replacement->next = arg->next;

	// Cleared last, because the replacement has just copied these links. With them gone, arg can
	// be added to another list, which sieve_ast_stringlist_join relies on.
	arg->list = NULL;
	arg->prev = NULL;
	arg->next = NULL;
}

/* The tree */

static struct sieve_ast_node *sieve_ast_node_create(struct sieve_ast *ast,
						    struct sieve_ast_node *parent,
						    enum sieve_ast_type type,
						    const char *identifier,
						    unsigned int source_line)
{
	struct sieve_ast_node *node = p_new(ast->pool, struct sieve_ast_node, 1);

	node->type = type;
	node->ast = ast;
	node->parent = parent;
	// The name is copied into the pool, so the caller's string need not outlive the call.
	node->identifier = p_strdup(ast->pool, identifier);
	node->source_line = source_line;
	return node;
}

// Returns a tree with one reference, held by the caller, and takes its own reference on the
// script. Releasing goes through sieve_ast_unref.
struct sieve_ast *sieve_ast_create(struct sieve_script *script)
{
	// An alloc-only pool gives back memory only as a whole, so detached nodes and replaced
	// arguments stay readable until the tree itself is freed.
	pool_t pool = pool_alloconly_create("sieve_ast", 8192);
	struct sieve_ast *ast = p_new(pool, struct sieve_ast, 1);

	ast->pool = pool;
	ast->refcount = 1;
	ast->script = script;
	sieve_script_ref(script);
	// The root needs ast->pool, so it is made after the pool is set. It has no parent and belongs
	// to no list, so it must not be passed to sieve_ast_node_detach.
	ast->root = sieve_ast_node_create(ast, NULL, SAT_ROOT, "ROOT", 0);
	// Sized by the extension registry; both arrays grow on demand.
	array_create(&ast->linked_extensions, pool, sieve_extensions_get_count());
	array_create(&ast->extensions, pool, sieve_extensions_get_count());
	return ast;
}

void sieve_ast_ref(struct sieve_ast *ast)
{
	ast->refcount++;
}

void sieve_ast_unref(struct sieve_ast **_ast)
{
	struct sieve_ast *ast = *_ast;

	i_assert(ast->refcount > 0);
	if (--ast->refcount != 0)
		return;

	// The script reference is dropped before the extension callbacks run, so a free callback
	// should not depend on ast->script.
	sieve_script_unref(&ast->script);

	unsigned int count;
	const struct sieve_ast_extension_reg *regs = array_get(&ast->extensions, &count);

	for (unsigned int i = 0; i < count; i++) {
		// The array is indexed by extension id, so a slot can exist for an extension that
		// registered nothing; the free callback is optional as well. The callbacks run while the
		// pool is still alive, so they can read contexts allocated from it.
		if (regs[i].ast_ext != NULL && regs[i].ast_ext->free != NULL)
			regs[i].ast_ext->free(ast, regs[i].context);
	}

	// The tree structure lies inside its own pool, so the pool pointer is taken out first;
	// otherwise the unref would work on a field of the memory it is releasing.
	pool_t pool = ast->pool;

	pool_unref(&pool);
	*_ast = NULL;
}

struct sieve_ast_node *sieve_ast_root(struct sieve_ast *ast)
{
	return ast->root;
}

pool_t sieve_ast_pool(struct sieve_ast *ast)
{
	return ast->pool;
}

struct sieve_script *sieve_ast_script(struct sieve_ast *ast)
{
	return ast->script;
}

/* Nodes */

static struct sieve_ast_node *sieve_ast_node_add(struct sieve_ast_node *parent,
						 struct sieve_ast_list **list,
						 enum sieve_ast_type type,
						 const char *identifier,
						 unsigned int source_line)
{
	struct sieve_ast_node *node =
		sieve_ast_node_create(parent->ast, parent, type, identifier, source_line);

	// Lists are created with their first member. A NULL list therefore means that nothing was ever
	// added, while a list emptied by detaching stays allocated with a NULL head.
	if (*list == NULL)
		*list = sieve_ast_list_create(parent->ast->pool);
	return sieve_ast_list_add(*list, node) ? node : NULL;
}

struct sieve_ast_node *sieve_ast_command_create(struct sieve_ast_node *parent,
						const char *identifier,
						unsigned int source_line)
{
	// Tests hold no commands, so a block can hang only on a command or on the root.
	i_assert(parent->type == SAT_ROOT || parent->type == SAT_COMMAND);
	return sieve_ast_node_add(parent, &parent->commands, SAT_COMMAND, identifier,
				  source_line);
}

struct sieve_ast_node *sieve_ast_test_create(struct sieve_ast_node *parent,
					     const char *identifier,
					     unsigned int source_line)
{
	// A test may have tests of its own, as in nested conditions, but the root takes commands only.
	i_assert(parent->type == SAT_COMMAND || parent->type == SAT_TEST);
	return sieve_ast_node_add(parent, &parent->tests, SAT_TEST, identifier, source_line);
}

// Returning the follower lets a caller remove nodes while walking the list, since the node's own
// next is cleared here. The parent pointer is left alone; only the list membership ends.
struct sieve_ast_node *sieve_ast_node_detach(struct sieve_ast_node *node)
{
	struct sieve_ast_list *list = node->list;
	struct sieve_ast_node *next = node->next;

	// The root and nodes already detached have no list and would stop here.
	i_assert(list != NULL);

	if (node->prev != NULL)
		node->prev->next = node->next;
	else
		list->head = node->next;
	if (node->next != NULL)
		node->next->prev = node->prev;
	else
		list->tail = node->prev;
	list->len--;

	node->list = NULL;
	node->next = NULL;
	node->prev = NULL;
	return next;
}

/* Arguments */

struct sieve_ast_argument *sieve_ast_argument_create(struct sieve_ast *ast,
						     unsigned int source_line)
{
	struct sieve_ast_argument *arg = p_new(ast->pool, struct sieve_ast_argument, 1);

	arg->type = SAAT_NONE;
	arg->ast = ast;
	arg->source_line = source_line;
	return arg;
}

static struct sieve_ast_argument *
sieve_ast_argument_create_type(struct sieve_ast *ast, enum sieve_ast_argument_type type,
			       unsigned int source_line)
{
	struct sieve_ast_argument *arg = sieve_ast_argument_create(ast, source_line);

	arg->type = type;
	return arg;
}

static bool sieve_ast_node_add_argument(struct sieve_ast_node *node,
					struct sieve_ast_argument *arg)
{
	// The root takes no arguments.
	i_assert(node->type == SAT_COMMAND || node->type == SAT_TEST);

	if (node->arguments == NULL)
		node->arguments = sieve_ast_arg_list_create(node->ast->pool);
	return sieve_ast_arg_list_add(node->arguments, arg);
}

static string_t *sieve_ast_str_copy(struct sieve_ast *ast, const unsigned char *data,
				    size_t size)
{
	// The length is passed on explicitly, so data containing zero bytes is copied whole. The copy
	// is growable and belongs to the tree's pool.
	string_t *str = str_new(ast->pool, size + 1);

	buffer_append(str, data, size);
	return str;
}

struct sieve_ast_argument *sieve_ast_argument_number_create(struct sieve_ast_node *node,
							    uint32_t number,
							    unsigned int source_line)
{
	struct sieve_ast_argument *arg =
		sieve_ast_argument_create_type(node->ast, SAAT_NUMBER, source_line);

	arg->_value.number = number;
	// On a full list the argument is dropped with NULL, and its memory remains in the pool until
	// the tree goes.
	return sieve_ast_node_add_argument(node, arg) ? arg : NULL;
}

struct sieve_ast_argument *sieve_ast_argument_tag_create(struct sieve_ast_node *node,
							 const char *tag,
							 unsigned int source_line)
{
	struct sieve_ast_argument *arg =
		sieve_ast_argument_create_type(node->ast, SAAT_TAG, source_line);

	arg->_value.tag = p_strdup(node->ast->pool, tag);
	return sieve_ast_node_add_argument(node, arg) ? arg : NULL;
}

struct sieve_ast_argument *sieve_ast_argument_string_create(struct sieve_ast_node *node,
							    const string_t *str,
							    unsigned int source_line)
{
	struct sieve_ast_argument *arg =
		sieve_ast_argument_create_type(node->ast, SAAT_STRING, source_line);

	arg->_value.str = sieve_ast_str_copy(node->ast, str_data(str), str_len(str));
	(void)sieve_ast_node_add_argument(node, arg);
	return arg;
}

struct sieve_ast_argument *sieve_ast_argument_stringlist_create(struct sieve_ast_node *node,
								unsigned int source_line)
{
	struct sieve_ast_argument *arg =
		sieve_ast_argument_create_type(node->ast, SAAT_STRING_LIST, source_line);

	(void)sieve_ast_node_add_argument(node, arg);
	return arg;
}

static bool sieve_ast_stringlist_add_data(struct sieve_ast_argument *list,
					  const unsigned char *data, size_t size,
					  unsigned int source_line)
{
	i_assert(list->type == SAAT_STRING_LIST);

	struct sieve_ast_argument *item =
		sieve_ast_argument_create_type(list->ast, SAAT_STRING, source_line);

	item->_value.str = sieve_ast_str_copy(list->ast, data, size);
	// A string list starts without an item list, the union being zeroed on creation, and gets one
	// with its first string.
	if (list->_value.strlist == NULL)
		list->_value.strlist = sieve_ast_arg_list_create(list->ast->pool);
	return sieve_ast_arg_list_add(list->_value.strlist, item);
}

bool sieve_ast_stringlist_add(struct sieve_ast_argument *list, const string_t *str,
			      unsigned int source_line)
{
	return sieve_ast_stringlist_add_data(list, str_data(str), str_len(str), source_line);
}

bool sieve_ast_stringlist_add_strc(struct sieve_ast_argument *list, const char *str,
				   unsigned int source_line)
{
	// The length comes from strlen, so the text ends at its first zero byte, unlike with
	// sieve_ast_stringlist_add.
	return sieve_ast_stringlist_add_data(list, (const unsigned char *)str, strlen(str),
					     source_line);
}

struct sieve_ast_argument *sieve_ast_argument_tag_insert(struct sieve_ast_argument *before,
							 const char *tag,
							 unsigned int source_line)
{
	struct sieve_ast_argument *arg =
		sieve_ast_argument_create_type(before->ast, SAAT_TAG, source_line);

	arg->_value.tag = p_strdup(before->ast->pool, tag);
	// The tag goes into whatever list holds before: a node's arguments or the items of a string
	// list. An argument that is in no list cannot serve as the anchor.
	return sieve_ast_arg_list_insert(before->list, before, arg) ? arg : NULL;
}

struct sieve_ast_argument *
sieve_ast_argument_stringlist_substitute(struct sieve_ast_node *node,
					 struct sieve_ast_argument *arg)
{
	struct sieve_ast_argument *list =
		sieve_ast_argument_create_type(node->ast, SAAT_STRING_LIST, arg->source_line);

	// The new list keeps the source line of arg but not its value. The old argument comes out
	// unlinked, and the caller can still add it to the new list.
	sieve_ast_arg_list_substitute(arg->list, arg, list);
	return list;
}

// Cuts a run out in one step. From A B C D, detaching 2 from B joins A to D, sets len to 2 and
// returns D. Detaching 5 from B takes B, C and D, makes A the tail and returns NULL.
struct sieve_ast_argument *sieve_ast_arguments_detach(struct sieve_ast_argument *first,
						      unsigned int count)
{
	struct sieve_ast_arg_list *list = first->list;
	struct sieve_ast_argument *prev = first->prev;
	struct sieve_ast_argument *last = first, *next;
	unsigned int removed = 1;

	i_assert(list != NULL);

	if (count == 0)
		return first;

	// The count of removed items starts at 1 for the first and stops at the end of the list, so
	// len is reduced by what was really taken and not by what was asked for.
	while (removed < count && last->next != NULL) {
		last = last->next;
		removed++;
	}
	next = last->next;

	if (prev != NULL)
		prev->next = next;
	else
		list->head = next;
	if (next != NULL)
		next->prev = prev;
	else
		list->tail = prev;
	list->len -= removed;

	// The following pointer is saved before the item is cleared. The items are separated from one
	// another too, so a caller that needs them later must hold its own pointers.
	for (struct sieve_ast_argument *arg = first; arg != next; ) {
		struct sieve_ast_argument *arg_next = arg->next;

		arg->list = NULL;
		arg->prev = NULL;
		arg->next = NULL;
		arg = arg_next;
	}
	return next;
}

void sieve_ast_argument_string_set(struct sieve_ast_argument *arg, string_t *str)
{
	i_assert(arg->type == SAAT_STRING);
	// The pointer is stored without copying, so str has to live as long as the tree, for instance
	// by coming from its pool.
	arg->_value.str = str;
}

void sieve_ast_argument_string_setc(struct sieve_ast_argument *arg, const char *text)
{
	i_assert(arg->type == SAAT_STRING);
	// Rewrites the existing buffer in place. A string handed over with
	// sieve_ast_argument_string_set is therefore changed for its other holders too, and text must
	// not point into this same buffer.
	str_truncate(arg->_value.str, 0);
	str_append(arg->_value.str, text);
}

void sieve_ast_argument_number_set(struct sieve_ast_argument *arg, uint32_t number)
{
	i_assert(arg->type == SAAT_NUMBER);
	arg->_value.number = number;
}

// The argument must be a string or a string list; other types abort. If the calls for three items
// return 1, 1 and 0, the result is 0 and *listitem is left at the third; after a full walk it is
// NULL.
int sieve_ast_stringlist_map(struct sieve_ast_argument **listitem, void *context,
			     int (*map_function)(void *context,
						 struct sieve_ast_argument *arg))
{
	switch ((*listitem)->type) {
	case SAAT_STRING:
		return map_function(context, *listitem);
	case SAAT_STRING_LIST: {
		int ret = 0;

		*listitem = (*listitem)->_value.strlist == NULL ? NULL :
			(*listitem)->_value.strlist->head;
		while (*listitem != NULL) {
			// The next pointer is read after the call, so map_function must leave the item linked.
			// Detaching or substituting it clears next, and the walk would end early.
			ret = map_function(context, *listitem);
			if (ret <= 0)
				return ret;
			*listitem = (*listitem)->next;
		}
		return ret;
	}
	default:
		i_unreached();
	}
}

static struct sieve_ast_arg_list *sieve_ast_strlist_get(struct sieve_ast_argument *list)
{
	if (list->_value.strlist == NULL)
		list->_value.strlist = sieve_ast_arg_list_create(list->ast->pool);
	return list->_value.strlist;
}

// Existing arguments are reused, not copied. The list argument has to be linked when it is a plain
// string, because the resulting list takes its place among the node's arguments.
struct sieve_ast_argument *sieve_ast_stringlist_join(struct sieve_ast_argument *list,
						     struct sieve_ast_argument *items)
{
	enum sieve_ast_argument_type list_type = list->type, items_type = items->type;

	switch (list_type) {
	case SAAT_STRING:
		switch (items_type) {
		case SAAT_STRING: {
			struct sieve_ast_argument *newlist =
				sieve_ast_argument_create_type(list->ast, SAAT_STRING_LIST,
							       list->source_line);
			struct sieve_ast_arg_list *strlist = sieve_ast_strlist_get(newlist);

			i_assert(list->list != NULL);
			// Substituting comes first: it unlinks the old string, which can then become the first
			// item of the new list. Adding it earlier would overwrite the links that hold its
			// place.
			sieve_ast_arg_list_substitute(list->list, list, newlist);
			if (!sieve_ast_arg_list_add(strlist, list) ||
			    !sieve_ast_arg_list_add(strlist, items))
				return NULL;
			return newlist;
		}
		case SAAT_STRING_LIST:
			i_assert(list->list != NULL);
			// The list that already exists is reused: it moves into the string's place, and the
			// freed string is appended to its items.
			sieve_ast_arg_list_substitute(list->list, list, items);
			if (!sieve_ast_arg_list_add(sieve_ast_strlist_get(items), list))
				return NULL;
			return items;
		default:
			i_unreached();
		}
	case SAAT_STRING_LIST:
		switch (items_type) {
		case SAAT_STRING:
			// Appending overwrites the links of items, so an argument still in another list would
			// leave that list's neighbours and length wrong.
			if (!sieve_ast_arg_list_add(sieve_ast_strlist_get(list), items))
				return NULL;
			return list;
		case SAAT_STRING_LIST:
			// Without an item list there is nothing to move and the join succeeds. Otherwise the
			// items change owner and the second list is left empty.
			if (items->_value.strlist != NULL &&
			    !sieve_ast_arg_list_join(sieve_ast_strlist_get(list),
						     items->_value.strlist))
				return NULL;
			return list;
		default:
			i_unreached();
		}
	default:
		i_unreached();
	}
}

/* Extensions */

static int sieve_extension_id(const struct sieve_extension *ext)
{
	// An id of -1 stands for an extension without an id; the callers below skip negative ids.
	return ext->id == NULL ? -1 : *ext->id;
}

void sieve_ast_extension_link(struct sieve_ast *ast, const struct sieve_extension *ext)
{
	if (sieve_extension_id(ext) < 0)
		return;

	unsigned int count;
	const struct sieve_extension *const *exts = array_get(&ast->linked_extensions, &count);

	// A linear search keeps each extension in the list once, however often it is linked, and
	// preserves the order of first linking.
	for (unsigned int i = 0; i < count; i++) {
		if (exts[i] == ext)
			return;
	}
	array_append(&ast->linked_extensions, &ext, 1);
}

const struct sieve_extension *const *sieve_ast_extensions_get(struct sieve_ast *ast,
							      unsigned int *count_r)
{
	return array_get(&ast->linked_extensions, count_r);
}

void sieve_ast_extension_register(struct sieve_ast *ast,
				  const struct sieve_ast_extension *ast_ext, void *context)
{
	int ext_id = sieve_extension_id(ast_ext->ext);

	if (ext_id < 0)
		return;

	struct sieve_ast_extension_reg *reg =
		array_idx_modifiable(&ast->extensions, (unsigned int)ext_id);

	// There is one slot per extension, so registering again replaces the earlier entry, and the
	// free callback no longer sees the old context.
	reg->ast_ext = ast_ext;
	reg->context = context;
}

void *sieve_ast_extension_get_context(struct sieve_ast *ast, const struct sieve_extension *ext)
{
	int ext_id = sieve_extension_id(ext);

	// The array may be shorter than the id, when nothing with so high an id was registered on this
	// tree. The bound is checked before the index is used.
	if (ext_id < 0 || (unsigned int)ext_id >= array_count(&ast->extensions))
		return NULL;
	return array_idx(&ast->extensions, (unsigned int)ext_id)->context;
}

/* Debugging */

const char *sieve_ast_type_name(enum sieve_ast_type ast_type)
{
	switch (ast_type) {
	case SAT_NONE:
		return "none";
	case SAT_ROOT:
		return "ast root node";
	case SAT_COMMAND:
		return "command";
	case SAT_TEST:
		return "test";
	}
	return "??AST NODE??";
}

const char *sieve_ast_argument_type_name(enum sieve_ast_argument_type arg_type)
{
	switch (arg_type) {
	case SAAT_NONE:
		return "none";
	case SAAT_NUMBER:
		return "a number";
	case SAAT_STRING:
		return "a string";
	case SAAT_STRING_LIST:
		return "a string list";
	case SAAT_TAG:
		return "a tag";
	}
	return "??ARGUMENT??";
}

static void sieve_ast_unparse_indent(unsigned int level)
{
	for (unsigned int i = 0; i < level; i++)
		fputs("  ", stdout);
}

static void sieve_ast_unparse_string(const string_t *strval)
{
	const char *str = (const char *)str_data(strval);
	size_t len = str_len(strval);

	// Text ending in a newline is written in the multi-line form, everything else, including the
	// empty string, between quotes. The final newline also guarantees that the search in the loop
	// below finds an end for each line.
	if (len > 0 && str[len - 1] == '\n') {
		// Multi-line form: dots at the start of a line are doubled.
		fputs("text:\n", stdout);
		for (size_t pos = 0; pos < len; ) {
			const char *end = (const char *)memchr(str + pos, '\n', len - pos);
			size_t line_len = (size_t)(end - (str + pos)) + 1;

			// A line with a single dot ends the multi-line form, so a leading dot must be doubled.
			// The text "a", newline, ".b", newline is printed as the lines "a" and "..b", then the
			// closing dot.
			if (str[pos] == '.')
				fputc('.', stdout);
			fwrite(str + pos, 1, line_len, stdout);
			pos += line_len;
		}
		fputs(".\n", stdout);
		return;
	}

	fputc('"', stdout);
	for (size_t pos = 0; pos < len; pos++) {
		if (str[pos] == '"')
			fputc('\\', stdout);
		fputc(str[pos], stdout);
	}
	fputc('"', stdout);
}

static void sieve_ast_unparse_argument(const struct sieve_ast_argument *arg)
{
	switch (arg->type) {
	case SAAT_STRING:
		sieve_ast_unparse_string(arg->_value.str);
		break;
	case SAAT_STRING_LIST: {
		const struct sieve_ast_arg_list *items = arg->_value.strlist;

		// A list of one string is printed as the bare string. Two items a and b come out as
		// ["a","b" ], and an empty list as [ ].
		if (items != NULL && items->len == 1) {
			sieve_ast_unparse_argument(items->head);
			break;
		}
		fputc('[', stdout);
		for (const struct sieve_ast_argument *item = items == NULL ? NULL : items->head;
		     item != NULL; item = item->next) {
			sieve_ast_unparse_argument(item);
			if (item->next != NULL)
				fputc(',', stdout);
		}
		fputs(" ]", stdout);
		break;
	}
	case SAAT_TAG:
		printf(":%s", arg->_value.tag);
		break;
	case SAAT_NUMBER:
		printf("%u", arg->_value.number);
		break;
	case SAAT_NONE:
		fputs("??ARGUMENT??", stdout);
		break;
	}
}

static void sieve_ast_unparse_arguments(const struct sieve_ast_node *node)
{
	if (node->arguments == NULL)
		return;
	for (const struct sieve_ast_argument *arg = node->arguments->head; arg != NULL;
	     arg = arg->next) {
		fputc(' ', stdout);
		sieve_ast_unparse_argument(arg);
	}
}

static void sieve_ast_unparse_test(const struct sieve_ast_node *node);

static void sieve_ast_unparse_tests(const struct sieve_ast_node *node)
{
	// Both checks are needed: the list is NULL if no test was ever added, and its head is NULL
	// once all tests were detached.
	if (node->tests == NULL || node->tests->head == NULL)
		return;

	// A single test is printed without parentheses unless the script wrote it as a test list;
	// several tests need them in any case.
	if (node->tests->len == 1 && !node->test_list) {
		fputc(' ', stdout);
		sieve_ast_unparse_test(node->tests->head);
		return;
	}
	fputs(" (", stdout);
	for (const struct sieve_ast_node *test = node->tests->head; test != NULL;
	     test = test->next) {
		sieve_ast_unparse_test(test);
		if (test->next != NULL)
			fputs(", ", stdout);
	}
	fputs(" )", stdout);
}

static void sieve_ast_unparse_test(const struct sieve_ast_node *node)
{
	fputs(node->identifier, stdout);
	sieve_ast_unparse_arguments(node);
	sieve_ast_unparse_tests(node);
}

static void sieve_ast_unparse_commands(const struct sieve_ast_node *node, unsigned int level);

static void sieve_ast_unparse_command(const struct sieve_ast_node *node, unsigned int level)
{
	sieve_ast_unparse_indent(level);
	fputs(node->identifier, stdout);
	sieve_ast_unparse_arguments(node);
	sieve_ast_unparse_tests(node);

	// The flag decides, not the presence of commands, so an empty block keeps its braces and does
	// not turn into a semicolon.
	if (!node->block) {
		fputs(";\n", stdout);
		return;
	}
	fputs(" {\n", stdout);
	// Nested blocks recurse with one level more, which is two more spaces of indentation; the
	// closing brace returns to the command's own level.
	sieve_ast_unparse_commands(node, level + 1);
	sieve_ast_unparse_indent(level);
	fputs("}\n", stdout);
}

static void sieve_ast_unparse_commands(const struct sieve_ast_node *node, unsigned int level)
{
	if (node->commands == NULL)
		return;
	for (const struct sieve_ast_node *command = node->commands->head; command != NULL;
	     command = command->next)
		sieve_ast_unparse_command(command, level);
}

void sieve_ast_unparse(struct sieve_ast *ast)
{
	fputs("Unparsing Abstract Syntax Tree:\n", stdout);
	sieve_ast_unparse_commands(ast->root, 0);
}
