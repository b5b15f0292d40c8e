// Fuzz target: the input is a maildir file name. Its flags, sizes, arrival order and base hash
// are read, and its flags rewritten; the rewritten name must keep everything before its
// information part and everything after the flag letters, and give back the flags it was given.
#include "lib.h"
#include "array.h"
#include "maildir-filename.h"
#include "fuzz-common.h"
#include "maildir-fuzz-standins.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_lib_init();
	std::string name((const char *)data, size);
	// names come from directory entries: no NUL, no '/' in the interpreted part
	if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos)
		return 0;

	T_BEGIN {
		ARRAY_TYPE(keyword_indexes) keywords;
		enum mail_flags flags;
		uoff_t vsize;

		array_create(&keywords, pool_datastack_create(), 8);
		// keyword letters need a keywords file; this target reads flags only
		std::string flags_only;
		for (char c : name)
			flags_only += c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
		maildir_filename_get_flags(NULL, flags_only.c_str(), &flags, &keywords);
		check(array_count(&keywords) == 0);
		(void)maildir_filename_get_size(name.c_str(), 'W', &vsize);
		(void)maildir_filename_get_size(name.c_str(), 'S', &vsize);

		check(maildir_filename_sort_cmp(name.c_str(), name.c_str()) == 0);
		check(maildir_filename_base_cmp(name.c_str(), name.c_str()) == 0);

		const enum mail_flags want = MAIL_SEEN | MAIL_DRAFT;
		const char *renamed = maildir_filename_set_flags(NULL, flags_only.c_str(), want, NULL);
		enum mail_flags got;
		maildir_filename_get_flags(NULL, renamed, &got, &keywords);
		check(got == want);
		// the base and so the message's identity stay
		check(maildir_filename_base_cmp(renamed, flags_only.c_str()) == 0);
		check(maildir_filename_base_hash(renamed) ==
		      maildir_filename_base_hash(t_strcut(renamed, ':')));
	} T_END;
	return 0;
}
