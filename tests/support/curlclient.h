#pragma once
// curl, the independent HTTP client of the tests: one request, its status, headers and body.

#include <string>
#include <vector>

namespace corvisk::test {

struct CCurlAnswer {
  int nExitCode = -1;  // curl's exit status (0, 28 timed out, 52 no answer, 60 certificate refused, ...)
  int nStatus = 0;     // the HTTP status; 0 when there was none
  std::string sHeaders;
  std::string sBody;   // the answer's body; curl's error message when there was no answer
  std::string sError;  // curl's error message

  // A response header's value (the last of that name, any case); empty when there is none.
  std::string Header(const std::string& sName) const;
};

// Runs curl with args (the request's options and its URL) and -sS, no proxy, the body and headers
// to files of its own; gives up after nTimeoutSeconds.
CCurlAnswer RunCurl(const std::vector<std::string>& args, int nTimeoutSeconds = 120);

}  // namespace corvisk::test
