/*
 * Runs a Python server as a child process and talks to it through files in a temporary folder: an
 * answers file goes in, and a numbered folder for each request comes out. Start writes the answers
 * before it launches the process, so that the first request already finds them; SetAnswers can
 * replace them later. Requests reads the folders afresh on each call, and WaitForRequests polls
 * for the one with the wanted number.
 */
#include "webhookreceiver.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace corvisk::test {
namespace {

// Hex keeps spaces and newlines of a value out of the space-separated answers line, and "-" keeps
// an empty value's field in place: "ok" becomes 6f6b. The bytes are taken as unsigned char because
// a negative char would widen first, so that 0x80 would print as ffffff80 and be cut to "ff".
std::string Hex(const std::string& sBytes) {
  if (sBytes.empty()) return "-";
  std::string sHex;
  char szByte[3];
  for (const unsigned char c : sBytes) {
    std::snprintf(szByte, sizeof szByte, "%02x", c);
    sHex += szByte;
  }
  return sHex;
}

const char* ModeName(CWebhookAnswer::EMode eMode) {
  switch (eMode) {
    case CWebhookAnswer::EMode::kAfterBody:
      return "after-body";
    case CWebhookAnswer::EMode::kBeforeBody:
      return "before-body";
    case CWebhookAnswer::EMode::kDrop:
      return "drop";
    case CWebhookAnswer::EMode::kAnswer:
      break;
  }
  return "answer";
}

bool Exists(const std::string& sPath) {
  struct stat info {};
  return ::stat(sPath.c_str(), &info) == 0;
}

// The recorded requests are folders 0001, 0002, ...; one still being written has another name.
std::string RequestFolder(const std::string& sRequests, size_t nIndex) {
  // nIndex counts from 0 and the folders from 1, so index 0 gives 0001. The width is a minimum:
  // index 9999 gives 10000.
  char szName[16];
  std::snprintf(szName, sizeof szName, "%04zu", nIndex + 1);
  return sRequests + "/" + szName;
}

std::vector<std::pair<std::string, std::string>> HeaderLines(const std::string& sText) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::istringstream in(sText);
  for (std::string sLine; std::getline(in, sLine);) {
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    const size_t nColon = sLine.find(':');
    if (nColon == std::string::npos) continue;
    const size_t nValue = sLine.find_first_not_of(' ', nColon + 1);
    headers.emplace_back(sLine.substr(0, nColon), nValue == std::string::npos ? "" : sLine.substr(nValue));
  }
  return headers;
}

}  // namespace

std::string CWebhookRequest::Header(const std::string& sName) const {
  for (const auto& [sKey, sValue] : headers) {
    if (strcasecmp(sKey.c_str(), sName.c_str()) == 0) return sValue;
  }
  return {};
}

std::unique_ptr<CTestWebhookReceiver> CTestWebhookReceiver::Start(const CWebhookOptions& options, std::string* sError) {
  std::unique_ptr<CTestWebhookReceiver> receiver(new CTestWebhookReceiver);
  receiver->m_options = options;
  if (!options.answers.empty()) receiver->SetAnswers(options.answers);
  std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/support/webhookreceiver.py", "--dir",
                                   receiver->m_dir.Path()};
  if (!options.sTlsCert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.sTlsCert, "--tls-key", options.sTlsKey});
  }
  const auto started = std::chrono::steady_clock::now();
  std::string sWhy;
  if (!receiver->m_process.Start(args, &sWhy)) {
    if (sError) *sError = "the webhook receiver did not start: " + sWhy;
    // Dropping the receiver here runs its destructor, which stops the process and then removes the
    // folder.
    return nullptr;
  }
  receiver->m_dStartSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return receiver;
}

std::string CTestWebhookReceiver::Url(const std::string& sPath) const {
  return (m_options.sTlsCert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(Port()) + sPath;
}

void CTestWebhookReceiver::SetAnswers(const std::vector<CWebhookAnswer>& answers) {
  std::string sText;
  for (const CWebhookAnswer& answer : answers) {
    // One line for each answer: status, mode, seconds, content type, body. A default answer gives
    // "200 answer 0 746578742f706c61696e 6f6b".
    sText += std::to_string(answer.nStatus) + " " + ModeName(answer.eMode) + " " + std::to_string(answer.nSeconds) +
             " " + Hex(answer.sContentType) + " " + Hex(answer.sBody) + "\n";
  }
  // Renamed into place, so that the receiver never reads half a file.
  WriteFileBytes(m_dir / "answers.new", sText);
  std::filesystem::rename(m_dir / "answers.new", m_dir / "answers");
}

std::vector<CWebhookRequest> CTestWebhookReceiver::Requests() const {
  std::vector<CWebhookRequest> requests;
  const std::string sRequests = m_dir / "requests";
  for (size_t i = 0;; ++i) {
    const std::string sFolder = RequestFolder(sRequests, i);
    // The first number without a folder ends the list, so this relies on numbering without gaps.
    if (!Exists(sFolder)) break;
    CWebhookRequest request;
    request.sMethod = ReadFileBytes(sFolder + "/method");
    request.sPath = ReadFileBytes(sFolder + "/path");
    request.headers = HeaderLines(ReadFileBytes(sFolder + "/headers"));
    request.sBody = ReadFileBytes(sFolder + "/body");
    request.bBodyRead = ReadFileBytes(sFolder + "/body-read") == "yes";
    for (int nPart = 1;; ++nPart) {
      const std::string sPart = sFolder + "/parts/" + std::to_string(nPart);
      if (!Exists(sPart)) break;
      CWebhookPart part;
      part.sName = ReadFileBytes(sPart + "/name");
      // The file's presence is kept apart from its content, so that an empty file name differs
      // from none.
      part.bHasFileName = Exists(sPart + "/filename");
      part.sFileName = ReadFileBytes(sPart + "/filename");
      part.sContentType = ReadFileBytes(sPart + "/type");
      part.sBytes = ReadFileBytes(sPart + "/bytes");
      request.parts.push_back(part);
    }
    requests.push_back(request);
  }
  return requests;
}

bool CTestWebhookReceiver::WaitForRequests(size_t nCount, int nSeconds) const {
  // Without this, nCount - 1 below would wrap round to the largest size_t.
  if (nCount == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  // Looking for the last wanted folder is enough, as they are numbered in order. The look comes
  // before the deadline check, so nSeconds = 0 still finds a request that is already there.
  while (!Exists(RequestFolder(m_dir / "requests", nCount - 1))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvisk::test
