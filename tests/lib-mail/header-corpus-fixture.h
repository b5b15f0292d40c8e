// Test data: headers whose line ends fall on every stream buffer edge as the buffer size
// varies, shared by the header parser and header filter tests.
#ifndef HEADER_CORPUS_FIXTURE_H
#define HEADER_CORPUS_FIXTURE_H

#include <algorithm>
#include <string>

// Folds, CR LF, blanks, over-long values, lines without a colon, the end of input.
inline const std::string header_corpus[] = {
	"To: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n Bcc: hidden\nSubject: s\n\nbody",
	"To: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n Bcc: hidden\r\nSubject: s\r\n\r\nbody",
	"a: b\n\tc\n d\n\te\nf: g\n\n",
	"a: b\r\n c\r\n\r\n",
	"Subject: one two three four five six seven\n eight nine\nX: y\n\n",
	"a:\n \n \nb:\n\n",
	"NoColon\n folded\nA: b\n\n",
	"a: b\n c",
	"a: b\n c\n",
	"a: b\r",
	"Subject: a long value\tending the input without a line end",
	"X:\t\ttabs\tinside\ta\tlong\tvalue\r\n\tfolded\r\n\r\n",
	"From: a@example.com\nTo: b@example.com,\n  c@example.com\nSubject: =?UTF-8?Q?Rechnu?=\n =?UTF-8?Q?ng?=\n\nbody\n",
};

// The longest field name with its colon (a whole line without one): a
// stream buffer must be larger to keep every field.
inline size_t header_name_max(const std::string &input)
{
	size_t name_max = 0, line_start = 0;

	for (size_t i = 0; i <= input.size(); i++) {
		if (i < input.size() && input[i] != '\n')
			continue;
		size_t colon = input.find(':', line_start);
		size_t name_end = colon < i ? colon : i;
		// folded lines too: one may begin a field of its own
		if (line_start < i)
			name_max = std::max(name_max, name_end - line_start + 1);
		line_start = i + 1;
	}
	return name_max;
}

#endif
