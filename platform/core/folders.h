#pragma once
// Folders made with their mode whatever the umask, and opened only where no other user could have
// made them, or could change them or where they lead.
#include <sys/types.h>

#include <string>

namespace nuvl::Utilities::Folders {

// Gives the file or folder open as fd (O_PATH will do) exactly mode, without following a symlink.
bool SetMode(int fd, mode_t mode);

// Opens the folder at path (empty: "/") only when it and every folder above it are owned by this
// user or root and writable by no one else, save a folder of root's with the sticky bit (as /tmp
// is), where others may add entries but not replace ours. A symlink on the way is followed only
// when this user or root owns it. Answers an O_PATH descriptor, or -1 with why naming the folder.
int OpenTrusted(const std::string& path, std::string& why);

// Opens the folder base/relative, base as OpenTrusted opens it, making each missing folder of
// relative with mode. Each folder of relative must be a folder, not a symlink, owned by this user
// or root and writable by no one else; why then names the one that is not. Answers an O_PATH
// descriptor of the last folder, or -1 with why set.
int Open(const std::string& base, const std::string& relative, mode_t mode, std::string& why);

}  // namespace nuvl::Utilities::Folders
