#pragma once
// TLS for the FTP client (explicit FTPS): the client side of TLS over the client's non-blocking
// sockets, with OpenSSL. The OpenSSL side is the module corvisk-tls.so (platform/module.h), loaded
// by the first CTlsContext::Create of a run: a run that uses no FTPS never loads OpenSSL.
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

namespace corvisk::inet {

class CTlsChannel;

class CTlsContext {
 public:
  // Settings for the channels of one connection to sHost (a name, or an address literal such as
  // "192.0.2.1", "::1" or "[::1]"). bVerify false accepts any certificate for any name. Fails with
  // ERROR_INTERNET_SECURITY_CHANNEL_ERROR when the TLS module cannot be loaded.
  static CInetResult<std::unique_ptr<CTlsContext>> Create(const std::string& sHost, bool bVerify);
  virtual ~CTlsContext() = default;
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;

  // CTlsChannel::Create.
  virtual CInetResult<std::unique_ptr<CTlsChannel>> CreateChannel(int fd, bool bControl) = 0;

 protected:
  CTlsContext() = default;
};

class CTlsChannel {
 public:
  // TLS over the connected socket fd (which stays the caller's). The control channel's sessions are
  // kept in the context; a data channel resumes the control channel's session.
  static CInetResult<std::unique_ptr<CTlsChannel>> Create(CTlsContext& context, int fd, bool bControl) {
    return context.CreateChannel(fd, bControl);
  }
  virtual ~CTlsChannel() = default;
  CTlsChannel(const CTlsChannel&) = delete;
  CTlsChannel& operator=(const CTlsChannel&) = delete;

  // Steps of the handshake; nWait 0 and no error once it is complete. A certificate the
  // verification refuses fails with ERROR_INTERNET_INVALID_CA, ERROR_INTERNET_SEC_CERT_CN_INVALID,
  // ERROR_INTERNET_SEC_CERT_DATE_INVALID or ERROR_INTERNET_SEC_INVALID_CERT; everything else that
  // goes wrong in TLS with ERROR_INTERNET_SECURITY_CHANNEL_ERROR.
  virtual CIoStep Handshake() = 0;
  virtual CIoStep Read(void* pBuffer, size_t nSize) = 0;
  // With partial writes: nBytes may be less than nCount. After an nWait the same bytes must be
  // offered again.
  virtual CIoStep Write(const void* pData, size_t nCount) = 0;
  // Sends close_notify (one attempt; the peer's answer is not awaited).
  virtual CIoStep CloseNotify() = 0;
  // Decrypted or received bytes that a read would return without the socket having any.
  virtual bool HasPending() const = 0;
  // Whether the handshake resumed an earlier session instead of making a new one.
  virtual bool IsResumed() const = 0;

 protected:
  CTlsChannel() = default;
};

// The OpenSSL context that CTlsContext::Create hands out, made by the module's code.
CInetResult<std::unique_ptr<CTlsContext>> CreateOpenSslContext(const std::string& sHost, bool bVerify);

}  // namespace corvisk::inet

// The TLS module's entry point: CreateOpenSslContext into result.
extern "C" void corvisk_tls_create_context(const std::string& sHost, bool bVerify,
                                           corvisk::inet::CInetResult<std::unique_ptr<corvisk::inet::CTlsContext>>& result);
