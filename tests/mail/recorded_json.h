// Reading what the recording fixtures (smtp_recorder.py, upload_recorder.py)
// wrote: one JSON object per line, texts as strings, bytes as hex.
#pragma once

#include <cjson/cJSON.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace dlk::test {

// Each line of the file that parses, turned into a record by parse.
template <class Record, class Parse>
std::vector<Record> readRecordedLines(const std::string& path, Parse parse) {
    std::vector<Record> out;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        cJSON* j = cJSON_Parse(line.c_str());
        if (j != nullptr) out.push_back(parse(j));
        cJSON_Delete(j);
    }
    return out;
}

// The string member key of o, or "" when it is absent or not a string.
inline std::string recordedText(const cJSON* o, const char* key) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : "";
}

inline std::string recordedBytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace dlk::test
