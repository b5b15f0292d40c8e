// Reading IMAP sequence sets and single ranges into sequence numbers.
// Numbers never wrap: zero, empty and out-of-range numbers are syntax errors.
#include "lib.h"
#include "imap-seqset.h"

static int get_next_number(const char **str, uint32_t *num_r)
{
	const char *p = *str;
	uint64_t num = 0;

	if (*p == '*') {
		*num_r = (uint32_t)-1;
		*str = p + 1;
		return 0;
	}
	for (; *p >= '0' && *p <= '9'; p++) {
		num = num * 10 + (*p - '0');
		if (num > (uint32_t)-1)
			return -1;
	}
	if (p == *str || num == 0)
		return -1;
	// the largest value stands for "*"
	*num_r = num == (uint32_t)-1 ? (uint32_t)-2 : (uint32_t)num;
	*str = p;
	return 0;
}

// Reads "num" or "num:num" and leaves the cursor after it.
static int get_next_range(const char **str, uint32_t *seq1_r, uint32_t *seq2_r)
{
	if (get_next_number(str, seq1_r) < 0)
		return -1;
	if (**str != ':') {
		*seq2_r = *seq1_r;
		return 0;
	}
	(*str)++;
	if (get_next_number(str, seq2_r) < 0)
		return -1;
	if (*seq2_r < *seq1_r) {
		uint32_t tmp = *seq1_r;
		*seq1_r = *seq2_r;
		*seq2_r = tmp;
	}
	return 0;
}

int imap_seq_set_parse(const char *str, ARRAY_TYPE(seq_range) *dest)
{
	uint32_t seq1, seq2;

	while (*str != '\0') {
		if (get_next_range(&str, &seq1, &seq2) < 0)
			return -1;
		seq_range_array_add_range(dest, seq1, seq2);
		if (*str == ',')
			str++;
		else if (*str != '\0')
			return -1;
	}
	return 0;
}

int imap_seq_range_parse(const char *str, uint32_t *seq1_r, uint32_t *seq2_r)
{
	if (get_next_range(&str, seq1_r, seq2_r) < 0 || *str != '\0')
		return -1;
	return 0;
}
