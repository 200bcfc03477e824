#pragma once
// Folders made with their mode whatever the umask, and opened only where no other user could have
// made them, or could change them or where they lead.
#include <sys/types.h>

#include <string>

namespace nuvl::Utilities::Folders {

// Gives the file or folder open as fd (O_PATH will do) exactly mode, without following a symlink.
bool SetMode(int fd, mode_t mode);

// One rule for every folder these open: each folder reached, from / on, must be owned by this user
// or root and writable by no one else. A symlink is followed only when this user or root owns it,
// and what it leads to is checked as any folder, so that only they decide where a path goes.
// Others may write a folder of root's with the sticky bit (as /tmp is) where one is passed through
// on the way, for they may add entries there but not replace ours; never a folder of relative, nor
// one that a symlink in its place leads to. Why, on failure, names the path as reached and what is
// wrong. At most 40 symlinks are followed, as the kernel does.

// Opens the folder at path (empty: "/"; relative: from the working folder, whose folders are
// checked too), every folder of it passed through on the way. Answers an O_PATH descriptor, or -1
// with why set.
int OpenTrusted(const std::string& path, std::string& why);

// Opens the folder base/relative, base as OpenTrusted opens it; the folders of relative, and where
// a symlink in place of one leads, are the service's own. Each that is missing is made with mode,
// the last folder of a symlink's target too (the link's owner put it there for this folder), but
// not the folders on the way to it. Answers an O_PATH descriptor of the last folder, or -1 with why
// set.
int Open(const std::string& base, const std::string& relative, mode_t mode, std::string& why);

}  // namespace nuvl::Utilities::Folders
