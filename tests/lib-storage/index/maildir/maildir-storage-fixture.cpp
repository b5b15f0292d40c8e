// The maildir driver's test storage and its helpers.
#include "lib.h"
#include "maildir-storage-fixture.h"

#include <algorithm>
#include <dirent.h>

// Saves through the base class and then insists that the save step worked, while a failed commit
// shows only as UID 0; listings are sorted because readdir promises no order, and a directory that
// cannot be opened lists as empty.
uint32_t MaildirStorageTest::save(struct mailbox *box, const std::string &text,
				  enum mail_flags flags,
				  const std::vector<const char *> &keywords)
{
	uint32_t uid = DriverStorageTest::save(box, text, flags, keywords);

	EXPECT_EQ(last_save_ret, 0);
	return uid;
}

std::vector<std::string> MaildirStorageTest::list_dir(const std::string &dir)
{
	std::vector<std::string> names;
	DIR *d = opendir((root + "/" + dir).c_str());
	struct dirent *dp;

	if (d == NULL)
		return names;
	while ((dp = readdir(d)) != NULL) {
		if (strcmp(dp->d_name, ".") != 0 && strcmp(dp->d_name, "..") != 0)
			names.push_back(dp->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}
