// The recording HTTP server of the upload tests
// (tests/fixtures/upload_recorder.py) and the requests it received.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "mail/fixture_process.h"
#include "mail/recorded_json.h"
#include "support/temp_dir.h"

namespace dlk::test {

struct FormPart {
    std::string name;
    bool hasFilename = false;
    std::string filename;
    std::string bytes;
};

struct RecordedUpload {
    std::string path;
    std::vector<FormPart> parts;
    bool dropped = false;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& p : parts) out.push_back(p.name);
        return out;
    }
    // The bytes of the first part of this name; empty when there is none.
    std::string field(const std::string& name) const {
        for (const auto& p : parts)
            if (p.name == name) return p.bytes;
        return {};
    }
};

class UploadServer {
public:
    // dropFirst: that many requests are answered by closing the connection;
    // the others get the HTTP status `status`.
    explicit UploadServer(const TempDir& dir, int dropFirst = 0, int status = 200)
        : out_(dir / "uploads.jsonl"),
          process_({"/usr/bin/python3", DLK_SOURCE_DIR "/tests/fixtures/upload_recorder.py", out_,
                    "--drop", std::to_string(dropFirst), "--status", std::to_string(status)}) {}

    int port() const { return process_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/log"; }

    std::vector<RecordedUpload> uploads() const {
        return readRecordedLines<RecordedUpload>(out_, parse);
    }

private:
    static RecordedUpload parse(const cJSON* j) {
        RecordedUpload u;
        u.path = recordedText(j, "path");
        u.dropped = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "dropped"));
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(j, "parts")) {
            FormPart p;
            p.name = recordedText(item, "name");
            p.hasFilename = cJSON_IsString(cJSON_GetObjectItemCaseSensitive(item, "filename"));
            p.filename = recordedText(item, "filename");
            p.bytes = recordedBytes(recordedText(item, "hex"));
            u.parts.push_back(p);
        }
        return u;
    }

    std::string out_;
    FixtureProcess process_;
};

}  // namespace dlk::test
