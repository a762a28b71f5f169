/*
 * Finds host tools and runs DOS programs in DOSBox with no screen or sound. A list of program
 * names becomes redirecting command lines, these become a batch file in the caller's folder, and
 * that folder is mounted as drive C:, so whatever the programs write there stays for the caller to
 * read. The launcher source built at the end covers what such a redirect leaves out, a program's
 * standard error.
 */
#include "tests/support/dosbox.h"

#include <filesystem>

namespace testsupport {

std::string onpath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    // An empty entry is skipped, not taken as the current folder. With "/a::/b", start goes 0, 3,
    // 4 and then 7, past the size of 6, which ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + tool;
        if (end > start && exists(candidate)) return candidate;
        start = end + 1;
    }
    return "";
}

// All programs share one DOSBox session, so the timeout covers them together.
RunResult dosboxbatch(const std::string& dosbox, const std::string& folder,
                      const std::vector<std::string>& names, int timeoutseconds) {
    std::vector<std::string> lines;
    for (const auto& name : names) lines.push_back(name + ".EXE > " + name + ".OUT");
    return dosboxlines(dosbox, folder, lines, timeoutseconds);
}

RunResult dosboxlines(const std::string& dosbox, const std::string& folder,
                      const std::vector<std::string>& lines, int timeoutseconds) {
    // DOSBox drops its -c commands once a batch file runs, so the batch
    // itself must end with exit.
    std::string batch;
    for (const auto& line : lines) batch += line + "\r\n";
    batch += "exit\r\n";
    spit(folder + "/RUN.BAT", batch);
    spit(folder + "/dosbox.conf",
         "[sdl]\nfullscreen=false\noutput=surface\n[dosbox]\nmemsize=16\n[cpu]\ncore=auto\ncycles=max\n"
         "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n");
    // A home inside the folder keeps the user's own DOSBox settings out of the run.
    std::filesystem::create_directories(folder + "/home");
    // The -c commands run in order: RUN.BAT is found only once C: is mounted and current.
    return run({dosbox, "-conf", folder + "/dosbox.conf", "-c", "mount c " + folder, "-c", "c:", "-c", "RUN.BAT"},
               folder, "", timeoutseconds,
               {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "HOME=" + folder + "/home"});
}

// Both names land in single-quoted, zero-ended strings, so neither may contain a quote. ES still
// holds the PSP at the start, which the shrink call needs, so it is changed only later. Handle 2
// is redirected before EXEC because the child inherits it. The child's exit code comes back in AL
// and setting AH leaves it intact, so the launcher ends with the same code; a failed DOS call
// before that gives 127 (7Fh).
std::string stderrlauncher(const std::string& child, const std::string& errfile) {
    // EXEC needs free memory, and DOS gives a program all of it: keep 64 KiB
    // from the PSP on, far more than this program's code, data and stack.
    return "        dosseg\n"
           "        .model  small\n"
           "        .stack  256\n"
           "        .data\n"
           "child   db      '" + child + "', 0\n"
           "errname db      '" + errfile + "', 0\n"
           "tail    db      0, 13\n"
           "fcb     db      16 dup (0)\n"
           "params  dw      0\n"
           "        dw      offset tail\n"
           "tailseg dw      0\n"
           "        dw      offset fcb\n"
           "fcbseg1 dw      0\n"
           "        dw      offset fcb\n"
           "fcbseg2 dw      0\n"
           "        .code\n"
           "start:\n"
           "        mov     ax, @data\n"
           "        mov     ds, ax\n"
           "        mov     [tailseg], ax\n"
           "        mov     [fcbseg1], ax\n"
           "        mov     [fcbseg2], ax\n"
           "        mov     bx, 1000h\n"
           "        mov     ah, 4Ah\n"
           "        int     21h\n"
           "        jc      fail\n"
           "        mov     ah, 3Ch\n"
           "        mov     cx, 0\n"
           "        mov     dx, offset errname\n"
           "        int     21h\n"
           "        jc      fail\n"
           "        mov     bx, ax\n"
           "        mov     cx, 2\n"
           "        mov     ah, 46h\n"
           "        int     21h\n"
           "        jc      fail\n"
           "        mov     ax, ds\n"
           "        mov     es, ax\n"
           "        mov     bx, offset params\n"
           "        mov     dx, offset child\n"
           "        mov     ax, 4B00h\n"
           "        int     21h\n"
           "        jc      fail\n"
           "        mov     ah, 4Dh\n"
           "        int     21h\n"
           "        mov     ah, 4Ch\n"
           "        int     21h\n"
           "fail:\n"
           "        mov     ax, 4C7Fh\n"
           "        int     21h\n"
           "        end     start\n";
}

}  // namespace testsupport
