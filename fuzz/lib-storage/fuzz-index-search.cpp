// Fuzz target: the input is the argument list of an IMAP SEARCH command, run over a maildir
// INBOX of ten messages of the search test fixture (with their flags, keywords, dates, sizes
// and headers). A program the parser accepts is searched through the index and compared with
// a brute-force evaluation that reads every message, wherever that evaluation is exact: keys
// whose text is plain ASCII, over messages without encoded words or 8-bit bodies. Search errors
// are allowed; crashes, leaks, hangs and answers that differ are not.
#include "lib.h"
#include "ioloop.h"
#include "istream.h"
#include "imap-parser.h"
#include "mail-search-build.h"
#include "mailbox-list-fs.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "fuzz-storage.h"
#include "../../tests/lib-storage/index/search-brute-fixture.h"

#include <string>
#include <vector>

namespace {

// Fixture messages whose text the brute force reads as the search does.
const int fuzz_fixture_msgs[] = { 1, 2, 4, 5, 6, 7, 8, 9, 10, 12 };
// Longer programs only repeat what shorter ones reach, and slowly.
const size_t fuzz_max_input = 512;

struct fuzz_state {
	struct fuzz_storage fs;
	struct mailbox *box;
};

struct fuzz_state state;

void save_message(struct mailbox *box, const fixture_msg &m)
{
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(box, MAILBOX_TRANSACTION_FLAG_EXTERNAL);
	struct mail_save_context *ctx = mailbox_save_alloc(t);
	struct mail_keywords *kw = NULL;

	if (!m.keywords.empty()) {
		std::vector<const char *> names = m.keywords;
		names.push_back(NULL);
		check(mailbox_keywords_create(box, names.data(), &kw) == 0);
	}
	mailbox_save_set_flags(ctx, m.flags, kw);
	mailbox_save_set_received_date(ctx, m.received, 0);
	struct istream *input = i_stream_create_from_data(m.text.data(), m.text.size());
	check(mailbox_save_begin(&ctx, input) == 0);
	int ret;
	while ((ret = mailbox_save_continue(ctx)) == 0 && i_stream_read(input) > 0) ;
	check(ret == 0 && mailbox_save_finish(&ctx) == 0);
	i_stream_unref(&input);
	if (kw != NULL)
		mailbox_keywords_free(box, &kw);
	check(mailbox_transaction_commit(&t) == 0);
}

void fuzz_init(void)
{
	if (state.box != NULL)
		return;
	fuzz_lib_init();
	// a zone east of UTC puts the day edges of dates apart from UTC's
	setenv("TZ", "EET-2", 1);
	tzset();
	std::string dir = fuzz_temp_dir("fuzz-index-search");
	fuzz_storage_start(&state.fs);
	mailbox_list_register(&fs_mailbox_list);
	mailbox_list_register(&maildir_mailbox_list);
	mail_storage_class_register(&maildir_storage);
	fuzz_storage_create(&state.fs, dir.c_str(), ("maildir:" + dir).c_str());
	state.box = mailbox_open(state.fs.storage, "INBOX", NULL, (enum mailbox_open_flags)0);
	check(state.box != NULL);
	for (int i : fuzz_fixture_msgs)
		save_message(state.box, fixture_message(i));
	check(mailbox_sync(state.box, MAILBOX_SYNC_FLAG_FULL_READ,
			   (enum mailbox_status_items)0, NULL) == 0);
}

bool plain_text(const char *str)
{
	for (; *str != '\0'; str++) {
		if (!isalnum((unsigned char)*str) && strchr("@.<>-_$", *str) == NULL)
			return false;
	}
	return true;
}

// TRUE when the brute force evaluates every key exactly as the indexed search must.
bool comparable(const struct mail_search_arg *arg)
{
	for (; arg != NULL; arg = arg->next) {
		switch (arg->type) {
		case SEARCH_OR:
		case SEARCH_SUB:
			if (!comparable(arg->value.subargs))
				return false;
			break;
		case SEARCH_HEADER:
		case SEARCH_HEADER_ADDRESS:
		case SEARCH_HEADER_COMPRESS_LWSP:
		case SEARCH_BODY:
		case SEARCH_BODY_FAST:
		case SEARCH_TEXT:
		case SEARCH_TEXT_FAST:
			if (!plain_text(arg->value.str))
				return false;
			break;
		default:
			break;
		}
	}
	return true;
}

// The sequences the indexed search hands out, or FALSE when it failed.
bool index_search(struct mail_search_args *args, std::vector<uint32_t> *seqs)
{
	struct mailbox_transaction_context *t =
		mailbox_transaction_begin(state.box, (enum mailbox_transaction_flags)0);
	struct mail_search_context *ctx = mailbox_search_init(t, args, NULL);
	struct mail *mail = mail_alloc(t, (enum mail_fetch_field)0, NULL);

	while (mailbox_search_next(ctx, mail) > 0)
		seqs->push_back(mail->seq);
	mail_free(&mail);
	int ret = mailbox_search_deinit(&ctx);
	check(mailbox_transaction_commit(&t) == 0);
	return ret == 0;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const struct imap_arg *imap_args;
	struct mail_search_args *args;
	const char *error;

	if (size > fuzz_max_input)
		return 0;
	fuzz_init();
	std::string line((const char *)data, size);
	line += "\r\n";
	struct istream *input = i_stream_create_from_data(line.data(), line.size());
	struct imap_parser *parser = imap_parser_create(input, NULL, 65536);
	(void)i_stream_read(input);
	if (imap_parser_finish_line(parser, 0, (enum imap_parser_flags)0, &imap_args) >= 0 &&
	    mail_search_build_from_imap_args(imap_args, NULL, &args, &error) == 0) {
		mail_search_args_init(args, state.box, true, NULL);
		std::vector<uint32_t> found;
		if (index_search(args, &found) && comparable(args->args)) {
			bool failed = false;
			std::vector<uint32_t> expected = search_brute_seqs(state.box, args, &failed);
			check(failed || found == expected);
		}
		mail_search_args_unref(&args);
	}
	imap_parser_destroy(&parser);
	i_stream_unref(&input);
	return 0;
}
