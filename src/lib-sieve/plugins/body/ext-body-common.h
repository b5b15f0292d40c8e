// The shared parts of the body extension: the test and its operation, the transforms, and the
// bodies of the message's parts, collected once per message into the message context.
#ifndef EXT_BODY_COMMON_H
#define EXT_BODY_COMMON_H

#include "sieve-common.h"
#include "sieve-commands.h"
#include "sieve-code.h"
#include "sieve-match.h"

enum tst_body_transform {
	TST_BODY_TRANSFORM_RAW = 0,
	TST_BODY_TRANSFORM_CONTENT = 1,
	TST_BODY_TRANSFORM_TEXT = 2
};

// The body test's own optional operand, behind comparator and match type.
#define OPT_BODY_TRANSFORM SIEVE_MATCH_OPT_LAST

// One returned body; a list of them ends with an entry whose content is NULL.
struct ext_body_part {
	// NUL-terminated.
	const char *content;
	// Without the NUL.
	unsigned long size;
};

extern int ext_body_my_id;

extern const struct sieve_command body_test;
extern const struct sieve_operation body_operation;

// The bodies of the parts whose content type is wanted (content_types NULL-terminated, an
// empty entry wanting every part), decoded to UTF-8 when decode_to_plain; the list lives on the
// data stack of the caller's frame for the pointers and in the message context for the texts.
// false when the message cannot be read.
bool ext_body_get_content(const struct sieve_runtime_env *renv,
			  const char *const *content_types, bool decode_to_plain,
			  struct ext_body_part **parts_r);

#endif
