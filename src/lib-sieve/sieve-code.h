// The byte-code vocabulary: core operation and operand tables, the number, string and string-list
// operands with their emit and dump functions, optional operands, source lines and the jump
// operations. Emitting never fails; reading and dumping never log and never read past the active
// block: they return false or NULL for code that is not there or names nothing.
#ifndef SIEVE_CODE_H
#define SIEVE_CODE_H

#include "sieve-common.h"
#include "sieve-binary.h"

struct sieve_runtime_env;
struct sieve_dumptime_env;

/* Operations */

struct sieve_operation {
	// Upper case, for traces and dumps.
	const char *mnemonic;
	// NULL for a core operation.
	const struct sieve_extension *extension;
	// The core code, or the index within the extension's operation registry.
	unsigned int code;

	// Prints the operands at *address and moves it past them; may be NULL.
	bool (*dump)(const struct sieve_operation *op, const struct sieve_dumptime_env *denv,
		     sieve_size_t *address) = NULL;
	// 1 go on, 0 failed, -1 corrupt binary; NULL makes the operation a no-operation.
	int (*execute)(const struct sieve_operation *op, const struct sieve_runtime_env *renv,
		       sieve_size_t *address) = NULL;
};

enum sieve_operation_code {
	SIEVE_OPERATION_INVALID = 0,
	SIEVE_OPERATION_JMP,
	SIEVE_OPERATION_JMPTRUE,
	SIEVE_OPERATION_JMPFALSE,
	SIEVE_OPERATION_STOP,
	SIEVE_OPERATION_KEEP,
	SIEVE_OPERATION_DISCARD,
	SIEVE_OPERATION_REDIRECT,
	SIEVE_OPERATION_ADDRESS,
	SIEVE_OPERATION_HEADER,
	SIEVE_OPERATION_EXISTS,
	SIEVE_OPERATION_SIZE_OVER,
	SIEVE_OPERATION_SIZE_UNDER,

	// The base of extension operations.
	SIEVE_OPERATION_CUSTOM
};

extern const struct sieve_operation sieve_jmp_operation;
extern const struct sieve_operation sieve_jmptrue_operation;
extern const struct sieve_operation sieve_jmpfalse_operation;
extern const struct sieve_operation cmd_stop_operation;
extern const struct sieve_operation cmd_keep_operation;
extern const struct sieve_operation cmd_discard_operation;
extern const struct sieve_operation cmd_redirect_operation;
extern const struct sieve_operation tst_address_operation;
extern const struct sieve_operation tst_header_operation;
extern const struct sieve_operation tst_exists_operation;
extern const struct sieve_operation tst_size_over_operation;
extern const struct sieve_operation tst_size_under_operation;

// Indexed by code; NULL for code 0 and for codes whose definition is not built in.
extern const struct sieve_operation *const sieve_operations[];
extern const unsigned int sieve_operation_count;

/* Operands */

// Compared by identity.
struct sieve_operand_class {
	const char *name;
};

struct sieve_operand {
	const char *name;
	// NULL for a core operand.
	const struct sieve_extension *extension;
	unsigned int code;

	const struct sieve_operand_class *opr_class;
	// The class's read and dump functions; for an object class the object registry.
	const void *interface;
};

enum sieve_core_operand {
	SIEVE_OPERAND_OPTIONAL = 0,
	SIEVE_OPERAND_NUMBER,
	SIEVE_OPERAND_STRING,
	SIEVE_OPERAND_STRING_LIST,
	SIEVE_OPERAND_COMPARATOR,
	SIEVE_OPERAND_MATCH_TYPE,
	SIEVE_OPERAND_ADDRESS_PART,

	// The base of extension operands.
	SIEVE_OPERAND_CUSTOM
};

extern const struct sieve_operand_class number_class;
extern const struct sieve_operand_class string_class;
extern const struct sieve_operand_class stringlist_class;

extern const struct sieve_operand number_operand;
extern const struct sieve_operand string_operand;
extern const struct sieve_operand stringlist_operand;

// Indexed by code; NULL for the optional-operands marker and for codes whose definition is not
// built in.
extern const struct sieve_operand *const sieve_operands[];
extern const unsigned int sieve_operand_count;

// A reader over a string list in the code, on the data stack of the operation reading it.
struct sieve_coded_stringlist {
	const struct sieve_runtime_env *runenv;
	sieve_size_t start_address;
	sieve_size_t end_address;
	sieve_size_t current_offset;
	unsigned int length;
	unsigned int index;
};

// Each dump takes the field name to print first (may be NULL); each read the runtime
// environment and the address it advances.
struct sieve_opr_number_interface {
	bool (*dump)(const struct sieve_dumptime_env *denv, sieve_size_t *address,
		     const char *field_name);
	bool (*read)(const struct sieve_runtime_env *renv, sieve_size_t *address,
		     sieve_number_t *number_r);
};

struct sieve_opr_string_interface {
	bool (*dump)(const struct sieve_dumptime_env *denv, sieve_size_t *address,
		     const char *field_name);
	bool (*read)(const struct sieve_runtime_env *renv, sieve_size_t *address,
		     string_t **str_r);
};

struct sieve_opr_stringlist_interface {
	bool (*dump)(const struct sieve_dumptime_env *denv, sieve_size_t *address,
		     const char *field_name);
	struct sieve_coded_stringlist *(*read)(const struct sieve_runtime_env *renv,
					       sieve_size_t *address);
};

/* Codes */

// Each returns the address of the code.
sieve_size_t sieve_operation_emit_code(struct sieve_binary *sbin,
				       const struct sieve_operation *op);
sieve_size_t sieve_operand_emit_code(struct sieve_binary *sbin, const struct sieve_operand *opr);

// NULL for a code that names nothing (or is not there).
const struct sieve_operation *sieve_operation_read(struct sieve_binary *sbin,
						   sieve_size_t *address);
const struct sieve_operand *sieve_operand_read(struct sieve_binary *sbin, sieve_size_t *address);

// Consumes the next byte only when it is the optional-operands marker.
bool sieve_operand_optional_present(struct sieve_binary *sbin, sieve_size_t *address);
// The next id code, signed; false (id 0) at the end of the code.
bool sieve_operand_optional_read(struct sieve_binary *sbin, sieve_size_t *address,
				 int *id_code);

/* Emitting operands; each returns the address of the operand code */

sieve_size_t sieve_opr_number_emit(struct sieve_binary *sbin, sieve_number_t number);
sieve_size_t sieve_opr_string_emit(struct sieve_binary *sbin, const string_t *str);
// An integer without operand code.
sieve_size_t sieve_code_source_line_emit(struct sieve_binary *sbin, unsigned int source_line);

// The list's end offset is kept in *context (data stack) until emit_end fills it in.
void sieve_opr_stringlist_emit_start(struct sieve_binary *sbin, unsigned int listlen,
				     void **context);
// item: a string operand.
void sieve_opr_stringlist_emit_item(struct sieve_binary *sbin, void *context,
				    const string_t *item);
void sieve_opr_stringlist_emit_end(struct sieve_binary *sbin, void *context);

/* Dumping operands: each marks the address first; false when corrupt */

bool sieve_opr_number_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			   const char *field_name);
bool sieve_opr_string_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			   const char *field_name);
// *literal_r tells whether the operand was the literal string operand.
bool sieve_opr_string_dump_ex(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			      const char *field_name, bool *literal_r);
bool sieve_opr_stringlist_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address,
			       const char *field_name);

// The same for an operand already read; false for NULL or an operand of another class.
bool sieve_opr_number_dump_data(const struct sieve_dumptime_env *denv,
				const struct sieve_operand *operand, sieve_size_t *address,
				const char *field_name);
bool sieve_opr_string_dump_data(const struct sieve_dumptime_env *denv,
				const struct sieve_operand *operand, sieve_size_t *address,
				const char *field_name);
bool sieve_opr_stringlist_dump_data(const struct sieve_dumptime_env *denv,
				    const struct sieve_operand *operand, sieve_size_t *address,
				    const char *field_name);

bool sieve_code_source_line_dump(const struct sieve_dumptime_env *denv, sieve_size_t *address);

/* Reading operands at run time: false or NULL when corrupt */

bool sieve_opr_number_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
			   sieve_number_t *number_r);
// *str_r is a data-stack string.
bool sieve_opr_string_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
			   string_t **str_r);
// *literal_r tells whether the operand was the literal string operand.
bool sieve_opr_string_read_ex(const struct sieve_runtime_env *renv, sieve_size_t *address,
			      string_t **str_r, bool *literal_r);
// A reader on the data stack; a single string reads as a list of one.
struct sieve_coded_stringlist *sieve_opr_stringlist_read(const struct sieve_runtime_env *renv,
							 sieve_size_t *address);
bool sieve_code_source_line_read(const struct sieve_runtime_env *renv, sieve_size_t *address,
				 unsigned int *source_line_r);

// The same for an operand already read; false or NULL for NULL or an operand of another class.
bool sieve_opr_number_read_data(const struct sieve_runtime_env *renv,
				const struct sieve_operand *operand, sieve_size_t *address,
				sieve_number_t *number_r);
bool sieve_opr_string_read_data(const struct sieve_runtime_env *renv,
				const struct sieve_operand *operand, sieve_size_t *address,
				string_t **str_r);
// op_address: where the operand's code stands.
struct sieve_coded_stringlist *
sieve_opr_stringlist_read_data(const struct sieve_runtime_env *renv,
			       const struct sieve_operand *operand, sieve_size_t op_address,
			       sieve_size_t *address);

/* Coded string lists */

// *str_r NULL (and true) once every item was read; false for a corrupt item.
bool sieve_coded_stringlist_next_item(struct sieve_coded_stringlist *strlist, string_t **str_r);
void sieve_coded_stringlist_reset(struct sieve_coded_stringlist *strlist);
// Every item copied into pool, as a NULL-terminated array; false for a corrupt item.
bool sieve_coded_stringlist_read_all(struct sieve_coded_stringlist *strlist, pool_t pool,
				     const char *const **list_r);
unsigned int sieve_coded_stringlist_get_length(struct sieve_coded_stringlist *strlist);
sieve_size_t sieve_coded_stringlist_get_end_address(struct sieve_coded_stringlist *strlist);
sieve_size_t sieve_coded_stringlist_get_current_offset(struct sieve_coded_stringlist *strlist);

#endif
