// Expansion of a leading "~" or "~user" in paths to a home directory.
// Expanded paths are data-stack strings; a path without a leading tilde is left as it is.
#ifndef HOME_EXPAND_H
#define HOME_EXPAND_H

// 0 (also when nothing needed expanding), or -1 when the home directory is
// unknown; *path is then left unchanged.
int home_try_expand(const char **path);
// The expanded path, or path itself when expansion failed.
const char *home_expand(const char *path);
// "~" and "~/..." relative to the given home; anything else unchanged.
const char *home_expand_tilde(const char *path, const char *home);

#endif
