// Tests of the Sieve syntax tree: parsed shapes, references and pools, lists, argument editing,
// value setters, string lists, extensions, detaching nodes, and misuse.
#include "lib.h"
#include "str.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-extensions.h"
#include "sieve-ast.h"
#include "sieve-parser.h"

#include "sieve-fixture.h"

#include <string>
#include <vector>

namespace {

// A test calls either parse() or command(), and just once, because both overwrite the script and
// tree that the fixture releases at the end. Syntax errors collect in the handler, whose text is
// printed when parsing fails.
class AstTest : public ::testing::Test {
protected:
	temp_dir dir;
	strbuf_handler handler;
	// NULL means there is nothing to release. The same goes for the tree, so a test may drop its
	// last reference itself, as long as the pointer ends up NULL.
	struct sieve_script *script = NULL;
	struct sieve_ast *ast = NULL;

	void TearDown() override
	{
		// The tree holds a reference to the script, so it goes first and the fixture's own script
		// reference follows.
		if (ast != NULL)
			sieve_ast_unref(&ast);
		if (script != NULL)
			sieve_script_unref(&script);
	}

	// A parsed tree, owned by the fixture.
	struct sieve_ast *parse(const std::string &text)
	{
		script = script_from(dir, text, handler.ehandler);
		struct sieve_parser *parser = sieve_parser_create(script, handler.ehandler);

		EXPECT_TRUE(sieve_parser_run(parser, &ast)) << handler.text();
		// The fixture takes its own reference before the parser is freed, so that the tree
		// outlives the parser.
		sieve_ast_ref(ast);
		sieve_parser_free(&parser);
		return ast;
	}

	// An empty tree with one command "cmd", owned by the fixture.
	struct sieve_ast_node *command()
	{
		script = script_from(dir, "", handler.ehandler);
		ast = sieve_ast_create(script);
		return sieve_ast_command_create(sieve_ast_root(ast), "cmd", 1);
	}
};

// Reads the string member without looking at the type, so the argument must be a string. Data and
// length are used together, which keeps any zero bytes.
std::string str_of(const struct sieve_ast_argument *arg)
{
	return std::string((const char *)str_data(arg->_value.str), str_len(arg->_value.str));
}

// The items of a list as text: strings as themselves, tags with a colon.
std::string list_text(const struct sieve_ast_arg_list *list)
{
	std::string ret;
	const struct sieve_ast_argument *prev = NULL;

	// A list that has not been created is a NULL pointer, and the marker makes it distinct from a
	// list without items.
	if (list == NULL)
		return "<none>";
	for (const struct sieve_ast_argument *arg = list->head; arg != NULL; arg = arg->next) {
		// Each item must point to its list and to the item before it, so every test that prints a
		// list also checks its links after an edit.
		EXPECT_EQ(arg->list, list);
		EXPECT_EQ(arg->prev, prev);
		if (!ret.empty())
			ret += " ";
		switch (arg->type) {
		case SAAT_STRING:
			ret += str_of(arg);
			break;
		case SAAT_TAG:
			ret += std::string(":") + arg->_value.tag;
			break;
		case SAAT_NUMBER:
			ret += std::to_string(arg->_value.number);
			break;
		case SAAT_STRING_LIST:
			ret += "[" + list_text(arg->_value.strlist) + "]";
			break;
		case SAAT_NONE:
			ret += "?";
			break;
		}
		prev = arg;
	}
	// The tail has to be the last item visited; for an empty list both are NULL.
	EXPECT_EQ(list->tail, prev);
	return ret;
}

TEST_F(AstTest, ParsedShape)
{
	parse("require \"x\";\n\nif anyof(true, not false) {\n  keep;\n}\nstop :t 5 [\"a\", \"b\"];");

	struct sieve_ast_node *root = sieve_ast_root(ast);
	EXPECT_EQ(root->type, SAT_ROOT);
	EXPECT_STREQ(root->identifier, "ROOT");
	EXPECT_EQ(root->source_line, 0u);
	EXPECT_EQ(root->parent, nullptr);
	ASSERT_EQ(root->commands->len, 3u);

	struct sieve_ast_node *require = root->commands->head;
	EXPECT_EQ(require->type, SAT_COMMAND);
	EXPECT_EQ(require->parent, root);
	EXPECT_EQ(require->source_line, 1u);
	// Ended by a semicolon, the command has no block. Its test list is NULL and not empty, since a
	// list exists only once something is put in it.
	EXPECT_FALSE(require->block);
	EXPECT_EQ(require->tests, nullptr);
	EXPECT_EQ(list_text(require->arguments), "x");

	struct sieve_ast_node *ifcmd = require->next;
	EXPECT_STREQ(ifcmd->identifier, "if");
	EXPECT_EQ(ifcmd->source_line, 3u);
	EXPECT_TRUE(ifcmd->block);
	EXPECT_EQ(ifcmd->arguments, nullptr);
	ASSERT_EQ(ifcmd->tests->len, 1u);
	struct sieve_ast_node *anyof = ifcmd->tests->head;
	EXPECT_EQ(anyof->type, SAT_TEST);
	EXPECT_EQ(anyof->parent, ifcmd);
	// Set for tests in parentheses; "not" takes a single test without them and leaves it unset
	// further down, although both keep their tests in the same kind of list.
	EXPECT_TRUE(anyof->test_list);
	ASSERT_EQ(anyof->tests->len, 2u);
	EXPECT_STREQ(anyof->tests->head->identifier, "true");
	struct sieve_ast_node *notnode = anyof->tests->tail;
	EXPECT_STREQ(notnode->identifier, "not");
	EXPECT_FALSE(notnode->test_list);
	EXPECT_STREQ(notnode->tests->head->identifier, "false");
	ASSERT_EQ(ifcmd->commands->len, 1u);
	EXPECT_STREQ(ifcmd->commands->head->identifier, "keep");
	EXPECT_EQ(ifcmd->commands->head->source_line, 4u);
	EXPECT_EQ(ifcmd->commands->head->parent, ifcmd);

	struct sieve_ast_node *stop = root->commands->tail;
	EXPECT_EQ(stop->prev, ifcmd);
	EXPECT_EQ(stop->source_line, 6u);
	EXPECT_EQ(list_text(stop->arguments), ":t 5 [a b]");
	const struct sieve_ast_argument *arg = stop->arguments->head;
	EXPECT_EQ(arg->type, SAAT_TAG);
	// The parser leaves the meaning of an argument open: no definition is attached and the id code
	// is still 0.
	EXPECT_EQ(arg->argument, nullptr);
	EXPECT_EQ(arg->arg_id_code, 0);
	EXPECT_EQ(arg->source_line, 6u);
	EXPECT_EQ(arg->next->type, SAAT_NUMBER);
	EXPECT_EQ(arg->next->next->type, SAAT_STRING_LIST);
}

TEST_F(AstTest, EmptyBlockAndEmptyScript)
{
	parse("if true {}");
	// The flag tells "{}" from a plain semicolon, because the command list is NULL in both cases.
	EXPECT_TRUE(sieve_ast_root(ast)->commands->head->block);
	EXPECT_EQ(sieve_ast_root(ast)->commands->head->commands, nullptr);
}

TEST_F(AstTest, ReferencesAndPool)
{
	struct sieve_ast_node *cmd = command();

	// One reference belongs to the fixture and one to the tree.
	EXPECT_EQ(script->refcount, 2u);
	EXPECT_EQ(sieve_ast_script(ast), script);
	EXPECT_NE(sieve_ast_pool(ast), nullptr);
	EXPECT_EQ(cmd->ast, ast);

	// With two references held, the first unref leaves its pointer unchanged; the last one sets it
	// to NULL and gives back the tree's script reference, so the count drops from 2 to 1.
	struct sieve_ast *copy = ast;
	sieve_ast_ref(ast);
	sieve_ast_unref(&copy);
	EXPECT_EQ(copy, ast);
	sieve_ast_unref(&ast);
	EXPECT_EQ(ast, nullptr);
	EXPECT_EQ(script->refcount, 1u);
}

// Appends fail rather than let a length overflow.
TEST_F(AstTest, FullLists)
{
	struct sieve_ast_node *cmd = command();
	string_t *str = t_str_new(8);

	str_append(str, "s");
	// The first argument creates the list, whose length can then be forced.
	ASSERT_NE(sieve_ast_argument_number_create(cmd, 1, 1), nullptr);
	// The maximum length stands in for a full list, which could not be filled for real. One more
	// item would wrap the count to 0.
	cmd->arguments->len = UINT_MAX;
	EXPECT_EQ(sieve_ast_argument_number_create(cmd, 2, 1), nullptr);
	EXPECT_EQ(sieve_ast_argument_tag_create(cmd, "t", 1), nullptr);
	// Strings and string lists behave differently from numbers and tags here: the argument is
	// still returned, but it is in no list. Callers have to check the list pointer and not just
	// the result.
	struct sieve_ast_argument *unlinked = sieve_ast_argument_string_create(cmd, str, 1);
	ASSERT_NE(unlinked, nullptr);
	EXPECT_EQ(unlinked->list, nullptr);
	unlinked = sieve_ast_argument_stringlist_create(cmd, 1);
	ASSERT_NE(unlinked, nullptr);
	EXPECT_EQ(unlinked->list, nullptr);
	EXPECT_EQ(sieve_ast_argument_tag_insert(cmd->arguments->head, "t", 1), nullptr);
	EXPECT_EQ(cmd->arguments->head->next, nullptr);

	// The command's arguments are still full, so this list is unlinked too, yet it can take
	// strings of its own until its own length is forced.
	struct sieve_ast_argument *list = sieve_ast_argument_stringlist_create(cmd, 1);
	ASSERT_TRUE(sieve_ast_stringlist_add_strc(list, "a", 1));
	list->_value.strlist->len = UINT_MAX;
	EXPECT_FALSE(sieve_ast_stringlist_add(list, str, 1));

	ASSERT_NE(sieve_ast_test_create(cmd, "t", 1), nullptr);
	cmd->tests->len = UINT_MAX;
	EXPECT_EQ(sieve_ast_test_create(cmd, "t", 1), nullptr);
	sieve_ast_root(ast)->commands->len = UINT_MAX;
	EXPECT_EQ(sieve_ast_command_create(sieve_ast_root(ast), "c", 1), nullptr);
}

TEST_F(AstTest, ArgumentEditing)
{
	struct sieve_ast_node *cmd = command();

	for (const char *s : { "a", "b", "c", "d" })
		ASSERT_TRUE(sieve_ast_argument_tag_create(cmd, s, 1));
	EXPECT_EQ(list_text(cmd->arguments), ":a :b :c :d");

	struct sieve_ast_argument *head = cmd->arguments->head;
	// Insertion goes in front of the given argument. The local pointer still means :a, which is
	// now second, so its next item is :b and "y" lands between them.
	EXPECT_NE(sieve_ast_argument_tag_insert(head, "x", 2), nullptr);
	EXPECT_NE(sieve_ast_argument_tag_insert(head->next, "y", 2), nullptr);
	EXPECT_EQ(list_text(cmd->arguments), ":x :a :y :b :c :d");
	EXPECT_EQ(cmd->arguments->len, 6u);

	// detach :a :y, then more than what is left
	struct sieve_ast_argument *next = sieve_ast_arguments_detach(head, 2);
	// The return value is the first argument behind the removed ones, so a caller can go on from
	// there.
	EXPECT_STREQ(next->_value.tag, "b");
	EXPECT_EQ(head->list, nullptr);
	EXPECT_EQ(list_text(cmd->arguments), ":x :b :c :d");
	EXPECT_EQ(cmd->arguments->len, 4u);
	// The pointer is at :b, so this removes :c and :d. A count beyond the end stops there, and
	// NULL says that nothing follows.
	EXPECT_EQ(sieve_ast_arguments_detach(next->next, 10), nullptr);
	EXPECT_EQ(list_text(cmd->arguments), ":x :b");
	EXPECT_EQ(cmd->arguments->len, 2u);

	// The new list takes the place of :b, so the number of arguments stays at 2. It holds no
	// strings until one is added.
	struct sieve_ast_argument *list =
		sieve_ast_argument_stringlist_substitute(cmd, cmd->arguments->tail);
	EXPECT_EQ(list->type, SAAT_STRING_LIST);
	EXPECT_EQ(list->_value.strlist, nullptr);
	EXPECT_EQ(list_text(cmd->arguments), ":x [<none>]");
	EXPECT_EQ(cmd->arguments->len, 2u);

	struct sieve_ast_argument *detached = sieve_ast_argument_create(ast, 9);
	EXPECT_EQ(detached->type, SAAT_NONE);
	EXPECT_EQ(detached->source_line, 9u);
	EXPECT_EQ(detached->list, nullptr);
	// The argument was created outside any list and has no type, which the printer shows as "?".
	EXPECT_TRUE(sieve_ast_arg_list_insert(cmd->arguments, cmd->arguments->head, detached));
	EXPECT_EQ(list_text(cmd->arguments), "? :x [<none>]");
}

TEST_F(AstTest, ValueSetters)
{
	struct sieve_ast_node *cmd = command();
	string_t *str = t_str_new(8);

	str_append(str, "old");
	struct sieve_ast_argument *sarg = sieve_ast_argument_string_create(cmd, str, 1);
	// the argument has its own copy
	str_append(str, "er");
	EXPECT_EQ(str_of(sarg), "old");
	sieve_ast_argument_string_setc(sarg, "new");
	EXPECT_EQ(str_of(sarg), "new");
	// The string now holds "old" plus the "er" appended above, which gives "older".
	sieve_ast_argument_string_set(sarg, str);
	EXPECT_EQ(str_of(sarg), "older");

	struct sieve_ast_argument *narg = sieve_ast_argument_number_create(cmd, 1, 1);
	sieve_ast_argument_number_set(narg, 42);
	EXPECT_EQ(narg->_value.number, 42u);
}

// The callback for the mapping tests: it records what it sees and returns 0 at "stop", which ends
// the mapping, and 1 otherwise to go on.
int collect(void *context, struct sieve_ast_argument *arg)
{
	std::string *seen = (std::string *)context;

	*seen += str_of(arg);
	return str_of(arg) == "stop" ? 0 : 1;
}

TEST_F(AstTest, StringListMap)
{
	struct sieve_ast_node *cmd = command();
	string_t *str = t_str_new(8);
	std::string seen;

	str_append(str, "one");
	struct sieve_ast_argument *single = sieve_ast_argument_string_create(cmd, str, 1);
	// The mapping moves the pointer it is given, so a separate cursor keeps the list itself at
	// hand.
	struct sieve_ast_argument *item = single;
	// A single string is treated like a list of one: the callback runs once.
	EXPECT_EQ(sieve_ast_stringlist_map(&item, &seen, collect), 1);
	EXPECT_EQ(seen, "one");

	struct sieve_ast_argument *list = sieve_ast_argument_stringlist_create(cmd, 1);
	item = list;
	// With no strings in the list the result is 0, the same as for a stop; the cursor tells them
	// apart, being NULL here and at the stopping item below.
	EXPECT_EQ(sieve_ast_stringlist_map(&item, &seen, collect), 0);
	EXPECT_EQ(item, nullptr);

	for (const char *s : { "a", "stop", "b" })
		sieve_ast_stringlist_add_strc(list, s, 1);
	seen.clear();
	item = list;
	// The callback ends the walk at the second string, so "b" is not recorded and the cursor stays
	// on "stop".
	EXPECT_EQ(sieve_ast_stringlist_map(&item, &seen, collect), 0);
	EXPECT_EQ(seen, "astop");
	EXPECT_EQ(str_of(item), "stop");

	// With the stopping string renamed the walk reaches the end: the result is 1 and the cursor is
	// NULL.
	sieve_ast_argument_string_setc(list->_value.strlist->head->next, "x");
	seen.clear();
	item = list;
	EXPECT_EQ(sieve_ast_stringlist_map(&item, &seen, collect), 1);
	EXPECT_EQ(seen, "axb");
	EXPECT_EQ(item, nullptr);
}

struct join_case {
	const char *name;
	std::vector<std::string> list;   // one element without brackets: a string
	bool list_is_string;
	std::vector<std::string> items;
	bool items_is_string;
	std::string result;
	// True when the joined list must be the second argument itself, now standing in the place of
	// the first.
	bool result_is_items;
};

TEST_F(AstTest, StringListJoin)
{
	const join_case cases[] = {
		{ "string_string", { "a" }, true, { "b" }, true, ":t [a b] :u", false },
		// the joined string goes behind the list's two strings, in its place
		{ "string_list", { "a" }, true, { "b", "c" }, false, ":t [b c a] :u", true },
		{ "list_string", { "a", "b" }, false, { "c" }, true, ":t [a b c] :u", false },
		{ "list_list", { "a", "b" }, false, { "c", "d" }, false, ":t [a b c d] :u", false },
		{ "list_empty_list", { "a" }, false, {}, false, ":t [a] :u", false },
	};
	struct sieve_ast_node *cmd = command();

	for (const join_case &c : cases) {
		SCOPED_TRACE(c.name);
		string_t *str = t_str_new(8);
		// Every case gets a command of its own, so its argument list starts empty.
		struct sieve_ast_node *node = sieve_ast_command_create(cmd, c.name, 1);

		// The tags on both sides show that the joined list keeps its position.
		sieve_ast_argument_tag_create(node, "t", 1);
		struct sieve_ast_argument *list, *items;
		if (c.list_is_string) {
			str_truncate(str, 0);
			str_append(str, c.list[0].c_str());
			list = sieve_ast_argument_string_create(node, str, 1);
		} else {
			list = sieve_ast_argument_stringlist_create(node, 1);
			for (const std::string &s : c.list)
				sieve_ast_stringlist_add_strc(list, s.c_str(), 1);
		}
		sieve_ast_argument_tag_create(node, "u", 1);
		if (c.items_is_string) {
			str_truncate(str, 0);
			str_append(str, c.items[0].c_str());
			items = sieve_ast_argument_string_create(node, str, 1);
		} else {
			items = sieve_ast_argument_stringlist_create(node, 1);
			for (const std::string &s : c.items)
				sieve_ast_stringlist_add_strc(items, s.c_str(), 1);
		}
		// The second argument has to leave the command before the join, or it would be linked in
		// two places. It is the last one, so nothing else moves.
		sieve_ast_arguments_detach(items, 1);

		struct sieve_ast_argument *result = sieve_ast_stringlist_join(list, items);
		ASSERT_NE(result, nullptr);
		EXPECT_EQ(result->type, SAAT_STRING_LIST);
		EXPECT_EQ(list_text(node->arguments), c.result);
		// The three are :t, the joined list and :u; the second argument does not come back as one
		// of its own.
		EXPECT_EQ(node->arguments->len, 3u);
		// A string joined to a list is put into that list, so the second argument survives. When
		// the first is already a list, it is extended in place. For two strings no identity is
		// checked.
		if (c.result_is_items) {
			EXPECT_EQ(result, items);
		} else if (!c.list_is_string) {
			EXPECT_EQ(result, list);
		}
	}
}

TEST_F(AstTest, StringListJoinOverflow)
{
	struct sieve_ast_node *cmd = command();
	struct sieve_ast_argument *list = sieve_ast_argument_stringlist_create(cmd, 1);
	struct sieve_ast_argument *items = sieve_ast_argument_stringlist_create(cmd, 1);

	sieve_ast_stringlist_add_strc(list, "a", 1);
	sieve_ast_stringlist_add_strc(items, "b", 1);
	sieve_ast_arguments_detach(items, 1);
	// One more string would wrap the length, so the join has to return NULL.
	list->_value.strlist->len = UINT_MAX;
	EXPECT_EQ(sieve_ast_stringlist_join(list, items), nullptr);
}

// An extension points to its id instead of holding it. The value -1 marks one that is not loaded,
// and a NULL pointer, used further down, one without any id.
int ext_ids[3] = { 0, 1, -1 };
const struct sieve_extension ext0 = { "zero", &ext_ids[0] };
const struct sieve_extension ext1 = { "one", &ext_ids[1] };
const struct sieve_extension ext_unloaded = { "unloaded", &ext_ids[2] };
const struct sieve_extension ext_no_hooks = { "no-hooks", NULL };

// Filled by the free hook, which receives just the tree and a context and so needs a global to
// report to. It has to be cleared before a check.
std::vector<std::string> freed;

void ext_free(struct sieve_ast *, void *context)
{
	freed.push_back((const char *)context);
}

const struct sieve_ast_extension ast_ext0 = { &ext0, ext_free };
const struct sieve_ast_extension ast_ext1 = { &ext1, ext_free };
const struct sieve_ast_extension ast_ext_unloaded = { &ext_unloaded, ext_free };

TEST_F(AstTest, Extensions)
{
	command();

	// Linking keeps the order of first use and drops repeats: one, zero, one leaves two entries.
	// The extensions without a valid id are left out.
	sieve_ast_extension_link(ast, &ext1);
	sieve_ast_extension_link(ast, &ext0);
	sieve_ast_extension_link(ast, &ext1);
	sieve_ast_extension_link(ast, &ext_unloaded);
	sieve_ast_extension_link(ast, &ext_no_hooks);
	unsigned int count;
	const struct sieve_extension *const *exts = sieve_ast_extensions_get(ast, &count);
	ASSERT_EQ(count, 2u);
	EXPECT_EQ(exts[0], &ext1);
	EXPECT_EQ(exts[1], &ext0);

	EXPECT_EQ(sieve_ast_extension_get_context(ast, &ext1), nullptr);
	sieve_ast_extension_register(ast, &ast_ext1, (void *)"ctx1");
	sieve_ast_extension_register(ast, &ast_ext0, (void *)"ctx0");
	// Registering an extension that is not loaded has no effect: its context stays NULL and its
	// hook does not add "never" below.
	sieve_ast_extension_register(ast, &ast_ext_unloaded, (void *)"never");
	EXPECT_STREQ((const char *)sieve_ast_extension_get_context(ast, &ext0), "ctx0");
	EXPECT_STREQ((const char *)sieve_ast_extension_get_context(ast, &ext1), "ctx1");
	EXPECT_EQ(sieve_ast_extension_get_context(ast, &ext_unloaded), nullptr);
	EXPECT_EQ(sieve_ast_extension_get_context(ast, &ext_no_hooks), nullptr);

	// the hooks run in the order of extension ids
	freed.clear();
	sieve_ast_unref(&ast);
	EXPECT_EQ(freed, (std::vector<std::string>{ "ctx0", "ctx1" }));
}

TEST_F(AstTest, NodeDetach)
{
	struct sieve_ast_node *cmd = command();
	struct sieve_ast_node *root = sieve_ast_root(ast);
	struct sieve_ast_node *second = sieve_ast_command_create(root, "second", 2);
	struct sieve_ast_node *third = sieve_ast_command_create(root, "third", 3);

	// Detaching returns the node that followed and joins the neighbours to each other. For the
	// last node there is none, so the later calls return NULL.
	EXPECT_EQ(sieve_ast_node_detach(second), third);
	EXPECT_EQ(root->commands->len, 2u);
	EXPECT_EQ(cmd->next, third);
	EXPECT_EQ(third->prev, cmd);
	EXPECT_EQ(second->list, nullptr);
	EXPECT_EQ(sieve_ast_node_detach(third), nullptr);
	EXPECT_EQ(root->commands->tail, cmd);
	EXPECT_EQ(sieve_ast_node_detach(cmd), nullptr);
	EXPECT_EQ(root->commands->head, nullptr);
	EXPECT_EQ(root->commands->len, 0u);
}

TEST(AstNames, TypeNames)
{
	EXPECT_STREQ(sieve_ast_type_name(SAT_NONE), "none");
	EXPECT_STREQ(sieve_ast_type_name(SAT_ROOT), "ast root node");
	EXPECT_STREQ(sieve_ast_type_name(SAT_COMMAND), "command");
	EXPECT_STREQ(sieve_ast_type_name(SAT_TEST), "test");
	// A value outside the enum still gives a printable text, so messages can use the result
	// unchecked.
	EXPECT_STREQ(sieve_ast_type_name((enum sieve_ast_type)9), "??AST NODE??");
	EXPECT_STREQ(sieve_ast_argument_type_name(SAAT_NONE), "none");
	EXPECT_STREQ(sieve_ast_argument_type_name(SAAT_NUMBER), "a number");
	EXPECT_STREQ(sieve_ast_argument_type_name(SAAT_STRING), "a string");
	EXPECT_STREQ(sieve_ast_argument_type_name(SAAT_STRING_LIST), "a string list");
	EXPECT_STREQ(sieve_ast_argument_type_name(SAAT_TAG), "a tag");
	EXPECT_STREQ(sieve_ast_argument_type_name((enum sieve_ast_argument_type)9),
		     "??ARGUMENT??");
}

using AstDeathTest = AstTest;

// Each death check runs its statement in a child process, so the tree in this process is unchanged
// between checks.
TEST_F(AstDeathTest, Misuse)
{
	struct sieve_ast_node *cmd = command();
	struct sieve_ast_node *test = sieve_ast_test_create(cmd, "t", 1);
	struct sieve_ast_argument *number = sieve_ast_argument_number_create(cmd, 1, 1);
	struct sieve_ast_argument *tag = sieve_ast_argument_tag_create(cmd, "t", 1);
	struct sieve_ast_argument *detached = sieve_ast_argument_create(ast, 1);

	// The first three checks cover nesting: a command cannot stand under a test, and the root
	// takes neither tests nor arguments.
	EXPECT_DEATH(sieve_ast_command_create(test, "c", 1), "assertion failed");
	EXPECT_DEATH(sieve_ast_test_create(sieve_ast_root(ast), "t", 1), "assertion failed");
	EXPECT_DEATH(sieve_ast_argument_number_create(sieve_ast_root(ast), 1, 1),
		     "assertion failed");
	EXPECT_DEATH(sieve_ast_argument_string_setc(number, "x"),
		     exact_re("assertion failed: (arg->type == SAAT_STRING)"));
	EXPECT_DEATH(sieve_ast_argument_number_set(tag, 1),
		     exact_re("assertion failed: (arg->type == SAAT_NUMBER)"));
	// The argument was created outside a list, so there is nothing to detach it from; the same
	// holds for the root node further down.
	EXPECT_DEATH(sieve_ast_arguments_detach(detached, 1),
		     exact_re("assertion failed: (list != NULL)"));
	EXPECT_DEATH(sieve_ast_node_detach(sieve_ast_root(ast)),
		     exact_re("assertion failed: (list != NULL)"));
	struct sieve_ast_argument *item = tag;
	// Mapping accepts a string or a string list, so a tag ends in the unreachable branch, as does
	// joining two arguments that are neither.
	EXPECT_DEATH(sieve_ast_stringlist_map(&item, NULL, collect), "unreached");
	EXPECT_DEATH(sieve_ast_stringlist_join(number, tag), "unreached");

	struct sieve_ast *copy = ast;
	ast->refcount = 0;
	EXPECT_DEATH(sieve_ast_unref(&copy), exact_re("assertion failed: (ast->refcount > 0)"));
	// Restored because the fixture still has to release the tree, which would hit the same
	// assertion with a count of 0.
	ast->refcount = 1;
}

} // namespace
