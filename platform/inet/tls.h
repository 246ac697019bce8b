#pragma once
// TLS for the FTP client (explicit FTPS): the client side of TLS over the client's non-blocking
// sockets, with OpenSSL.
//
// CTlsContext holds what one FTP connection's channels share: the trust settings (OpenSSL's default
// trust store, so SSL_CERT_FILE and SSL_CERT_DIR work), the name to check the server's certificate
// against, and the control connection's TLS session, which every data connection resumes (servers
// such as vsftpd refuse a data connection that does not). CTlsChannel is TLS on one socket. Neither
// waits: each step says which poll events it needs, and the caller waits for them with its own
// cancel and deadline. Neither is thread-safe: the connection's call lock serialises their users,
// and another thread may only shut the socket down (never touch the TLS objects), which makes a
// running step fail at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/inet/ineterror.h"
#include "platform/inet/socket.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace corvisk::inet {

// What a channel's BIO works on: it moves the bytes with send(MSG_NOSIGNAL) and recv, never waiting.
struct CTlsSocketState {
  int fd = -1;
  int nErrno = 0;  // of the last send or recv that failed; 0 after one that did not
};

class CTlsContext {
 public:
  // Settings for the channels of one connection to sHost (a name, or an address literal such as
  // "192.0.2.1", "::1" or "[::1]"). bVerify false accepts any certificate for any name.
  static CInetResult<std::unique_ptr<CTlsContext>> Create(const std::string& sHost, bool bVerify);
  ~CTlsContext();
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;

  bool Verifies() const { return m_bVerify; }
  const std::string& Host() const { return m_sHost; }
  bool HostIsAddress() const { return m_bHostIsAddress; }
  ssl_ctx_st* Native() const { return m_pCtx; }
  // The newest session the server gave the control connection (after the handshake with TLS 1.2,
  // with each ticket it sends with TLS 1.3); nullptr while there is none.
  ssl_session_st* ControlSession() const { return m_pControlSession; }

 private:
  friend class CTlsChannel;
  CTlsContext() = default;
  static int OnNewSession(ssl_st* pSsl, ssl_session_st* pSession);

  ssl_ctx_st* m_pCtx = nullptr;
  ssl_session_st* m_pControlSession = nullptr;
  std::string m_sHost;  // without brackets or a trailing dot
  bool m_bHostIsAddress = false;
  bool m_bVerify = true;
};

class CTlsChannel {
 public:
  // TLS over the connected socket fd (which stays the caller's). The control channel's sessions are
  // kept in the context; a data channel resumes the control channel's session.
  static CInetResult<std::unique_ptr<CTlsChannel>> Create(CTlsContext& context, int fd, bool bControl);
  ~CTlsChannel();
  CTlsChannel(const CTlsChannel&) = delete;
  CTlsChannel& operator=(const CTlsChannel&) = delete;

  // Steps of the handshake; nWait 0 and no error once it is complete. A certificate the
  // verification refuses fails with ERROR_INTERNET_INVALID_CA, ERROR_INTERNET_SEC_CERT_CN_INVALID,
  // ERROR_INTERNET_SEC_CERT_DATE_INVALID or ERROR_INTERNET_SEC_INVALID_CERT; everything else that
  // goes wrong in TLS with ERROR_INTERNET_SECURITY_CHANNEL_ERROR.
  CIoStep Handshake();
  CIoStep Read(void* pBuffer, size_t nSize);
  // With partial writes: nBytes may be less than nCount. After an nWait the same bytes must be
  // offered again.
  CIoStep Write(const void* pData, size_t nCount);
  // Sends close_notify (one attempt; the peer's answer is not awaited).
  CIoStep CloseNotify();
  // Decrypted or received bytes that a read would return without the socket having any.
  bool HasPending() const;
  // Whether the handshake resumed an earlier session instead of making a new one.
  bool IsResumed() const;

 private:
  CTlsChannel() = default;
  CIoStep Outcome(int nResult, bool bHandshake);

  CTlsSocketState m_bio;  // outlives m_pSsl, which is freed first
  ssl_st* m_pSsl = nullptr;
  bool m_bVerify = true;
};

}  // namespace corvisk::inet
