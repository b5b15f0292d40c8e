// The messages of the search fixture mailbox and a brute-force evaluation of search arguments
// that reads every message through the mail interface, without the test framework, so that
// fuzz targets compare the indexed search with it too.
#ifndef SEARCH_BRUTE_FIXTURE_H
#define SEARCH_BRUTE_FIXTURE_H

#include "lib.h"
#include "array.h"
#include "istream.h"
#include "message-date.h"
#include "message-size.h"
#include "mail-search.h"
#include "mail-storage.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

// 2024-03-10 00:00:00 UTC
#define FIXTURE_BASE_TIME ((time_t)1710028800)
// The special numbers used below (13, 17 and 29) and two multiples of 11 lie within this count; a
// smaller one would silently drop cases.
#define FIXTURE_COUNT 30

// What message i (1-based, also its sequence and UID) is made of.
struct fixture_msg {
	int i;
	time_t received;
	// 0 when the message has no Date header or an unparsable one
	time_t sent;
	// Positive is east of UTC: 120 is written +0200 and -300 is written -0500.
	int sent_tz_minutes;
	enum mail_flags flags;
	// Holds pointers to string literals, so nothing has to own or free them.
	std::vector<const char *> keywords;
	std::string text;
};

inline std::string fixture_date_text(time_t sent, int tz)
{
	// The instant is shifted by the zone and then formatted as UTC, which keeps the process's TZ
	// out of the text. Message 1 is sent at 06:30 UTC with tz 120 and gives "Sun, 10 Mar 2024
	// 08:30:00 +0200".
	time_t local = sent + tz * 60;
	struct tm tm;
	char buf[64];

	gmtime_r(&local, &tm);
	strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S", &tm);
	char zone[16];
	// The sign is written on its own and the digits come from the absolute value; otherwise -300
	// would put a second minus sign before the hours.
	snprintf(zone, sizeof(zone), " %c%02d%02d", tz < 0 ? '-' : '+', abs(tz) / 60,
		 abs(tz) % 60);
	return std::string(buf) + zone;
}

// Everything follows from i through remainders, so a test can work out which messages match
// without keeping any state. Changing one rule changes the expected results of each search that
// touches it.
inline fixture_msg fixture_message(int i)
{
	static const int fixture_zones[] = { 0, 120, -300 };
	fixture_msg m;
	std::string hdr, body;

	m.i = i;
	// The steps of five hours, with 59 minutes more for odd numbers, bring some messages close to
	// midnight. Message 19 arrives 95 hours and 59 minutes after the base, at 23:59 UTC on 13
	// March, which is already 14 March two hours further east.
	m.received = FIXTURE_BASE_TIME + i * 5 * 3600 + (i % 2 != 0 ? 59 * 60 : 0);
	// Message 8 is sent at 00:30 UTC on 12 March, but in its own zone of -0500 it is 19:30 on 11
	// March, so the sender's day and the UTC day differ.
	m.sent = FIXTURE_BASE_TIME + i * 6 * 3600 + 1800;
	m.sent_tz_minutes = fixture_zones[i % 3];
	if (i % 11 == 0) {
		m.sent = 0;
		m.sent_tz_minutes = 0;
	} else if (i == 13) {
		hdr += "Date: not a date at all\n";
		m.sent = 0;
		m.sent_tz_minutes = 0;
	} else {
		hdr += "Date: " + fixture_date_text(m.sent, m.sent_tz_minutes) + "\n";
	}
	if (i % 5 == 0)
		hdr += "From: \"User Zero\" <user0@example.com>\n";
	else
		hdr += "From: user" + std::to_string(i % 5) + "@example.com\n";
	hdr += "To: rcpt" + std::to_string(i % 3) + "@example.org\n";
	if (i % 4 == 0)
		hdr += "Cc: cc" + std::to_string(i) + "@example.net\n";
	std::string topic = "topic " + std::to_string(i % 3);
	switch (i % 4) {
	case 0:
		hdr += "Subject: Re: " + topic + "\n";
		break;
	case 1:
		hdr += "Subject: " + topic + "\n";
		break;
	// The subject is folded over two lines, so a search for "Fwd: topic" only matches once the
	// line break has been removed.
	case 2:
		hdr += "Subject: [list] Fwd:\n " + topic + "\n";
		break;
	default:
		// Message 7 is the one number up to 30 that gets here and is a multiple of 7, so it alone
		// has no Subject header.
		if (i % 7 != 0)
			hdr += "Subject: =?UTF-8?Q?caf=C3=A9_" + topic + "?=\n";
		break;
	}
	// Gives three states to tell apart: a tag with text, an empty tag (message 9) and no tag at
	// all (message 1).
	if (i % 7 == 0)
		hdr += "X-Tag: a needle here\n";
	else if (i % 9 == 0)
		hdr += "X-Tag:\n";
	if (i % 10 == 0)
		hdr += "X-Space:   a \t b\n";
	hdr += "Message-ID: <msg" + std::to_string(i) + "@example.com>\n";

	if (i == 17) {
		hdr += "MIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n"
			"Content-Transfer-Encoding: 8bit\n";
		// The byte e9 is an accented e in the declared charset but is not valid UTF-8 by itself.
		body = "caf\xe9 au lait\n";
	} else {
		// The body gains a line with each number, which spreads the sizes for the size searches.
		for (int n = 0; n < i; n++)
			body += "line " + std::to_string(n) + "\n";
		if (i % 6 == 0)
			body += "a needle in the body\n";
	}
	m.text = hdr + "\n" + body;

	// Collected in an unsigned int because C++ doesn't allow |= on a plain enum without a cast.
	unsigned int flags = 0;
	if (i % 2 == 0)
		flags |= MAIL_SEEN;
	if (i % 3 == 0)
		flags |= MAIL_FLAGGED;
	if (i % 5 == 0)
		flags |= MAIL_DELETED;
	if (i % 4 == 0)
		flags |= MAIL_ANSWERED;
	if (i == 29)
		flags |= MAIL_DRAFT;
	m.flags = (enum mail_flags)flags;
	// The two rules overlap on purpose of the data: message 10 gets both keywords, message 3 gets
	// neither.
	if (i % 3 == 1)
		m.keywords.push_back("$work");
	if (i % 4 == 2)
		m.keywords.push_back("urgent");
	return m;
}

// Returns the stored bytes without undoing any charset or transfer encoding. With body_only it
// starts after the header, whose physical size is the body's offset in the stream.
inline std::string brute_read(struct mail *mail, bool body_only)
{
	struct istream *input;
	struct message_size hdr_size;
	const unsigned char *data;
	size_t size;
	std::string text;

	if (mail_get_stream(mail, &hdr_size, NULL, &input) < 0)
		return "";
	if (body_only)
		i_stream_seek(input, hdr_size.physical_size);
	while (i_stream_read_data(input, &data, &size, 0) > 0) {
		text.append((const char *)data, size);
		// Without the skip the next read would hand out the same block again.
		i_stream_skip(input, size);
	}
	return text;
}

// Ignores case byte by byte. An empty needle is found in any value, so an empty X-Tag matches it,
// while a message without that header has no value to try.
inline bool brute_contains(const std::string &haystack, const char *needle)
{
	std::string h = haystack, n = needle;

	std::transform(h.begin(), h.end(), h.begin(), ::tolower);
	std::transform(n.begin(), n.end(), n.begin(), ::tolower);
	return h.find(n) != std::string::npos;
}

// key is the first second of a day and the day is half open: key itself is on it, key + 86400 is
// not. The default branch serves SINCE and SENTSINCE.
inline int brute_date_cmp(enum mail_search_arg_type type, time_t date, time_t key)
{
	switch (type) {
	case SEARCH_BEFORE:
	case SEARCH_SENTBEFORE:
		return date < key;
	case SEARCH_ON:
	case SEARCH_SENTON:
		return date >= key && date < key + 86400;
	default:
		return date >= key;
	}
}

// Whether the key holds for the mail; *failed_r is set when a value could not be read or the
// key has no brute-force evaluation.
inline bool search_brute_arg(struct mail *mail, const struct mail_search_arg *arg,
			     uint32_t messages_count, bool *failed_r)
{
	const struct mail_search_arg *sub;
	bool match = false;

	switch (arg->type) {
	case SEARCH_OR:
		// An OR starts out false and stops at the first hit, while SUB below starts out true and
		// stops at the first miss. Keys after that point are not evaluated and so can't set
		// *failed_r.
		for (sub = arg->value.subargs; sub != NULL && !match; sub = sub->next)
			match = search_brute_arg(mail, sub, messages_count, failed_r);
		break;
	case SEARCH_SUB:
		match = true;
		for (sub = arg->value.subargs; sub != NULL && match; sub = sub->next)
			match = search_brute_arg(mail, sub, messages_count, failed_r);
		break;
	case SEARCH_ALL:
		match = true;
		break;
	case SEARCH_SEQSET: {
		unsigned int count;
		const struct seq_range *r = array_get(&arg->value.seqset, &count);
		for (unsigned int i = 0; i < count && !match; i++) {
			// The value -1 stands for "*", the last message. Since that may be below the start,
			// the ends are put in order: 40:* among 30 messages becomes 30 to 40 and matches
			// message 30.
			uint32_t seq2 = r[i].seq2 == (uint32_t)-1 ? messages_count : r[i].seq2;
			uint32_t lo = std::min(r[i].seq1, seq2), hi = std::max(r[i].seq1, seq2);
			match = mail->seq >= lo && mail->seq <= hi;
		}
		break;
	}
	case SEARCH_UIDSET:
		match = seq_range_exists(&arg->value.seqset, mail->uid);
		break;
	case SEARCH_FLAGS:
		// All the flags of the mask must be set: for seen and flagged together, message 6 matches
		// and message 2 doesn't.
		match = (mail_get_flags(mail) & arg->value.flags) == arg->value.flags;
		break;
	case SEARCH_KEYWORDS: {
		// keyword names are case-insensitive
		const char *const *kw = mail_get_keywords(mail);
		for (; *kw != NULL && !match; kw++)
			match = strcasecmp(*kw, arg->value.str) == 0;
		break;
	}
	case SEARCH_BEFORE:
	case SEARCH_ON:
	case SEARCH_SINCE: {
		time_t date;
		struct tm tm;
		if (mail_get_received_date(mail, &date) < 0) {
			*failed_r = true;
			break;
		}
		localtime_r(&date, &tm);
		// Adding the offset turns the instant into local wall-clock seconds, the scale on which
		// the key's day is counted. At +2 hours, 23:59 UTC on 13 March becomes 01:59 on 14 March
		// and matches that day.
		match = brute_date_cmp(arg->type, date + tm.tm_gmtoff, arg->value.time);
		break;
	}
	case SEARCH_SENTBEFORE:
	case SEARCH_SENTON:
	case SEARCH_SENTSINCE: {
		const char *value;
		// A missing or unparsable Date counts as time 0, so such a message is before any later
		// key. The day is that of the sender's zone, not the local one.
		time_t date = 0;
		int tz = 0;
		if (mail_get_first_header(mail, "Date", &value) > 0 &&
		    !message_date_parse((const unsigned char *)value, strlen(value), &date, &tz)) {
			date = 0;
			tz = 0;
		}
		match = brute_date_cmp(arg->type, date + tz * 60, arg->value.time);
		break;
	}
	case SEARCH_SMALLER:
	case SEARCH_LARGER: {
		uoff_t size;
		if (mail_get_virtual_size(mail, &size) < 0) {
			*failed_r = true;
			break;
		}
		match = arg->type == SEARCH_SMALLER ? size < arg->value.size :
			size > arg->value.size;
		break;
	}
	case SEARCH_HEADER:
	case SEARCH_HEADER_ADDRESS:
	case SEARCH_HEADER_COMPRESS_LWSP: {
		const char *const *values;
		if (mail_get_headers_utf8(mail, arg->hdr_field_name, &values) >= 0) {
			for (; *values != NULL && !match; values++) {
				// a folded value is searched as one line
				std::string value = *values;
				// Only the line break goes and the space that began the next line stays, so
				// "Fwd:\n topic 2" becomes "Fwd: topic 2".
				std::erase(value, '\r');
				std::erase(value, '\n');
				match = brute_contains(value, arg->value.str);
			}
		}
		break;
	}
	case SEARCH_BODY:
	case SEARCH_BODY_FAST:
		match = brute_contains(brute_read(mail, true), arg->value.str);
		break;
	case SEARCH_TEXT:
	case SEARCH_TEXT_FAST:
		match = brute_contains(brute_read(mail, false), arg->value.str);
		break;
	case SEARCH_MODSEQ:
		match = mail_get_modseq(mail) >= arg->value.modseq->modseq;
		break;
	case SEARCH_MAILBOX:
		match = strcmp(mail->box->name, arg->value.str) == 0 ||
			(strcasecmp(mail->box->name, "INBOX") == 0 &&
			 strcasecmp(arg->value.str, "INBOX") == 0);
		break;
	default:
		*failed_r = true;
		break;
	}
	// Negation is applied here for each kind of key, nested ones included. A key that failed can
	// therefore still come out true under NOT, so callers have to look at *failed_r.
	return match != arg->not_;
}

// The sequences of box for which every key of args (initialised for box) holds, found by
// reading each message.
inline std::vector<uint32_t> search_brute_seqs(struct mailbox *box,
					       const struct mail_search_args *args,
					       bool *failed_r)
{
	std::vector<uint32_t> seqs;
	struct mailbox_status status;

	mailbox_get_status(box, STATUS_MESSAGES, &status);
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, (enum mailbox_transaction_flags)0);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);
	// Going through the sequences in order makes the result ascending, unlike that of a sorted
	// search.
	for (uint32_t seq = 1; seq <= status.messages; seq++) {
		mail_set_seq(mail, seq);
		bool match = true;
		for (const struct mail_search_arg *arg = args->args; arg != NULL && match;
		     arg = arg->next)
			match = search_brute_arg(mail, arg, status.messages, failed_r);
		if (match)
			seqs.push_back(seq);
	}
	mail_free(&mail);
	if (mailbox_transaction_commit(&t) < 0)
		*failed_r = true;
	return seqs;
}

#endif
