// The Sieve lexer: turns a script's bytes into tokens, one token at a time, for the parser.
// Input is read in place from the stream's buffer; strings and names are capped while collected.
#include "lib.h"
#include "str.h"
#include "str-sanitize.h"
#include "istream.h"
#include "sieve-error.h"
#include "sieve-script.h"
#include "sieve-lexer.h"

// Every scanner works on this one state. Either buffer is NULL, or buffer_pos is below buffer_size
// and there is a current character to look at; sieve_lexer_fill() and sieve_lexer_shift() keep
// that true. The buffer is the stream's own memory, so pointers into it hold only until the stream
// is next skipped or read.
struct sieve_lexer {
	pool_t pool;

	struct sieve_script *script;
	struct istream *input;

	int current_line;

	// While a token is scanned, this is still the previous one.
	enum sieve_token_type token_type;
	// Shared by strings, identifiers and tags. A scanner empties it before it collects, so text
	// taken from one token is overwritten by the next token of these kinds.
	string_t *token_str_value;
	uint32_t token_int_value;

	struct sieve_error_handler *ehandler;

	// NULL at the end of the input; the current character is buffer[buffer_pos].
	const unsigned char *buffer;
	size_t buffer_size;
	size_t buffer_pos;

	// A read failed: that is the one message, the scan that met it fails and
	// every later one sees the end of the input.
	bool input_failed;
};

struct sieve_token_info {
	const char *description;
	const char *print;
};

// Indexed by the token type, so the entries must stand in the order of the enum. The assertion
// below compares only their number: two swapped entries would still compile and give tokens each
// other's names.
static constexpr struct sieve_token_info sieve_token_infos[] = {
	{ "no token (bug)", "??NONE?? " },
	{ "whitespace (bug)", "??WHITESPACE?? " },
	{ "end of file", "EOF\n" },
	{ "number", "NUMBER " },
	{ "identifier", "IDENTIFIER " },
	{ "tag", "TAG " },
	{ "string", "STRING " },
	{ "')'", ") " },
	{ "'('", "( " },
	{ "'}'", "}\n" },
	{ "'{'", "{\n" },
	{ "']'", "] " },
	{ "'['", "[ " },
	{ "';'", ";\n" },
	{ "','", ", " },
	{ "'/'", "/ " },
	{ "':'", ": " },
	{ "unknown characters", ">>GARBAGE<<" },
	{ "error token (bug)", ">>ERROR<<" },
};
static_assert(N_ELEMENTS(sieve_token_infos) == STT_ERROR + 1);

static const struct sieve_token_info sieve_token_unknown = {
	"unknown token (bug)", "UNKNOWN "
};

struct sieve_lexer *sieve_lexer_create(struct sieve_script *script,
				       struct sieve_error_handler *ehandler)
{
	struct istream *stream = sieve_script_open(script, NULL);

	if (stream == NULL)
		return NULL;

	pool_t pool = pool_alloconly_create("sieve_lexer", 1024);
	struct sieve_lexer *lexer = p_new(pool, struct sieve_lexer, 1);

	lexer->pool = pool;
	lexer->input = stream;
	// The lexer takes its own reference on the stream, the script and the error handler;
	// sieve_lexer_free() gives back all three.
	i_stream_ref(stream);
	lexer->script = script;
	sieve_script_ref(script);
	lexer->ehandler = ehandler;
	sieve_error_handler_ref(ehandler);

	lexer->buffer = NULL;
	lexer->buffer_size = 0;
	lexer->buffer_pos = 0;
	lexer->input_failed = false;
	lexer->current_line = 1;
	// Nothing has been read yet. This value makes the first scan fill the buffer, so a read error
	// shows up in sieve_lexer_skip_token() and not at creation.
	lexer->token_type = STT_NONE;
	lexer->token_str_value = str_new(pool, 256);
	lexer->token_int_value = 0;
	return lexer;
}

void sieve_lexer_free(struct sieve_lexer **_lexer)
{
	struct sieve_lexer *lexer = *_lexer;
	// The lexer itself lives in this pool, so the pointer is copied out first; nothing may touch
	// the lexer once the pool is released.
	pool_t pool = lexer->pool;

	i_stream_unref(&lexer->input);
	// Closes what sieve_script_open() opened at creation, while the lexer's reference still holds
	// the script.
	sieve_script_close(lexer->script);
	sieve_script_unref(&lexer->script);
	sieve_error_handler_unref(&lexer->ehandler);
	pool_unref(&pool);
	*_lexer = NULL;
}

static void sieve_lexer_error(const struct sieve_lexer *lexer, const char *fmt, ...)
	ATTR_FORMAT(2, 3);

// The location is the line of the read position, which for a token spanning lines is not where it
// began. Scanners of such tokens therefore put their start line into the text.
static void sieve_lexer_error(const struct sieve_lexer *lexer, const char *fmt, ...)
{
	va_list args;

	// What a scan says about the end of a failed input would be wrong.
	if (lexer->input_failed)
		return;

	va_start(args, fmt);
	// The location string is built on the data stack; the frame releases it with the message.
	T_BEGIN {
		sieve_verror(lexer->ehandler,
			     sieve_error_script_location(lexer->script,
							 (unsigned int)lexer->current_line),
			     fmt, args);
	} T_END;
	va_end(args);
}

/* Reading */

// Takes what the stream has buffered, reading once when that is nothing.
// A failed read ends the input as the end of the file does, but is reported.
static void sieve_lexer_fill(struct sieve_lexer *lexer)
{
	size_t size;
	const unsigned char *data = i_stream_get_data(lexer->input, &size);

	if (size == 0) {
		ssize_t ret = i_stream_read(lexer->input);

		if (ret > 0) {
			// The read may have moved the stream's memory, so the pointer from before it can't be
			// used.
			data = i_stream_get_data(lexer->input, &size);
		} else if (ret == -1 && lexer->input->stream_errno != 0) {
			sieve_lexer_error(lexer, "error reading script: %s",
					  strerror(lexer->input->stream_errno));
			// Set only after the report, because sieve_lexer_error() drops everything once the
			// flag is on, this message included.
			lexer->input_failed = true;
		}
	}

	lexer->buffer = size == 0 ? NULL : data;
	lexer->buffer_size = size;
	lexer->buffer_pos = 0;
}

// Bytes come back as 0 to 255, so a 0xff byte in a script is not mistaken for the -1 that marks
// the end.
static inline int sieve_lexer_curchar(const struct sieve_lexer *lexer)
{
	if (lexer->buffer == NULL)
		return -1;
	return lexer->buffer[lexer->buffer_pos];
}

// Line feeds are counted here and nowhere else, so every one must be consumed through this
// function. At the end of the input it does nothing; a loop that shifts must therefore test for -1
// itself or it never stops.
static inline void sieve_lexer_shift(struct sieve_lexer *lexer)
{
	if (lexer->buffer == NULL)
		return;

	if (lexer->buffer[lexer->buffer_pos] == '\n')
		lexer->current_line++;
	if (++lexer->buffer_pos < lexer->buffer_size)
		return;

	// The stream is told of consumed bytes only when the whole buffer is used up. With buffer_size
	// 3 and the position going from 2 to 3, all three are skipped at once and the next piece is
	// fetched.
	i_stream_skip(lexer->input, lexer->buffer_size);
	sieve_lexer_fill(lexer);
}

// The length of the run of buffered bytes from the read position on that
// pred accepts; pred must reject the line feed.
template <typename P>
static inline size_t sieve_lexer_run(const struct sieve_lexer *lexer, P pred)
{
	// The run also stops at the end of the buffered data, so a result may be only part of a longer
	// run. Callers loop and look at the next character to tell the two cases apart.
	size_t pos = lexer->buffer_pos;

	if (lexer->buffer == NULL)
		return 0;
	while (pos < lexer->buffer_size && pred(lexer->buffer[pos]))
		pos++;
	return pos - lexer->buffer_pos;
}

// Moves past a run found by sieve_lexer_run().
static inline void sieve_lexer_skip_run(struct sieve_lexer *lexer, size_t size)
{
	if (size == 0)
		return;
	// Steps to the last byte of the run and leaves that one to sieve_lexer_shift(), which refills
	// when needed: a run of 5 at position 10 goes to 14, then 15. Only that last byte is checked
	// for a line feed, which is why runs must not contain one. A size of 0 returned above, since
	// it would consume a byte outside the run.
	lexer->buffer_pos += size - 1;
	sieve_lexer_shift(lexer);
}

/* Scanning */

static inline bool is_alpha(int c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static inline bool is_digit(int c)
{
	return c >= '0' && c <= '9';
}

static inline bool is_ident_start(int c)
{
	return is_alpha(c) || c == '_';
}

static inline bool is_ident_char(int c)
{
	return is_alpha(c) || is_digit(c) || c == '_';
}

// How messages show a single character.
static const char *sieve_char_display(int c)
{
	// Printable ASCII is quoted and the rest shown in hex: 65 gives 'A', 9 gives 0x09. The result
	// is on the data stack, so callers wrap its use in a frame.
	if (c >= 32 && c <= 126)
		return t_strdup_printf("'%c'", c);
	return t_strdup_printf("0x%02x", c);
}

static inline bool sieve_lexer_fail(struct sieve_lexer *lexer)
{
	lexer->token_type = STT_ERROR;
	return false;
}

static inline bool sieve_lexer_token(struct sieve_lexer *lexer, enum sieve_token_type type)
{
	lexer->token_type = type;
	return true;
}

// String bytes are kept only up to the limit (and one step past it, so that
// a longer string is recognised); the rest is consumed unseen.
static inline void sieve_lexer_string_append_c(struct sieve_lexer *lexer, int c)
{
	if (str_len(lexer->token_str_value) <= SIEVE_MAX_STRING_LEN)
		str_append_c(lexer->token_str_value, (unsigned char)c);
}

static inline void sieve_lexer_string_append_crlf(struct sieve_lexer *lexer)
{
	if (str_len(lexer->token_str_value) <= SIEVE_MAX_STRING_LEN)
		buffer_append(lexer->token_str_value, "\r\n", 2);
}

// Appends and consumes the run of bytes that pred accepts, within the cap.
template <typename P>
static inline void sieve_lexer_string_append_run(struct sieve_lexer *lexer, size_t max_len,
						 P pred)
{
	size_t size = sieve_lexer_run(lexer, pred);
	size_t len = str_len(lexer->token_str_value);

	// One byte more than max_len may be stored, which is how the caller sees that the text was too
	// long. With max_len 32, 30 bytes held and a run of 10, three are appended, making 33; later
	// runs add nothing.
	if (len <= max_len) {
		buffer_append(lexer->token_str_value, lexer->buffer + lexer->buffer_pos,
			      I_MIN(size, max_len + 1 - len));
	}
	// Must follow the append, because skipping may refill the buffer and invalidate the bytes just
	// copied from.
	sieve_lexer_skip_run(lexer, size);
}

static inline bool is_quoted_plain(unsigned char c)
{
	// Leaves out the bytes the quoted-string loop has to treat one by one, so a run can be copied
	// without looking inside it.
	return c != '"' && c != '\\' && c != '\r' && c != '\n' && c != '\0';
}

static inline bool is_line_plain(unsigned char c)
{
	return c != '\r' && c != '\n' && c != '\0';
}

static bool sieve_lexer_scan_hash_comment(struct sieve_lexer *lexer)
{
	sieve_lexer_shift(lexer);
	for (;;) {
		// A run cut off by the end of the buffer leaves an ordinary character current; it is
		// consumed singly below and the loop goes on.
		sieve_lexer_skip_run(lexer, sieve_lexer_run(lexer, [](unsigned char c) {
			return c != '\n' && c != '\0'; }));

		int c = sieve_lexer_curchar(lexer);

		// The comment has to end in a line feed, so one on a last line without it is an error.
		if (c == -1) {
			sieve_lexer_error(lexer, "end of file before end of hash comment");
			return sieve_lexer_fail(lexer);
		}
		if (c == '\0') {
			sieve_lexer_error(lexer, "encountered NUL character in hash comment");
			return sieve_lexer_fail(lexer);
		}
		sieve_lexer_shift(lexer);
		if (c == '\n')
			return sieve_lexer_token(lexer, STT_WHITESPACE);
	}
}

// Called on the '*' behind the '/'.
static bool sieve_lexer_scan_bracket_comment(struct sieve_lexer *lexer, int start_line)
{
	sieve_lexer_shift(lexer);
	for (;;) {
		// The line feed is left out of the run only to have it counted by the shift below.
		sieve_lexer_skip_run(lexer, sieve_lexer_run(lexer, [](unsigned char c) {
			return c != '*' && c != '\n' && c != '\0'; }));

		int c = sieve_lexer_curchar(lexer);

		if (c == -1) {
			sieve_lexer_error(lexer, "end of file before end of bracket comment "
					  "('/* ... */') started at line %d", start_line);
			return sieve_lexer_fail(lexer);
		}
		if (c == '\0') {
			sieve_lexer_error(lexer, "encountered NUL character in bracket comment");
			return sieve_lexer_fail(lexer);
		}
		sieve_lexer_shift(lexer);
		if (c == '*') {
			while (sieve_lexer_curchar(lexer) == '*')
				sieve_lexer_shift(lexer);
			if (sieve_lexer_curchar(lexer) == '/') {
				sieve_lexer_shift(lexer);
				return sieve_lexer_token(lexer, STT_WHITESPACE);
			}
		}
	}
}

// Both string kinds refuse NUL and a CR without its LF; a CR LF pair reads
// as one '\n', with the CR consumed. Returns the character, or -1 after an error.
static int sieve_lexer_string_line_char(struct sieve_lexer *lexer, int c,
					const char *kind, int start_line)
{
	// The caller must have dealt with the end of the input before: a -1 passed in would come back
	// as -1 without a message.
	if (c == '\0') {
		sieve_lexer_error(lexer, "encountered NUL character in quoted string "
				  "started at line %d", start_line);
		return -1;
	}
	if (c == '\r') {
		sieve_lexer_shift(lexer);
		if (sieve_lexer_curchar(lexer) != '\n') {
			sieve_lexer_error(lexer, "found stray carriage-return (CR) character "
					  "in %s string started at line %d", kind, start_line);
			return -1;
		}
		// The LF stays the current character, so one shift by the caller finishes both a CR LF
		// pair and a bare LF. Both are then stored as CR LF.
		return '\n';
	}
	return c;
}

static bool sieve_lexer_scan_quoted_string(struct sieve_lexer *lexer)
{
	int start_line = lexer->current_line;

	str_truncate(lexer->token_str_value, 0);
	sieve_lexer_shift(lexer);
	for (;;) {
		sieve_lexer_string_append_run(lexer, SIEVE_MAX_STRING_LEN, is_quoted_plain);

		int c = sieve_lexer_curchar(lexer);

		// Tested before the escape is resolved, so only an unescaped quote ends the string.
		if (c == '"')
			break;
		if (c == '\\') {
			sieve_lexer_shift(lexer);
			c = sieve_lexer_curchar(lexer);
		}

		if (c == -1) {
			sieve_lexer_error(lexer, "end of file before end of quoted string "
					  "started at line %d", start_line);
			return sieve_lexer_fail(lexer);
		}
		c = sieve_lexer_string_line_char(lexer, c, "quoted", start_line);
		if (c < 0)
			return sieve_lexer_fail(lexer);
		if (c == '\n')
			sieve_lexer_string_append_crlf(lexer);
		else
			sieve_lexer_string_append_c(lexer, c);
		sieve_lexer_shift(lexer);
	}
	sieve_lexer_shift(lexer);

	// Checked only once the closing quote is consumed, so the next scan starts behind the string
	// and not in its middle. Exactly 1048576 bytes still pass, each line end counting as two.
	if (str_len(lexer->token_str_value) > SIEVE_MAX_STRING_LEN) {
		sieve_lexer_error(lexer, "quoted string started at line %d is too long "
				  "(longer than %llu bytes)", start_line,
				  (unsigned long long)SIEVE_MAX_STRING_LEN);
		return sieve_lexer_fail(lexer);
	}
	return sieve_lexer_token(lexer, STT_STRING);
}

// The rest of "text:" after the identifier, on the colon.
static bool sieve_lexer_scan_multiline_string(struct sieve_lexer *lexer)
{
	int start_line, c;

	sieve_lexer_shift(lexer);
	start_line = lexer->current_line;

	// Only white space and a comment may follow on the line of "text:".
	for (;;) {
		c = sieve_lexer_curchar(lexer);
		if (c == ' ' || c == '\t') {
			sieve_lexer_shift(lexer);
			continue;
		}
		// The comment is consumed up to its line feed, which the test below then takes like that
		// of a bare line.
		if (c == '#') {
			while (c != '\n' && c != -1) {
				sieve_lexer_shift(lexer);
				c = sieve_lexer_curchar(lexer);
			}
		} else if (c == '\r') {
			// A CR must be followed directly by the LF; with anything else there, that following
			// character is the one reported as invalid.
			sieve_lexer_shift(lexer);
			c = sieve_lexer_curchar(lexer);
		}
		if (c == '\n') {
			sieve_lexer_shift(lexer);
			break;
		}
		if (c == -1) {
			sieve_lexer_error(lexer, "end of file before end of multi-line string");
			return sieve_lexer_fail(lexer);
		}
		T_BEGIN {
			sieve_lexer_error(lexer, "invalid character %s after 'text:' in multiline string",
					  sieve_char_display(c));
		} T_END;
		return sieve_lexer_fail(lexer);
	}

	// Until here the buffer still held the identifier "text".
	str_truncate(lexer->token_str_value, 0);
	// Each round begins at the start of a line, the only place where a dot is special.
	for (;;) {
		c = sieve_lexer_curchar(lexer);
		if (c == '.') {
			sieve_lexer_shift(lexer);
			c = sieve_lexer_curchar(lexer);
			if (c == '\r') {
				sieve_lexer_shift(lexer);
				if (sieve_lexer_curchar(lexer) != '\n') {
					sieve_lexer_error(lexer, "found stray carriage-return (CR) character "
							  "in multi-line string started at line %d",
							  start_line);
					return sieve_lexer_fail(lexer);
				}
				c = '\n';
			}
			// A line with nothing but a dot ends the string. A dot right before the end of the
			// input does not: it is kept as text, and the loop below then reports the missing end.
			if (c == '\n') {
				sieve_lexer_shift(lexer);
				break;
			}
			// Of a leading pair of dots one is kept.
			sieve_lexer_string_append_c(lexer, '.');
			// Lines "..a" and ".a" both give ".a", while "..." gives "..".
			if (c == '.')
				sieve_lexer_shift(lexer);
		}

		for (;;) {
			sieve_lexer_string_append_run(lexer, SIEVE_MAX_STRING_LEN, is_line_plain);

			c = sieve_lexer_curchar(lexer);
			if (c == -1) {
				sieve_lexer_error(lexer, "end of file before end of multi-line string");
				return sieve_lexer_fail(lexer);
			}
			c = sieve_lexer_string_line_char(lexer, c, "multi-line", start_line);
			if (c < 0)
				return sieve_lexer_fail(lexer);
			// Behind a CR LF pair this consumes the LF. The stored text thus has a CR LF for every
			// line, the last included: a single line "ab" becomes 4 bytes.
			sieve_lexer_shift(lexer);
			if (c == '\n') {
				sieve_lexer_string_append_crlf(lexer);
				break;
			}
			sieve_lexer_string_append_c(lexer, c);
		}
	}

	if (str_len(lexer->token_str_value) > SIEVE_MAX_STRING_LEN) {
		sieve_lexer_error(lexer, "multi-line string started at line %d is too long "
				  "(longer than %llu bytes)", start_line,
				  (unsigned long long)SIEVE_MAX_STRING_LEN);
		return sieve_lexer_fail(lexer);
	}
	return sieve_lexer_token(lexer, STT_STRING);
}

static bool sieve_lexer_scan_number(struct sieve_lexer *lexer)
{
	uint32_t value = 0, multiplier = 1;
	bool overflow = false;
	int c;

	while (is_digit(c = sieve_lexer_curchar(lexer))) {
		uint32_t digit = (uint32_t)(c - '0');

		// Tests before multiplying, so value never wraps. With value 429496729 a digit 5 passes
		// and gives 4294967295, while a digit 6 has the limit 429496728 and overflows. The flag
		// stays set and the remaining digits are still consumed.
		if (value > (UINT32_MAX - digit) / 10)
			overflow = true;
		else
			value = value * 10 + digit;
		sieve_lexer_shift(lexer);
	}

	// c is the character that ended the digits. One that is no size suffix stays unread and starts
	// the next token, so "12abc" is a number and an identifier.
	switch (c) {
	case 'K':
	case 'k':
		multiplier = 1024;
		break;
	case 'M':
	case 'm':
		multiplier = 1024 * 1024;
		break;
	case 'G':
	case 'g':
		multiplier = 1024 * 1024 * 1024;
		break;
	default:
		break;
	}
	if (multiplier != 1) {
		// 3G gives 3221225472 and fits; for 4G the limit is 4294967295 / 1073741824 = 3, so it
		// overflows.
		if (value > UINT32_MAX / multiplier)
			overflow = true;
		else
			value *= multiplier;
		sieve_lexer_shift(lexer);
	}

	// Reported once, with digits and suffix all consumed, so the next scan does not start inside
	// the number.
	if (overflow) {
		sieve_lexer_error(lexer, "number exceeds integer limits (max %llu)",
				  (unsigned long long)UINT32_MAX);
		return sieve_lexer_fail(lexer);
	}
	lexer->token_int_value = value;
	return sieve_lexer_token(lexer, STT_NUMBER);
}

// An identifier, a tag (on its colon) or a lone colon; "text:" goes on as a
// multi-line string.
static bool sieve_lexer_scan_identifier(struct sieve_lexer *lexer)
{
	bool tag = false;
	int c = sieve_lexer_curchar(lexer);

	if (c == ':') {
		sieve_lexer_shift(lexer);
		// A colon not directly followed by a letter or underscore stands alone, so ":1" is a colon
		// and then a number.
		if (!is_ident_start(sieve_lexer_curchar(lexer)))
			return sieve_lexer_token(lexer, STT_COLON);
		tag = true;
	}

	str_truncate(lexer->token_str_value, 0);
	// Repeats for an identifier that continues in the next buffer. Afterwards c is the character
	// behind it, needed for the "text:" test.
	do {
		sieve_lexer_string_append_run(lexer, SIEVE_MAX_IDENTIFIER_LEN, is_ident_char);
	} while (is_ident_char(c = sieve_lexer_curchar(lexer)));

	if (str_len(lexer->token_str_value) > SIEVE_MAX_IDENTIFIER_LEN) {
		T_BEGIN {
			sieve_lexer_error(lexer, "encountered impossibly long %s%s'",
					  tag ? "tag identifier ':" : "identifier '",
					  str_sanitize(str_c(lexer->token_str_value),
						       SIEVE_MAX_IDENTIFIER_LEN));
		} T_END;
		return sieve_lexer_fail(lexer);
	}

	// The colon must follow directly and the case does not matter: "TEXT:" starts a string, "text
	// :" is an identifier and a colon, and a tag ":text" stays a tag.
	if (!tag && c == ':' && strcasecmp(str_c(lexer->token_str_value), "text") == 0)
		return sieve_lexer_scan_multiline_string(lexer);
	return sieve_lexer_token(lexer, tag ? STT_TAG : STT_IDENTIFIER);
}

static bool sieve_lexer_scan_garbage(struct sieve_lexer *lexer, int c)
{
	// One message for a whole run of such characters.
	if (lexer->token_type != STT_GARBAGE) T_BEGIN {
		sieve_lexer_error(lexer, "unexpected character(s) starting with %s",
				  sieve_char_display(c));
	} T_END;
	sieve_lexer_shift(lexer);
	// Not STT_ERROR, because the test above relies on this type to stay quiet for the next such
	// character. "@@" gives one message, "@ @" two, as the white space between them changes the
	// type.
	lexer->token_type = STT_GARBAGE;
	return false;
}

// A token that is its one character.
static bool sieve_lexer_single(struct sieve_lexer *lexer, enum sieve_token_type type)
{
	sieve_lexer_shift(lexer);
	return sieve_lexer_token(lexer, type);
}

static bool sieve_lexer_scan_raw_token(struct sieve_lexer *lexer)
{
	// True only for the first scan, as each scan leaves another type behind.
	if (lexer->token_type == STT_NONE)
		sieve_lexer_fill(lexer);

	int c = sieve_lexer_curchar(lexer);

	switch (c) {
	// Repeats on every further call, since nothing moves the position past the end.
	case -1:
		return sieve_lexer_token(lexer, STT_EOF);
	case ' ':
	case '\t':
	case '\r':
	case '\n':
		do {
			sieve_lexer_shift(lexer);
			c = sieve_lexer_curchar(lexer);
		} while (c == ' ' || c == '\t' || c == '\r' || c == '\n');
		return sieve_lexer_token(lexer, STT_WHITESPACE);
	case '#':
		return sieve_lexer_scan_hash_comment(lexer);
	case '/': {
		// Taken before the slash is consumed, as the line on which a comment would start.
		int start_line = lexer->current_line;

		sieve_lexer_shift(lexer);
		if (sieve_lexer_curchar(lexer) == '*')
			return sieve_lexer_scan_bracket_comment(lexer, start_line);
		return sieve_lexer_token(lexer, STT_SLASH);
	}
	case '"':
		return sieve_lexer_scan_quoted_string(lexer);
	case '(':
		return sieve_lexer_single(lexer, STT_LBRACKET);
	case ')':
		return sieve_lexer_single(lexer, STT_RBRACKET);
	case '{':
		return sieve_lexer_single(lexer, STT_LCURLY);
	case '}':
		return sieve_lexer_single(lexer, STT_RCURLY);
	case '[':
		return sieve_lexer_single(lexer, STT_LSQUARE);
	case ']':
		return sieve_lexer_single(lexer, STT_RSQUARE);
	case ';':
		return sieve_lexer_single(lexer, STT_SEMICOLON);
	case ',':
		return sieve_lexer_single(lexer, STT_COMMA);
	default:
		break;
	}

	if (is_digit(c))
		return sieve_lexer_scan_number(lexer);
	if (is_ident_start(c) || c == ':')
		return sieve_lexer_scan_identifier(lexer);
	return sieve_lexer_scan_garbage(lexer, c);
}

bool sieve_lexer_skip_token(struct sieve_lexer *lexer)
{
	// Comments count as white space and are passed over too. The end of the input is a success
	// with STT_EOF, so a caller that loops on the result has to test for it.
	do {
		// Compared after the scan to find the one scan in which the read failed. Without it, a
		// name cut from "keep" to "kee" would pass as a whole identifier.
		bool input_failed = lexer->input_failed;
		bool scanned = sieve_lexer_scan_raw_token(lexer);

		// The token of a scan that met a failed read may be cut short.
		if (lexer->input_failed != input_failed)
			return sieve_lexer_fail(lexer);
		if (!scanned)
			return false;
	} while (lexer->token_type == STT_WHITESPACE);
	return true;
}

/* Accessors */

enum sieve_token_type sieve_lexer_current_token(const struct sieve_lexer *lexer)
{
	return lexer->token_type;
}

bool sieve_lexer_eof(const struct sieve_lexer *lexer)
{
	return lexer->token_type == STT_EOF;
}

int sieve_lexer_current_line(const struct sieve_lexer *lexer)
{
	return lexer->current_line;
}

const string_t *sieve_lexer_token_str(const struct sieve_lexer *lexer)
{
	// The buffer may still hold the text of an earlier token, so asking for it under another type
	// is a caller's error and stops the program.
	i_assert(lexer->token_type == STT_STRING);
	return lexer->token_str_value;
}

const char *sieve_lexer_token_ident(const struct sieve_lexer *lexer)
{
	i_assert(lexer->token_type == STT_IDENTIFIER || lexer->token_type == STT_TAG);
	return str_c(lexer->token_str_value);
}

uint32_t sieve_lexer_token_int(const struct sieve_lexer *lexer)
{
	i_assert(lexer->token_type == STT_NUMBER);
	return lexer->token_int_value;
}

static const struct sieve_token_info *sieve_token_info_get(enum sieve_token_type type)
{
	// The cast turns a negative value into a large one, so a single comparison covers both ends.
	if ((unsigned int)type >= N_ELEMENTS(sieve_token_infos))
		return &sieve_token_unknown;
	return &sieve_token_infos[type];
}

const char *sieve_lexer_token_string(const struct sieve_lexer *lexer)
{
	return sieve_token_info_get(lexer->token_type)->description;
}

void sieve_lexer_print_token(const struct sieve_lexer *lexer)
{
	fputs(sieve_token_info_get(lexer->token_type)->print, stdout);
}
