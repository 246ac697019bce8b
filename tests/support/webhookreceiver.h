#pragma once
// A webhook receiver for the tests (webhookreceiver.py): an HTTP or HTTPS server on 127.0.0.1 and a
// free port that records every request (method, path, headers, body, and the parts of a
// multipart/form-data body as Python's email package parses them) and answers as the test says: a
// status and body of its choice, a stall (for time-outs), or a dropped connection. Started by the
// test and ended with the object or with the test process.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace corvisk::test {

// What the receiver does with one request.
struct CWebhookAnswer {
  enum class EMode {
    kAnswer,      // reads the body and answers at once
    kAfterBody,   // reads the body, waits nSeconds, answers
    kBeforeBody,  // reads no body (and sends no 100 Continue), waits nSeconds, closes the connection
    kDrop,        // reads the body and closes the connection without an answer
  };
  int nStatus = 200;
  std::string sBody = "ok";
  std::string sContentType = "text/plain";
  EMode eMode = EMode::kAnswer;
  int nSeconds = 0;
};

// One part of a multipart/form-data body.
struct CWebhookPart {
  std::string sName;  // the form field
  bool bHasFileName = false;
  std::string sFileName;
  std::string sContentType;  // empty when the part named none
  std::string sBytes;
};

// One request as the receiver took it.
struct CWebhookRequest {
  std::string sMethod;
  std::string sPath;                                         // as the client sent it, with its query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string sBody;                                         // decoded from chunks where the client sent chunks
  bool bBodyRead = true;                                     // false when the answer stalled before the body
  std::vector<CWebhookPart> parts;

  // The value of the first header of that name (any case); empty when there is none.
  std::string Header(const std::string& sName) const;
};

struct CWebhookOptions {
  std::string sTlsCert;  // HTTPS with this certificate and key (PEM files) when not empty
  std::string sTlsKey;
  std::vector<CWebhookAnswer> answers;  // empty: 200 "ok" to everything
};

class CTestWebhookReceiver {
 public:
  // Starts the receiver and waits until it listens; nullptr with the reason in sError when it cannot.
  static std::unique_ptr<CTestWebhookReceiver> Start(const CWebhookOptions& options = {},
                                                     std::string* sError = nullptr);
  ~CTestWebhookReceiver() { Stop(); }
  CTestWebhookReceiver(const CTestWebhookReceiver&) = delete;
  CTestWebhookReceiver& operator=(const CTestWebhookReceiver&) = delete;

  int Port() const { return m_process.Port(); }
  // "http://127.0.0.1:<port>" (https with TLS) followed by sPath ("/api/webhook/camera").
  std::string Url(const std::string& sPath = "/") const;
  double StartSeconds() const { return m_dStartSeconds; }

  // The answers from the next request on, in order, the last one again for every further request.
  void SetAnswers(const std::vector<CWebhookAnswer>& answers);

  // The requests so far, in order; a request is there once its body has been read (or, stalled
  // before its body, once its headers have).
  std::vector<CWebhookRequest> Requests() const;
  // Waits up to nSeconds until at least nCount requests are there; false when they are not.
  bool WaitForRequests(size_t nCount, int nSeconds = 30) const;

  void Stop() { m_process.Stop(); }

 private:
  CTestWebhookReceiver() = default;
  CWebhookOptions m_options;
  CTempDir m_dir;
  CServerProcess m_process;
  double m_dStartSeconds = 0;
};

}  // namespace corvisk::test
