// Dropping root privileges as the environment says: groups, root directory, user.
// Anything that would leave more privileges than asked for ends the process.
#include "lib.h"
#include "env-util.h"
#include "restrict-access.h"

#include <ctime>
#include <grp.h>

// Hands the wanted identity over in RESTRICT_ environment variables and applies it to the process.
// restrict_access_set_env writes them; restrict_access_by_env reads them and sets the gids, the
// supplementary groups, the root directory and last the uid, because giving up root also gives up
// the right to do the earlier steps. The gids it finds stay in static variables, so the effective
// gid can later be switched to the privileged group and back.
static gid_t process_primary_gid = (gid_t)-1;
// (gid_t)-1 means there is no privileged group.
static gid_t process_privileged_gid = (gid_t)-1;
// True from a successful switch to the privileged gid until it is dropped again.
static bool process_using_priv_gid = false;

void restrict_access_set_env(const char *user, uid_t uid, gid_t gid,
			     gid_t privileged_gid, const char *chroot_dir,
			     gid_t first_valid_gid, gid_t last_valid_gid,
			     const char *extra_groups)
{
	if (user != NULL && *user != '\0')
		env_put(t_strconcat("RESTRICT_USER=", user, NULL));
	if (chroot_dir != NULL && *chroot_dir != '\0')
		env_put(t_strconcat("RESTRICT_CHROOT=", chroot_dir, NULL));

	env_put(t_strdup_printf("RESTRICT_SETUID=%s", dec2str(uid)));
	env_put(t_strdup_printf("RESTRICT_SETGID=%s", dec2str(gid)));
	if (privileged_gid != (gid_t)-1) {
		env_put(t_strdup_printf("RESTRICT_SETGID_PRIV=%s",
					dec2str(privileged_gid)));
	}
	if (extra_groups != NULL && *extra_groups != '\0') {
		env_put(t_strconcat("RESTRICT_SETEXTRAGROUPS=",
				    extra_groups, NULL));
	}
	// 0 means no limit here. The variable is then left out, and get_user_groups falls back to the
	// widest range.
	if (first_valid_gid != 0) {
		env_put(t_strdup_printf("RESTRICT_GID_FIRST=%s",
					dec2str(first_valid_gid)));
	}
	if (last_valid_gid != 0) {
		env_put(t_strdup_printf("RESTRICT_GID_LAST=%s",
					dec2str(last_valid_gid)));
	}
}

// env_get_id returns unsigned int for both id types, so equal sizes ensure that no id is cut off.
static_assert(sizeof(uid_t) == sizeof(unsigned int) &&
	      sizeof(gid_t) == sizeof(unsigned int));

// The variable as an unsigned decimal uid or gid, or unset_value when it is
// unset or empty. Garbage would read as 0, which means root, so it is fatal.
static unsigned int env_get_id(const char *name, unsigned int unset_value)
{
	const char *value = getenv(name);

	if (value == NULL || *value == '\0')
		return unset_value;
	// strtoul does not reset errno on success, so an older ERANGE would look like an overflow.
	errno = 0;
	unsigned long num = strtoul(value, NULL, 10);
	// strtoul alone would accept a sign or trailing text. Where unsigned long has 64 bits,
	// 4294967296 converts without an error but would become 0 as an unsigned int, which the
	// UINT_MAX test prevents.
	if (!is_numeric(value, '\0') || errno == ERANGE || num > UINT_MAX)
		i_fatal("Invalid number in %s: %s", name, value);
	return (unsigned int)num;
}

static void restrict_gids(gid_t primary_gid, gid_t privileged_gid)
{
	if (privileged_gid != (gid_t)-1) {
		if (getegid() != 0 && getgid() == primary_gid &&
		    getegid() == primary_gid)
			return;
		// The privileged gid becomes the saved gid only. From there setegid can take it up later,
		// even after root is gone.
		if (setresgid(primary_gid, primary_gid, privileged_gid) < 0) {
			i_fatal("setresgid(%s,%s,%s) failed with euid=%s: %m",
				dec2str(primary_gid), dec2str(primary_gid),
				dec2str(privileged_gid), dec2str(geteuid()));
		}
	} else {
		if (getgid() == primary_gid && getegid() == primary_gid)
			return;
		// With root's rights setgid replaces the real, effective and saved gid, so no earlier
		// group is left to return to.
		if (setgid(primary_gid) < 0) {
			i_fatal("setgid(%s) failed with euid=%s, gid=%s, egid=%s: %m",
				dec2str(primary_gid), dec2str(geteuid()),
				dec2str(getgid()), dec2str(getegid()));
		}
	}
}

// The user's supplementary groups within the valid range into gids.
static unsigned int get_user_groups(const char *user, gid_t primary_gid,
				    gid_t privileged_gid, gid_t **gids_r)
{
	gid_t first_gid = env_get_id("RESTRICT_GID_FIRST", 0);
	gid_t last_gid = env_get_id("RESTRICT_GID_LAST", (gid_t)-1);
	gid_t *gids;
	int count;
	unsigned int i, kept = 0;
	bool have_primary = false;

	// This loads the user's groups into the process so that getgroups can read them back. The
	// filtered list takes effect only with the setgroups call in restrict_groups.
	if (initgroups(user, primary_gid) < 0) {
		i_fatal("initgroups(%s, %s) failed: %m",
			user, dec2str(primary_gid));
	}
	// A size of 0 only asks for the number of groups.
	count = getgroups(0, NULL);
	if (count < 0)
		i_fatal("getgroups() failed: %m");
	// room for the primary gid too
	gids = (gid_t *)t_malloc(sizeof(gid_t) * (count + 1));
	count = getgroups(count, gids);
	if (count < 0)
		i_fatal("getgroups() failed: %m");

	for (i = 0; i < (unsigned int)count; i++) {
		if (gids[i] < first_gid || gids[i] > last_gid)
			continue;
		if (gids[i] == primary_gid)
			have_primary = true;
		// Filtering in place works because kept never passes i. With a range of 100 to 200, the
		// gids 50, 100, 300, 150 become 100, 150.
		gids[kept++] = gids[i];
	}
	// The list is never empty. With a privileged group the primary gid is also added if missing,
	// since the effective gid can later move away from it.
	if (kept == 0)
		gids[kept++] = primary_gid;
	else if (!have_primary && privileged_gid != (gid_t)-1)
		gids[kept++] = primary_gid;
	*gids_r = gids;
	return kept;
}

static void restrict_groups(gid_t primary_gid, gid_t privileged_gid)
{
	const char *user = getenv("RESTRICT_USER");
	const char *extra_groups = getenv("RESTRICT_SETEXTRAGROUPS");
	const char *const *names = NULL;
	gid_t *gids;
	unsigned int count, extra_count = 0;

	if (extra_groups != NULL && *extra_groups != '\0') {
		names = t_strsplit_spaces(extra_groups, ", ");
		extra_count = str_array_length(names);
	}

	if (user != NULL && *user != '\0')
		count = get_user_groups(user, primary_gid, privileged_gid, &gids);
	else {
		gids = (gid_t *)t_malloc(sizeof(gid_t));
		gids[0] = primary_gid;
		count = 1;
	}

	if (extra_count > 0) {
		// Allocates room for every extra name; those that turn out to be the primary gid are
		// skipped, so count may end up lower.
		gid_t *all = (gid_t *)t_malloc(sizeof(gid_t) *
					       (count + extra_count));
		memcpy(all, gids, sizeof(gid_t) * count);
		gids = all;
		for (; *names != NULL; names++) {
			gid_t gid;

			// A numeric entry is used directly as a gid, without a lookup in the group database.
			// The valid gid range applies to the user's own groups, not to these.
			if (is_numeric(*names, '\0'))
				gid = (gid_t)strtoul(*names, NULL, 10);
			else {
				struct group *group = getgrnam(*names);
				if (group == NULL) {
					i_fatal("unknown group name in extra_groups: %s",
						*names);
				}
				gid = group->gr_gid;
			}
			if (gid != primary_gid)
				gids[count++] = gid;
		}
	}

	// Replaces the whole supplementary list, including what the process inherited or initgroups
	// loaded.
	if (setgroups(count, gids) < 0) {
		if (errno == EINVAL) {
			i_fatal("setgroups(%s) failed: Too many extra groups",
				extra_groups == NULL ? "" : extra_groups);
		}
		i_fatal("setgroups() failed: %m");
	}
}

static void restrict_chroot(const char *chroot_dir)
{
	const char *home = getenv("HOME");
	time_t now = time(NULL);

	if (home != NULL)
		home = t_strdup(home);
	// load the time zone while its files are still reachable
	(void)localtime(&now);

	if (chroot(chroot_dir) < 0)
		i_fatal("chroot(%s) failed: %m", chroot_dir);
	// the old working directory lies outside the new root, and a relative
	// home would be resolved from there
	if (chdir("/") < 0)
		i_fatal("chdir(/) failed: %m");
	// Failure is only logged, because the process then stays in the new root directory.
	if (home != NULL && *home != '\0' && chdir(home) < 0)
		i_error("chdir(%s) failed: %m", home);
}

static void restrict_uid(uid_t uid, bool disallow_root)
{
	if (uid != 0) {
		// Called as root, setuid changes the real, effective and saved uid together, so the step
		// cannot be undone.
		if (setuid(uid) < 0) {
			i_fatal("setuid(%s) failed with euid=%s: %m",
				dec2str(uid), dec2str(geteuid()));
		}
		// This attempt has to fail. Success would mean root can still be regained, so the process
		// ends.
		if (setuid(0) == 0)
			i_fatal("We couldn't drop root privileges");
	} else if (disallow_root && setuid(0) == 0) {
		i_fatal("Running as root isn't permitted");
	}
}

// Confirms that group 0 is out of reach. It has to run after the uid is dropped, because root
// could always switch to gid 0.
static void check_root_gid(gid_t primary_gid, gid_t privileged_gid)
{
	const char *first = getenv("RESTRICT_GID_FIRST");
	bool first_set = first != NULL && strtol(first, NULL, 10) != 0;

	// Group 0 as the primary or privileged gid is accepted as long as no lower limit is set; a
	// nonzero RESTRICT_GID_FIRST makes the check run anyway.
	if (!first_set && (primary_gid == 0 || privileged_gid == 0))
		return;
	// The good case: neither gid is 0 and the attempt to become group 0 is refused.
	if (getgid() != 0 && getegid() != 0 && setgid(0) < 0)
		return;

	if (primary_gid == 0)
		i_fatal("GID 0 isn't permitted");
	i_fatal("We couldn't drop root group privileges "
		"(wanted=%s, gid=%s, egid=%s)", dec2str(primary_gid),
		dec2str(getgid()), dec2str(getegid()));
}

void restrict_access_by_env(bool disallow_root)
{
	// Read before anything changes. Setting supplementary groups needs privileges, so a process
	// not started as root skips that step.
	bool is_root = geteuid() == 0;
	// An unset uid reads as 0, which makes restrict_uid leave the uid unchanged.
	uid_t uid = env_get_id("RESTRICT_SETUID", 0);
	gid_t primary_gid = env_get_id("RESTRICT_SETGID", (gid_t)-1);

	process_privileged_gid = env_get_id("RESTRICT_SETGID_PRIV", (gid_t)-1);
	// Without a requested gid the current effective one is remembered, so that
	// restrict_access_drop_priv_gid has a group to return to.
	process_primary_gid = primary_gid != (gid_t)-1 ? primary_gid : getegid();
	if (primary_gid != (gid_t)-1 || process_privileged_gid != (gid_t)-1)
		restrict_gids(process_primary_gid, process_privileged_gid);

	T_BEGIN {
		if (is_root)
			restrict_groups(process_primary_gid, process_privileged_gid);

		const char *chroot_dir = getenv("RESTRICT_CHROOT");
		if (chroot_dir != NULL && *chroot_dir != '\0')
			restrict_chroot(t_strdup(chroot_dir));
	} T_END;

	restrict_uid(uid, disallow_root);
	if (uid != 0)
		check_root_gid(process_primary_gid, process_privileged_gid);

	// The readers treat an empty value as unset, so a program started from here does not repeat
	// steps that need root.
	env_put("RESTRICT_USER=");
	env_put("RESTRICT_CHROOT=");
	env_put("RESTRICT_SETUID=");
	// with a privileged group the group settings stay for the processes
	// started later, which need them to switch groups themselves
	if (process_privileged_gid == (gid_t)-1) {
		env_put("RESTRICT_SETGID=");
		env_put("RESTRICT_SETGID_PRIV=");
	}
	env_put("RESTRICT_SETEXTRAGROUPS=");
	env_put("RESTRICT_GID_FIRST=");
	env_put("RESTRICT_GID_LAST=");
}

bool restrict_access_have_priv_gid(void)
{
	return process_privileged_gid != (gid_t)-1;
}

int restrict_access_use_priv_gid(void)
{
	i_assert(!process_using_priv_gid);

	// Having no privileged group is not an error. The flag stays false, so the matching drop does
	// nothing.
	if (process_privileged_gid == (gid_t)-1)
		return 0;
	if (setegid(process_privileged_gid) < 0) {
		i_error("setegid(privileged) failed: %m");
		return -1;
	}
	process_using_priv_gid = true;
	return 0;
}

void restrict_access_drop_priv_gid(void)
{
	if (!process_using_priv_gid)
		return;
	// Failing to enter the privileged group is only reported, but failing to leave it is fatal,
	// since the process would go on with rights it should have given up.
	if (setegid(process_primary_gid) < 0)
		i_fatal("setegid(primary) failed: %m");
	process_using_priv_gid = false;
}
