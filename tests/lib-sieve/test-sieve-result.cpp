// Result: adding actions (duplicates, conflicts, limits, side-effect merging), executing them in
// phases with commit or rollback, the implicit keep, the store action and its log lines,
// printing, iteration and message ids.
#include "lib.h"
#include "array.h"
#include "ostream.h"
#include "sieve-extensions.h"
#include "sieve-binary.h"
#include "sieve-interpreter.h"
#include "sieve-result.h"
#include "sieve-actions.h"
#include "sieve-error.h"
#include "sieve.h"
#include "sieve-fixture.h"
#include "sieve-validator-fixture.h"
#include "sieve-interpreter-fixture.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

/* A probe action that records its hooks and fails where told */

struct probe_context {
	// Serves as the action's identity in probe_check_duplicate and as its label in calls. Only the
	// pointer is kept here, so the string must outlive the result.
	const char *name;
	// Each makes the hook of that name return false, but only after the hook has recorded its
	// call, so an expected list shows the failing step too.
	bool fail_start = false, fail_execute = false, fail_commit = false;
	bool cancel_keep = false;
	// Handed back as it is by probe_check_conflict: 0 accepts, and another value becomes the
	// result of adding the action, like the 7 and 3 in ConflictCheckValueRefusesTheNewAction.
	int conflict = 0;
};

// Shared log of hook calls in the order they run. The constructor of result_env empties it, so a
// test that reads it must not have two environments in use at once.
std::vector<std::string> calls;

// Two probes are the same when their names are, and the 1 returned then has the new one merged
// instead of added. Probes meant to stay apart need different names.
int probe_check_duplicate(const struct sieve_runtime_env *, const struct sieve_action *,
			  void *context1, void *context2, const char *, const char *)
{
	return strcmp(((probe_context *)context1)->name, ((probe_context *)context2)->name) == 0;
}

// context1 belongs to the action whose check is asked, whether that is the new action or one
// already present, so each probe decides by its own conflict value.
int probe_check_conflict(const struct sieve_runtime_env *, const struct sieve_action *,
			 const struct sieve_action *, void *context1, const char *, const char *)
{
	return ((probe_context *)context1)->conflict;
}

void probe_print(const struct sieve_action *, const struct sieve_result_print_env *penv,
		 void *context, bool *keep)
{
	sieve_result_action_printf(penv, "probe %s", ((probe_context *)context)->name);
	*keep = !((probe_context *)context)->cancel_keep;
}

// Leaves the transaction context unset. The later hooks cast what they get to probe_context, which
// relies on the result passing the action's own context when start supplies none.
bool probe_start(const struct sieve_action *, const struct sieve_action_exec_env *,
		 void *context, void **)
{
	calls.push_back(std::string("start ") + ((probe_context *)context)->name);
	return !((probe_context *)context)->fail_start;
}

bool probe_execute(const struct sieve_action *, const struct sieve_action_exec_env *,
		   void *context)
{
	calls.push_back(std::string("execute ") + ((probe_context *)context)->name);
	return !((probe_context *)context)->fail_execute;
}

bool probe_commit(const struct sieve_action *, const struct sieve_action_exec_env *,
		  void *context, bool *keep)
{
	calls.push_back(std::string("commit ") + ((probe_context *)context)->name);
	if (((probe_context *)context)->cancel_keep)
		*keep = false;
	return !((probe_context *)context)->fail_commit;
}

// success tells whether this action itself got through: a probe undone because of another's
// failure logs "ok", while one that failed in its own start or execute logs "failed".
void probe_rollback(const struct sieve_action *, const struct sieve_action_exec_env *,
		    void *context, bool success)
{
	calls.push_back(std::string("rollback ") + ((probe_context *)context)->name +
			(success ? " ok" : " failed"));
}

const struct sieve_action probe_action = {
	.name = "probe",
	.flags = 0,
	.check_duplicate = probe_check_duplicate,
	.check_conflict = probe_check_conflict,
	.print = probe_print,
	.start = probe_start,
	.execute = probe_execute,
	.commit = probe_commit,
	.rollback = probe_rollback
};

// The same hooks without start, duplicate or conflict checks.
const struct sieve_action plain_action = {
	.name = "plain",
	.flags = 0,
	.check_duplicate = NULL,
	.check_conflict = NULL,
	.print = NULL,
	.start = NULL,
	.execute = probe_execute,
	.commit = probe_commit,
	.rollback = probe_rollback
};

/* A side effect that flags the stored message and adds keywords (its context) */

bool flagger_pre_execute(const struct sieve_side_effect *, const struct sieve_action *,
			 const struct sieve_action_exec_env *aenv, void **se_context,
			 void *tr_context)
{
	// The cast holds because flagger_effect names act_store as its action, so tr_context is the
	// store's transaction.
	struct act_store_transaction *trans = (struct act_store_transaction *)tr_context;

	calls.push_back("flagger");
	trans->flags |= MAIL_FLAGGED;
	if (*se_context != NULL) {
		// The array is made on first need, from the result's pool, so its memory lives as long as
		// the result. A second effect with a keyword adds to the same array.
		if (!array_is_created(&trans->keywords))
			array_create(&trans->keywords, sieve_result_pool(aenv->result), 4);
		const char *keyword = (const char *)*se_context;
		array_append(&trans->keywords, &keyword, 1);
	}
	return true;
}

// A new keyword replaces the old one in place through old_context; an effect without a keyword
// leaves the old one as it was.
int flagger_merge(const struct sieve_runtime_env *, const struct sieve_action *,
		  const struct sieve_side_effect *, void **old_context, void *new_context)
{
	if (new_context != NULL)
		*old_context = new_context;
	return 1;
}

void flagger_print(const struct sieve_side_effect *, const struct sieve_action *,
		   const struct sieve_result_print_env *penv, void *, bool *)
{
	sieve_result_seffect_printf(penv, "flagged");
}

// The struct is value-initialised first, so hooks not set below are null. to_action ties the
// effect to store actions.
const struct sieve_side_effect flagger_effect = [] {
	struct sieve_side_effect seffect = {};

	seffect.object = { "flagger", NULL, 0 };
	seffect.to_action = &act_store;
	seffect.merge = flagger_merge;
	seffect.print = flagger_print;
	seffect.pre_execute = flagger_pre_execute;
	return seffect;
}();

/* One result over a runtime environment bound to an empty program */

struct result_env {
	// As the first member it is built before the constructor body and destroyed after the
	// destructor body, so the error handler, message data and status it owns outlast the result
	// and interpreter using them.
	runtime_fixture fx;
	struct sieve_binary *sbin;
	struct sieve_interpreter *interp;
	struct sieve_result *result;
	// Points into interp, so it is valid only until sieve_interpreter_free().
	const struct sieve_runtime_env *renv;

	explicit result_env(bool with_store = true, const std::string &message = test_message())
		: fx(message, with_store)
	{
		test_extensions_init();
		calls.clear();
		sbin = sieve_binary_create_new(NULL);
		(void)sieve_binary_emit_integer(sbin, 0);
		EXPECT_TRUE(sieve_binary_activate(sbin));
		interp = sieve_interpreter_create(sbin, fx.handler.ehandler, NULL);
		result = sieve_result_create(fx.handler.ehandler);
		// store() and probe() need a runtime environment, which is taken from the interpreter only
		// after this start has been given the message, script environment, result and status.
		EXPECT_EQ(sieve_interpreter_start(interp, &fx.msgdata, &fx.senv, NULL, result,
						  &fx.estatus, NULL), 1);
		renv = &interp->runenv;
	}
	~result_env()
	{
		sieve_result_unref(&result);
		sieve_interpreter_free(&interp);
		sieve_binary_unref(&sbin);
	}

	int store(const char *folder, struct sieve_side_effects_list *seffects = NULL)
	{
		return sieve_act_store_add_to_result(renv, seffects, folder, 3);
	}
	int probe(probe_context *ctx, const struct sieve_action *action = &probe_action)
	{
		// The last argument is the instance limit. 0 sets none: a row of the execute table adds
		// two probes this way and both are accepted.
		return sieve_result_add_action(renv, action, NULL, 5, ctx, 0);
	}
	int execute()
	{
		return sieve_result_execute(result, &fx.msgdata, &fx.senv, &fx.estatus);
	}
	// Lists the pending actions in order. act_store is recognised by its address, and only then is
	// the context read as an act_store_context; for other actions its type is not known here.
	std::vector<std::string> actions()
	{
		std::vector<std::string> names;
		struct sieve_result_iterate_context *ctx = sieve_result_iterate_init(result);
		const struct sieve_action *action;
		void *context;

		while ((action = sieve_result_iterate_next(ctx, &context)) != NULL) {
			names.push_back(action == &act_store ?
					std::string("store ") +
					((struct act_store_context *)context)->folder :
					std::string(action->name));
		}
		return names;
	}
};

// Builds one log line of an executed result: the message id in front, then the level, the text and
// a closing period. Errors met while adding actions start with the source line instead, so those
// tests write them out in full.
std::string info_line(const std::string &msg, const std::string &id = "<1234@example.org>")
{
	return "msgid=" + id + ": info: " + msg + ".\n";
}

std::string error_line(const std::string &msg, const std::string &id = "<1234@example.org>")
{
	return "msgid=" + id + ": error: " + msg + ".\n";
}

const std::vector<std::string> one_message = { test_message() };
const std::vector<std::string> none = {};

} // namespace

/* Adding actions */

struct duplicate_case {
	const char *name;
	std::vector<const char *> folders;
	std::vector<int> results;
	std::vector<std::string> actions;
};

class ResultDuplicates : public ::testing::TestWithParam<duplicate_case> {};

TEST_P(ResultDuplicates, StoresAreMergedByFolder)
{
	const duplicate_case &c = GetParam();
	result_env env;
	std::vector<int> results;

	for (const char *folder : c.folders)
		results.push_back(env.store(folder));
	EXPECT_EQ(results, c.results);
	EXPECT_EQ(env.actions(), c.actions);
}

// INBOX matches in any case and keeps the spelling that came first; other names must match
// exactly. In the last row the second "A" is found although "B" lies between, so the search covers
// more than the latest action.
INSTANTIATE_TEST_SUITE_P(
	Table, ResultDuplicates,
	::testing::Values(
		duplicate_case{ "same folder", { "Work", "Work" }, { 0, 1 }, { "store Work" } },
		duplicate_case{ "inbox in any case", { "INBOX", "inbox", "InBoX" }, { 0, 1, 1 },
				{ "store INBOX" } },
		duplicate_case{ "other folders differ by case", { "Work", "work" }, { 0, 0 },
				{ "store Work", "store work" } },
		duplicate_case{ "interleaved", { "A", "B", "A" }, { 0, 0, 1 },
				{ "store A", "store B" } }),
	case_name<duplicate_case>);

TEST(Result, ConflictCheckValueRefusesTheNewAction)
{
	result_env env;
	probe_context first{ "first" }, second{ "second" };

	EXPECT_EQ(env.store("Work"), 0);
	second.conflict = 7;
	EXPECT_EQ(env.probe(&second), 7);
	EXPECT_EQ(env.probe(&first), 0);
	// The present action's check is asked too.
	first.conflict = 3;
	EXPECT_EQ(env.store("Other"), 3);
	EXPECT_EQ(env.actions(), (std::vector<std::string>{ "store Work", "probe" }));
}

TEST(Result, TotalActionLimit)
{
	result_env env;
	std::vector<std::string> folders;

	// All names are built before the first store, because growing the vector could move short
	// strings and spoil a c_str() pointer taken earlier.
	for (unsigned int i = 0; i < sieve_max_actions; i++)
		folders.push_back("box" + std::to_string(i));
	for (const std::string &folder : folders)
		ASSERT_EQ(env.store(folder.c_str()), 0);
	EXPECT_EQ(env.store("one-too-many"), -1);
	EXPECT_EQ(env.fx.handler.text(),
		  "line 3: error: total number of actions exceeds policy limit.\n");
	// A duplicate is still merged at the limit.
	EXPECT_EQ(env.store("box0"), 1);
	EXPECT_EQ(env.actions().size(), sieve_max_actions);
}

TEST(Result, InstanceLimitNamesTheAction)
{
	result_env env;
	probe_context probes[3] = { { "a" }, { "b" }, { "c" } };

	EXPECT_EQ(sieve_result_add_action(env.renv, &probe_action, NULL, 9, &probes[0], 2), 0);
	EXPECT_EQ(sieve_result_add_action(env.renv, &probe_action, NULL, 9, &probes[1], 2), 0);
	EXPECT_EQ(sieve_result_add_action(env.renv, &probe_action, NULL, 9, &probes[2], 2), -1);
	EXPECT_EQ(env.fx.handler.text(),
		  "line 9: error: number of probe actions exceeds policy limit.\n");
}

TEST(Result, DuplicateGivesItsSideEffectsToThePresentAction)
{
	result_env env;
	struct sieve_side_effects_list *list = sieve_side_effects_list_create(env.result);

	sieve_side_effects_list_add(list, &flagger_effect, (void *)"urgent");
	// Indexing creates the mailbox; without it the store would fail for want of a folder.
	env.fx.boxes()["Work"];
	EXPECT_EQ(env.store("Work"), 0);
	EXPECT_EQ(env.store("Work", list), 1);
	EXPECT_EQ(env.execute(), 1);
	ASSERT_EQ(env.fx.stored("Work"), one_message);
	EXPECT_EQ(env.fx.boxes()["Work"].messages[0].flags, MAIL_FLAGGED);
	EXPECT_EQ(env.fx.boxes()["Work"].messages[0].keywords,
		  (std::vector<std::string>{ "urgent" }));
}

/* Executing */

struct execute_case {
	const char *name;
	// Folders of store actions in order, "!" marking a folder that refuses the copy and "#"
	// one that refuses the commit; "probe:<flags>" adds a probe ("s" fails start, "e" fails
	// execute, "c" fails commit, "k" cancels the keep).
	std::vector<std::string> actions;
	// 1 when all went well, 0 when an action failed but the message was still kept, -2 when that
	// keep failed too.
	int exitcode;
	std::vector<std::string> calls;
	std::string log;
	// Mailboxes with their stored message counts afterwards.
	std::map<std::string, size_t> stored;
};

class ResultExecute : public ::testing::TestWithParam<execute_case> {};

TEST_P(ResultExecute, PhasesAndImplicitKeep)
{
	const execute_case &c = GetParam();
	result_env env;
	std::vector<probe_context> probes;

	// The result is given a pointer to each context, so the vector must not reallocate while
	// probes are added; the number of actions is the most it can need.
	probes.reserve(c.actions.size());
	for (const std::string &action : c.actions) {
		if (action.rfind("probe:", 0) == 0) {
			std::string flags = action.substr(6);

			probes.push_back(probe_context{ "p" });
			probe_context &ctx = probes.back();
			// The whole entry becomes the name, replacing "p": two probes in one row would
			// otherwise pass for duplicates and the second would not be added. It points into the
			// test's parameter, which outlives the run.
			ctx.name = action.c_str();
			ctx.fail_start = flags.find('s') != std::string::npos;
			ctx.fail_execute = flags.find('e') != std::string::npos;
			ctx.fail_commit = flags.find('c') != std::string::npos;
			ctx.cancel_keep = flags.find('k') != std::string::npos;
			ASSERT_EQ(env.probe(&ctx), 0);
			continue;
		}
		std::string folder = action;

		if (folder[0] == '!' || folder[0] == '#') {
			folder = folder.substr(1);
			env.fx.boxes()[folder].fail_copy = action[0] == '!';
			env.fx.boxes()[folder].fail_commit = action[0] == '#';
		} else if (folder != "Missing") {
			// Creates an empty mailbox. "Missing" is left out so that opening it fails.
			env.fx.boxes()[folder];
		}
		ASSERT_EQ(env.store(folder.c_str()), 0);
	}
	EXPECT_EQ(env.execute(), c.exitcode);
	EXPECT_EQ(calls, c.calls);
	EXPECT_EQ(env.fx.handler.text(), c.log);
	for (const auto &[box, count] : c.stored)
		EXPECT_EQ(env.fx.stored(box).size(), count) << box;
}

// A failure in start or execute ends that phase and rolls back what was started. With "!Work",
// "Other", "probe:k", Work's copy fails in execute, Other is aborted and the probe goes from start
// straight to rollback. The keep into INBOX still happens, although the probe is one that cancels
// it on commit. A failed commit does not stop the others: with "#Work", Other keeps its message
// and INBOX gets one as well. In the last row INBOX is logged twice, once for the aborted store
// and once for the failed keep.
INSTANTIATE_TEST_SUITE_P(
	Table, ResultExecute,
	::testing::Values(
		execute_case{ "no actions keeps", {}, 1, {},
			      info_line("stored mail into mailbox 'INBOX'"), { { "INBOX", 1 } } },
		execute_case{ "one store cancels the keep", { "Work" }, 1, {},
			      info_line("stored mail into mailbox 'Work'"),
			      { { "Work", 1 }, { "INBOX", 0 } } },
		execute_case{ "keep and fileinto", { "INBOX", "Work" }, 1, {},
			      info_line("stored mail into mailbox 'INBOX'") +
			      info_line("stored mail into mailbox 'Work'"),
			      { { "Work", 1 }, { "INBOX", 1 } } },
		execute_case{ "an action that leaves the keep", { "probe:" }, 1,
			      { "start probe:", "execute probe:", "commit probe:" },
			      info_line("stored mail into mailbox 'INBOX'"), { { "INBOX", 1 } } },
		execute_case{ "an action that cancels the keep", { "probe:k" }, 1,
			      { "start probe:k", "execute probe:k", "commit probe:k" }, "",
			      { { "INBOX", 0 } } },
		execute_case{ "failed copy rolls back and keeps", { "!Work" }, 0, {},
			      error_line("failed to store into mailbox 'Work': Copy refused") +
			      info_line("stored mail into mailbox 'INBOX'"),
			      { { "Work", 0 }, { "INBOX", 1 } } },
		execute_case{ "second store cannot open its mailbox", { "Work", "Missing" }, 0, {},
			      info_line("store into mailbox 'Work' aborted") +
			      error_line("failed to store into mailbox 'Missing': "
				    "Mailbox doesn't exist: Missing") +
			      info_line("stored mail into mailbox 'INBOX'"),
			      { { "Work", 0 }, { "INBOX", 1 } } },
		execute_case{ "failed execute rolls back actions not executed yet",
			      { "!Work", "Other", "probe:k" }, 0,
			      { "start probe:k", "rollback probe:k ok" },
			      error_line("failed to store into mailbox 'Work': Copy refused") +
			      info_line("store into mailbox 'Other' aborted") +
			      info_line("stored mail into mailbox 'INBOX'"),
			      { { "Work", 0 }, { "Other", 0 }, { "INBOX", 1 } } },
		execute_case{ "failed execute rolls back executed actions",
			      { "Work", "probe:ek" }, 0,
			      { "start probe:ek", "execute probe:ek", "rollback probe:ek failed" },
			      info_line("store into mailbox 'Work' aborted") +
			      info_line("stored mail into mailbox 'INBOX'"),
			      { { "Work", 0 }, { "INBOX", 1 } } },
		execute_case{ "failed start finishes only the started ones",
			      { "probe:k", "probe:sk", "Work" }, 0,
			      { "start probe:k", "start probe:sk", "rollback probe:k ok",
				"rollback probe:sk failed" },
			      info_line("stored mail into mailbox 'INBOX'"),
			      { { "Work", 0 }, { "INBOX", 1 } } },
		execute_case{ "failed commit still commits the others", { "#Work", "Other" }, 0, {},
			      error_line("failed to store into mailbox 'Work': Commit refused") +
			      info_line("stored mail into mailbox 'Other'") +
			      info_line("stored mail into mailbox 'INBOX'"),
			      { { "Work", 0 }, { "Other", 1 }, { "INBOX", 1 } } },
		execute_case{ "failed keep after a failure", { "!Work", "!INBOX" }, -2, {},
			      error_line("failed to store into mailbox 'Work': Copy refused") +
			      info_line("store into mailbox 'INBOX' aborted") +
			      error_line("failed to store into mailbox 'INBOX': Copy refused"),
			      { { "Work", 0 }, { "INBOX", 0 } } }),
	case_name<execute_case>);

TEST(Result, WithoutMailStoreEveryStoreIsSkipped)
{
	result_env env(false);

	EXPECT_EQ(env.store("Work"), 0);
	// The implicit keep is skipped as well, and with no copy saved anywhere the run counts as a
	// failed keep.
	EXPECT_EQ(env.execute(), SIEVE_EXEC_KEEP_FAILED);
	EXPECT_EQ(env.fx.handler.text(), info_line("store into mailbox 'Work' skipped") +
		  info_line("store into mailbox 'INBOX' skipped"));
	EXPECT_FALSE(env.fx.estatus.message_saved);
}

TEST(Result, ActionWithoutStartGetsItsOwnContext)
{
	result_env env;
	probe_context ctx{ "plain" };

	// Cancels the implicit keep, so the two hook calls are all that should happen. The name
	// "plain" in them comes from ctx, which shows that execute and commit got the action's own
	// context.
	ctx.cancel_keep = true;
	EXPECT_EQ(env.probe(&ctx, &plain_action), 0);
	EXPECT_EQ(env.execute(), 1);
	EXPECT_EQ(calls, (std::vector<std::string>{ "execute plain", "commit plain" }));
}

TEST(Result, ExecutionStatus)
{
	{
		result_env env;

		// Work is now the default, so a store into Other saves the message without counting as an
		// attempt at the default save.
		env.fx.senv.default_mailbox = "Work";
		env.fx.boxes()["Work"];
		env.fx.boxes()["Other"];
		EXPECT_EQ(env.store("Other"), 0);
		EXPECT_EQ(env.execute(), 1);
		EXPECT_TRUE(env.fx.estatus.message_saved);
		EXPECT_FALSE(env.fx.estatus.tried_default_save);
		EXPECT_NE(env.fx.estatus.last_storage, nullptr);
	}
	{
		result_env keep;

		keep.fx.senv.default_mailbox = "Work";
		keep.fx.boxes()["Work"];
		EXPECT_EQ(keep.execute(), 1);
		EXPECT_TRUE(keep.fx.estatus.tried_default_save);
		EXPECT_EQ(keep.fx.stored("Work"), one_message);
		EXPECT_EQ(keep.fx.stored("INBOX"), none);
	}
}

TEST(Result, MessageWithoutIdIsUnspecified)
{
	// The empty argument leaves the message without an id; the log then shows a bare word, without
	// angle brackets.
	result_env env(true, test_message(""));

	EXPECT_EQ(env.execute(), 1);
	EXPECT_EQ(env.fx.handler.text(),
		  info_line("stored mail into mailbox 'INBOX'", "unspecified"));
}

TEST(Result, LongNamesAreCut)
{
	// In the log the id is cut to 77 characters and the folder to 125, each plus "...", making 80
	// and 128. Only the log is affected: the store into the 200-character folder succeeds.
	std::string id(100, 'i'), folder(200, 'f');
	result_env env(true, test_message(id));

	env.fx.boxes()[folder];
	EXPECT_EQ(env.store(folder.c_str()), 0);
	EXPECT_EQ(env.execute(), 1);
	EXPECT_EQ(env.fx.handler.text(), info_line("stored mail into mailbox '" +
					      folder.substr(0, 125) + "...'",
					      id.substr(0, 77) + "..."));
}

struct autocreate_case {
	const char *name;
	bool autocreate, autosubscribe;
	int exitcode;
	size_t stored;
	std::string subscriptions;
};

class ResultAutocreate : public ::testing::TestWithParam<autocreate_case> {};

TEST_P(ResultAutocreate, MissingMailbox)
{
	const autocreate_case &c = GetParam();
	result_env env;

	env.fx.senv.mailbox_autocreate = c.autocreate;
	env.fx.senv.mailbox_autosubscribe = c.autosubscribe;
	EXPECT_EQ(env.store("Fresh"), 0);
	EXPECT_EQ(env.execute(), c.exitcode);
	EXPECT_EQ(env.fx.stored("Fresh").size(), c.stored);
	EXPECT_EQ(env.fx.subscriptions(), c.subscriptions);
}

INSTANTIATE_TEST_SUITE_P(
	Table, ResultAutocreate,
	::testing::Values(autocreate_case{ "not allowed", false, false, 0, 0, "" },
			  autocreate_case{ "created", true, false, 1, 1, "" },
			  autocreate_case{ "created and subscribed", true, true, 1, 1, "Fresh\n" }),
	case_name<autocreate_case>);

TEST(Result, NotFoundErrorWithoutAutocreate)
{
	result_env env;

	EXPECT_EQ(env.store("Fresh"), 0);
	EXPECT_EQ(env.execute(), 0);
	// A substring match, as the log also holds the line of the keep that follows the failure.
	EXPECT_THAT(env.fx.handler.text(),
		    ::testing::HasSubstr(error_line("failed to store into mailbox 'Fresh': "
					       "Mailbox doesn't exist: Fresh")));
}

TEST(Result, ImplicitSideEffects)
{
	{
		result_env env;

		// Bound to a kind of action, not to one instance, so it also reaches the store that the
		// implicit keep makes by itself.
		sieve_result_add_implicit_side_effect(env.result, &act_store, &flagger_effect,
						      (void *)"implicit");
		EXPECT_EQ(env.execute(), 1);
		ASSERT_EQ(env.fx.boxes()["INBOX"].messages.size(), 1u);
		EXPECT_EQ(env.fx.boxes()["INBOX"].messages[0].flags, MAIL_FLAGGED);
		EXPECT_EQ(env.fx.boxes()["INBOX"].messages[0].keywords,
			  (std::vector<std::string>{ "implicit" }));
	}
	{
		result_env added;

		added.fx.boxes()["Work"];
		sieve_result_add_implicit_side_effect(added.result, &act_store, &flagger_effect,
						      NULL);
		EXPECT_EQ(added.store("Work"), 0);
		EXPECT_EQ(added.execute(), 1);
		EXPECT_EQ(calls, (std::vector<std::string>{ "flagger" }));
		EXPECT_EQ(added.fx.boxes()["Work"].messages.at(0).flags, MAIL_FLAGGED);
	}
	{
		// After a failure the keep runs without them.
		result_env failed;

		failed.fx.boxes()["Work"].fail_copy = true;
		sieve_result_add_implicit_side_effect(failed.result, &act_store, &flagger_effect,
						      NULL);
		EXPECT_EQ(failed.store("Work"), 0);
		EXPECT_EQ(failed.execute(), 0);
		// The single call belongs to the store into Work, where pre_execute ran before the copy
		// was refused.
		EXPECT_EQ(calls, (std::vector<std::string>{ "flagger" }));
		EXPECT_EQ(failed.fx.boxes()["INBOX"].messages.at(0).flags, (enum mail_flags)0);
	}
}

TEST(Result, InvalidKeywordsStoreWithoutThem)
{
	result_env env;
	struct sieve_side_effects_list *list = sieve_side_effects_list_create(env.result);

	// The space makes the keyword invalid. That costs only the keywords: an error is logged, yet
	// the run returns 1 and the flag set by the same effect stays.
	sieve_side_effects_list_add(list, &flagger_effect, (void *)"not valid");
	env.fx.boxes()["Work"];
	EXPECT_EQ(env.store("Work", list), 0);
	EXPECT_EQ(env.execute(), 1);
	EXPECT_EQ(env.fx.handler.text(), error_line("invalid keywords set for stored message") +
		  info_line("stored mail into mailbox 'Work'"));
	ASSERT_EQ(env.fx.boxes()["Work"].messages.size(), 1u);
	EXPECT_TRUE(env.fx.boxes()["Work"].messages[0].keywords.empty());
	EXPECT_EQ(env.fx.boxes()["Work"].messages[0].flags, MAIL_FLAGGED);
}

TEST(Result, ImplicitKeepAlone)
{
	{
		result_env env;

		EXPECT_EQ(env.store("Work"), 0);
		// Called instead of executing the result: the pending store into Work, whose mailbox does
		// not exist, does not get in the way.
		EXPECT_TRUE(sieve_result_implicit_keep(env.result, &env.fx.msgdata, &env.fx.senv,
						       &env.fx.estatus));
		EXPECT_EQ(env.fx.stored("INBOX"), one_message);
	}
	{
		result_env failing;

		failing.fx.boxes()["INBOX"].fail_copy = true;
		EXPECT_FALSE(sieve_result_implicit_keep(failing.result, &failing.fx.msgdata,
							&failing.fx.senv, &failing.fx.estatus));
	}
}

/* Printing and the rest */

TEST(Result, Print)
{
	{
		result_env env;
		probe_context keeper{ "keeper" };
		struct sieve_side_effects_list *list = sieve_side_effects_list_create(env.result);
		memory_ostream out;

		sieve_side_effects_list_add(list, &flagger_effect, NULL);
		EXPECT_EQ(env.store("Work", list), 0);
		// plain_action has no print hook, so the listing falls back on the action's name, "plain",
		// and the context's name, "keeper", does not appear.
		EXPECT_EQ(env.probe(&keeper, &plain_action), 0);
		// Printing needs no execution. The keep line reads "no" because the pending store would
		// cancel it.
		EXPECT_TRUE(sieve_result_print(env.result, out.stream));
		EXPECT_EQ(out.text(), "\nPerformed actions:\n\n"
			  " * store message in folder: Work\n"
			  "        + flagged\n"
			  " * plain\n"
			  "\nImplicit keep: no\n");
	}
	{
		result_env empty;
		memory_ostream out;

		EXPECT_TRUE(sieve_result_print(empty.result, out.stream));
		EXPECT_EQ(out.text(), "\nPerformed actions:\n\n\nImplicit keep: yes\n");
	}
}

TEST(Result, IterationAndContexts)
{
	result_env env;

	// A NULL iteration is allowed and simply yields nothing, here with a NULL context argument as
	// well.
	EXPECT_EQ(sieve_result_iterate_next(NULL, NULL), nullptr);
	EXPECT_EQ(env.actions(), none);
	EXPECT_EQ(sieve_result_extension_get_context(env.result, &test_extension), nullptr);
	sieve_result_extension_set_context(env.result, &test_extension, env.result);
	EXPECT_EQ(sieve_result_extension_get_context(env.result, &test_extension), env.result);
	// An extension without id keeps nothing.
	sieve_result_extension_set_context(env.result, &comparator_i_octet_extension, env.result);
	EXPECT_EQ(sieve_result_extension_get_context(env.result, &comparator_i_octet_extension),
		  nullptr);
}

TEST(Result, MessageIds)
{
	struct sieve_script_env senv = {};

	senv.hostname = "mx.example.org";

	std::string id1 = sieve_get_new_message_id(&senv);
	std::string id2 = sieve_get_new_message_id(&senv);

	EXPECT_THAT(id1, ::testing::MatchesRegex("<pelmora-sieve-[0-9]+-[0-9]+-[0-9]+@mx\\.example"
						 "\\.org>"));
	// Even two calls in direct succession for one host must not give the same id.
	EXPECT_NE(id1, id2);
}
