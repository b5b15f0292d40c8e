// The copy extension: :copy on redirect or fileinto becomes a side effect of the action that,
// once the action committed, sets the keep flag again, so the implicit keep still stores the
// message (unless the action itself stored it into the default mailbox). The tag takes no
// parameter; anything but a tag cannot be generated as :copy.
#include "lib.h"
#include "sieve-ast.h"
#include "sieve-code.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-actions.h"
#include "sieve-result.h"
#include "sieve.h"
#include "ext-copy.h"

#include <cstring>
#include <strings.h>

static int ext_my_id = -1;

extern const struct sieve_operand copy_side_effect_operand;

/* The side effect */

static void seff_copy_print(const struct sieve_side_effect *seffect ATTR_UNUSED,
			    const struct sieve_action *action ATTR_UNUSED,
			    const struct sieve_result_print_env *penv,
			    void *se_context ATTR_UNUSED, bool *keep)
{
	sieve_result_seffect_printf(penv, "preserve implicit keep");
	*keep = true;
}

// The implicit keep's own mailbox, by the rule that merges duplicate stores.
static bool seff_copy_is_default_mailbox(const struct sieve_action_exec_env *aenv,
					 const char *folder)
{
	const char *default_mailbox = aenv->scriptenv->default_mailbox;

	if (default_mailbox == NULL)
		default_mailbox = "INBOX";
	return strcmp(folder, default_mailbox) == 0 ||
		(strcasecmp(folder, "INBOX") == 0 && strcasecmp(default_mailbox, "INBOX") == 0);
}

static void seff_copy_post_commit(const struct sieve_side_effect *seffect ATTR_UNUSED,
				  const struct sieve_action *action,
				  const struct sieve_action_exec_env *aenv,
				  void *se_context ATTR_UNUSED, void *tr_context, bool *keep)
{
	// A copy stored into the default mailbox already is the kept message; keeping it again
	// would deliver it twice.
	if (action == &act_store && tr_context != NULL &&
	    seff_copy_is_default_mailbox(
		    aenv, ((const struct act_store_transaction *)tr_context)->context->folder))
		return;
	*keep = true;
}

const struct sieve_side_effect copy_side_effect = {
	.object = { "copy", &copy_side_effect_operand, 0 },
	.to_action = &act_store,
	.dump_context = NULL,
	.read_context = NULL,
	.merge = NULL,
	.print = seff_copy_print,
	.pre_execute = NULL,
	.post_execute = NULL,
	.post_commit = seff_copy_post_commit,
	.rollback = NULL
};

static const struct sieve_extension_obj_registry ext_side_effects =
	SIEVE_EXT_DEFINE_OBJECT(copy_side_effect);

const struct sieve_operand copy_side_effect_operand = {
	.name = "copy operand",
	.extension = &copy_extension,
	.code = 0,
	.opr_class = &sieve_side_effect_operand_class,
	.interface = &ext_side_effects
};

/* The tag */

static bool tag_copy_validate(struct sieve_validator *validator ATTR_UNUSED,
			      struct sieve_ast_argument **arg,
			      struct sieve_command_context *cmd ATTR_UNUSED)
{
	*arg = (*arg)->next;
	return true;
}

static bool tag_copy_generate(const struct sieve_codegen_env *cgenv,
			      struct sieve_ast_argument *arg,
			      struct sieve_command_context *cmd ATTR_UNUSED)
{
	if (arg->type != SAAT_TAG)
		return false;
	sieve_opr_object_emit(cgenv->sbin, &copy_side_effect.object);
	return true;
}

static const struct sieve_argument copy_tag = {
	.identifier = "copy",
	.validate = tag_copy_validate,
	.generate = tag_copy_generate
};

/* The extension */

static bool ext_copy_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_copy_validator_load(struct sieve_validator *validator)
{
	sieve_validator_register_external_tag(validator, &copy_tag, "redirect",
					      SIEVE_OPT_SIDE_EFFECT);
	sieve_validator_register_external_tag(validator, &copy_tag, "fileinto",
					      SIEVE_OPT_SIDE_EFFECT);
	return true;
}

const struct sieve_extension copy_extension = {
	.name = "copy",
	.id = &ext_my_id,
	.load = ext_copy_load,
	.validator_load = ext_copy_validator_load,
	.operands = SIEVE_EXT_DEFINE_OBJECT(copy_side_effect_operand)
};
