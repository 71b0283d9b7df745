/*
 * Builds a backup report's time text, mail subject and HTML body by plain string assembly from the
 * caller's ReportFacts, with null texts shown as empty.
 */
#include "log/log_backup_report.h"

#include <cstdio>

namespace dlk::log {

namespace {

constexpr const char* kHead =
    "<html><body>\r\n<p><span style=\"font-size:24px;\"><strong>Summary "
    "information</strong></span><span style=\"font-size:24px;\">:</span></p><p><br "
    "/></p><p><table style=\"width:35%;\" cellpadding=\"2\" cellspacing=\"0\" border=\"1\" "
    "bordercolor=\"#000000\"><tbody>";
constexpr const char* kTail = "</tbody></table></p></body></html>\r\n";

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

void row(std::string& out, const char* label, const std::string& value) {
    out += "<tr><td><b>";
    out += label;
    out += "</b><br /></td><td>";
    out += value;
    out += "<br /></td></tr>";
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024-01". The usual result is
// 19 characters long, well inside the buffer.
std::string reportDatetime(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                  static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                  static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
    return text;
}

// A null field leaves its brackets in place: procName "cam" with no serial gives "Log
// [cam]-[]-[...]", so the positions of the parts stay fixed.
std::string reportSubject(const ReportFacts& f) {
    return std::string("Log [") + orEmpty(f.procName) + "]-[" + orEmpty(f.cpuSerial) + "]-[" +
           orEmpty(f.datetime) + "]";
}

std::string reportBody(const ReportFacts& f) {
    // "0x", eight digits and the NUL take 11 bytes; a mask of 0x83 prints as 0x00000083.
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%08X", f.levelMask);
    // kHead leaves the table body open and kTail closes it, so every row has to be added between
    // the two.
    std::string out = kHead;
    row(out, "Items", std::to_string(f.index));
    row(out, "Process PID", std::to_string(f.pid));
    row(out, "Process Name", orEmpty(f.procName));
    row(out, "CPU ID", orEmpty(f.cpuId));
    row(out, "Serial", orEmpty(f.cpuSerial));
    row(out, "Mac Address", orEmpty(f.mac));
    row(out, "File Checksum", orEmpty(f.checksum));
    row(out, "Log Level", mask);
    row(out, "Datetime", orEmpty(f.datetime));
    out += kTail;
    return out;
}

}  // namespace dlk::log
