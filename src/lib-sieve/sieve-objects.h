// Object operands: named objects of a family (comparators, match types, address parts and the
// like) written into the byte code as their operand code and, when the family holds more than one
// object, the object's code byte. Reading and dumping return NULL or false for code that names
// no object of the expected class; nothing is logged.
#ifndef SIEVE_OBJECTS_H
#define SIEVE_OBJECTS_H

#include "sieve-common.h"
#include "sieve-binary.h"

struct sieve_operand;
struct sieve_operand_class;
struct sieve_dumptime_env;
struct sieve_runtime_env;

// The shared head of comparators, match types, address parts and side effects.
struct sieve_object {
	const char *identifier;
	// The operand that writes objects of this family.
	const struct sieve_operand *operand;
	// The index in that operand's object registry.
	unsigned int code;
};

void sieve_opr_object_emit(struct sieve_binary *sbin, const struct sieve_object *obj);

// The object of an operand already read; NULL for an operand of another class, one without an
// object registry, or a code byte not below the registry's count.
const struct sieve_object *sieve_opr_object_read_data(struct sieve_binary *sbin,
						      const struct sieve_operand *operand,
						      const struct sieve_operand_class *opclass,
						      sieve_size_t *address);

// Reads the operand code and then the object; NULL as above or for a code naming no operand.
const struct sieve_object *sieve_opr_object_read(const struct sieve_runtime_env *renv,
						 const struct sieve_operand_class *opclass,
						 sieve_size_t *address);

// A line "<class name>: <identifier>"; object_r (may be NULL) receives the object.
bool sieve_opr_object_dump(const struct sieve_dumptime_env *denv,
			   const struct sieve_operand_class *opclass, sieve_size_t *address,
			   const struct sieve_object **object_r);

#endif
