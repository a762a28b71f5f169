#include "tests/support/dosbox.h"

#include <filesystem>

namespace testsupport {

std::string onpath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + tool;
        if (end > start && exists(candidate)) return candidate;
        start = end + 1;
    }
    return "";
}

RunResult dosboxbatch(const std::string& dosbox, const std::string& folder,
                      const std::vector<std::string>& names, int timeoutseconds) {
    // DOSBox drops its -c commands once a batch file runs, so the batch
    // itself must end with exit.
    std::string batch;
    for (const auto& name : names) batch += name + ".EXE > " + name + ".OUT\r\n";
    batch += "exit\r\n";
    spit(folder + "/RUN.BAT", batch);
    spit(folder + "/dosbox.conf",
         "[sdl]\nfullscreen=false\noutput=surface\n[dosbox]\nmemsize=16\n[cpu]\ncore=auto\ncycles=max\n"
         "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n");
    std::filesystem::create_directories(folder + "/home");
    return run({dosbox, "-conf", folder + "/dosbox.conf", "-c", "mount c " + folder, "-c", "c:", "-c", "RUN.BAT"},
               folder, "", timeoutseconds,
               {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "HOME=" + folder + "/home"});
}

}  // namespace testsupport
