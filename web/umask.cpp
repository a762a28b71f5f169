// This WebAssembly runtime starts every program with a umask of 0777 where a
// shell gives 022, so a file made as the command line makes it (a temporary
// file given the mode fopen would give, then renamed) would get no permission
// bits and could not be read back. Each stage starts as from a shell.
#include <sys/stat.h>

namespace {

const bool shellumask = (umask(022), true);

}  // namespace
