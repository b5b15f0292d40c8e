// Search arguments from IMAP SEARCH keys: building and simplifying a query of many keys,
// so parser cost and tree rewriting can be told apart.
#include "lib.h"
#include "istream.h"
#include "imap-parser.h"
#include "mail-search-build.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Parses a generated query once, before timing starts, and then converts the same parsed arguments
// into a search tree on each pass. The two benchmarks differ in the simplify call alone, so
// subtracting their times gives its cost. The library must be initialised before a parsed_query is
// built, and the static flag lets both benchmarks ask for that.
void lib_init_once()
{
	static bool initialized = false;

	if (!initialized) {
		lib_init();
		initialized = true;
	}
}

// Groups of flag, header, size, date and nested OR / NOT keys.
std::string make_query(unsigned int groups)
{
	std::string query;

	for (unsigned int i = 0; i < groups; i++) {
		// For i = 2 the group contains LARGER 200 and UID 1:12,20:*. From i = 10 on the two UID
		// ranges overlap.
		query += "OR SEEN (DELETED FROM user" + std::to_string(i) +
			"@example.com) NOT (LARGER " + std::to_string(i * 100) +
			" OR ANSWERED DRAFT) SINCE 1-Feb-2020 UID 1:" +
			std::to_string(i + 10) + ",20:* ";
	}
	return query;
}

// Owns the text, stream and parser behind args, so args may be used only while this object lives.
class parsed_query {
public:
	explicit parsed_query(const std::string &text) : text(text)
	{
		// this->text names the member, not the parameter it shadows, so the stream reads bytes
		// that last as long as the object.
		input = i_stream_create_from_data(this->text.data(), this->text.size());
		parser = imap_parser_create(input, NULL, this->text.size() + 1);
		(void)i_stream_read(input);
		(void)imap_parser_finish_line(parser, 0, (enum imap_parser_flags)0, &args);
	}
	~parsed_query()
	{
		// The parser reads from the stream, so it goes first.
		imap_parser_destroy(&parser);
		i_stream_unref(&input);
	}
	const struct imap_arg *args = NULL;

private:
	std::string text;
	struct istream *input;
	struct imap_parser *parser;
};

void BM_SearchBuild(benchmark::State &state)
{
	lib_init_once();
	parsed_query query(make_query(state.range(0)));
	struct mail_search_args *args;
	const char *error;

	// The T_BEGIN frame releases temporary allocations after each pass instead of letting them
	// pile up.
	for (auto _ : state) T_BEGIN {
		if (mail_search_build_from_imap_args(query.args, NULL, &args, &error) < 0)
			state.SkipWithError(error);
		else
			mail_search_args_unref(&args);
	} T_END;
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SearchBuild)->Arg(10)->Arg(1000);

void BM_SearchBuildSimplify(benchmark::State &state)
{
	lib_init_once();
	parsed_query query(make_query(state.range(0)));
	struct mail_search_args *args;
	const char *error;

	for (auto _ : state) T_BEGIN {
		if (mail_search_build_from_imap_args(query.args, NULL, &args, &error) < 0) {
			state.SkipWithError(error);
		} else {
			// Simplifying changes the tree in place, so each pass needs a newly built one.
			mail_search_args_simplify(args);
			mail_search_args_unref(&args);
		}
	} T_END;
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SearchBuildSimplify)->Arg(10)->Arg(1000);

}
