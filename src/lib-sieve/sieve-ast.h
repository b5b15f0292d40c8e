// The syntax tree of a parsed Sieve script: commands with their arguments, tests and blocks.
// Everything lives in the tree's one pool; the tree is shared by reference and rewritten in place.
#ifndef SIEVE_AST_H
#define SIEVE_AST_H

#include <cstdint>

#include "sieve-common.h"
#include "array-decl.h"
#include "str.h"

enum sieve_ast_type {
	SAT_NONE = 0,
	SAT_ROOT,
	SAT_COMMAND,
	SAT_TEST
};

enum sieve_ast_argument_type {
	SAAT_NONE = 0,
	SAAT_NUMBER,
	SAAT_STRING,
	SAAT_STRING_LIST,
	SAAT_TAG
};

// The commands or tests of a node.
struct sieve_ast_list {
	struct sieve_ast_node *head, *tail;
	unsigned int len;
};

// The arguments of a node, or the items of a string list.
struct sieve_ast_arg_list {
	struct sieve_ast_argument *head, *tail;
	unsigned int len;
};

struct sieve_ast_node {
	enum sieve_ast_type type;
	struct sieve_ast *ast;
	// NULL for the root
	struct sieve_ast_node *parent;

	struct sieve_ast_list *list;
	struct sieve_ast_node *next, *prev;

	// Followed by a { } block, also an empty one.
	bool block;
	struct sieve_ast_list *commands;

	// The tests were written as a ( ) test list.
	bool test_list;
	struct sieve_ast_list *tests;

	struct sieve_ast_arg_list *arguments;

	const char *identifier;
	unsigned int source_line;

	struct sieve_command_context *context;
};

struct sieve_ast_argument {
	enum sieve_ast_argument_type type;
	struct sieve_ast *ast;

	struct sieve_ast_arg_list *list;
	struct sieve_ast_argument *next, *prev;

	union {
		string_t *str;
		// SAAT_STRING items; NULL until the first one
		struct sieve_ast_arg_list *strlist;
		// without the colon
		const char *tag;
		uint32_t number;
	} _value;

	unsigned int source_line;

	// Assigned by the validator.
	const struct sieve_argument *argument;
	int arg_id_code;
	// The first parameter of a tag.
	struct sieve_ast_argument *parameters;
	void *context;
};

// An extension's data hung on one tree.
struct sieve_ast_extension {
	const struct sieve_extension *ext;
	// Called with the registered context when the tree is freed; may be NULL.
	void (*free)(struct sieve_ast *ast, void *context);
};

struct sieve_ast_extension_reg {
	const struct sieve_ast_extension *ast_ext;
	void *context;
};

struct sieve_ast {
	pool_t pool;
	int refcount;

	struct sieve_script *script;
	struct sieve_ast_node *root;

	// Required by the script, each once, in the order of linking.
	ARRAY(const struct sieve_extension *) linked_extensions;
	// Indexed by extension id.
	ARRAY(struct sieve_ast_extension_reg) extensions;
};

/* The tree */

struct sieve_ast *sieve_ast_create(struct sieve_script *script);
void sieve_ast_ref(struct sieve_ast *ast);
// Clears the pointer at the last reference.
void sieve_ast_unref(struct sieve_ast **ast);

struct sieve_ast_node *sieve_ast_root(struct sieve_ast *ast);
pool_t sieve_ast_pool(struct sieve_ast *ast);
struct sieve_script *sieve_ast_script(struct sieve_ast *ast);

/* Nodes: NULL when the parent's list cannot grow */

// parent: the root or a command.
struct sieve_ast_node *sieve_ast_command_create(struct sieve_ast_node *parent,
						const char *identifier,
						unsigned int source_line);
// parent: a command or a test.
struct sieve_ast_node *sieve_ast_test_create(struct sieve_ast_node *parent,
					     const char *identifier,
					     unsigned int source_line);
// Unlinks a node from its list and returns the node that followed it.
struct sieve_ast_node *sieve_ast_node_detach(struct sieve_ast_node *node);

/* Arguments of a command or test node */

struct sieve_ast_argument *sieve_ast_argument_number_create(struct sieve_ast_node *node,
							    uint32_t number,
							    unsigned int source_line);
struct sieve_ast_argument *sieve_ast_argument_tag_create(struct sieve_ast_node *node,
							 const char *tag,
							 unsigned int source_line);
// These two return the argument even when the node's list was full (it is
// then not linked).
struct sieve_ast_argument *sieve_ast_argument_string_create(struct sieve_ast_node *node,
							    const string_t *str,
							    unsigned int source_line);
struct sieve_ast_argument *sieve_ast_argument_stringlist_create(struct sieve_ast_node *node,
								unsigned int source_line);

// Appends a string item to a string list; false when the list is full.
bool sieve_ast_stringlist_add(struct sieve_ast_argument *list, const string_t *str,
			      unsigned int source_line);
bool sieve_ast_stringlist_add_strc(struct sieve_ast_argument *list, const char *str,
				   unsigned int source_line);

// A new tag in front of before, in before's list; NULL when that is full.
struct sieve_ast_argument *sieve_ast_argument_tag_insert(struct sieve_ast_argument *before,
							 const char *tag,
							 unsigned int source_line);

// A detached argument of no type.
struct sieve_ast_argument *sieve_ast_argument_create(struct sieve_ast *ast,
						     unsigned int source_line);

struct sieve_ast_arg_list *sieve_ast_arg_list_create(pool_t pool);
bool sieve_ast_arg_list_add(struct sieve_ast_arg_list *list, struct sieve_ast_argument *arg);
bool sieve_ast_arg_list_insert(struct sieve_ast_arg_list *list,
			       struct sieve_ast_argument *before,
			       struct sieve_ast_argument *arg);
// replacement takes arg's place; arg is left unlinked.
void sieve_ast_arg_list_substitute(struct sieve_ast_arg_list *list,
				   struct sieve_ast_argument *arg,
				   struct sieve_ast_argument *replacement);

// An empty string list in arg's place.
struct sieve_ast_argument *
sieve_ast_argument_stringlist_substitute(struct sieve_ast_node *node,
					 struct sieve_ast_argument *arg);

// Unlinks count arguments from first on (fewer at the end of the list) and
// returns the one that followed them, or NULL.
struct sieve_ast_argument *sieve_ast_arguments_detach(struct sieve_ast_argument *first,
						      unsigned int count);

void sieve_ast_argument_string_set(struct sieve_ast_argument *arg, string_t *str);
void sieve_ast_argument_string_setc(struct sieve_ast_argument *arg, const char *text);
void sieve_ast_argument_number_set(struct sieve_ast_argument *arg, uint32_t number);

// Calls map_function for a string, or for each item of a string list until
// a call returns 0 or less; *listitem follows the item. The last result
// (0 for an empty list).
int sieve_ast_stringlist_map(struct sieve_ast_argument **listitem, void *context,
			     int (*map_function)(void *context,
						 struct sieve_ast_argument *arg));

// Joins two strings or string lists into one list in list's place; items
// must be detached first. The list, or NULL when it would overflow.
struct sieve_ast_argument *sieve_ast_stringlist_join(struct sieve_ast_argument *list,
						     struct sieve_ast_argument *items);

/* Extensions */

void sieve_ast_extension_link(struct sieve_ast *ast, const struct sieve_extension *ext);
const struct sieve_extension *const *sieve_ast_extensions_get(struct sieve_ast *ast,
							      unsigned int *count_r);
void sieve_ast_extension_register(struct sieve_ast *ast,
				  const struct sieve_ast_extension *ast_ext, void *context);
void *sieve_ast_extension_get_context(struct sieve_ast *ast, const struct sieve_extension *ext);

/* Debugging */

const char *sieve_ast_type_name(enum sieve_ast_type ast_type);
const char *sieve_ast_argument_type_name(enum sieve_ast_argument_type arg_type);

// Prints the tree in Sieve syntax to standard output.
void sieve_ast_unparse(struct sieve_ast *ast);

#endif
