/*
 * Builds the page that shows the newest picture and the content security policy meant to go with
 * it. PageHtml places kPageStyle and kPageScript in the page unchanged, and PagePolicy admits only
 * the script and style that match the hashes it is given, so these must be taken over the same two
 * constants. In the browser the script finds its elements by the ids PageHtml writes (picture,
 * time, status), so an id must be changed in both places.
 */
#include "httpserver/page.h"

namespace corvisk::http {

// The picture is fetched as a blob with If-None-Match, so that an unchanged picture costs a 304 and
// the page never shows a half-loaded one; the token of the page's own address, if any, goes along
// with every request. The status line is taken from the page itself, fetched again when the picture
// changed.
const std::string_view kPageScript = R"JS(
"use strict";
(() => {
  // Passed on as it was written: the server takes a '+' in it as a plus, URLSearchParams would not.
  const token = /[?&]token=([^&#]*)/.exec(location.search);
  const query = token ? "?token=" + token[1] : "";
  const picture = document.getElementById("picture");
  const time = document.getElementById("time");
  const status = document.getElementById("status");
  let etag = null;
  let shown = null;
  const showTime = (modified) => {
    const when = modified ? new Date(modified) : null;
    time.textContent = when && !isNaN(when) ? when.toLocaleString() : "";
  };
  const refreshStatus = async () => {
    const reply = await fetch("./" + query, {cache: "no-store"});
    if (!reply.ok) return;
    const page = new DOMParser().parseFromString(await reply.text(), "text/html");
    const line = page.getElementById("status");
    if (line) status.textContent = line.textContent;
  };
  const refresh = async () => {
    try {
      const headers = etag ? {"If-None-Match": etag} : {};
      const reply = await fetch("snapshot.jpg" + query, {cache: "no-store", headers});
      if (reply.status === 200) {
        const url = URL.createObjectURL(await reply.blob());
        picture.onload = () => { if (shown) URL.revokeObjectURL(shown); shown = url; };
        picture.src = url;
        etag = reply.headers.get("ETag");
        showTime(reply.headers.get("Last-Modified"));
        await refreshStatus();
      }
    } catch (error) {
      // The server is away for a moment: try again at the next turn.
    }
    setTimeout(refresh, 1000);
  };
  showTime(time.getAttribute("datetime"));
  refresh();
})();
)JS";

// Every byte between the delimiters belongs to the text, the first line break included, and so
// counts towards the style's hash. The height limit of 85vh leaves room below the picture for the
// time and the status line.
const std::string_view kPageStyle = R"CSS(
body { margin: 0; background: #202020; color: #e0e0e0; font: 15px sans-serif; }
main { display: flex; flex-direction: column; align-items: center; padding: 12px; gap: 6px; }
img { max-width: 100%; max-height: 85vh; background: #000; }
p { margin: 0; }
)CSS";

// Both kinds of quote are replaced too, so the result fits an attribute value as well as element
// text. Each character is handled once, so the '&' of a new entity is not escaped again: a<b & c
// becomes a&lt;b &amp; c.
std::string HtmlEscaped(std::string_view sText) {
  std::string sOut;
  sOut.reserve(sText.size());
  for (const char c : sText) {
    switch (c) {
      case '&': sOut += "&amp;"; break;
      case '<': sOut += "&lt;"; break;
      case '>': sOut += "&gt;"; break;
      case '"': sOut += "&quot;"; break;
      case '\'': sOut += "&#39;"; break;
      default: sOut += c;
    }
  }
  return sOut;
}

std::string PageHtml(std::string_view sStatusLine, std::string_view sPictureTime) {
  std::string sPage =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Corvisk</title>\n<style>";
  sPage += kPageStyle;
  sPage += "</style>\n</head>\n<body>\n<main>\n<img id=\"picture\" alt=\"The newest picture\">\n<p><time id=\"time\"";
  // Without a picture time the attribute is left out; the script then reads null and shows no
  // time.
  if (!sPictureTime.empty()) sPage += " datetime=\"" + HtmlEscaped(sPictureTime) + "\"";
  // The time is written as text as well, for a browser that does not run the script; the script
  // replaces it with local time.
  sPage += ">" + HtmlEscaped(sPictureTime) + "</time></p>\n<p id=\"status\">" + HtmlEscaped(sStatusLine) +
           "</p>\n</main>\n<script>";
  // Placed after the elements, because the script looks them up as soon as it runs. It goes in
  // unescaped, since browsers decode no entities inside a script element; it must therefore never
  // contain a closing script tag.
  sPage += kPageScript;
  sPage += "</script>\n</body>\n</html>\n";
  return sPage;
}

// Both hashes must be the Base64 form of the SHA-256 of the exact text between the tags, or the
// browser refuses the block. Everything starts out forbidden and is opened singly: blob: lets the
// picture show from the object URL the script makes, and connect-src lets its fetch calls reach
// this server.
std::string PagePolicy(std::string_view sScriptHash, std::string_view sStyleHash) {
  return "default-src 'none'; script-src 'sha256-" + std::string(sScriptHash) + "'; style-src 'sha256-" +
         std::string(sStyleHash) +
         "'; img-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace corvisk::http
