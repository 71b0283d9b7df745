// The texts of one backup report: the mail subject and the HTML summary of
// the process's identity, the archive's checksum, the level mask and the
// time of the pass. Both are byte for byte what log readers and their mail
// filters expect.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace dlk::log {

struct ReportFacts {
    std::uint32_t index;
    int pid;
    const char* procName;
    const char* cpuId;
    const char* cpuSerial;
    const char* mac;
    const char* checksum;  // MD5 text of the archive; null shows as empty
    std::uint32_t levelMask;
    const char* datetime;  // "YYYY-MM-DD hh:mm:ss"
};

// "%04u-%02u-%02u %02u:%02u:%02u" of the local time of `now`.
std::string reportDatetime(std::time_t now);

// "Log [procName]-[cpuSerial]-[datetime]".
std::string reportSubject(const ReportFacts& facts);

// The HTML summary: a head, nine table rows in fixed order, a tail.
std::string reportBody(const ReportFacts& facts);

}  // namespace dlk::log
