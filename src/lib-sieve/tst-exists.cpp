// The exists test: true when every named header has at least one value. Corrupt code gives -1
// with a trace line when tracing; a header that cannot be fetched counts as absent.
#include "lib.h"
#include "str.h"
#include "mail-storage.h"
#include "sieve.h"
#include "sieve-validator.h"
#include "sieve-generator.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-commands.h"

// The test takes a single string list: validation checks and activates it, generation emits it
// behind the operation code, and execution walks it until a header turns out to be absent. The
// outcome goes to the interpreter as the test result, while the return value only tells whether
// the code could be read.
static bool tst_exists_validate(struct sieve_validator *validator,
				struct sieve_command_context *cmd)
{
	return sieve_validate_string_list_positional(validator, cmd, cmd->first_positional,
						     "header names", 1);
}

static bool tst_exists_generate(const struct sieve_codegen_env *cgenv,
				struct sieve_command_context *cmd)
{
	return sieve_generate_test_operation(cgenv, cmd, &tst_exists_operation);
}

const struct sieve_command tst_exists = {
	.identifier = "exists",
	.type = SCT_TEST,
	.positional_arguments = 1,
	.subtests = 0,
	.block_allowed = false,
	.block_required = false,
	.validate = tst_exists_validate,
	.generate = tst_exists_generate
};

static int tst_exists_operation_execute(const struct sieve_operation *op ATTR_UNUSED,
					const struct sieve_runtime_env *renv,
					sieve_size_t *address)
{
	struct sieve_coded_stringlist *hdr_list = sieve_opr_stringlist_read(renv, address);

	if (hdr_list == NULL) {
		sieve_runtime_trace_error(renv, "invalid header-list operand");
		return -1;
	}
	sieve_runtime_trace(renv, "EXISTS test");

	string_t *name;
	// True until a header is missing, so an empty list gives true.
	bool result = true;

	// The first absent header ends the loop; the names after it are neither read nor looked up.
	while (result) {
		// A false return means a damaged item, while the regular end of the list is a true return
		// with name set to NULL.
		if (!sieve_coded_stringlist_next_item(hdr_list, &name)) {
			sieve_runtime_trace_error(renv, "invalid header-list item");
			return -1;
		}
		if (name == NULL)
			break;

		const char *const *values;

		// The values are looked at only after a successful fetch; one value is enough, even an
		// empty one.
		result = mail_get_headers_utf8(renv->msgdata->mail, str_c(name), &values) >= 0 &&
			values[0] != NULL;
	}
	// Reached for both outcomes; the 1 below means that the operation ran, not that the test was
	// true.
	sieve_interpreter_set_test_result(renv->interp, result);
	return 1;
}

static bool tst_exists_operation_dump(const struct sieve_operation *op ATTR_UNUSED,
				      const struct sieve_dumptime_env *denv,
				      sieve_size_t *address)
{
	sieve_code_dumpf(denv, "EXISTS");
	sieve_code_descend(denv);
	return sieve_opr_stringlist_dump(denv, address, "header names");
}

const struct sieve_operation tst_exists_operation = {
	.mnemonic = "EXISTS",
	.extension = NULL,
	.code = SIEVE_OPERATION_EXISTS,
	.dump = tst_exists_operation_dump,
	.execute = tst_exists_operation_execute
};
