#include "Framework/Network/smtp.h"

#include <curl/curl.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Framework/Network/smtp_message.h"
#include "Framework/Network/transport_policy.h"
#include "common/library_log.h"
#include "dlk_host.h"

namespace dlk::net {

namespace {

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl's global state for the length of one send. The count is libcurl's
// own, so this nests with the transfer engine's InetInit / InetUnInit; the
// libcurl in use is thread-safe in this respect (CURL_VERSION_THREADSAFE).
class CurlGlobal {
public:
    CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    ~CurlGlobal() {
        if (ok_) curl_global_cleanup();
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

private:
    bool ok_;
};

// Port 465 is the SMTP-over-TLS port: TLS from the first byte.
constexpr unsigned kImplicitTlsPort = 465;
// A server that stops answering must not block the caller (the backup
// worker among them) for ever: whatever stage it stalls at, the send fails
// within 60 s.
//  - The connection, up to and including the greeting, the TLS handshake
//    and the login, gets 30 s.
//  - Each later reply of the server (to MAIL, RCPT, DATA and the end of the
//    mail text) must arrive within 25 s. libcurl then sends QUIT and waits
//    as long again for its answer before it closes, so this stage fails
//    within 50 s.
//  - The mail text itself fails when no byte of it moves for 50 s; libcurl
//    measures the speed over its last five seconds, so within about 56 s.
constinit std::atomic<long> g_connectSeconds{30};
constinit std::atomic<long> g_replySeconds{25};
constinit std::atomic<long> g_stallSeconds{50};

// The setting that lets a password travel over a plain connection (for a
// relay on the device's own network that speaks no TLS).
constexpr const char* kAllowPlainAuthKey = "Global.Inet.SmtpAllowPlainAuth";

bool missing(const char* s) { return s == nullptr || *s == '\0'; }
const char* shown(const char* s) { return s == nullptr ? "NULL" : s; }

int checkInputs(const MailRequest& r) {
    const SmtpConfig* c = r.pConfig;
    if (c == nullptr) {
        DLK_LOGE("Input Param pConfig = NULL\n");
        return kMailBadInput;
    }
    if (missing(c->pPassword)) {
        // Only reached when the password is absent or empty: nothing secret shows.
        DLK_LOGE("Input Param Error: pConfig->pPassword = [%s]\n", shown(c->pPassword));
        return kMailBadInput;
    }
    if (missing(c->pUserName)) {
        DLK_LOGE("Input Param Error: pConfig->pUserName = [%s]\n", shown(c->pUserName));
        return kMailBadInput;
    }
    if (missing(c->pServer)) {
        DLK_LOGE("Input Param Error: pConfig->pServer = [%s]\n", shown(c->pServer));
        return kMailBadInput;
    }
    if (r.pFrom == nullptr) {
        DLK_LOGE("Input Param pFrom = NULL\n");
        return kMailBadInput;
    }
    if (r.pTo == nullptr && r.pCc == nullptr) {
        DLK_LOGE("Input Param pTo = %p, pCc = %p\n", static_cast<const void*>(r.pTo),
                 static_cast<const void*>(r.pCc));
        return kMailBadInput;
    }
    return kMailSent;
}

std::vector<std::string> listOf(const char** list) {
    std::vector<std::string> out;
    for (const char** p = list; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
    return out;
}

// Appends one text to a libcurl list; false when libcurl could not allocate.
bool append(Slist& list, const std::string& text) {
    curl_slist* head = curl_slist_append(list.get(), text.c_str());
    if (head == nullptr) return false;
    (void)list.release();
    list.reset(head);
    return true;
}

// The server's URL; an IPv6 literal goes in brackets. The port is the
// caller's iPort widened with its sign, so a negative value becomes a port
// that no URL accepts and the send fails.
CURLUcode buildUrl(const SmtpConfig& c, Url& url) {
    unsigned port = static_cast<unsigned>(static_cast<int>(c.iPort));
    url.reset(curl_url());
    if (!url) return CURLUE_OUT_OF_MEMORY;
    std::string host(c.pServer);
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    CURLUcode rc =
        curl_url_set(url.get(), CURLUPART_SCHEME, port == kImplicitTlsPort ? "smtps" : "smtp", 0);
    if (rc == CURLUE_OK) rc = curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0);
    if (rc == CURLUE_OK)
        rc = curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0);
    return rc;
}

// Everything one transfer needs. libcurl keeps pointers into these until
// the easy handle is gone, so the handle is declared last and so destroyed
// first; the MIME tree goes right after it, as libcurl requires.
struct Message {
    Slist recipients;
    Slist headers;
    Url url;
    Mime mime;
    Easy easy;
    char error[CURL_ERROR_SIZE] = {};
};

// Builds headers, recipients and the MIME body. Returns kMailSent or
// kMailNotBuilt, having logged the cause of the latter.
int buildMessage(const MailRequest& r, const char* subject, const char* body, Message& m) {
    std::vector<std::string> to = listOf(r.pTo);
    std::vector<std::string> cc = listOf(r.pCc);
    bool unsafe = !smtp::isSafeAddress(r.pFrom);
    for (const auto& a : to) unsafe = unsafe || !smtp::isSafeAddress(a);
    for (const auto& a : cc) unsafe = unsafe || !smtp::isSafeAddress(a);
    if (unsafe) {
        // A line break would end the SMTP command early and let the rest act
        // as a command of its own; a '>' would close the address and pass the
        // rest to the server as command parameters. The address itself is
        // not logged: it would carry the same characters into the log.
        DLK_LOGE("Mail Address Holds '<', '>' Or A Control Character\n");
        return kMailNotBuilt;
    }
    for (const char** p = r.pAttach; p != nullptr && *p != nullptr; ++p) {
        if (smtp::hasControlCharacter(*p)) {
            // The file's base name becomes a MIME header parameter: a line
            // break there would start headers of the caller's choosing.
            DLK_LOGE("Attach File Name Holds A Control Character\n");
            return kMailNotBuilt;
        }
    }

    m.easy.reset(curl_easy_init());
    if (m.easy) m.mime.reset(curl_mime_init(m.easy.get()));
    if (!m.easy || !m.mime) {
        DLK_LOGE("Create Quickmail Object Error\n");
        return kMailNotBuilt;
    }

    bool ok = true;
    for (const auto& a : to) ok = ok && append(m.recipients, a);
    for (const auto& a : cc) ok = ok && append(m.recipients, a);

    std::string from(r.pFrom);
    ok = ok && append(m.headers, smtp::dateHeader(std::time(nullptr)));
    ok = ok && append(m.headers, smtp::addressHeader("From", {from}));
    if (!to.empty()) ok = ok && append(m.headers, smtp::addressHeader("To", to));
    if (!cc.empty()) ok = ok && append(m.headers, smtp::addressHeader("Cc", cc));
    ok = ok && append(m.headers, smtp::subjectHeader(subject));
    ok = ok && append(m.headers, "Importance: Low");
    ok = ok && append(m.headers, "X-Priority: 5");
    ok = ok && append(m.headers, "X-MSMail-Priority: Low");

    // The HTML body first, quoted-printable so that no line of it can be too
    // long for the server; curl_mime_data copies the text.
    curl_mimepart* part = ok ? curl_mime_addpart(m.mime.get()) : nullptr;
    ok = part != nullptr && curl_mime_data(part, body, CURL_ZERO_TERMINATED) == CURLE_OK &&
         curl_mime_type(part, "text/html; charset=UTF-8") == CURLE_OK &&
         curl_mime_encoder(part, "quoted-printable") == CURLE_OK;
    if (!ok) {
        DLK_LOGE("Create Quickmail Object Error\n");
        return kMailNotBuilt;
    }

    // Attachments in list order under their base names; libcurl chooses the
    // type. A file that cannot be read fails the mail instead of sending it
    // without the attachment.
    for (const char** p = r.pAttach; p != nullptr && *p != nullptr; ++p) {
        part = curl_mime_addpart(m.mime.get());
        if (part == nullptr) {
            DLK_LOGE("Create Quickmail Object Error\n");
            return kMailNotBuilt;
        }
        if (curl_mime_filedata(part, *p) != CURLE_OK) {
            DLK_LOGE("Attach File Error: %s\n", *p);
            return kMailNotBuilt;
        }
        if (curl_mime_encoder(part, "base64") != CURLE_OK) {
            DLK_LOGE("Create Quickmail Object Error\n");
            return kMailNotBuilt;
        }
    }
    return kMailSent;
}

// Replies of the server are never shown anywhere.
std::size_t discardCb(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// A password is sent only over TLS unless the setting allows plain login.
// Without a password, TLS is still used whenever the server offers it.
long tlsLevel(const SmtpConfig& c) {
    if (missing(c.pPassword) || CfgGetBoolValue(kAllowPlainAuthKey, 0) != 0) return CURLUSESSL_TRY;
    return CURLUSESSL_ALL;
}

int sendMail(const MailRequest& r) {
    int rc = checkInputs(r);
    if (rc != kMailSent) return rc;
    const char* subject = r.pSubject != nullptr ? r.pSubject : "";
    const char* body = r.pBody != nullptr ? r.pBody : "";
    const SmtpConfig& c = *r.pConfig;

    CurlGlobal global;
    Message m;
    rc = buildMessage(r, subject, body, m);
    if (rc != kMailSent) return rc;

    if (m.recipients == nullptr) {
        // SMTP has no mail without a recipient: every server refuses one, and
        // libcurl would run a different command instead and report success.
        DLK_LOGE("Send Mail Error: %s\n", "No recipients given");
        return kMailSendFailed;
    }

    CURLUcode urc = buildUrl(c, m.url);
    if (urc != CURLUE_OK) {
        DLK_LOGE("Send Mail Error: %s\n", curl_url_strerror(urc));
        return kMailSendFailed;
    }

    CURL* e = m.easy.get();
    bool ok =
        applyTransportPolicy(e, Transport::kMail) &&
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m.error) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CURLU, m.url.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_USE_SSL, tlsLevel(c)) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_USERNAME, c.pUserName) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PASSWORD, c.pPassword) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_MAIL_FROM, r.pFrom) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_MAIL_RCPT, m.recipients.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, m.headers.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_MIMEPOST, m.mime.get()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discardCb) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, g_connectSeconds.load()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, g_stallSeconds.load()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, g_replySeconds.load()) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_VERBOSE, 0L) == CURLE_OK;
    if (!ok) {
        DLK_LOGE("Create Quickmail Object Error\n");
        return kMailNotBuilt;
    }

    CURLcode res = curl_easy_perform(e);
    if (res == CURLE_USE_SSL_FAILED) {
        // Refused before the login: the password never left the device.
        DLK_LOGE("Send Mail Error: %s (the server offers no TLS; plain login is not allowed)\n",
                 m.error[0] != '\0' ? m.error : curl_easy_strerror(res));
        return kMailSendFailed;
    }
    if (res != CURLE_OK) {
        DLK_LOGE("Send Mail Error: %s\n", m.error[0] != '\0' ? m.error : curl_easy_strerror(res));
        return kMailSendFailed;
    }
    return kMailSent;
}

namespace testing {
void setTimeouts(long connectSeconds, long replySeconds, long stallSeconds) noexcept {
    g_connectSeconds.store(connectSeconds);
    g_replySeconds.store(replySeconds);
    g_stallSeconds.store(stallSeconds);
}
}  // namespace testing

}  // namespace dlk::net
