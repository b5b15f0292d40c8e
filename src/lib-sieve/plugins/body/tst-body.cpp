// The body test: optional comparator, match type and one transform (:raw, :content with a list
// of content types, or :text, the default), then a key list matched against the bodies of the
// message's parts. A body test never changes the match values. Unreadable code gives -1 with a
// trace line; an unreadable message or an unknown optional operand gives 0.
#include "lib.h"
#include "str.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-code-dumper.h"
#include "sieve-interpreter.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-match.h"
#include "ext-body.h"
#include "ext-body-common.h"

/* Transform tags */

static bool tag_body_transform_validate(struct sieve_validator *validator,
					struct sieve_ast_argument **arg,
					struct sieve_command_context *cmd);
static bool tag_body_transform_generate(const struct sieve_codegen_env *cgenv,
					struct sieve_ast_argument *arg,
					struct sieve_command_context *cmd);

// The three tag records share one validate and one generate method, so the record's address is
// what tells them apart. They must stay separate objects even though they differ only in
// identifier.
static const struct sieve_argument body_raw_tag = {
	.identifier = "raw",
	.validate = tag_body_transform_validate,
	.generate = tag_body_transform_generate
};

static const struct sieve_argument body_content_tag = {
	.identifier = "content",
	.validate = tag_body_transform_validate,
	.generate = tag_body_transform_generate
};

static const struct sieve_argument body_text_tag = {
	.identifier = "text",
	.validate = tag_body_transform_validate,
	.generate = tag_body_transform_generate
};

// Chooses the byte written to the binary by comparing addresses; a record that is neither :raw nor
// :content comes out as TEXT, which covers :text.
static enum tst_body_transform tag_body_transform(const struct sieve_argument *tag)
{
	if (tag == &body_raw_tag)
		return TST_BODY_TRANSFORM_RAW;
	if (tag == &body_content_tag)
		return TST_BODY_TRANSFORM_CONTENT;
	return TST_BODY_TRANSFORM_TEXT;
}

// cmd->data holds the transform tag once one was seen.
static bool tag_body_transform_validate(struct sieve_validator *validator,
					struct sieve_ast_argument **arg,
					struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *tag = *arg;

	// Even the same tag twice is refused: in ":raw :raw" the second finds the first in cmd->data,
	// and the error carries the second one's source line.
	if (cmd->data != NULL) {
		sieve_validator_error(validator, tag->source_line,
				      "the :raw, :content and :text arguments for the body test are "
				      "mutually exclusive, but more than one was specified");
		return false;
	}
	cmd->data = tag;
	*arg = tag->next;
	if (tag->argument != &body_content_tag)
		return true;

	// For :content the next argument is its type list. It is taken out of the argument list and
	// hung on the tag, so in body :content "text" "hello" only "hello" remains as the positional
	// key list.
	struct sieve_ast_argument *param = *arg;

	if (!sieve_validate_tag_parameter(validator, cmd, tag, param, SAAT_STRING_LIST))
		return false;
	*arg = sieve_ast_arguments_detach(param, 1);
	tag->parameters = param;
	return true;
}

static bool tag_body_transform_generate(const struct sieve_codegen_env *cgenv,
					struct sieve_ast_argument *arg,
					struct sieve_command_context *cmd)
{
	(void)sieve_binary_emit_byte(cgenv->sbin, (unsigned char)tag_body_transform(arg->argument));
	// The :content list has to follow the transform byte directly, because ext_body_read_transform
	// and ext_body_dump_transform read the two in that order.
	return sieve_generate_argument_parameters(cgenv, cmd, arg);
}

/* The test */

static bool tst_body_registered(struct sieve_validator *validator,
				struct sieve_command_registration *cmd_reg)
{
	sieve_comparators_link_tag(validator, cmd_reg, SIEVE_MATCH_OPT_COMPARATOR);
	sieve_match_types_link_tags(validator, cmd_reg, SIEVE_MATCH_OPT_MATCH_TYPE);
	// The three tags share one option code; the byte behind the code says which transform was
	// meant.
	sieve_validator_register_tag(validator, cmd_reg, &body_raw_tag, OPT_BODY_TRANSFORM);
	sieve_validator_register_tag(validator, cmd_reg, &body_content_tag, OPT_BODY_TRANSFORM);
	sieve_validator_register_tag(validator, cmd_reg, &body_text_tag, OPT_BODY_TRANSFORM);
	return true;
}

static bool tst_body_validate(struct sieve_validator *validator,
			      struct sieve_command_context *cmd)
{
	// The default comparator named here must stay the one ext_body_operation_execute starts from,
	// or keys would be validated for one comparator and matched with another.
	return sieve_match_key_list_validate(validator, cmd, cmd->first_positional, 1,
					     &i_ascii_casemap_comparator);
}

static bool tst_body_generate(const struct sieve_codegen_env *cgenv,
			      struct sieve_command_context *cmd)
{
	return sieve_generate_test_operation(cgenv, cmd, &body_operation);
}

const struct sieve_command body_test = {
	.identifier = "body",
	.type = SCT_TEST,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.registered = tst_body_registered,
	.validate = tst_body_validate,
	.generate = tst_body_generate
};

/* The operation */

static bool ext_body_dump_transform(const struct sieve_dumptime_env *denv,
				    sieve_size_t *address, int opt_code)
{
	unsigned int transform;

	if (opt_code != OPT_BODY_TRANSFORM ||
	    !sieve_binary_read_byte(denv->sbin, address, &transform))
		return false;
	switch (transform) {
	case TST_BODY_TRANSFORM_RAW:
		sieve_code_dumpf(denv, "BODY-TRANSFORM: RAW");
		return true;
	case TST_BODY_TRANSFORM_TEXT:
		sieve_code_dumpf(denv, "BODY-TRANSFORM: TEXT");
		return true;
	case TST_BODY_TRANSFORM_CONTENT:
		sieve_code_dumpf(denv, "BODY-TRANSFORM: CONTENT");
		sieve_code_descend(denv);
		if (!sieve_opr_stringlist_dump(denv, address, "content types"))
			return false;
		sieve_code_ascend(denv);
		return true;
	default:
		return false;
	}
}

static bool ext_body_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				    const struct sieve_dumptime_env *denv,
				    sieve_size_t *address)
{
	sieve_code_dumpf(denv, "BODY");
	sieve_code_descend(denv);
	// The key list is dumped only after the optional operands went through, because it starts
	// where they end.
	return sieve_match_dump_all_optional_operands(denv, address, ext_body_dump_transform) &&
		sieve_opr_stringlist_dump(denv, address, "key list");
}

// The transform and, for :content, its content types.
struct ext_body_transform_data {
	unsigned int transform;
	// Stays NULL for :raw and :text; the execute method takes a non-NULL value as the sign that a
	// type list must be read out.
	struct sieve_coded_stringlist *ctype_list;
};

// Returns 1 when the operand was read, 0 for an option code other than the transform's, and -1
// when the byte or the type list is unreadable.
static int ext_body_read_transform(const struct sieve_runtime_env *renv, sieve_size_t *address,
				   int opt_code, void *context)
{
	struct ext_body_transform_data *data = (struct ext_body_transform_data *)context;

	if (opt_code != OPT_BODY_TRANSFORM) {
		sieve_runtime_trace_error(renv, "unknown optional operand");
		return 0;
	}
	// TEXT has the highest enum value, 2, so this one comparison rejects every byte from 3 up; a
	// transform added with a higher value needs the bound moved.
	if (!sieve_binary_read_byte(renv->sbin, address, &data->transform) ||
	    data->transform > TST_BODY_TRANSFORM_TEXT) {
		sieve_runtime_trace_error(renv, "invalid body transform type");
		return -1;
	}
	if (data->transform == TST_BODY_TRANSFORM_CONTENT &&
	    (data->ctype_list = sieve_opr_stringlist_read(renv, address)) == NULL) {
		sieve_runtime_trace_error(renv, "invalid :content body transform operand");
		return -1;
	}
	return 1;
}

// context: the bodies, up to the entry without content.
static int ext_body_match_parts(const struct sieve_runtime_env *renv ATTR_UNUSED,
				struct sieve_match_context *mctx, string_t *item ATTR_UNUSED,
				const void *context)
{
	// An empty body does not end the list: its content points to a lone NUL and is not NULL, so it
	// is still matched, with size 0.
	for (const struct ext_body_part *part = (const struct ext_body_part *)context;
	     part->content != NULL; part++) {
		int ret = sieve_match_value(mctx, part->content, part->size);

		// The first nonzero result ends the walk and is handed on unchanged. The method gives 0
		// when every part gave 0, and also when the list holds no part.
		if (ret != 0)
			return ret;
	}
	return 0;
}

static const char *const _no_content_types[] = { "", NULL };

static int ext_body_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
				      const struct sieve_runtime_env *renv,
				      sieve_size_t *address)
{
	const struct sieve_comparator *cmp = &i_ascii_casemap_comparator;
	const struct sieve_match_type *mtch = &is_match_type;
	// A test without a transform tag has no transform operand in the binary, so these starting
	// values are what makes :text the default.
	struct ext_body_transform_data tdata = { TST_BODY_TRANSFORM_TEXT, NULL };
	int ret = sieve_match_read_all_optional_operands(renv, address, &cmp, &mtch,
							 ext_body_read_transform, &tdata);

	if (ret <= 0)
		return ret;

	struct sieve_coded_stringlist *key_list = sieve_opr_stringlist_read(renv, address);

	if (key_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid key-list operand");
		return -1;
	}

	const char *const *content_types = _no_content_types;

	// The type strings serve only this one lookup and the body cache keeps none of them, so data
	// stack memory is enough.
	if (tdata.ctype_list != NULL &&
	    !sieve_coded_stringlist_read_all(tdata.ctype_list, pool_datastack_create(),
					     &content_types)) {
		sieve_runtime_trace_error(renv, "invalid content-type-list operand");
		return -1;
	}
	sieve_runtime_trace(renv, "BODY action");

	// Will point into the list held by the message context, which the next body test clears and
	// refills, so it must not be kept beyond this execution.
	struct ext_body_part *parts;

	if (!ext_body_get_content(renv, content_types,
				  tdata.transform != TST_BODY_TRANSFORM_RAW, &parts))
		return 0;

	// A body test never changes the match values.
	bool mvalues_active = sieve_match_values_set_enabled(renv->interp, false);

	// Keep this stretch free of early returns: the previous setting is put back after the match
	// whatever its result, so that later tests find it as it was.
	ret = sieve_match_test_execute(renv,
				       sieve_match_begin(renv->interp, mtch, cmp, NULL, key_list),
				       NULL, ext_body_match_parts, parts, "invalid string list item");
	(void)sieve_match_values_set_enabled(renv->interp, mvalues_active);
	return ret;
}

const struct sieve_operation body_operation = {
	.mnemonic = "BODY",
	.extension = &body_extension,
	.code = 0,
	.dump = ext_body_operation_dump,
	.execute = ext_body_operation_execute
};
