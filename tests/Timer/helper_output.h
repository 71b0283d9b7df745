// The output of a helper program that a test runs (under faketime), read
// line by line while it runs.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace dlk::timer::test {

struct HelperOutput {
    std::string all;  // everything it printed
    int status = -1;  // its wait status; -1 when it could not be started
};

// Runs cmd through the shell and hands every line it prints to onLine as it
// comes (the test may answer, as the step test moves the clock once the
// helper is ready).
inline HelperOutput runHelper(const std::string& cmd,
                              const std::function<void(const char* line)>& onLine) {
    HelperOutput run;
    FILE* out = ::popen(cmd.c_str(), "r");
    if (out == nullptr) return run;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        run.all += line;
        onLine(line);
    }
    run.status = ::pclose(out);
    return run;
}

}  // namespace dlk::timer::test
