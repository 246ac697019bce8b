// The OpenSSL side of the FTP client's TLS: built into the module corvisk-tls.so, which
// CTlsContext::Create loads, and into corvisk_tls for programs that link it.
#include "platform/inet/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/inet/inet.h"
#include "platform/inet/socket.h"

namespace corvisk::inet {
namespace {

// What a channel's BIO works on: it moves the bytes with send(MSG_NOSIGNAL) and recv, never waiting.
struct CTlsSocketState {
  int fd = -1;
  int nErrno = 0;  // of the last send or recv that failed; 0 after one that did not
};

// --- the BIO: OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection
// the server has closed; this one sends with MSG_NOSIGNAL and never waits.

CTlsSocketState& StateOf(BIO* pBio) { return *static_cast<CTlsSocketState*>(BIO_get_data(pBio)); }

int BioWrite(BIO* pBio, const char* pData, int nCount) {
  auto& state = StateOf(pBio);
  BIO_clear_retry_flags(pBio);
  state.nErrno = 0;
  const ssize_t n = ::send(state.fd, pData, static_cast<size_t>(nCount), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (IsRetryable(errno)) {
    BIO_set_retry_write(pBio);
  } else {
    state.nErrno = errno;
  }
  return -1;
}

int BioRead(BIO* pBio, char* pBuffer, int nSize) {
  auto& state = StateOf(pBio);
  BIO_clear_retry_flags(pBio);
  state.nErrno = 0;
  const ssize_t n = ::recv(state.fd, pBuffer, static_cast<size_t>(nSize), MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (IsRetryable(errno)) {
    BIO_set_retry_read(pBio);
  } else {
    state.nErrno = errno;
  }
  return -1;
}

long BioCtrl(BIO* /*pBio*/, int nCommand, long /*nArg*/, void* /*pArg*/) {
  // Nothing is buffered here, so a flush has nothing to do; every other request is not supported.
  return nCommand == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* pBio) {
  BIO_set_init(pBio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* const pMethod = [] {
    BIO_METHOD* p = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvisk socket");
    if (p) {
      BIO_meth_set_write(p, BioWrite);
      BIO_meth_set_read(p, BioRead);
      BIO_meth_set_ctrl(p, BioCtrl);
      BIO_meth_set_create(p, BioCreate);
    }
    return p;
  }();
  return pMethod;
}

// --- errors

// The client's error for a certificate the verification refused.
uint32_t CertificateError(long nVerifyResult) {
  switch (nVerifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return ERROR_INTERNET_INVALID_CA;
    default:
      return ERROR_INTERNET_SEC_INVALID_CERT;
  }
}

bool IsAddressLiteral(const std::string& sHost) {
  unsigned char aAddress[16];
  return ::inet_pton(AF_INET, sHost.c_str(), aAddress) == 1 || ::inet_pton(AF_INET6, sHost.c_str(), aAddress) == 1;
}

// The trust settings, the name to check, and the control connection's TLS session, which every
// data connection resumes (servers such as vsftpd refuse a data connection that does not).
class COpenSslContext final : public CTlsContext {
 public:
  static CInetResult<std::unique_ptr<CTlsContext>> Create(const std::string& sHostIn, bool bVerify);
  ~COpenSslContext() override;
  CInetResult<std::unique_ptr<CTlsChannel>> CreateChannel(int fd, bool bControl) override;

  bool Verifies() const { return m_bVerify; }
  const std::string& Host() const { return m_sHost; }
  bool HostIsAddress() const { return m_bHostIsAddress; }
  SSL_CTX* Native() const { return m_pCtx; }
  // The newest session the server gave the control connection (after the handshake with TLS 1.2,
  // with each ticket it sends with TLS 1.3); nullptr while there is none.
  SSL_SESSION* ControlSession() const { return m_pControlSession; }

 private:
  COpenSslContext() = default;
  static int OnNewSession(SSL* pSsl, SSL_SESSION* pSession);

  SSL_CTX* m_pCtx = nullptr;
  SSL_SESSION* m_pControlSession = nullptr;
  std::string m_sHost;  // without brackets or a trailing dot
  bool m_bHostIsAddress = false;
  bool m_bVerify = true;
};

// TLS on one socket.
class COpenSslChannel final : public CTlsChannel {
 public:
  static CInetResult<std::unique_ptr<CTlsChannel>> Create(COpenSslContext& context, int fd, bool bControl);
  ~COpenSslChannel() override;

  CIoStep Handshake() override;
  CIoStep Read(void* pBuffer, size_t nSize) override;
  CIoStep Write(const void* pData, size_t nCount) override;
  CIoStep CloseNotify() override;
  bool HasPending() const override;
  bool IsResumed() const override;

 private:
  COpenSslChannel() = default;
  CIoStep Outcome(int nResult, bool bHandshake);

  CTlsSocketState m_bio;  // outlives m_pSsl, which is freed first
  SSL* m_pSsl = nullptr;
  bool m_bVerify = true;
};

}  // namespace

// --- COpenSslContext

CInetResult<std::unique_ptr<CTlsContext>> COpenSslContext::Create(const std::string& sHostIn, bool bVerify) {
  ERR_clear_error();
  std::unique_ptr<COpenSslContext> pContext(new COpenSslContext);
  std::string sHost = WithoutBrackets(sHostIn);
  // "example.org." names the same host as "example.org", and the certificate names the latter.
  if (sHost.size() > 1 && sHost.back() == '.') sHost.pop_back();
  pContext->m_sHost = sHost;
  pContext->m_bHostIsAddress = IsAddressLiteral(sHost);
  pContext->m_bVerify = bVerify;

  SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
  pContext->m_pCtx = pCtx;
  if (!pCtx || !SocketBioMethod()) return InetError(ERROR_INTERNET_INTERNAL_ERROR);
  if (SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION) != 1) return InetError(ERROR_INTERNET_INTERNAL_ERROR);
  SSL_CTX_set_options(pCtx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL's default places, which SSL_CERT_FILE and SSL_CERT_DIR override. A store that cannot
  // be read leaves no certificate trusted, and the handshake says so.
  if (bVerify) SSL_CTX_set_default_verify_paths(pCtx);
  // The sessions are handed to OnNewSession, which keeps the control connection's for the data
  // connections: after the handshake with TLS 1.2, and for each ticket that arrives with TLS 1.3.
  SSL_CTX_set_session_cache_mode(pCtx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(pCtx, &COpenSslContext::OnNewSession);
  SSL_CTX_set_app_data(pCtx, pContext.get());
  ERR_clear_error();
  return std::unique_ptr<CTlsContext>(std::move(pContext));
}

COpenSslContext::~COpenSslContext() {
  if (m_pControlSession) SSL_SESSION_free(m_pControlSession);
  if (m_pCtx) SSL_CTX_free(m_pCtx);
}

int COpenSslContext::OnNewSession(SSL* pSsl, SSL_SESSION* pSession) {
  // A control channel carries its context as its application data; a data channel carries none.
  auto* pContext = static_cast<COpenSslContext*>(SSL_get_app_data(pSsl));
  if (!pContext) return 0;
  if (pContext->m_pControlSession) SSL_SESSION_free(pContext->m_pControlSession);
  pContext->m_pControlSession = pSession;
  return 1;  // the reference is ours now
}

CInetResult<std::unique_ptr<CTlsChannel>> COpenSslContext::CreateChannel(int fd, bool bControl) {
  return COpenSslChannel::Create(*this, fd, bControl);
}

// --- COpenSslChannel

CInetResult<std::unique_ptr<CTlsChannel>> COpenSslChannel::Create(COpenSslContext& context, int fd, bool bControl) {
  ERR_clear_error();
  const CInetError failed = InetError(ERROR_INTERNET_INTERNAL_ERROR);
  std::unique_ptr<COpenSslChannel> pChannel(new COpenSslChannel);
  pChannel->m_bio.fd = fd;
  pChannel->m_bVerify = context.Verifies();
  SSL* pSsl = SSL_new(context.Native());
  if (!pSsl) return failed;
  pChannel->m_pSsl = pSsl;
  BIO* pBio = BIO_new(SocketBioMethod());
  if (!pBio) return failed;
  BIO_set_data(pBio, &pChannel->m_bio);
  SSL_set_bio(pSsl, pBio, pBio);

  const std::string& sHost = context.Host();
  if (context.Verifies()) {
    SSL_set_verify(pSsl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* pParam = SSL_get0_param(pSsl);
    X509_VERIFY_PARAM_set_hostflags(pParam, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int rc = context.HostIsAddress() ? X509_VERIFY_PARAM_set1_ip_asc(pParam, sHost.c_str())
                                           : SSL_set1_host(pSsl, sHost.c_str());
    if (rc != 1) return failed;
  } else {
    SSL_set_verify(pSsl, SSL_VERIFY_NONE, nullptr);
  }
  // The server's name for servers with several certificates; an address is never sent as one.
  if (!context.HostIsAddress() && SSL_set_tlsext_host_name(pSsl, sHost.c_str()) != 1) return failed;
  if (bControl) {
    SSL_set_app_data(pSsl, &context);
  } else if (SSL_SESSION* pSession = context.ControlSession()) {
    // Same name, same context: OpenSSL offers the session, and the server resumes it. Each data
    // connection gets a copy: OpenSSL takes a TLS 1.3 session it has resumed with for used up
    // (one ticket, one resumption), but servers take the control connection's ticket again and
    // again, and only that one is sure to be there for every data connection.
    SSL_SESSION* pCopy = SSL_SESSION_dup(pSession);
    if (!pCopy) return failed;
    const int rc = SSL_set_session(pSsl, pCopy);
    SSL_SESSION_free(pCopy);
    if (rc != 1) return failed;
  }
  SSL_set_connect_state(pSsl);
  ERR_clear_error();
  return std::unique_ptr<CTlsChannel>(std::move(pChannel));
}

COpenSslChannel::~COpenSslChannel() {
  if (m_pSsl) SSL_free(m_pSsl);
}

CIoStep COpenSslChannel::Outcome(int nResult, bool bHandshake) {
  CIoStep step;
  const int nSslError = SSL_get_error(m_pSsl, nResult);
  switch (nSslError) {
    case SSL_ERROR_NONE:
      break;
    case SSL_ERROR_WANT_READ:
      step.nWait = POLLIN;
      break;
    case SSL_ERROR_WANT_WRITE:
      step.nWait = POLLOUT;
      break;
    case SSL_ERROR_ZERO_RETURN:
      step.bEnd = true;
      break;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL:
    default:
      if (bHandshake) {
        // A server that drops or resets the connection in the handshake refuses TLS as well.
        const long nVerify = SSL_get_verify_result(m_pSsl);
        step.nError =
            m_bVerify && nVerify != X509_V_OK ? CertificateError(nVerify) : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
      } else if (m_bio.nErrno != 0) {
        step.nError = SocketError(m_bio.nErrno);
      } else if (nSslError == SSL_ERROR_SYSCALL ||
                 ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The peer closed the connection without ending TLS: for data, a cut-off transfer.
        step.nError = ERROR_INTERNET_CONNECTION_ABORTED;
      } else {
        step.nError = ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
      }
      break;
  }
  ERR_clear_error();
  return step;
}

CIoStep COpenSslChannel::Handshake() {
  ERR_clear_error();
  const int rc = SSL_connect(m_pSsl);
  return rc == 1 ? CIoStep{} : Outcome(rc, true);
}

CIoStep COpenSslChannel::Read(void* pBuffer, size_t nSize) {
  ERR_clear_error();
  size_t nRead = 0;
  const int rc = SSL_read_ex(m_pSsl, pBuffer, nSize, &nRead);
  if (rc == 1) return CIoStep{nRead, 0, false, 0};
  return Outcome(rc, false);
}

CIoStep COpenSslChannel::Write(const void* pData, size_t nCount) {
  if (nCount == 0) return {};
  ERR_clear_error();
  size_t nWritten = 0;
  const int rc = SSL_write_ex(m_pSsl, pData, nCount, &nWritten);
  if (rc == 1) return CIoStep{nWritten, 0, false, 0};
  return Outcome(rc, false);
}

CIoStep COpenSslChannel::CloseNotify() {
  ERR_clear_error();
  // 0: sent, the peer's not yet seen; 1: both sent. Neither is waited for further.
  const int rc = SSL_shutdown(m_pSsl);
  return rc >= 0 ? CIoStep{} : Outcome(rc, false);
}

bool COpenSslChannel::HasPending() const { return SSL_pending(m_pSsl) > 0; }

bool COpenSslChannel::IsResumed() const { return SSL_session_reused(m_pSsl) == 1; }

CInetResult<std::unique_ptr<CTlsContext>> CreateOpenSslContext(const std::string& sHost, bool bVerify) {
  return COpenSslContext::Create(sHost, bVerify);
}

}  // namespace corvisk::inet

extern "C" void corvisk_tls_create_context(const std::string& sHost, bool bVerify,
                                           corvisk::inet::CInetResult<std::unique_ptr<corvisk::inet::CTlsContext>>& result) {
  result = corvisk::inet::CreateOpenSslContext(sHost, bVerify);
}
