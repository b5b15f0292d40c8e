// The :flags tag of keep and fileinto and the flags side effect of every store: explicit flags
// from the tag, or else the internal list as it stands when the store executes, become the
// system flags and keywords of the stored message. Keywords the mailbox refuses are dropped
// with a warning; the message is stored all the same.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "array.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-code-dumper.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "ext-imapflags-common.h"

#include <cctype>
#include <strings.h>

/* The tag */

static bool tag_flags_validate(struct sieve_validator *validator, struct sieve_ast_argument **arg,
			       struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *tag = *arg;
	// The flag list is the argument that directly follows the tag.
	struct sieve_ast_argument *param = tag->next;

	if (!sieve_validate_tag_parameter(validator, cmd, tag, param, SAAT_STRING_LIST))
		return false;
	*arg = sieve_ast_arguments_detach(param, 1);
	// Once detached from the command's arguments, the list is reachable only through the tag, so
	// it is not mistaken for a positional argument, and tag_flags_generate finds it here.
	tag->parameters = param;
	return true;
}

static bool tag_flags_generate(const struct sieve_codegen_env *cgenv,
			       struct sieve_ast_argument *arg, struct sieve_command_context *cmd)
{
	if (arg->type != SAAT_TAG || arg->parameters == NULL)
		return false;
	// The side effect object goes first and the flag list after it, the order that
	// seff_flags_dump_context and seff_flags_read_context depend on.
	sieve_opr_object_emit(cgenv->sbin, &flags_side_effect.object);
	return sieve_generate_argument_parameters(cgenv, cmd, arg);
}

const struct sieve_argument tag_flags = {
	.identifier = "flags",
	.validate = tag_flags_validate,
	.generate = tag_flags_generate
};

/* The side effect */

struct seff_flags_context {
	// Flags without a leading backslash, as copies in the result's pool and in list order.
	ARRAY_TYPE(const_string) keywords;
	// System flags as a bit mask; 0 means none.
	enum mail_flags flags;
};

struct seff_flags_system_flag {
	const char *name;
	enum mail_flags flag;
};

// In the order the printed result names them.
static const struct seff_flags_system_flag seff_flags_system_flags[] = {
	{ "\\flagged", MAIL_FLAGGED },
	{ "\\answered", MAIL_ANSWERED },
	{ "\\deleted", MAIL_DELETED },
	{ "\\seen", MAIL_SEEN },
	{ "\\draft", MAIL_DRAFT }
};

// A keyword is copied into the context, a system flag sets its bit, any other backslash flag
// is ignored.
static void seff_flags_context_add(struct seff_flags_context *ctx, pool_t pool,
				   struct ext_imapflags_iter *iter)
{
	// Adds to what the context already holds, so it can be called once per list item. "$Work \Seen
	// \Foo" appends the keyword "$Work", sets MAIL_SEEN and passes over "\Foo".
	const char *flag;

	while ((flag = ext_imapflags_iter_get_flag(iter)) != NULL) {
		if (*flag != '\\') {
			// The iterator's text is on the data stack, while the context has to last until the
			// store executes.
			const char *keyword = p_strdup(pool, flag);

			array_append(&ctx->keywords, &keyword, 1);
			continue;
		}
		for (const struct seff_flags_system_flag &sysflag : seff_flags_system_flags) {
			if (strcasecmp(flag, sysflag.name) == 0)
				ctx->flags = (enum mail_flags)(ctx->flags | sysflag.flag);
		}
	}
}

// The pool hands out zeroed memory, so flags starts at 0, and the keyword array is created at once
// so that it can be counted even when empty.
static struct seff_flags_context *seff_flags_context_create(pool_t pool)
{
	struct seff_flags_context *ctx = p_new(pool, struct seff_flags_context, 1);

	array_create(&ctx->keywords, pool, 4);
	return ctx;
}

static bool seff_flags_dump_context(const struct sieve_side_effect *seffect ATTR_UNUSED,
				    const struct sieve_dumptime_env *denv, sieve_size_t *address)
{
	return sieve_opr_stringlist_dump(denv, address, "flags");
}

// Turns the flag list in the binary into a context. One string may hold several flags, so each
// item gets its own walk. The context is handed over only after the end of the list is reached; an
// unreadable list or item gives false and leaves se_context alone.
static bool seff_flags_read_context(const struct sieve_side_effect *seffect ATTR_UNUSED,
				    const struct sieve_runtime_env *renv, sieve_size_t *address,
				    void **se_context)
{
	pool_t pool = sieve_result_pool(renv->result);
	struct sieve_coded_stringlist *flag_list = sieve_opr_stringlist_read(renv, address);

	if (flag_list == NULL)
		return false;

	struct seff_flags_context *ctx = seff_flags_context_create(pool);
	string_t *item = NULL;

	while (sieve_coded_stringlist_next_item(flag_list, &item)) {
		if (item == NULL) {
			*se_context = ctx;
			return true;
		}

		struct ext_imapflags_iter iter;

		ext_imapflags_iter_init(&iter, item);
		seff_flags_context_add(ctx, pool, &iter);
	}
	return false;
}

// A later side effect on the same action replaces the earlier one, and the flags are not combined.
// A NULL new context therefore brings back the internal list.
static int seff_flags_merge(const struct sieve_runtime_env *renv ATTR_UNUSED,
			    const struct sieve_action *action ATTR_UNUSED,
			    const struct sieve_side_effect *seffect ATTR_UNUSED,
			    void **old_context, void *new_context)
{
	*old_context = new_context;
	return 1;
}

// The internal list's flags as they stand now.
static struct seff_flags_context *seff_flags_get_implicit_context(struct sieve_result *result)
{
	// Builds a fresh snapshot on each call, so later changes to the internal list do not alter a
	// context already made.
	pool_t pool = sieve_result_pool(result);
	struct seff_flags_context *ctx = seff_flags_context_create(pool);
	struct ext_imapflags_iter iter;

	ext_imapflags_get_implicit_flags_init(&iter, result);
	seff_flags_context_add(ctx, pool, &iter);
	return ctx;
}

static void seff_flags_print(const struct sieve_side_effect *seffect ATTR_UNUSED,
			     const struct sieve_action *action ATTR_UNUSED,
			     const struct sieve_result_print_env *penv, void *se_context,
			     bool *keep ATTR_UNUSED)
{
	struct seff_flags_context *ctx = (struct seff_flags_context *)se_context;

	// NULL means that no flags were given explicitly. The snapshot is used for this printout only
	// and is not handed back, so execution makes its own.
	if (ctx == NULL)
		ctx = seff_flags_get_implicit_context(penv->result);
	if (ctx->flags == 0 && array_count(&ctx->keywords) == 0)
		return;

	string_t *text = t_str_new(128);

	// System flags come first, in table order and with the table's spelling, then the keywords.
	// Every name brings its own leading space, so "$Work \Seen" prints as "add IMAP flags: \seen
	// $Work".
	for (const struct seff_flags_system_flag &sysflag : seff_flags_system_flags) {
		if ((ctx->flags & sysflag.flag) != 0) {
			str_append_c(text, ' ');
			str_append(text, sysflag.name);
		}
	}

	unsigned int count;
	const char *const *keywords = array_get(&ctx->keywords, &count);

	for (unsigned int i = 0; i < count; i++) {
		str_append_c(text, ' ');
		str_append(text, str_sanitize(keywords[i], 64));
	}
	sieve_result_seffect_printf(penv, "add IMAP flags:%s", str_c(text));
}

// The mailbox's reason, first letter lower-cased, to follow a colon.
static const char *seff_flags_reason(const char *error)
{
	if (error == NULL || *error == '\0')
		return "";

	// The mailbox's text is const, so the letter is changed in a copy: "Too long" becomes "too
	// long".
	char *reason = t_strdup_noconst(error);

	reason[0] = (char)tolower((unsigned char)reason[0]);
	return reason;
}

static bool seff_flags_pre_execute(const struct sieve_side_effect *seffect ATTR_UNUSED,
				   const struct sieve_action *action,
				   const struct sieve_action_exec_env *aenv, void **se_context,
				   void *tr_context)
{
	// Only a store's transaction takes flags; a binary can hang the side effect on any action,
	// whose transaction context is something else.
	if (action != &act_store)
		return true;

	struct act_store_transaction *trans = (struct act_store_transaction *)tr_context;
	struct seff_flags_context *ctx = (struct seff_flags_context *)*se_context;
	pool_t pool = sieve_result_pool(aenv->result);

	// The internal list is read only now, when the store executes, so flag commands that ran after
	// the store command still count. The snapshot is kept in se_context for later use.
	if (ctx == NULL) {
		ctx = seff_flags_get_implicit_context(aenv->result);
		*se_context = ctx;
	}

	unsigned int count;
	const char *const *keywords = array_get(&ctx->keywords, &count);

	for (unsigned int i = 0; i < count; i++) {
		const char *error = NULL;

		// Without an open mailbox no keyword can be checked, so each one is dropped with a warning
		// whose reason is empty.
		if (trans->box != NULL &&
		    mailbox_keyword_is_valid(trans->box, keywords[i], &error)) {
			// The array is created with the first accepted keyword, so readers of the transaction
			// must check that it exists.
			if (!array_is_created(&trans->keywords))
				array_create(&trans->keywords, pool, 2);
			array_append(&trans->keywords, &keywords[i], 1);
			continue;
		}
		sieve_result_warning(aenv, "specified IMAP keyword '%s' is invalid (ignored): %s",
				     str_sanitize(keywords[i], 64), seff_flags_reason(error));
	}
	// Combined with the bits already set, so system flags placed in the transaction earlier are
	// kept.
	trans->flags = (enum mail_flags)(trans->flags | ctx->flags);
	return true;
}

// The code 0 in the object matches its place as the sole entry of ext_side_effects. Flags are
// handed over in pre_execute, and no later stage needs a callback.
const struct sieve_side_effect flags_side_effect = {
	.object = { "flags", &flags_side_effect_operand, 0 },
	.to_action = &act_store,
	.dump_context = seff_flags_dump_context,
	.read_context = seff_flags_read_context,
	.merge = seff_flags_merge,
	.print = seff_flags_print,
	.pre_execute = seff_flags_pre_execute,
	.post_execute = NULL,
	.post_commit = NULL,
	.rollback = NULL
};

static const struct sieve_extension_obj_registry ext_side_effects =
	SIEVE_EXT_DEFINE_OBJECT(flags_side_effect);

// The operand leads to the registry, the registry to the side effect, and the side effect's object
// back to this operand. Generated code and the reader meet through this ring, so the three must
// stay in step.
const struct sieve_operand flags_side_effect_operand = {
	.name = "flags operand",
	.extension = &imapflags_extension,
	.code = 0,
	.opr_class = &sieve_side_effect_operand_class,
	.interface = &ext_side_effects
};
