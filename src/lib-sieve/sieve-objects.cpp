// Object operands: the operand code of the object's family and, for a family of more than one
// object, the object's code byte. Reading and dumping give NULL or false for anything else.
#include "lib.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-code.h"
#include "sieve-dump.h"
#include "sieve-interpreter.h"
#include "sieve-objects.h"

void sieve_opr_object_emit(struct sieve_binary *sbin, const struct sieve_object *obj)
{
	(void)sieve_operand_emit_code(sbin, obj->operand);
	sieve_binary_emit_extension_object(
		sbin, (const struct sieve_extension_obj_registry *)obj->operand->interface,
		obj->code);
}

const struct sieve_object *sieve_opr_object_read_data(struct sieve_binary *sbin,
						      const struct sieve_operand *operand,
						      const struct sieve_operand_class *opclass,
						      sieve_size_t *address)
{
	if (operand == NULL || operand->opr_class != opclass || operand->interface == NULL)
		return NULL;
	// The basic operands carry read and dump functions, not an object registry.
	if (opclass == &number_class || opclass == &string_class || opclass == &stringlist_class)
		return NULL;
	return (const struct sieve_object *)sieve_binary_read_extension_object(
		sbin, address, (const struct sieve_extension_obj_registry *)operand->interface);
}

bool sieve_opr_object_dump(const struct sieve_dumptime_env *denv,
			   const struct sieve_operand_class *opclass, sieve_size_t *address,
			   const struct sieve_object **object_r)
{
	sieve_code_mark_specific(denv, *address);

	const struct sieve_operand *operand = sieve_operand_read(denv->sbin, address);
	const struct sieve_object *obj =
		sieve_opr_object_read_data(denv->sbin, operand, opclass, address);

	if (obj == NULL)
		return false;
	sieve_code_dumpf(denv, "%s: %s",
			 operand->opr_class == NULL ? "OBJECT" : operand->opr_class->name,
			 obj->identifier);
	if (object_r != NULL)
		*object_r = obj;
	return true;
}

const struct sieve_object *sieve_opr_object_read(const struct sieve_runtime_env *renv,
						 const struct sieve_operand_class *opclass,
						 sieve_size_t *address)
{
	const struct sieve_operand *operand = sieve_operand_read(renv->sbin, address);

	return sieve_opr_object_read_data(renv->sbin, operand, opclass, address);
}
