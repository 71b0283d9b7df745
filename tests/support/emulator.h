// Running the programs a test starts in a cross build. There the test itself
// runs under an emulator (qemu-user), and so must every program of the same
// target that it starts (the test module, dlkctl, helpers); host programs
// (python3, nginx, dbus-daemon) run as they are. The emulator's command line
// is the build's BUILD_DIR/target-emulator (one word per line, written by
// cmake/DlkTesting.cmake), or DLK_TEST_EMULATOR (words separated by spaces)
// when set; a native build has neither, and every function here leaves the
// command as it is.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dlk::testing {

// The ELF machine this test was built for.
constexpr std::uint16_t kOwnMachine =
#if defined(__aarch64__)
    EM_AARCH64;
#elif defined(__arm__)
    EM_ARM;
#elif defined(__x86_64__)
    EM_X86_64;
#elif defined(__i386__)
    EM_386;
#else
    EM_NONE;
#endif

inline std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    if (const char* e = std::getenv("DLK_TEST_EMULATOR")) {
        std::istringstream in(e);
        for (std::string w; in >> w;) words.push_back(w);
        return words;
    }
#ifdef DLK_BINARY_DIR
    std::ifstream in(DLK_BINARY_DIR "/target-emulator");
    for (std::string w; std::getline(in, w);) {
        if (!w.empty()) words.push_back(w);
    }
#endif
    return words;
}

// True when `path` is an ELF program built for this test's own machine.
inline bool isOwnMachineProgram(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    unsigned char h[20] = {};
    if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return false;
    if (std::memcmp(h, ELFMAG, SELFMAG) != 0) return false;
    // e_machine follows e_type, in the file's own byte order.
    const bool little = h[EI_DATA] == ELFDATA2LSB;
    const std::uint16_t machine = little ? static_cast<std::uint16_t>(h[18] | (h[19] << 8))
                                         : static_cast<std::uint16_t>((h[18] << 8) | h[19]);
    return machine == kOwnMachine;
}

// argv, preceded by the emulator when argv[0] is a program of this target.
inline std::vector<std::string> targetCommand(std::vector<std::string> argv) {
    if (argv.empty() || !isOwnMachineProgram(argv[0])) return argv;
    std::vector<std::string> cmd = emulatorWords();
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

// The same for a shell command line: the emulator's words (quoted) and a
// space, or nothing; put it before the target program's name.
inline std::string targetShellPrefix() {
    std::string out;
    for (const std::string& w : emulatorWords()) out += "'" + w + "' ";
    return out;
}

}  // namespace dlk::testing
