#include "tools/dlkctl/http_status.h"

#include <curl/curl.h>

#include <memory>

namespace dlk::tools {

namespace {
struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
}  // namespace

std::optional<HttpAnswer> headStatus(const std::string& url) {
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return std::nullopt;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    HttpAnswer a;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    // A server without HEAD says nothing about the GET that failed.
    if (a.status < 300 || a.status == 405 || a.status == 501) return std::nullopt;
    char* location = nullptr;
    if (a.status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
        a.location = location;
    }
    return a;
}

std::string httpAnswerText(const HttpAnswer& answer) {
    std::string text =
        "the server answers HTTP " + std::to_string(answer.status) + " to a HEAD request";
    if (answer.status >= 300 && answer.status < 400) {
        text += answer.location.empty() ? ", a redirect" : ", a redirect to " + answer.location;
        text += ": redirects are not followed, download the final URL instead";
    }
    return text;
}

}  // namespace dlk::tools
