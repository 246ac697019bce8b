/*
 * Runs curl as a child process and puts its answer together from separate outputs: the status code
 * from stdout, the error text from stderr, the headers and body from files in a scratch folder.
 */
#include "curlclient.h"

#include <strings.h>

#include <cstdlib>
#include <sstream>

#include "testutil.h"

namespace corvisk::test {

std::string CCurlAnswer::Header(const std::string& sName) const {
  std::string sValue;
  std::istringstream in(sHeaders);
  for (std::string sLine; std::getline(in, sLine);) {
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    const size_t nColon = sLine.find(':');
    // The colon must stand right after the name, so "Content" does not match "Content-Type: x"
    // (colon at 12, not 7), and a line without a colon, such as the status line "HTTP/1.1 200 OK",
    // is skipped.
    if (nColon != sName.size() || strncasecmp(sLine.c_str(), sName.c_str(), sName.size()) != 0) continue;
    const size_t nStart = sLine.find_first_not_of(' ', nColon + 1);
    sValue = nStart == std::string::npos ? std::string() : sLine.substr(nStart);
  }
  return sValue;
}

CCurlAnswer RunCurl(const std::vector<std::string>& args, int nTimeoutSeconds) {
  CTempDir scratch;
  std::vector<std::string> argv = {"/usr/bin/curl",  "-sS", "--noproxy",         "*",  "-o",
                                   scratch / "body", "-D",  scratch / "headers", "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CRunResult result = RunProgram(argv, {}, {}, nTimeoutSeconds);
  CCurlAnswer answer;
  answer.nExitCode = result.nExitStatus;
  // With no HTTP answer curl prints "000" for %{http_code}, which becomes 0 here.
  answer.nStatus = std::atoi(result.sStdout.c_str());
  answer.sHeaders = ReadFileBytes(scratch / "headers");
  answer.sBody = ReadFileBytes(scratch / "body");
  answer.sError = result.sStderr;
  if (!answer.nStatus && answer.sBody.empty()) answer.sBody = result.sStderr;
  return answer;
}

}  // namespace corvisk::test
