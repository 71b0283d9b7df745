// The commands of dlkctl. Each takes the arguments after its name (the
// shared options already removed) and returns the exit status, or throws
// UsageError / Failure (see cli.h).
#pragma once

#include <string>

#include "tools/dlkctl/cli.h"

namespace dlk::tools {

int runModules(Args& args, const Common& common);
int runLogcat(Args& args, const Common& common);
int runMonitor(Args& args, const Common& common);
int runSend(Args& args, const Common& common);
int runBroadcast(Args& args, const Common& common);
int runListen(Args& args, const Common& common);
int runDownload(Args& args, const Common& common);
int runCall(Args& args, const Common& common);
int runLoglevel(Args& args, const Common& common);
int runLogudp(Args& args, const Common& common);
int runWait(Args& args, const Common& common);

// The help text of a command (nullptr for an unknown one) and of the tool.
const char* commandHelp(const char* command);
const char* toolHelp();

}  // namespace dlk::tools

namespace dlk::tools {
// The meaning of a download's completion status, in words.
std::string downloadStatusText(int status);
}  // namespace dlk::tools
