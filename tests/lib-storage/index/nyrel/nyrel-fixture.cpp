// Reading a nyrel mailbox directory behind the driver's back.
#include "nyrel-fixture.h"

#include <dirent.h>

// The names in the directory other than "." and "..".
static std::vector<std::string> dir_entries(const std::string &path)
{
	std::vector<std::string> names;
	DIR *dir = opendir(path.c_str());

	// EXPECT only records the failure and the run goes on, so the loop and closedir check for null
	// themselves and the caller gets an empty list.
	EXPECT_NE(dir, nullptr) << path;
	while (dir != nullptr) {
		struct dirent *d = readdir(dir);
		if (d == nullptr)
			break;
		if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
			names.push_back(d->d_name);
	}
	if (dir != nullptr)
		closedir(dir);
	return names;
}

std::map<uint32_t, std::string> NyrelTest::message_files(const std::string &name)
{
	std::map<uint32_t, std::string> files;
	uint32_t uid;

	for (const std::string &n : dir_entries(box_dir(name))) {
		// The call also fills in uid from the name, so "2." is stored under key 2.
		if (nyrel_is_uid_fname(n.c_str(), &uid))
			files[uid] = read_file(box_dir(name) + "/" + n);
	}
	return files;
}

// Names come in readdir's order, which is unspecified, so sort them before comparing several.
std::vector<std::string> NyrelTest::other_files(const std::string &name)
{
	std::vector<std::string> names;
	uint32_t uid;

	for (const std::string &n : dir_entries(box_dir(name))) {
		// Only the prefix's length is compared, so the index's ".log" and ".cache" files are left
		// out too.
		if (!nyrel_is_uid_fname(n.c_str(), &uid) &&
		    n.compare(0, strlen(NYREL_INDEX_PREFIX), NYREL_INDEX_PREFIX) != 0)
			names.push_back(n);
	}
	return names;
}
