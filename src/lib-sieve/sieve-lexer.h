// The Sieve lexer: turns a script's bytes into tokens, one token at a time, for the parser.
// Every lexical error is reported here; the parser then sees a failed scan and an error token.
#ifndef SIEVE_LEXER_H
#define SIEVE_LEXER_H

#include <cstdint>

#include "sieve-common.h"
#include "str.h"

enum sieve_token_type {
	STT_NONE = 0,
	STT_WHITESPACE,
	STT_EOF,

	STT_NUMBER,
	STT_IDENTIFIER,
	STT_TAG,
	STT_STRING,

	STT_RBRACKET,
	STT_LBRACKET,
	STT_RCURLY,
	STT_LCURLY,
	STT_RSQUARE,
	STT_LSQUARE,
	STT_SEMICOLON,
	STT_COMMA,
	STT_SLASH,
	STT_COLON,

	// A character that starts no token.
	STT_GARBAGE,
	// A token whose scan failed; the error is already reported.
	STT_ERROR
};

// Strings after line-end conversion.
#define SIEVE_MAX_STRING_LEN (1 << 20)
#define SIEVE_MAX_IDENTIFIER_LEN 32

// NULL when the script cannot be opened (that is reported).
struct sieve_lexer *sieve_lexer_create(struct sieve_script *script,
				       struct sieve_error_handler *ehandler);
void sieve_lexer_free(struct sieve_lexer **lexer);

// Moves to the next token that is not white space; false when its scan
// failed (the token is then STT_ERROR or STT_GARBAGE).
bool sieve_lexer_skip_token(struct sieve_lexer *lexer);

enum sieve_token_type sieve_lexer_current_token(const struct sieve_lexer *lexer);
bool sieve_lexer_eof(const struct sieve_lexer *lexer);
// The line of the read position, which is behind the current token.
int sieve_lexer_current_line(const struct sieve_lexer *lexer);

// The values of the current token, valid until the next scan.
const string_t *sieve_lexer_token_str(const struct sieve_lexer *lexer);
// Of an identifier or a tag (without its colon).
const char *sieve_lexer_token_ident(const struct sieve_lexer *lexer);
uint32_t sieve_lexer_token_int(const struct sieve_lexer *lexer);

// How messages name the current token.
const char *sieve_lexer_token_string(const struct sieve_lexer *lexer);
// Writes the current token kind to standard output.
void sieve_lexer_print_token(const struct sieve_lexer *lexer);

#endif
