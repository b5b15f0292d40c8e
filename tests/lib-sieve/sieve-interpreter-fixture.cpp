// Test helpers for running Sieve programs over an in-memory mail store.
#include "lib.h"
#include "array.h"
#include "str.h"
#include "istream.h"
#include "ostream.h"
#include "mail-index.h"
#include "mail-storage-private.h"
#include "mailbox-list-private.h"
#include "mailbox-list-fs.h"
#include "mail-namespace.h"
#include "mail-user.h"
#include "sieve-error.h"
#include "sieve-interpreter-fixture.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>

namespace {

// The library's struct comes first, so a pointer to it can be cast to the enclosing type. The
// other mem_ structs that wrap a library struct rely on the same layout.
struct mem_storage {
	struct mail_storage storage;
	std::map<std::string, mem_mailbox> *boxes;
};

struct mem_box {
	struct mailbox box;
	mem_mailbox *data;
};

// Copied messages wait in pending until the commit adds them to the mailbox; a rollback drops
// them.
struct mem_transaction {
	struct mailbox_transaction_context t;
	std::vector<mem_message> *pending;
};

struct mem_mail {
	struct mail_private mail;
	const mem_message *msg;
	struct istream *input;
};

// Handed out as struct mail_keywords by a plain cast. Code here that needs the names casts it
// back.
struct mem_keywords {
	unsigned int count;
	std::vector<std::string> *names;
};

// Carries the fixture's mailboxes to mem_storage_create, whose callback signature has no parameter
// for them. It must be set before the storage is created.
std::map<std::string, mem_mailbox> *current_boxes = NULL;

mem_mailbox &mem_box_data(struct mailbox *box)
{
	return *((struct mem_box *)box)->data;
}

/* Mails */

const mem_message &mem_mail_msg(struct mail *mail)
{
	return *((struct mem_mail *)mail)->msg;
}

// The stream is kept on close; mem_mail_free or the next mem_mail_get_stream releases it.
void mem_mail_close(struct mail *) {}

void mem_mail_free(struct mail *mail)
{
	struct mem_mail *mmail = (struct mem_mail *)mail;

	if (mmail->input != NULL)
		i_stream_unref(&mmail->input);
	// The mail itself is allocated from this pool, so nothing may touch it afterwards.
	pool_unref(&mmail->mail.pool);
}

// Sequences start at 1 and double as UIDs: sequence 1 selects messages[0]. at() throws for a
// number outside the mailbox. The stored pointer leads into the vector, so it holds only while
// that vector does not grow.
void mem_mail_set_seq(struct mail *mail, uint32_t seq)
{
	mail->seq = seq;
	mail->uid = seq;
	((struct mem_mail *)mail)->msg = &mem_box_data(mail->box).messages.at(seq - 1);
}

bool mem_mail_set_uid(struct mail *mail, uint32_t uid)
{
	// UIDs equal sequences without gaps, so a range check is enough. With two messages, 1 and 2
	// are found, and 0 and 3 are not.
	if (uid == 0 || uid > mem_box_data(mail->box).messages.size())
		return false;
	mem_mail_set_seq(mail, uid);
	return true;
}

enum mail_flags mem_mail_get_flags(struct mail *mail)
{
	return mem_mail_msg(mail).flags;
}

int mem_mail_get_size(struct mail *mail, uoff_t *size_r)
{
	*size_r = mem_mail_msg(mail).text.size();
	return 0;
}

// Dates are fixed at the epoch in UTC, which keeps results independent of when the test runs. The
// caller may pass NULL for the timezone.
int mem_mail_get_date(struct mail *, time_t *date_r, int *timezone_r)
{
	*date_r = 0;
	if (timezone_r != NULL)
		*timezone_r = 0;
	return 0;
}

int mem_mail_get_received_date(struct mail *, time_t *date_r)
{
	*date_r = 0;
	return 0;
}

// The unfolded values of every header field of that name, in order.
std::vector<std::string> mem_mail_header_values(const std::string &text, const char *field)
{
	std::vector<std::string> values;
	size_t pos = 0;
	bool current = false;

	// Walks the header line by line. "Subject: a\n b\n" yields "a b": the first line pushes "a",
	// and the continuation is appended with its leading space.
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		std::string line = text.substr(pos, end == std::string::npos ? std::string::npos :
					       end - pos);

		// A last line without a newline ends the loop by moving pos to the end of the text.
		pos = end == std::string::npos ? text.size() : end + 1;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		// The empty line ends the header, so body lines that look like fields are not picked up.
		if (line.empty())
			break;
		if (line[0] == ' ' || line[0] == '\t') {
			// A continuation counts only when the field it belongs to matched; otherwise it would
			// be glued to an earlier value.
			if (current)
				values.back() += line;
			continue;
		}
		size_t colon = line.find(':');

		current = colon != std::string::npos &&
			strcasecmp(line.substr(0, colon).c_str(), field) == 0;
		if (current) {
			size_t start = line.find_first_not_of(" \t", colon + 1);

			// A field with nothing but blanks after the colon still counts, as an empty value.
			values.push_back(start == std::string::npos ? "" : line.substr(start));
		}
	}
	return values;
}

int mem_mail_get_headers(struct mail *mail, const char *field, bool,
			 const char *const **value_r)
{
	std::vector<std::string> values = mem_mail_header_values(mem_mail_msg(mail).text, field);
	// The extra element stays NULL and terminates the list. The list and strings are on the data
	// stack, so they last until the caller's frame is popped.
	const char **list = t_new(const char *, values.size() + 1);

	for (size_t i = 0; i < values.size(); i++)
		list[i] = t_strdup(values[i].c_str());
	*value_r = list;
	return 0;
}

int mem_mail_get_first_header(struct mail *mail, const char *field, bool decode,
			      const char **value_r)
{
	const char *const *values;

	(void)mem_mail_get_headers(mail, field, decode, &values);
	*value_r = values[0];
	// An absent field gives 0 and a NULL value, since the list then holds just its terminator.
	// Otherwise the first occurrence wins.
	return values[0] == NULL ? 0 : 1;
}

int mem_mail_get_stream(struct mail *mail, struct message_size *, struct message_size *,
			struct istream **stream_r)
{
	struct mem_mail *mmail = (struct mem_mail *)mail;

	// One stream is kept per mail. Asking again releases the mail's reference to the previous one
	// and starts a new stream at the beginning of the message.
	if (mmail->input != NULL)
		i_stream_unref(&mmail->input);
	// The stream reads the message text in place, so the text must outlive it.
	mmail->input = i_stream_create_from_data(mmail->msg->text.data(), mmail->msg->text.size());
	*stream_r = mmail->input;
	return 0;
}

int mem_mail_get_header_stream(struct mail *mail, struct mailbox_header_lookup_ctx *,
			       struct istream **stream_r)
{
	// Gives the whole message, body included; readers find the end of the header at the empty
	// line.
	return mem_mail_get_stream(mail, NULL, NULL, stream_r);
}

int mem_mail_get_special(struct mail *, enum mail_fetch_field, const char **value_r)
{
	*value_r = "";
	return 0;
}

// Callbacks not assigned here stay NULL, so library code that needs another one requires an
// addition to this table. The save date is the received date, and both sizes are the plain byte
// count with no line-end conversion.
const struct mail_vfuncs mem_mail_vfuncs = [] {
	struct mail_vfuncs v = {};

	v.close = mem_mail_close;
	v.free = mem_mail_free;
	v.set_seq = mem_mail_set_seq;
	v.set_uid = mem_mail_set_uid;
	v.get_flags = mem_mail_get_flags;
	v.get_date = mem_mail_get_date;
	v.get_received_date = mem_mail_get_received_date;
	v.get_save_date = mem_mail_get_received_date;
	v.get_virtual_size = mem_mail_get_size;
	v.get_physical_size = mem_mail_get_size;
	v.get_first_header = mem_mail_get_first_header;
	v.get_headers = mem_mail_get_headers;
	v.get_header_stream = mem_mail_get_header_stream;
	v.get_stream = mem_mail_get_stream;
	v.get_special = mem_mail_get_special;
	return v;
}();

/* Mailboxes */

int mem_box_close(struct mailbox *box)
{
	// The mailbox lives in its own pool, so this frees the box as well. The messages belong to the
	// fixture's map and remain.
	pool_unref(&box->pool);
	return 0;
}

struct mailbox_sync_context *mem_box_sync_init(struct mailbox *box, enum mailbox_sync_flags)
{
	// The store has nothing to synchronise. The context only links init to deinit, which frees it.
	struct mailbox_sync_context *ctx = i_new(struct mailbox_sync_context, 1);

	ctx->box = box;
	return ctx;
}

bool mem_box_sync_next(struct mailbox_sync_context *, struct mailbox_sync_rec *)
{
	return false;
}

int mem_box_sync_deinit(struct mailbox_sync_context *ctx, enum mailbox_status_items,
			struct mailbox_status *status_r)
{
	if (status_r != NULL)
		*status_r = {};
	i_free(ctx);
	return 0;
}

struct mailbox_transaction_context *mem_box_transaction_begin(struct mailbox *box,
							      enum mailbox_transaction_flags flags)
{
	struct mem_transaction *t = i_new(struct mem_transaction, 1);

	t->t.box = box;
	t->t.flags = flags;
	// A C++ vector inside zeroed C memory needs its own new, and the matching delete in
	// mem_transaction_free.
	t->pending = new std::vector<mem_message>;
	array_create(&t->t.module_contexts, default_pool, 5);
	return &t->t;
}

// Serves as the rollback callback and as the last step of a commit, so either way the transaction
// is gone afterwards.
void mem_transaction_free(struct mailbox_transaction_context *_t)
{
	struct mem_transaction *t = (struct mem_transaction *)_t;

	array_free(&t->t.module_contexts);
	delete t->pending;
	i_free(t);
}

int mem_box_transaction_commit(struct mailbox_transaction_context *t, uint32_t *uid_validity_r,
			       uint32_t *first_saved_uid_r, uint32_t *last_saved_uid_r)
{
	mem_mailbox &data = mem_box_data(t->box);
	std::vector<mem_message> &pending = *((struct mem_transaction *)t)->pending;
	int ret = 0;

	*uid_validity_r = 1;
	*first_saved_uid_r = *last_saved_uid_r = 0;
	// The refusal adds none of the pending messages, so a failed commit leaves the mailbox as it
	// was. The output values are set beforehand and are defined in both cases.
	if (data.fail_commit) {
		mail_storage_set_error(t->box->storage, MAIL_ERROR_TEMP, "Commit refused");
		ret = -1;
	} else {
		data.messages.insert(data.messages.end(), pending.begin(), pending.end());
	}
	// Runs on failure too, because the caller may not use the transaction after a commit.
	mem_transaction_free(t);
	return ret;
}

int mem_box_keywords_create(struct mailbox *box, const char *const keywords[],
			    struct mail_keywords **keywords_r, bool skip_invalid)
{
	auto *names = new std::vector<std::string>;

	for (; *keywords != NULL; keywords++) {
		// An empty name or one with a space is invalid. With skip_invalid, {"a", "b c"} yields
		// just "a"; without it the whole call fails.
		if (**keywords == '\0' || strchr(*keywords, ' ') != NULL) {
			if (skip_invalid)
				continue;
			delete names;
			mail_storage_set_error(box->storage, MAIL_ERROR_PARAMS, "Invalid keyword");
			return -1;
		}
		names->push_back(*keywords);
	}

	struct mem_keywords *kw = i_new(struct mem_keywords, 1);

	kw->count = names->size();
	kw->names = names;
	*keywords_r = (struct mail_keywords *)kw;
	return 0;
}

// As an IMAP atom: no specials, controls or 8-bit bytes.
bool mem_box_keyword_is_valid(struct mailbox *, const char *keyword, const char **error_r)
{
	if (*keyword == '\0') {
		*error_r = "Empty keywords not allowed";
		return false;
	}
	// Read as unsigned char so that 8-bit bytes compare as 0x80 and above instead of negative, and
	// the upper limit catches them.
	for (const unsigned char *p = (const unsigned char *)keyword; *p != '\0'; p++) {
		if (*p <= 0x20 || *p >= 0x7f || strchr("\"%()*\\]{", *p) != NULL) {
			*error_r = "Invalid characters in keyword";
			return false;
		}
	}
	return true;
}

void mem_box_keywords_free(struct mail_keywords *keywords)
{
	struct mem_keywords *kw = (struct mem_keywords *)keywords;

	// The vector was made with new and the struct with i_new, so each needs its own release.
	delete kw->names;
	i_free(kw);
}

struct mail *mem_box_mail_alloc(struct mailbox_transaction_context *t, enum mail_fetch_field,
				struct mailbox_header_lookup_ctx *)
{
	// Each mail gets a pool that also holds the mail struct; mem_mail_free drops it. No message is
	// selected until a sequence or UID is set.
	pool_t pool = pool_alloconly_create("mem mail", 512);
	struct mem_mail *mail = p_new(pool, struct mem_mail, 1);

	mail->mail.mail.box = t->box;
	mail->mail.mail.transaction = t;
	mail->mail.v = mem_mail_vfuncs;
	mail->mail.pool = pool;
	array_create(&mail->mail.module_contexts, pool, 5);
	return &mail->mail.mail;
}

int mem_box_copy(struct mailbox_transaction_context *t, struct mail *mail, enum mail_flags flags,
		 struct mail_keywords *keywords, struct mail *)
{
	mem_mailbox &data = mem_box_data(t->box);

	// Checked before the source is read, so a refused copy queues nothing.
	if (data.fail_copy) {
		mail_storage_set_error(t->box->storage, MAIL_ERROR_TEMP, "Copy refused");
		return -1;
	}

	struct istream *input;
	const unsigned char *bytes;
	size_t size;
	mem_message msg;

	// Goes through the library's mail interface, so the source may be a mail of another storage
	// class.
	if (mail_get_stream(mail, NULL, NULL, &input) < 0)
		return -1;
	while (i_stream_read_data(input, &bytes, &size, 0) > 0) {
		msg.text.append((const char *)bytes, size);
		// Without the skip the next read would return the same bytes again.
		i_stream_skip(input, size);
	}
	msg.flags = flags;
	if (keywords != NULL)
		msg.keywords = *((struct mem_keywords *)keywords)->names;
	((struct mem_transaction *)t)->pending->push_back(msg);
	return 0;
}

const struct mailbox_vfuncs mem_box_vfuncs = [] {
	struct mailbox_vfuncs v = {};

	v.close = mem_box_close;
	v.sync_init = mem_box_sync_init;
	v.sync_next = mem_box_sync_next;
	v.sync_deinit = mem_box_sync_deinit;
	v.transaction_begin = mem_box_transaction_begin;
	v.transaction_commit = mem_box_transaction_commit;
	v.transaction_rollback = mem_transaction_free;
	v.keywords_create = mem_box_keywords_create;
	v.keywords_free = mem_box_keywords_free;
	v.keyword_is_valid = mem_box_keyword_is_valid;
	v.mail_alloc = mem_box_mail_alloc;
	v.copy = mem_box_copy;
	return v;
}();

/* The storage class */

struct mail_storage mem_storage_class;

// The new storage starts as a copy of the class with its callbacks, then gets its own pool and a
// pointer back to the class.
struct mail_storage *mem_storage_alloc(void)
{
	pool_t pool = pool_alloconly_create("mem storage", 1024);
	struct mem_storage *storage = p_new(pool, struct mem_storage, 1);

	storage->storage = mem_storage_class;
	storage->storage.pool = pool;
	storage->storage.storage_class = &mem_storage_class;
	return &storage->storage;
}

int mem_storage_create(struct mail_storage *storage, const char *data, const char **error_r)
{
	struct mailbox_list_settings set = {};
	// The default layout, which the settings in data may override when they are parsed.
	const char *layout = "fs";
	struct mailbox_list *list;

	if (mailbox_list_settings_parse(data, &set, storage->ns, &layout, NULL, error_r) < 0 ||
	    mailbox_list_alloc(layout, &list, error_r) < 0)
		return -1;
	// The list gets pointers to the storage's own fields and sees later changes to them, so the
	// storage must outlive the list.
	set.mail_storage_flags = &storage->flags;
	set.lock_method = &storage->lock_method;
	set.subscription_fname = "subscriptions";
	mailbox_list_init(list, storage->ns, &set, mail_storage_get_list_flags(storage->flags));
	storage->list = list;
	((struct mem_storage *)storage)->boxes = current_boxes;
	return 0;
}

void mem_storage_destroy(struct mail_storage *) {}

struct mailbox *mem_storage_mailbox_open(struct mail_storage *storage, const char *name,
					 struct istream *, enum mailbox_open_flags)
{
	auto *boxes = ((struct mem_storage *)storage)->boxes;
	auto it = boxes->find(name);

	// Opening does not create a mailbox. The error code lets the caller tell a missing mailbox
	// from a temporary failure.
	if (it == boxes->end()) {
		mail_storage_set_error(storage, MAIL_ERROR_NOTFOUND,
				       t_strdup_printf("Mailbox doesn't exist: %s", name));
		return NULL;
	}

	pool_t pool = pool_alloconly_create("mem mailbox", 1024);
	struct mem_box *mbox = p_new(pool, struct mem_box, 1);

	mbox->box.name = p_strdup(pool, name);
	mbox->box.storage = storage;
	mbox->box.v = mem_box_vfuncs;
	mbox->box.pool = pool;
	mbox->box.opened = true;
	array_create(&mbox->box.module_contexts, pool, 5);
	// Map elements keep their address when others are inserted, so creating mailboxes does not
	// disturb open ones. Erasing this one would.
	mbox->data = &it->second;
	return &mbox->box;
}

int mem_storage_mailbox_create(struct mail_storage *storage, const char *name, bool)
{
	(*((struct mem_storage *)storage)->boxes)[name];
	return 0;
}

// The constant template. Each fixture copies it into mem_storage_class before registering, so
// changes made to the class during one test don't reach the next.
const struct mail_storage mem_storage_class_init = [] {
	struct mail_storage cls = {};

	cls.name = "memtest";
	cls.v.alloc = mem_storage_alloc;
	cls.v.create = mem_storage_create;
	cls.v.destroy = mem_storage_destroy;
	cls.v.mailbox_open = mem_storage_mailbox_open;
	cls.v.mailbox_create = mem_storage_mailbox_create;
	return cls;
}();

} // namespace

/* The fixture */

runtime_fixture::runtime_fixture(const std::string &message, bool with_store)
{
	const char *error;

	// Opens a data stack frame for the fixture's whole life. Strings such as msgdata.id depend on
	// it.
	frame = t_push();
	mailboxes["incoming"].messages.push_back(mem_message{ message, (enum mail_flags)0, {} });
	mailboxes["INBOX"];
	// Must precede mail_storage_create below, which leads to mem_storage_create reading it.
	current_boxes = &mailboxes;
	mem_storage_class = mem_storage_class_init;
	mail_storage_init();
	// Layout and storage class are registered before a storage is created, since both are looked
	// up by name.
	mailbox_list_register(&fs_mailbox_list);
	mail_storage_class_register(&mem_storage_class);

	user = mail_user_init("tester", dir.path().c_str());

	struct mail_namespace *ns = mail_namespaces_init_empty(user);

	if (mail_storage_create(ns, "memtest", dir.path().c_str(), (enum mail_storage_flags)0,
				FILE_LOCK_METHOD_FCNTL, &error) < 0)
		ADD_FAILURE() << "memtest storage: " << error;

	source_box = mailbox_open(ns->storage, "incoming", NULL, (enum mailbox_open_flags)0);
	source_trans = mailbox_transaction_begin(source_box, (enum mailbox_transaction_flags)0);
	source_mail = mail_alloc(source_trans, (enum mail_fetch_field)0, NULL);
	// Selects the message pushed above, the first and only one in "incoming".
	mail_set_seq(source_mail, 1);

	std::vector<std::string> ids = mem_mail_header_values(message, "message-id");

	msgdata.mail = source_mail;
	msgdata.return_path = "sender@example.org";
	msgdata.to_address = "tester@example.org";
	msgdata.auth_user = "tester";
	// The first Message-ID counts; without one the id is NULL, not an empty string.
	msgdata.id = ids.empty() ? NULL : t_strdup(ids[0].c_str());

	senv.namespaces = with_store ? user->namespaces : NULL;
	senv.username = "tester";
	senv.hostname = "host.example.org";
	senv.postmaster_address = "postmaster@example.org";
	// Makes the handler collect info log lines too, so tests can see them in its text.
	sieve_error_handler_accept_infolog(handler.ehandler, true);
}

runtime_fixture::~runtime_fixture()
{
	// Taken down in the reverse order of setup: mail, transaction and mailbox depend on the
	// storage, which goes with the user. The class is unregistered after its last storage is gone.
	mail_free(&source_mail);
	mailbox_transaction_rollback(&source_trans);
	(void)mailbox_close(&source_box);
	mail_user_deinit(&user);
	mail_storage_class_unregister(&mem_storage_class);
	mailbox_list_unregister(&fs_mailbox_list);
	mail_storage_deinit();
	current_boxes = NULL;
	// The check fails if a frame pushed during the test was left open.
	t_pop_check(&frame);
}

std::vector<std::string> runtime_fixture::stored(const std::string &box) const
{
	std::vector<std::string> texts;
	// find() instead of [] keeps a query from creating the mailbox it asks about.
	auto it = mailboxes.find(box);

	if (it != mailboxes.end()) {
		for (const mem_message &msg : it->second.messages)
			texts.push_back(msg.text);
	}
	return texts;
}

std::string runtime_fixture::subscriptions() const
{
	std::string path = dir.path() + "/subscriptions";

	// The existence check keeps read_file's "<missing>" marker out of the result.
	return access(path.c_str(), F_OK) == 0 ? read_file(path) : "";
}

int runtime_fixture::execute(struct sieve_binary *sbin, struct ostream *trace)
{
	return sieve_execute(sbin, &msgdata, &senv, &estatus, handler.ehandler, trace);
}

std::string test_message(const std::string &message_id)
{
	std::string text = "From: Alice <alice@example.org>\n"
		"To: tester@example.org, Bob <bob@example.org>\n"
		"Subject: Quarterly report\n";

	if (!message_id.empty())
		text += "Message-ID: " + message_id + "\n";
	return text + "\nHello,\nthe report is attached.\n";
}

/* Memory output streams */

memory_ostream::memory_ostream()
{
	char path[] = "/tmp/sieve-ostream-XXXXXX";

	fd = mkstemp(path);
	if (fd < 0)
		ADD_FAILURE() << "mkstemp() failed";
	(void)unlink(path);
	// The stream is told not to close the descriptor, because text() also reads through it and the
	// destructor closes it.
	stream = o_stream_create_fd_file(fd, 0, false);
}

memory_ostream::~memory_ostream()
{
	o_stream_unref(&stream);
	(void)close(fd);
}

std::string memory_ostream::text()
{
	std::string text;
	char buf[4096];
	ssize_t ret;
	off_t offset = 0;

	(void)o_stream_flush(stream);
	// pread() leaves the write position alone, so text() can be called between writes and returns
	// everything from the start each time.
	while ((ret = pread(fd, buf, sizeof(buf), offset)) > 0) {
		text.append(buf, ret);
		offset += ret;
	}
	return text;
}
