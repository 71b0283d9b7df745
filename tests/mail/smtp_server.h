// The recording SMTP server of the mail tests (tests/fixtures/smtp_recorder.py)
// and the messages it accepted, read back from its JSON-lines file.
#pragma once

#include <cjson/cJSON.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "mail/fixture_process.h"
#include "mail/recorded_json.h"
#include "support/temp_dir.h"

namespace dlk::test {

struct RecordedAttachment {
    std::string name;
    std::string type;
    std::string bytes;
};

struct RecordedMail {
    std::string mailFrom;
    std::vector<std::string> rcpt;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType;
    bool hasHtml = false;
    std::string html;
    std::string htmlType;
    std::vector<RecordedAttachment> attachments;
    bool tls = false;
    std::string user;

    // The value of the first header of this name, empty when there is none.
    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
    std::vector<std::string> headerNames() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

struct SmtpServerOptions {
    std::string auth;  // "user:password" to require a login
    std::string cert;  // with key: offer STARTTLS
    std::string key;
};

// The lines of a fixture's command log: one SMTP verb per line.
inline std::vector<std::string> readCommandLog(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class SmtpServer {
public:
    SmtpServer(const TempDir& dir, const SmtpServerOptions& opt = {})
        : out_(dir / "mails.jsonl"),
          commands_(dir / "commands.log"),
          process_(argv(out_, commands_, opt)) {}

    int port() const { return process_.port(); }
    void stop() { process_.stop(); }

    std::vector<RecordedMail> mails() const { return readRecordedLines<RecordedMail>(out_, parse); }
    // The verb of every command the server received, in order.
    std::vector<std::string> commands() const { return readCommandLog(commands_); }

private:
    static std::vector<std::string> argv(const std::string& out, const std::string& commands,
                                         const SmtpServerOptions& opt) {
        std::vector<std::string> a = {"/usr/bin/python3",
                                      DLK_SOURCE_DIR "/tests/fixtures/smtp_recorder.py", out,
                                      "--commands", commands};
        if (!opt.auth.empty()) a.insert(a.end(), {"--auth", opt.auth});
        if (!opt.cert.empty()) a.insert(a.end(), {"--tls", opt.cert, opt.key});
        return a;
    }

    static RecordedMail parse(const cJSON* j) {
        RecordedMail m;
        m.mailFrom = recordedText(j, "mail_from");
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(j, "rcpt_tos")) {
            if (cJSON_IsString(item)) m.rcpt.emplace_back(item->valuestring);
        }
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(j, "headers")) {
            const cJSON* k = cJSON_GetArrayItem(item, 0);
            const cJSON* v = cJSON_GetArrayItem(item, 1);
            if (cJSON_IsString(k) && cJSON_IsString(v))
                m.headers.emplace_back(k->valuestring, v->valuestring);
        }
        m.contentType = recordedText(j, "content_type");
        const cJSON* html = cJSON_GetObjectItemCaseSensitive(j, "html");
        m.hasHtml = cJSON_IsString(html);
        if (m.hasHtml) m.html = html->valuestring;
        m.htmlType = recordedText(j, "html_type");
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(j, "attachments")) {
            m.attachments.push_back({recordedText(item, "name"), recordedText(item, "type"),
                                     recordedBytes(recordedText(item, "hex"))});
        }
        m.tls = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "tls"));
        m.user = recordedText(j, "user");
        return m;
    }

    std::string out_;
    std::string commands_;
    FixtureProcess process_;
};

// A plain SMTP server (tests/fixtures/smtp_staller.py) that goes silent at
// one stage: "greeting", "ehlo", "auth", "mail", "rcpt", "data", "body" or
// "end" (after the mail text).
class StallingSmtpServer {
public:
    // hearsQuit: silent after the login, the server still answers the QUIT
    // that the client sends once it has given up, so the client's give-up
    // ends there instead of waiting the reply bound once more for that answer.
    StallingSmtpServer(const TempDir& dir, const std::string& stage, bool hearsQuit = false)
        : commands_(dir / "commands.log"), process_(arguments(stage, commands_, hearsQuit)) {}

    int port() const { return process_.port(); }
    std::vector<std::string> commands() const { return readCommandLog(commands_); }

private:
    static std::vector<std::string> arguments(const std::string& stage, const std::string& commands,
                                              bool hearsQuit) {
        std::vector<std::string> args{
            "/usr/bin/python3", DLK_SOURCE_DIR "/tests/fixtures/smtp_staller.py", stage, commands};
        if (hearsQuit) args.emplace_back("hears-quit");
        return args;
    }

    std::string commands_;
    FixtureProcess process_;
};

}  // namespace dlk::test
