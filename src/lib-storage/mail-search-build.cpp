// Building search arguments: ALL and sequence ranges for internal callers, and the
// IMAP SEARCH key language. A key that cannot be built stops the build with its error
// text and frees the arguments; numbers that do not fit 64 bits are errors.
#include "lib.h"
#include "array.h"
#include "ioloop.h"
#include "imap-parser.h"
#include "imap-date.h"
#include "imap-seqset.h"
#include "mail-search-build.h"

#include <strings.h>

// Passed through the whole recursive build. Nodes and copied strings go into pool, while error is
// a literal or a data stack string, so it outlives the pool when a failed build is freed.
struct search_build_data {
	pool_t pool;
	const char *error;
};

// Declared early because NOT, OR, INTHREAD and lists build their operands through it. It takes one
// complete key from *args, stores its node in *next_sarg, and on false has set data->error.
static bool search_arg_build(struct search_build_data *data,
			     const struct imap_arg **args,
			     struct mail_search_arg **next_sarg);

// The struct lives in the pool it owns, so releasing that pool frees it together with all nodes
// built from it. The caller holds the first reference.
struct mail_search_args *mail_search_build_init(void)
{
	pool_t pool = pool_alloconly_create("mail search args", 4096);
	struct mail_search_args *args = p_new(pool, struct mail_search_args, 1);

	args->pool = pool;
	args->refcount = 1;
	return args;
}

static struct mail_search_arg *
search_arg_new(pool_t pool, enum mail_search_arg_type type)
{
	struct mail_search_arg *arg = p_new(pool, struct mail_search_arg, 1);

	arg->type = type;
	return arg;
}

// Prepending needs no walk to the tail, but nodes end up in the reverse order of the calls. The
// IMAP builder appends through a link pointer instead and keeps the order of the keys.
static void mail_search_build_add_front(struct mail_search_args *args,
					struct mail_search_arg *arg)
{
	arg->next = args->args;
	args->args = arg;
}

void mail_search_build_add_all(struct mail_search_args *args)
{
	mail_search_build_add_front(args, search_arg_new(args->pool, SEARCH_ALL));
}

void mail_search_build_add_seqset(struct mail_search_args *args,
				  uint32_t seq1, uint32_t seq2)
{
	struct mail_search_arg *arg = search_arg_new(args->pool, SEARCH_SEQSET);

	array_create(&arg->value.seqset, args->pool, 1);
	seq_range_array_add_range(&arg->value.seqset, seq1, seq2);
	mail_search_build_add_front(args, arg);
}

// Decimal digits only, at least one, within 64 bits.
static bool parse_uint64(const char *str, uint64_t *num_r)
{
	uint64_t num = 0;

	if (*str == '\0')
		return false;
	for (; *str != '\0'; str++) {
		if (*str < '0' || *str > '9')
			return false;
		unsigned int digit = *str - '0';
		// Tests before multiplying, so num never wraps. At 1844674407370955161 a further digit 5
		// gives exactly UINT64_MAX and passes; for 6 the limit drops to 1844674407370955160 and
		// the number is refused.
		if (num > (UINT64_MAX - digit) / 10)
			return false;
		num = num * 10 + digit;
	}
	*num_r = num;
	return true;
}

// Guards the imap_arg_as_string() calls: NIL, lists and the end marker carry no text and have to
// be refused first.
static bool arg_is_text(const struct imap_arg *arg)
{
	return arg->type == IMAP_ARG_ATOM || arg->type == IMAP_ARG_STRING ||
		arg->type == IMAP_ARG_LITERAL;
}

// Reads one text parameter and steps past it only on success. The end marker is not stepped over,
// so the cursor stays within the list. The value is not copied here; callers that keep it
// duplicate it into the pool.
static bool arg_get_next(struct search_build_data *data,
			 const struct imap_arg **args, const char **value_r)
{
	if ((*args)->type == IMAP_ARG_EOL) {
		data->error = "Missing parameter for argument";
		return false;
	}
	if (!arg_is_text(*args)) {
		data->error = "Invalid parameter for argument";
		return false;
	}
	*value_r = imap_arg_as_string(*args);
	*args += 1;
	return true;
}

// Hangs a zeroed node on the link the caller passes in. Its next is NULL, so the chain is always
// terminated and the caller continues with &(*next_sarg)->next.
static struct mail_search_arg *
arg_new_single(struct search_build_data *data, struct mail_search_arg **next_sarg,
	       enum mail_search_arg_type type)
{
	*next_sarg = search_arg_new(data->pool, type);
	return *next_sarg;
}

// Cannot fail; it returns true so that callers can return its result directly.
static bool arg_new_flags(struct search_build_data *data,
			  struct mail_search_arg **next_sarg, enum mail_flags flags,
			  bool not_)
{
	struct mail_search_arg *sarg = arg_new_single(data, next_sarg, SEARCH_FLAGS);

	sarg->value.flags = flags;
	sarg->not_ = not_;
	return true;
}

static bool arg_new_str(struct search_build_data *data, const struct imap_arg **args,
			struct mail_search_arg **next_sarg,
			enum mail_search_arg_type type)
{
	const char *value;

	if (!arg_get_next(data, args, &value))
		return false;
	arg_new_single(data, next_sarg, type)->value.str = p_strdup(data->pool, value);
	return true;
}

// arg_new_str() has already stored the node in *next_sarg, so only the field name is added. The
// name is copied because callers pass data stack strings.
static bool arg_new_header(struct search_build_data *data, const struct imap_arg **args,
			   struct mail_search_arg **next_sarg,
			   enum mail_search_arg_type type, const char *hdr_name)
{
	if (!arg_new_str(data, args, next_sarg, type))
		return false;
	(*next_sarg)->hdr_field_name = p_strdup(data->pool, hdr_name);
	return true;
}

static bool arg_new_size(struct search_build_data *data, const struct imap_arg **args,
			 struct mail_search_arg **next_sarg,
			 enum mail_search_arg_type type)
{
	const char *value;
	uint64_t size;

	if (!arg_get_next(data, args, &value))
		return false;
	if (!parse_uint64(value, &size)) {
		data->error = "Invalid search size parameter";
		return false;
	}
	arg_new_single(data, next_sarg, type)->value.size = size;
	return true;
}

static bool arg_new_date(struct search_build_data *data, const struct imap_arg **args,
			 struct mail_search_arg **next_sarg,
			 enum mail_search_arg_type type)
{
	const char *value;
	time_t date;

	if (!arg_get_next(data, args, &value))
		return false;
	// The date is parsed before a node is made, so a bad date leaves *next_sarg untouched.
	if (!imap_parse_date(value, &date)) {
		data->error = "Invalid search date parameter";
		return false;
	}
	arg_new_single(data, next_sarg, type)->value.time = date;
	return true;
}

// OLDER and YOUNGER: a number of seconds before now.
static bool arg_new_interval(struct search_build_data *data, const struct imap_arg **args,
			     struct mail_search_arg **next_sarg,
			     enum mail_search_arg_type type)
{
	struct mail_search_arg *sarg;
	const char *value;
	uint64_t interval;

	if (!arg_get_next(data, args, &value))
		return false;
	// Zero is refused, and the upper limit keeps the interval within 32 bits before it is cast to
	// time_t and subtracted.
	if (!parse_uint64(value, &interval) || interval == 0 || interval > UINT32_MAX) {
		data->error = "Invalid search interval parameter";
		return false;
	}
	sarg = arg_new_single(data, next_sarg, type);
	sarg->value.search_flags = MAIL_SEARCH_ARG_FLAG_USE_TZ;
	sarg->value.time = ioloop_time - (time_t)interval;
	// BEFORE excludes its own time, but OLDER has to include a message exactly that old. With the
	// clock at 1000, OLDER 100 stores 901 and matches time 900; YOUNGER 100 stores 900 and matches
	// it too, as SINCE includes its limit.
	if (type == SEARCH_BEFORE)
		sarg->value.time++;
	return true;
}

static bool arg_new_seqset(struct search_build_data *data, const char *set,
			   struct mail_search_arg **next_sarg,
			   enum mail_search_arg_type type, const char *error)
{
	struct mail_search_arg *sarg = arg_new_single(data, next_sarg, type);

	array_create(&sarg->value.seqset, data->pool, 16);
	// "$" stands for the saved result of an earlier search, whose contents are not known here. The
	// range array stays empty and the text "$" marks the node. This returns before error is used,
	// which is why the "$" key can pass NULL for it.
	if (strcmp(set, "$") == 0) {
		sarg->value.str = "$";
		return true;
	}
	if (imap_seq_set_parse(set, &sarg->value.seqset) < 0) {
		data->error = error;
		return false;
	}
	// UID sets keep their text beside the parsed ranges; for sequence sets str stays NULL.
	if (type == SEARCH_UIDSET)
		sarg->value.str = p_strdup(data->pool, set);
	return true;
}

// Takes a plain number, or an entry name, a type and a number, as in "/flags/\\Seen" all 123. The
// node is created first, so a failure leaves a partly filled one in the tree, to be freed with the
// pool.
static bool arg_new_modseq(struct search_build_data *data, const struct imap_arg **args,
			   struct mail_search_arg **next_sarg)
{
	static const struct {
		const char *name;
		enum mail_flags flag;
	} system_flags[] = {
		{ "answered", MAIL_ANSWERED },
		{ "flagged", MAIL_FLAGGED },
		{ "deleted", MAIL_DELETED },
		{ "seen", MAIL_SEEN },
		{ "draft", MAIL_DRAFT },
	};
	static const struct {
		const char *name;
		enum mail_search_modseq_type type;
	} modseq_types[] = {
		{ "all", MAIL_SEARCH_MODSEQ_TYPE_ANY },
		{ "priv", MAIL_SEARCH_MODSEQ_TYPE_PRIVATE },
		{ "shared", MAIL_SEARCH_MODSEQ_TYPE_SHARED },
	};
	struct mail_search_arg *sarg = arg_new_single(data, next_sarg, SEARCH_MODSEQ);
	const char *value;

	sarg->value.modseq = p_new(data->pool, struct mail_search_modseq, 1);
	// Only a quoted string starts the long form; an atom goes straight to the number. Without an
	// entry, flags, str and type keep their zero values.
	if ((*args)->type == IMAP_ARG_STRING) {
		const char *name = t_str_lcase(imap_arg_as_string(*args));

		*args += 1;
		if (strncmp(name, "/flags/", 7) != 0) {
			data->error = "Invalid MODSEQ entry";
			return false;
		}
		// The name is already in lower case. "/flags/\seen" leaves "\seen", and skipping the
		// backslash finds MAIL_SEEN in the table. Without a backslash it is a keyword, stored in
		// lower case in str.
		name += 7;
		if (*name == '\\') {
			unsigned int i;

			for (i = 0; i < N_ELEMENTS(system_flags); i++) {
				if (strcmp(name + 1, system_flags[i].name) == 0)
					break;
			}
			if (i == N_ELEMENTS(system_flags)) {
				data->error = "Invalid MODSEQ system flag";
				return false;
			}
			sarg->value.flags = system_flags[i].flag;
		} else {
			sarg->value.str = p_strdup(data->pool, name);
		}

		// Once an entry name was given, the type word is required; it is compared without regard
		// to case.
		if (!arg_get_next(data, args, &value))
			return false;
		unsigned int i;
		for (i = 0; i < N_ELEMENTS(modseq_types); i++) {
			if (strcasecmp(value, modseq_types[i].name) == 0)
				break;
		}
		if (i == N_ELEMENTS(modseq_types)) {
			data->error = "Invalid MODSEQ type";
			return false;
		}
		sarg->value.modseq->type = modseq_types[i].type;
	}

	if (!arg_get_next(data, args, &value))
		return false;
	if (!parse_uint64(value, &sarg->value.modseq->modseq)) {
		data->error = "Invalid MODSEQ value";
		return false;
	}
	return true;
}

// Expects the cursor just after OR. Each pass builds one operand, and the return statement builds
// the last one, so the node has at least two children.
static bool arg_new_or(struct search_build_data *data, const struct imap_arg **args,
		       struct mail_search_arg **next_sarg)
{
	struct mail_search_arg **subargs;

	subargs = &arg_new_single(data, next_sarg, SEARCH_OR)->value.subargs;
	for (;;) {
		if (!search_arg_build(data, args, subargs))
			return false;
		// Only an OR in the last operand's place is merged, which cannot change the result and
		// keeps long chains from recursing. In "OR OR a b c" the first operand is built as a
		// nested node, and in "OR a NOT OR b c" the negated OR also keeps its own node, so NOT
		// covers just b and c.
		subargs = &(*subargs)->next;

		// "OR a OR b c" is one OR of three
		if ((*args)->type != IMAP_ARG_ATOM ||
		    strcasecmp(imap_arg_as_string(*args), "OR") != 0)
			break;
		*args += 1;
	}
	return search_arg_build(data, args, subargs);
}

// Expects the algorithm as an atom, then exactly one search key, which becomes the child. Several
// conditions have to be given as a parenthesised list.
static bool arg_new_inthread(struct search_build_data *data, const struct imap_arg **args,
			     struct mail_search_arg **next_sarg)
{
	struct mail_search_arg *sarg;
	enum mail_thread_type thread_type;

	if ((*args)->type != IMAP_ARG_ATOM) {
		data->error = "Invalid parameter for INTHREAD";
		return false;
	}
	if (!mail_thread_type_parse(imap_arg_as_string(*args), &thread_type)) {
		data->error = "Unknown thread algorithm";
		return false;
	}
	*args += 1;
	sarg = arg_new_single(data, next_sarg, SEARCH_INTHREAD);
	sarg->value.thread_type = thread_type;
	return search_arg_build(data, args, &sarg->value.subargs);
}

// Walks the list with its own cursor, since the caller has already stepped past the list as a
// whole. Children are chained in order under one SEARCH_SUB node, so a NOT in front applies to the
// group.
static bool arg_new_list(struct search_build_data *data, const struct imap_arg *list,
			 struct mail_search_arg **next_sarg)
{
	const struct imap_arg *subargs = imap_arg_list_args(list);
	struct mail_search_arg **sub;

	// An empty list would give a group without any condition, so it is an error.
	if (subargs->type == IMAP_ARG_EOL) {
		data->error = "Empty list not allowed";
		return false;
	}
	sub = &arg_new_single(data, next_sarg, SEARCH_SUB)->value.subargs;
	while (subargs->type != IMAP_ARG_EOL) {
		if (!search_arg_build(data, &subargs, sub))
			return false;
		sub = &(*sub)->next;
	}
	return true;
}

// The negative keys share the flag of their positive form and only set not_, so UNSEEN is
// MAIL_SEEN negated and OLD is MAIL_RECENT negated. NEW needs two nodes and is built separately.
static const struct {
	const char *key;
	enum mail_flags flag;
	bool not_;
} search_flag_keys[] = {
	{ "ANSWERED", MAIL_ANSWERED, false },
	{ "DELETED", MAIL_DELETED, false },
	{ "DRAFT", MAIL_DRAFT, false },
	{ "FLAGGED", MAIL_FLAGGED, false },
	{ "RECENT", MAIL_RECENT, false },
	{ "SEEN", MAIL_SEEN, false },
	{ "UNANSWERED", MAIL_ANSWERED, true },
	{ "UNDELETED", MAIL_DELETED, true },
	{ "UNDRAFT", MAIL_DRAFT, true },
	{ "UNFLAGGED", MAIL_FLAGGED, true },
	{ "UNSEEN", MAIL_SEEN, true },
	{ "OLD", MAIL_RECENT, true },
};

// Grouped by the kind of parameter that follows the key, since each table is served by one
// builder. Keys must be in upper case, as search_arg_build() converts the input before the exact
// comparison. OLDER and YOUNGER reuse the date types with a time computed from the clock.
static const struct {
	const char *key;
	enum mail_search_arg_type type;
} search_str_keys[] = {
	{ "KEYWORD", SEARCH_KEYWORDS },
	{ "X-GUID", SEARCH_GUID },
	{ "X-MAILBOX", SEARCH_MAILBOX },
}, search_body_keys[] = {
	{ "BODY", SEARCH_BODY },
	{ "TEXT", SEARCH_TEXT },
	{ "X-BODY-FAST", SEARCH_BODY_FAST },
	{ "X-TEXT-FAST", SEARCH_TEXT_FAST },
}, search_address_keys[] = {
	{ "BCC", SEARCH_HEADER_ADDRESS },
	{ "CC", SEARCH_HEADER_ADDRESS },
	{ "FROM", SEARCH_HEADER_ADDRESS },
	{ "TO", SEARCH_HEADER_ADDRESS },
	{ "SUBJECT", SEARCH_HEADER_COMPRESS_LWSP },
}, search_date_keys[] = {
	{ "BEFORE", SEARCH_BEFORE },
	{ "ON", SEARCH_ON },
	{ "SINCE", SEARCH_SINCE },
	{ "SENTBEFORE", SEARCH_SENTBEFORE },
	{ "SENTON", SEARCH_SENTON },
	{ "SENTSINCE", SEARCH_SENTSINCE },
}, search_size_keys[] = {
	{ "LARGER", SEARCH_LARGER },
	{ "SMALLER", SEARCH_SMALLER },
}, search_interval_keys[] = {
	{ "OLDER", SEARCH_BEFORE },
	{ "YOUNGER", SEARCH_SINCE },
};

// Taking the table by reference lets the compiler supply its length, so a new entry needs no
// count. It works for any entry type with a key field and returns NULL when nothing matches.
template <size_t N, typename T>
static const T *search_key_find(const T (&table)[N], const char *key)
{
	for (const T &entry : table) {
		if (strcmp(entry.key, key) == 0)
			return &entry;
	}
	return NULL;
}

// Expects key in upper case and *args already on the first parameter. Each branch consumes exactly
// the parameters of its key, so the next key starts where this one ended.
static bool search_arg_build_key(struct search_build_data *data, const char *key,
				 const struct imap_arg **args,
				 struct mail_search_arg **next_sarg)
{
	const char *value;

	// No named key starts with a digit or '*', so the first character is enough to recognise a
	// sequence set such as 1:5 or *.
	if (*key == '*' || (*key >= '0' && *key <= '9'))
		return arg_new_seqset(data, key, next_sarg, SEARCH_SEQSET,
				      "Invalid messageset");
	if (strcmp(key, "$") == 0)
		return arg_new_seqset(data, key, next_sarg, SEARCH_UIDSET, NULL);
	if (strcmp(key, "ALL") == 0) {
		arg_new_single(data, next_sarg, SEARCH_ALL);
		return true;
	}

	if (const auto *f = search_key_find(search_flag_keys, key))
		return arg_new_flags(data, next_sarg, f->flag, f->not_);
	// NEW means recent and not seen. Both nodes sit under one SEARCH_SUB so that NOT NEW negates
	// the pair; as separate siblings only the first would be negated.
	if (strcmp(key, "NEW") == 0) {
		struct mail_search_arg **sub =
			&arg_new_single(data, next_sarg, SEARCH_SUB)->value.subargs;
		arg_new_flags(data, sub, MAIL_RECENT, false);
		return arg_new_flags(data, &(*sub)->next, MAIL_SEEN, true);
	}

	if (const auto *k = search_key_find(search_str_keys, key))
		return arg_new_str(data, args, next_sarg, k->type);
	if (strcmp(key, "UNKEYWORD") == 0) {
		if (!arg_new_str(data, args, next_sarg, SEARCH_KEYWORDS))
			return false;
		(*next_sarg)->not_ = true;
		return true;
	}
	if (const auto *k = search_key_find(search_body_keys, key)) {
		if (!arg_new_str(data, args, next_sarg, k->type))
			return false;
		// an empty text matches every message
		if (*(*next_sarg)->value.str == '\0')
			(*next_sarg)->type = SEARCH_ALL;
		return true;
	}
	// The key doubles as the header name: FROM followed by "bob" searches for "bob" in the field
	// FROM.
	if (const auto *k = search_key_find(search_address_keys, key))
		return arg_new_header(data, args, next_sarg, k->type, key);
	// Takes two parameters, the field name and then the text. The name is checked here for its own
	// error texts, while the text is read and checked by arg_new_header().
	if (strcmp(key, "HEADER") == 0) {
		if ((*args)->type == IMAP_ARG_EOL) {
			data->error = "Missing parameter for HEADER";
			return false;
		}
		if (!arg_is_text(*args)) {
			data->error = "Invalid parameter for HEADER";
			return false;
		}
		const char *hdr_name = t_str_ucase(imap_arg_as_string(*args));
		*args += 1;
		return arg_new_header(data, args, next_sarg, SEARCH_HEADER, hdr_name);
	}
	if (const auto *k = search_key_find(search_date_keys, key))
		return arg_new_date(data, args, next_sarg, k->type);
	if (const auto *k = search_key_find(search_size_keys, key))
		return arg_new_size(data, args, next_sarg, k->type);
	if (const auto *k = search_key_find(search_interval_keys, key))
		return arg_new_interval(data, args, next_sarg, k->type);

	// The set is a separate parameter here, unlike a bare sequence set, where the key is the set
	// itself. "UID $" also works, through the same test as "$" alone.
	if (strcmp(key, "UID") == 0) {
		if (!arg_get_next(data, args, &value))
			return false;
		return arg_new_seqset(data, value, next_sarg, SEARCH_UIDSET,
				      "Invalid UID messageset");
	}
	// Flips the flag instead of setting it, because the operand may already be negated: NOT UNSEEN
	// ends as plain SEEN, and NOT NOT cancels out.
	if (strcmp(key, "NOT") == 0) {
		if (!search_arg_build(data, args, next_sarg))
			return false;
		(*next_sarg)->not_ = !(*next_sarg)->not_;
		return true;
	}
	if (strcmp(key, "OR") == 0)
		return arg_new_or(data, args, next_sarg);
	if (strcmp(key, "INTHREAD") == 0)
		return arg_new_inthread(data, args, next_sarg);
	if (strcmp(key, "MODSEQ") == 0)
		return arg_new_modseq(data, args, next_sarg);

	data->error = t_strconcat("Unknown argument ", key, NULL);
	return false;
}

// Steps past the key before building it, so that the builders find their parameters at *args.
// Quoted strings and literals are accepted as keys like atoms, and case does not matter.
static bool search_arg_build(struct search_build_data *data,
			     const struct imap_arg **args,
			     struct mail_search_arg **next_sarg)
{
	const struct imap_arg *arg = *args;

	switch (arg->type) {
	case IMAP_ARG_NIL:
		data->error = "NIL not allowed";
		return false;
	case IMAP_ARG_EOL:
		data->error = "Missing argument";
		return false;
	case IMAP_ARG_LIST:
		*args += 1;
		return arg_new_list(data, arg, next_sarg);
	default:
		break;
	}
	if (!arg_is_text(arg)) {
		data->error = "Invalid parameter for argument";
		return false;
	}
	*args += 1;
	return search_arg_build_key(data, t_str_ucase(imap_arg_as_string(arg)),
				    args, next_sarg);
}

// Builds the top-level keys in their given order, and IMAP requires a message to match all of
// them. An argument list with no keys succeeds with args->args left NULL. On -1 only *error_r is
// set.
int mail_search_build_from_imap_args(const struct imap_arg *imap_args,
				     const char *charset,
				     struct mail_search_args **args_r,
				     const char **error_r)
{
	struct search_build_data data;
	struct mail_search_args *args;
	struct mail_search_arg **sargs;

	args = mail_search_build_init();
	args->charset = p_strdup(args->pool, charset);

	data.pool = args->pool;
	data.error = NULL;

	sargs = &args->args;
	while (imap_args->type != IMAP_ARG_EOL) {
		if (!search_arg_build(&data, &imap_args, sargs)) {
			// Dropping the sole reference releases the pool with every node built so far,
			// including half-built ones. The error text is not in that pool, so it can still be
			// handed out afterwards.
			mail_search_args_unref(&args);
			*error_r = data.error;
			return -1;
		}
		// Each successful build stores exactly one node at *sargs, even for NEW or a list, so its
		// next link is the place for the following key.
		sargs = &(*sargs)->next;
	}
	*args_r = args;
	return 0;
}
