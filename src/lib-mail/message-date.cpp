// RFC 5322 dates (with the obsolete zone names): parsed into a UTC time stamp and written.
// A value that is not a date is refused as a whole; an unknown zone counts as UTC.
#include "lib.h"
#include "str.h"
#include "utc-offset.h"
#include "utc-mktime.h"
#include "rfc822-parser.h"
#include "message-date.h"

#include <cctype>
#include <cstdlib>

struct message_date_parser_context {
	struct rfc822_parser_context parser;
	string_t *str;
};

static const char *weekday_names[] = {
	"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"
};

static const char *month_names[] = {
	"Jan", "Feb", "Mar", "Apr", "May", "Jun",
	"Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
};

// The next atom into ctx->str. Its result is that of rfc822_parse_atom():
// 1 when data follows, 0 at the end, -1 when there is no atom.
static int next_token(struct message_date_parser_context *ctx,
		      const unsigned char **value_r, size_t *value_len_r)
{
	int ret;

	str_truncate(ctx->str, 0);
	if (rfc822_skip_lwsp(&ctx->parser) < 0)
		return -1;
	ret = rfc822_parse_atom(&ctx->parser, ctx->str);
	*value_r = str_data(ctx->str);
	*value_len_r = str_len(ctx->str);
	return ret;
}

static bool parse_digits(const unsigned char *value, size_t len, int *number_r)
{
	int number = 0;

	for (size_t i = 0; i < len; i++) {
		if (value[i] < '0' || value[i] > '9')
			return false;
		number = number * 10 + (value[i] - '0');
	}
	*number_r = number;
	return true;
}

// 1 or 2 digits, or exactly 2 when exact2.
static bool parse_small_number(const unsigned char *value, size_t len,
			       bool exact2, int *number_r)
{
	if (len != 2 && (exact2 || len != 1))
		return false;
	return parse_digits(value, len, number_r);
}

// Requires the separator c at the cursor and steps past it.
static bool parser_skip_char(struct message_date_parser_context *ctx, int ret, char c)
{
	if (ret <= 0 || *ctx->parser.data != c)
		return false;
	ctx->parser.data++;
	return true;
}

// Minutes east of UTC; an unknown zone is UTC.
static int parse_timezone(const unsigned char *str, size_t len)
{
	int offset;
	char chr;

	switch (len) {
	case 5:
		if ((str[0] != '+' && str[0] != '-') || !parse_digits(str + 1, 4, &offset))
			return 0;
		offset = (offset / 100) * 60 + offset % 100;
		return str[0] == '-' ? -offset : offset;
	case 1:
		// military zones
		chr = (char)toupper(str[0]);
		if (chr >= 'A' && chr <= 'I')
			return (chr - 'A' + 1) * 60;
		if (chr >= 'K' && chr <= 'M')
			return (chr - 'K' + 10) * 60;
		if (chr >= 'N' && chr <= 'Y')
			return -(chr - 'N' + 1) * 60;
		return 0;
	case 3: {
		// the North American zones
		char middle = (char)toupper(str[1]);
		int hours;

		if (toupper(str[2]) != 'T' || (middle != 'S' && middle != 'D'))
			return 0;
		switch (toupper(str[0])) {
		case 'E': hours = -5; break;
		case 'C': hours = -6; break;
		case 'M': hours = -7; break;
		case 'P': hours = -8; break;
		default: return 0;
		}
		if (middle == 'D')
			hours++;
		return hours * 60;
	}
	default:
		return 0;
	}
}

static bool message_date_parser_tokens(struct message_date_parser_context *ctx,
				       time_t *timestamp_r, int *timezone_offset_r)
{
	struct tm tm;
	const unsigned char *value;
	size_t len;
	int ret, year, timezone_offset = 0;

	memset(&tm, 0, sizeof(tm));

	ret = next_token(ctx, &value, &len);
	if (ret >= 0 && len == 3) {
		// the weekday, whatever its letters
		if (!parser_skip_char(ctx, ret, ','))
			return false;
		ret = next_token(ctx, &value, &len);
	}

	if (ret < 0 || !parse_small_number(value, len, false, &tm.tm_mday))
		return false;

	if (next_token(ctx, &value, &len) < 0 || len < 3)
		return false;
	tm.tm_mon = -1;
	for (unsigned int i = 0; i < N_ELEMENTS(month_names); i++) {
		if (i_memcasecmp(month_names[i], value, 3) == 0) {
			tm.tm_mon = i;
			break;
		}
	}
	if (tm.tm_mon < 0)
		return false;

	if (next_token(ctx, &value, &len) < 0 || (len != 2 && len != 4) ||
	    !parse_digits(value, len, &year))
		return false;
	if (len == 2)
		year += year < 70 ? 2000 : 1900;
	else if (year < 1900)
		return false;
	tm.tm_year = year - 1900;

	ret = next_token(ctx, &value, &len);
	if (ret < 0 || !parse_small_number(value, len, false, &tm.tm_hour) ||
	    !parser_skip_char(ctx, ret, ':'))
		return false;
	ret = next_token(ctx, &value, &len);
	if (ret < 0 || !parse_small_number(value, len, true, &tm.tm_min))
		return false;
	if (ret > 0 && *ctx->parser.data == ':') {
		ctx->parser.data++;
		ret = next_token(ctx, &value, &len);
		if (ret < 0 || !parse_small_number(value, len, true, &tm.tm_sec))
			return false;
	}

	if (ret > 0) {
		// the zone never fails the date: a bad one counts as UTC
		(void)next_token(ctx, &value, &len);
		timezone_offset = parse_timezone(value, len);
	}

	time_t t = utc_mktime(&tm);
	if (t == (time_t)-1)
		return false;

	*timestamp_r = t - (time_t)timezone_offset * 60;
	*timezone_offset_r = timezone_offset;
	return true;
}

bool message_date_parse(const unsigned char *data, size_t size,
			time_t *timestamp_r, int *timezone_offset_r)
{
	bool success;

	T_BEGIN {
		struct message_date_parser_context ctx;

		rfc822_parser_init(&ctx.parser, data, size, NULL);
		ctx.str = t_str_new(128);
		success = message_date_parser_tokens(&ctx, timestamp_r, timezone_offset_r);
	} T_END;
	return success;
}

const char *message_date_create(time_t timestamp)
{
	struct tm tm;
	int offset;
	char sign = '+';

	if (localtime_r(&timestamp, &tm) == NULL)
		i_panic("localtime_r(%lld) failed", (long long)timestamp);

	offset = utc_offset(&tm, timestamp);
	if (offset < 0) {
		sign = '-';
		offset = -offset;
	}
	return t_strdup_printf("%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
			       weekday_names[tm.tm_wday], tm.tm_mday,
			       month_names[tm.tm_mon], tm.tm_year + 1900,
			       tm.tm_hour, tm.tm_min, tm.tm_sec,
			       sign, offset / 60, offset % 60);
}
