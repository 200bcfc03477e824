#pragma once
// Folders made with their mode whatever the umask, and opened without following a symlink where
// what is found there must be trusted.
#include <sys/types.h>

#include <string>

namespace nuvl::Utilities::Folders {

// Gives the file or folder open as fd (O_PATH will do) exactly mode, without following a symlink.
bool SetMode(int fd, mode_t mode);

// Opens the folder base/relative, making each missing folder of relative with mode. base is taken
// as it is. With trusted, each folder of relative must be a folder, not a symlink, owned by this
// user or root and writable by no one else; why then names the one that is not. Answers an
// O_PATH descriptor of the last folder, or -1 with why set.
int Open(const std::string& base, const std::string& relative, mode_t mode, bool trusted, std::string& why);

}  // namespace nuvl::Utilities::Folders
