// The Unicorn engine in a build without it (WebAssembly): asking for it is
// a failure like any other, never a silent run on our own CPU.
#include "common/failure.h"
#include "dosrun/dosrun.h"

namespace dosrun {

std::unique_ptr<Machine> makeunicorn(const std::string&) {
    throw common::Failure("dosrun: the Unicorn engine is not part of this build\n");
}

}  // namespace dosrun
