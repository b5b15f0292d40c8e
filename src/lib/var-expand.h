// Expansion of %-sequences in templates from a table keyed by one character,
// with modifiers, offsets and widths. Unknown keys expand to nothing.
#ifndef VAR_EXPAND_H
#define VAR_EXPAND_H

struct buffer;
typedef struct buffer buffer_t;
typedef buffer_t string_t;

struct var_expand_table {
	char key;
	const char *value;
};

// Widths and offsets of a sequence are clamped to this: no template needs
// more, and larger numbers would overflow or pad without bound.
#define VAR_EXPAND_NUMBER_MAX 65536

// the numbers of the sequence being expanded; modifiers may consume them
struct var_expand_context {
	int offset;
	unsigned int width;
	bool zero_padding;
};

struct var_expand_modifier {
	char key;
	const char *(*func)(const char *, struct var_expand_context *);
};

void var_expand(string_t *dest, const char *str, const struct var_expand_table *table);
// the key character of the sequence that str (the text behind '%') starts, or NUL
char var_get_key(const char *str);
bool var_has_key(const char *str, char key);

// key/value pairs ended by a NUL key, built on the data stack
const struct var_expand_table *var_expand_table_build(char key, const char *value, ...);

#endif
