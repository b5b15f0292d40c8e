// The process-wide registry of language extensions: an array in registration order (the id is the
// position) and a case-sensitive name index. A failing load hook is logged; the extension stays
// registered but keeps no id.
#include "lib.h"
#include "str.h"
#include "array.h"
#include "hash.h"
#include "sieve-extensions.h"
#include "sieve-comparators.h"
#include "sieve-match-types.h"
#include "sieve-address-parts.h"
#include "ext-fileinto.h"
#include "ext-reject.h"
#include "ext-envelope.h"
#include "ext-encoded-character.h"
#include "ext-vacation.h"
#include "ext-subaddress.h"
#include "ext-cmp-i-ascii-numeric.h"
#include "ext-relational.h"
#include "ext-regex.h"
#include "ext-imapflags.h"
#include "ext-copy.h"
#include "ext-include.h"
#include "ext-body.h"
#include "ext-variables.h"

// Only so that a script may require them: the comparators themselves are always available.
const struct sieve_extension comparator_i_octet_extension = {
	.name = "comparator-i;octet",
	.id = NULL
};

// The NULL id keeps this name out of sieve_extensions_get_string, while
// sieve_extension_get_by_name still finds it. The context stores of the generator and the
// interpreter, which are indexed by id, ignore such an extension.
const struct sieve_extension comparator_i_ascii_casemap_extension = {
	.name = "comparator-i;ascii-casemap",
	.id = NULL
};

// The first sieve_preloaded_extensions_count are active in every script.
const struct sieve_extension *const sieve_core_extensions[] = {
	&comparator_extension,
	&match_type_extension,
	&address_part_extension,
	&comparator_i_octet_extension,
	&comparator_i_ascii_casemap_extension,
	&fileinto_extension,
	&reject_extension,
	&envelope_extension,
	&encoded_character_extension,
	&vacation_extension,
	&subaddress_extension,
	&comparator_i_ascii_numeric_extension,
	&relational_extension,
	&regex_extension,
	&imapflags_extension,
	&copy_extension,
	&include_extension,
	&body_extension,
	&variables_extension
};
// Counted here, where the length of the array is known; the header declares the array without a
// size, so other code has to use this number.
const unsigned int sieve_core_extensions_count = N_ELEMENTS(sieve_core_extensions);
// Covers entries 0 to 2 of the array above. Inserting an entry before or among them changes which
// hooks sieve_interpreter_create runs ahead of the program header.
const unsigned int sieve_preloaded_extensions_count = 3;

namespace {

// The value stored in the name index. There is one record per distinct name, whereas the array
// holds one entry per registration.
struct sieve_extension_registration {
	const struct sieve_extension *extension;
	int id;
};

ARRAY(const struct sieve_extension *) extensions;
struct hash_table *extension_index;

int sieve_extension_name_cmp(const void *p1, const void *p2)
{
	return strcmp((const char *)p1, (const char *)p2);
}

} // namespace

bool sieve_extensions_init(const char *sieve_plugins ATTR_UNUSED)
{
	array_create(&extensions, default_pool, 32);
	extension_index = hash_create(default_pool, default_pool, 0, str_hash,
				      sieve_extension_name_cmp);

	// The result of each registration is dropped, so a failing load hook does not keep the later
	// extensions out. In a fresh registry index and id agree: fileinto_extension, entry 5, gets id
	// 5.
	for (unsigned int i = 0; i < sieve_core_extensions_count; i++)
		(void)sieve_extension_register(sieve_core_extensions[i]);
	return true;
}

void sieve_extensions_deinit(void)
{
	struct hash_iterate_context *iter = hash_iterate_init(extension_index);
	void *key, *value;

	// Destroying the table does not free its values, so the records have to go first. The keys are
	// the extensions' own name strings and are not freed.
	while (hash_iterate(iter, &key, &value)) {
		struct sieve_extension_registration *reg =
			(struct sieve_extension_registration *)value;

		i_free(reg);
	}
	hash_iterate_deinit(&iter);
	hash_destroy(&extension_index);
	array_free(&extensions);
}

// The extension is appended before its load hook runs, so the hook can already look it up by id or
// name. Nothing is removed after a failure, which keeps the positions of later extensions stable.
int sieve_extension_register(const struct sieve_extension *ext)
{
	struct sieve_extension_registration *reg =
		(struct sieve_extension_registration *)hash_lookup(extension_index, ext->name);
	int ext_id = (int)array_count(&extensions);

	// A name registered again names the newer extension.
	if (reg == NULL) {
		reg = i_new(struct sieve_extension_registration, 1);
		// The key points at the name inside the extension. When the name is registered again this
		// first key stays, so both extensions must remain valid until sieve_extensions_deinit.
		hash_insert(extension_index, (void *)ext->name, reg);
	}
	reg->extension = ext;
	reg->id = ext_id;
	array_append(&extensions, &ext, 1);

	if (ext->load != NULL && !ext->load(ext_id)) {
		i_error("sieve: failed to load '%s' extension support.", ext->name);
		return -1;
	}
	return ext_id;
}

unsigned int sieve_extensions_get_count(void)
{
	// 0 before the registry is initialised.
	return array_is_created(&extensions) ? array_count(&extensions) : 0;
}

const struct sieve_extension *sieve_extension_get_by_id(int ext_id)
{
	// An id variable that still holds -1 gives NULL here, as does any id before the registry is
	// initialised, because the count is then 0.
	if (ext_id < 0 || (unsigned int)ext_id >= sieve_extensions_get_count())
		return NULL;
	return *array_idx(&extensions, (unsigned int)ext_id);
}

const struct sieve_extension *sieve_extension_get_by_name(const char *name)
{
	// Internal names are in the index like the others; this test alone hides them from a lookup by
	// name.
	if (*name == '@')
		return NULL;

	struct sieve_extension_registration *reg =
		(struct sieve_extension_registration *)hash_lookup(extension_index, name);

	return reg == NULL ? NULL : reg->extension;
}

const char *sieve_extensions_get_string(void)
{
	string_t *capabilities = t_str_new(128);
	unsigned int count;
	const struct sieve_extension *const *exts = array_get(&extensions, &count);

	for (unsigned int i = 0; i < count; i++) {
		if (exts[i]->id == NULL || *exts[i]->name == '@')
			continue;

		bool seen = false;

		// Registering a name again adds a second array entry for it, so the earlier entries are
		// searched to avoid naming it twice.
		for (unsigned int j = 0; j < i && !seen; j++)
			seen = strcmp(exts[j]->name, exts[i]->name) == 0;
		if (seen)
			continue;
		// The space goes in front of every name but the first, so the string has no trailing
		// separator.
		if (str_len(capabilities) > 0)
			str_append_c(capabilities, ' ');
		str_append(capabilities, exts[i]->name);
	}
	return str_c(capabilities);
}
