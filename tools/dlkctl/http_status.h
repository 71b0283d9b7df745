// What a server answers for a URL now, asked with one HEAD request: the
// words for a download that ended with -22 (an HTTP status outside 2xx),
// which the engine's completion gives as a number only.
#pragma once

#include <optional>
#include <string>

namespace dlk::tools {

struct HttpAnswer {
    long status = 0;
    std::string location;  // where a 3xx points ("" for other statuses)
};

// The answer to HEAD url (no redirect followed, 10 s at most), or nullopt
// when there was none or it says nothing about a GET (405, 501).
std::optional<HttpAnswer> headStatus(const std::string& url);

// "the server answered HTTP 404" / "... HTTP 301, a redirect to URL:
// redirects are not followed, download that URL instead".
std::string httpAnswerText(const HttpAnswer& answer);

}  // namespace dlk::tools
