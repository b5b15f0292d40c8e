// The encoded-character extension: every constant string a command activates first passes
// through "@encoded-string", which replaces ${hex:...} and ${unicode:...} by the bytes they name
// and then hands the string on to the default it overrode. Malformed substitutions stay literal
// text; the only error is an invalid code point, which fails the command owning the string.
// Decoded strings keep their length, so a NUL byte from ${hex:00} stays part of the text.
#include "lib.h"
#include "str.h"
#include "buffer.h"
#include "unichar.h"
#include "hex-binary.h"
#include "sieve-ast.h"
#include "sieve-commands.h"
#include "sieve-validator.h"
#include "ext-encoded-character.h"

#include <cstring>

static int ext_my_id = -1;

static bool _skip_whitespace(const char **in, const char *end)
{
	while (*in < end) {
		if (**in == '\r') {
			if (*in + 1 >= end || (*in)[1] != '\n')
				return false;
			*in += 2;
		} else if (**in == ' ' || **in == '\t' || **in == '\n') {
			(*in)++;
		} else {
			break;
		}
	}
	return true;
}

// A number that does not fit 32 bits saturates at 0xffffffff: it names no code point, instead
// of wrapping onto a valid one.
static bool _parse_hexint(const char **in, const char *end, unsigned int max_digits,
			  uint32_t *result)
{
	uint64_t value = 0;
	unsigned int digits = 0;
	int digit;

	while (*in < end && (max_digits == 0 || digits < max_digits) &&
	       (digit = hex_digit_value(**in)) >= 0) {
		value = value * 16 + (unsigned int)digit;
		if (value > UINT32_MAX)
			value = UINT32_MAX + (uint64_t)1;
		digits++;
		(*in)++;
	}
	if (digits == 0)
		return false;
	if (digits == max_digits && *in < end && hex_digit_value(**in) >= 0)
		return false;
	*result = value > UINT32_MAX ? UINT32_MAX : (uint32_t)value;
	return true;
}

static bool _is_ascii_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

enum encoding_state {
	ENC_STATE_TEXT = 0,
	ENC_STATE_DOLLAR,
	ENC_STATE_NAME,
	ENC_STATE_ITEMS
};

// The items of one substitution from *in on: false when none was read (or a lone CR stood
// between them). *has_invalid_r tells whether a code point could not be encoded, *invalid_r
// then holds the first such.
static bool _decode_items(const char **in, const char *end, bool unicode, string_t *out,
			  uint32_t *invalid_r, bool *has_invalid_r)
{
	unsigned int count = 0;
	uint32_t value;

	*has_invalid_r = false;
	while (*in < end) {
		if (!_skip_whitespace(in, end))
			return false;
		if (!_parse_hexint(in, end, unicode ? 0 : 2, &value))
			break;
		count++;
		if (!unicode)
			str_append_c(out, (unsigned char)value);
		else if (value < 0xd800 || (value >= 0xe000 && value <= 0x10ffff))
			uni_ucs4_to_utf8_c(value, out);
		else if (!*has_invalid_r) {
			*has_invalid_r = true;
			*invalid_r = value;
		}
	}
	return count > 0;
}

static bool arg_encoded_string_validate(struct sieve_validator *validator,
					struct sieve_ast_argument **arg,
					struct sieve_command_context *cmd)
{
	struct sieve_ast_argument *sarg = *arg;
	bool constant = validator->current_defarg_constant;
	bool result = true;
	string_t *newstr = NULL;

	T_BEGIN {
		const char *data = (const char *)str_data(sarg->_value.str);
		const char *p = data, *end = data + str_len(sarg->_value.str);
		const char *mark = NULL, *literal = data;
		enum encoding_state state = ENC_STATE_TEXT;
		string_t *out = t_str_new(64);
		uint32_t invalid = 0;
		bool has_invalid = false;

		while (result && p < end) {
			switch (state) {
			case ENC_STATE_TEXT:
				if (*p == '$') {
					mark = p;
					state = ENC_STATE_DOLLAR;
				}
				p++;
				break;
			case ENC_STATE_DOLLAR:
				state = ENC_STATE_TEXT;
				if (*p == '{') {
					state = ENC_STATE_NAME;
					p++;
				}
				break;
			case ENC_STATE_NAME: {
				const char *name = p;

				state = ENC_STATE_TEXT;
				while (p < end && _is_ascii_letter(*p))
					p++;
				if (p >= end || *p != ':')
					break;

				size_t name_len = (size_t)(p - name);
				bool unicode;

				p++;
				str_truncate(out, 0);
				if (name_len == 3 && strncasecmp(name, "hex", 3) == 0)
					unicode = false;
				else if (name_len == 7 && strncasecmp(name, "unicode", 7) == 0)
					unicode = true;
				else
					break;
				if (_decode_items(&p, end, unicode, out, &invalid, &has_invalid))
					state = ENC_STATE_ITEMS;
				break;
			}
			case ENC_STATE_ITEMS:
				state = ENC_STATE_TEXT;
				if (*p != '}')
					break;
				if (has_invalid) {
					sieve_validator_error(validator, sarg->source_line,
							      "invalid unicode character 0x%08x in "
							      "encoded character substitution",
							      invalid);
					result = false;
					break;
				}
				if (newstr == NULL) {
					newstr = str_new(sieve_ast_pool(sarg->ast),
							 str_len(sarg->_value.str) * 2);
				}
				buffer_append(newstr, literal, (size_t)(mark - literal));
				str_append_str(newstr, out);
				p++;
				literal = p;
				break;
			}
		}
		if (result && newstr != NULL)
			buffer_append(newstr, literal, (size_t)(end - literal));
	} T_END;

	if (!result)
		return false;
	if (newstr != NULL)
		sieve_ast_argument_string_set(sarg, newstr);
	return sieve_validator_argument_activate_super(validator, cmd, sarg, constant);
}

static const struct sieve_argument encoded_string_argument = {
	.identifier = "@encoded-string",
	.validate = arg_encoded_string_validate
};

static bool ext_encoded_character_load(int ext_id)
{
	ext_my_id = ext_id;
	return true;
}

static bool ext_encoded_character_validator_load(struct sieve_validator *validator)
{
	sieve_validator_argument_override(validator, SAT_CONST_STRING, &encoded_string_argument);
	return true;
}

const struct sieve_extension encoded_character_extension = {
	.name = "encoded-character",
	.id = &ext_my_id,
	.load = ext_encoded_character_load,
	.validator_load = ext_encoded_character_validator_load
};
