// Mail header texts built from caller-supplied values.
//
// Every text returned here is one complete header line without its final
// CRLF. A header longer than a mail line may be is folded ("\r\n ") so that
// no line of the message exceeds what SMTP servers accept; a caller's value
// can never end a header early or start a new one, because line breaks in it
// are never copied through.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace dlk::net::smtp {

// True when the text holds a C0 control character (CR, LF, NUL, TAB, ...)
// or DEL: such a value could split an SMTP command or a header in two.
bool hasControlCharacter(std::string_view text);

// True when the text may stand between the '<' and '>' of an SMTP address:
// no control character and neither '<' nor '>', so it can neither end the
// command nor close the address and append parameters of its own.
bool isSafeAddress(std::string_view address);

// "Subject: ..." with CR and LF turned into spaces. Printable ASCII that fits
// one line is kept as it is; anything else is sent as UTF-8 encoded words.
std::string subjectHeader(std::string_view subject);

// "<name>: <a>, <b>" for a non-empty list of safe addresses.
std::string addressHeader(std::string_view name, const std::vector<std::string>& addresses);

// "Date: Sun, 20 Dec 2026 22:45:00 +0000" in local time, independent of the
// process's locale.
std::string dateHeader(std::time_t now);

}  // namespace dlk::net::smtp
