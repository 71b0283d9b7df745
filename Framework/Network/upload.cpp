#include "Framework/Network/upload.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "Framework/Network/idle_bound.h"
#include "Framework/Network/loggable_url.h"
#include "Framework/Network/net_testing.h"
#include "Framework/Network/transport_policy.h"
#include "Framework/Network/url_scheme.h"
#include "common/library_log.h"

namespace dlk::net {

namespace {

// A server that stops taking or giving bytes for this long fails the
// upload instead of blocking its caller for ever.
std::atomic<long> g_uploadStallSeconds{60};

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};

std::size_t __uploadCb(char* /*ptr*/, std::size_t size, std::size_t nmemb,
                       void* /*userdata*/) noexcept {
    // Reporting the full size tells libcurl the chunk was taken; a smaller count would abort the
    // transfer with a write error.
    return size * nmemb;
}

// Ends the upload once no byte has moved either way for the idle bound.
int uploadProgressCb(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t,
                     curl_off_t ulnow) noexcept {
    return static_cast<IdleBound*>(clientp)->stillMoving(dlnow, ulnow) ? 0 : 1;
}

}  // namespace

int uploadFile(const char* pUrl, const char* pPath, const HttpPostParam* pParams) noexcept {
    if (pUrl == nullptr || *pUrl == '\0') {
        DLK_LOGE("Url: %s(%p)\n", pUrl != nullptr ? pUrl : "", static_cast<const void*>(pUrl));
        return -1;
    }
    if (!hasHttpScheme(pUrl)) {
        DLK_LOGE("Upload refused, not an http or https URL: %s\n", loggableUrl(pUrl).c_str());
        return -1;
    }
    if (pPath == nullptr || *pPath == '\0') {
        DLK_LOGE("File: %s(%p)\n", pPath != nullptr ? pPath : "", static_cast<const void*>(pPath));
        return -1;
    }
    try {
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) {
            DLK_LOGE("curl_easy_init() Error\n");
            return -20;
        }
        std::unique_ptr<curl_mime, MimeDeleter> form(curl_mime_init(easy.get()));
        curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
        if (part == nullptr) {
            DLK_LOGE("curl_mime_init() Error\n");
            return -20;
        }
        // The file is read while the form is sent and the part is named
        // after its base name. A file that cannot be read fails the upload
        // before anything is sent: a server that answers early must not
        // turn a missing file into a success.
        curl_mime_name(part, "file");
        if (CURLcode rc = curl_mime_filedata(part, pPath); rc != CURLE_OK) {
            DLK_LOGE("Upload %s File %s Error %s(%d)\n", loggableUrl(pUrl).c_str(), pPath,
                     curl_easy_strerror(rc), static_cast<int>(rc));
            return -34;
        }
        for (const HttpPostParam* p = pParams; p != nullptr; p = p->pNext) {
            part = curl_mime_addpart(form.get());
            if (part == nullptr) {
                DLK_LOGE("curl_mime_addpart() Error\n");
                return -20;
            }
            std::string name(p->name, strnlen(p->name, sizeof p->name));
            curl_mime_name(part, name.c_str());
            curl_mime_data(part, p->value, strnlen(p->value, sizeof p->value));
        }

        CURL* h = easy.get();
        if (!applyTransportPolicy(h, Transport::kHttp)) {
            DLK_LOGE("Upload %s File %s Error: transport options refused\n",
                     loggableUrl(pUrl).c_str(), pPath);
            return -34;
        }
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_URL, pUrl);
        curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, __uploadCb);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
        IdleBound idle(g_uploadStallSeconds.load());
        IdleBound::lookEverySecond(h);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, uploadProgressCb);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &idle);

        CURLcode rc = curl_easy_perform(h);
        if (rc == CURLE_ABORTED_BY_CALLBACK) {
            DLK_LOGE("Upload %s File %s Error: no byte for %ld s\n", loggableUrl(pUrl).c_str(),
                     pPath, idle.seconds());
            return -34;
        }
        if (rc != CURLE_OK) {
            DLK_LOGE("Upload %s File %s Error %s(%d)\n", loggableUrl(pUrl).c_str(), pPath,
                     curl_easy_strerror(rc), static_cast<int>(rc));
            return -34;
        }
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200 || code > 299) {
            DLK_LOGE("Upload %s File %s Error: HTTP status %ld\n", loggableUrl(pUrl).c_str(), pPath,
                     code);
            return -CURLE_HTTP_RETURNED_ERROR;
        }
        return 0;
    } catch (...) {
        DLK_LOGE("No memory for an upload\n");
        return -20;
    }
}

namespace testing {

// An upload already running keeps the limit it was started with.
void setUploadStallSeconds(long seconds) noexcept { g_uploadStallSeconds = seconds; }

}  // namespace testing

}  // namespace dlk::net
