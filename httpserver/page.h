#pragma once
// The small page at "/": the newest picture, refreshed in place, its time, and the status line.
// It loads nothing from elsewhere; its one script and one style sheet are inline and allowed by
// their hashes in a Content-Security-Policy that allows nothing else. Pure text.

#include <string>
#include <string_view>

namespace corvisk::http {

// The inline script and style sheet, whose SHA-256 hashes the policy names.
extern const std::string_view kPageScript;
extern const std::string_view kPageStyle;

// The page, with the status line and the picture's time (UTC text; empty before the first picture)
// as they are when it is served; the script keeps both up to date.
std::string PageHtml(std::string_view sStatusLine, std::string_view sPictureTime);

// The Content-Security-Policy of the page, given the base64 SHA-256 of the script and the style.
std::string PagePolicy(std::string_view sScriptHash, std::string_view sStyleHash);

// Text with &, <, >, " and ' written as character references.
std::string HtmlEscaped(std::string_view sText);

}  // namespace corvisk::http
