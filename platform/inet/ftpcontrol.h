#pragma once
// The control connection of one FTP connection: commands out, replies in, and every rule about
// replies that holds whatever the command (421, owed replies, a broken stream) in one place.
// Not thread-safe: the connection's call lock serialises its users; only Socket().Shutdown() may
// be called from another thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/inet/ftpreply.h"
#include "platform/inet/ineterror.h"
#include "platform/inet/socket.h"
#include "platform/inet/tls.h"

namespace corvisk::inet {

class CFtpControl {
 public:
  CSocket& Socket() { return m_socket; }
  void SetTimeouts(uint32_t nSendMs, uint32_t nReceiveMs) {
    m_nSendTimeoutMs = nSendMs;
    m_nReceiveTimeoutMs = nReceiveMs;
  }
  // Replies that contain this text (the password, during login) keep it masked.
  void SetSecret(std::string sSecret) { m_sSecret = std::move(sSecret); }

  // The server owes a reply without a command (its greeting).
  void ExpectGreeting() { ++m_nOwed; }

  // Sends "command CR LF". First reads and drops the replies still owed for an exchange that a
  // close cut short, and any reply the server sent unasked (a 421 among them ends the connection).
  CInetStatus Send(std::string_view sCommand, const CCancel& cancel);
  // The next reply, preliminary ones included, within the receive time-out. Becomes the thread's
  // last response.
  CInetResult<CFtpReply> Read(const CCancel& cancel);
  // The next reply that is not preliminary, within one receive time-out from now for it and every
  // preliminary reply before it.
  CInetResult<CFtpReply> ReadFinal(const CCancel& cancel);
  // Send, then ReadFinal: the time-out runs from the command sent to its final reply.
  CInetResult<CFtpReply> Exchange(std::string_view sCommand, const CCancel& cancel);
  // Sends ABOR while a transfer's final reply is still owed, without waiting for it: on a plain
  // connection after the Telnet "interrupt process" and "synch" (IAC IP, then IAC DM with the DM as
  // TCP urgent data), as RFC 959 asks, so that a server busy with the transfer looks at the command
  // at once; under TLS the command alone (urgent data would bypass TLS). Its reply is owed as any
  // command's.
  CInetStatus SendAbort(const CCancel& cancel);
  // Sends a command without reading the replies still owed first (pipelined after SendAbort when no
  // reply may be awaited).
  CInetStatus SendWithoutDraining(std::string_view sCommand, const CCancel& cancel);
  // Takes no more commands, as if the connection had broken (after commands whose replies will
  // never be read).
  void Abandon() { Break(InetError(ERROR_INTERNET_OPERATION_CANCELLED)); }

  // Puts the connection under TLS (after the server's 234 to AUTH TLS): the handshake, within
  // nTimeoutMs. A server that sent anything after the 234 in the clear is refused, since those
  // bytes would pass for replies that came under TLS. Any failure breaks the connection.
  CInetStatus StartTls(CTlsContext& context, const CCancel& cancel, uint32_t nTimeoutMs);
  bool IsSecure() const { return m_pTls != nullptr; }

  // For watching the control connection during a transfer: the events to poll its socket for, and
  // whether bytes are waiting that no poll would show (decrypted already).
  short WaitEvents() const { return m_nWait; }
  bool HasPendingInput() const { return m_pTls && m_pTls->HasPending(); }
  // Says QUIT without waiting for anything, when the connection is still sound (for the end of the
  // connection object, when no call runs).
  void SayGoodbye();

  // For watching the control connection during a transfer: takes whatever the server has sent
  // (without waiting) and gives the next complete reply, or nullopt when none is complete; fails
  // when the connection broke or the reply was a 421.
  CInetResult<std::optional<CFtpReply>> Poll(const CCancel& cancel);

  // Once broken (421, a time-out or fault mid-reply, the server gone) the connection takes no
  // more commands: every later call fails with the same error, and with a 421 with its reply.
  bool IsBroken() const { return m_broken.has_value(); }
  const CInetError& Broken() const { return *m_broken; }

 private:
  CInetError Break(CInetError error);
  CInetResult<CFtpReply> ReadBy(const CCancel& cancel, const CDeadline& deadline);
  // Moves a complete reply out of the parser and applies the rules every reply is under: nullopt
  // when none is complete, else the reply or the failure it is (a 421).
  std::optional<CInetResult<CFtpReply>> Take();
  // Waits for bytes (until deadline) and feeds them to the parser.
  CInetStatus Receive(const CCancel& cancel, const CDeadline& deadline);
  // Feeds what can be read without waiting.
  CInetStatus ReceiveAvailable(const CCancel& cancel);
  CInetStatus Fed(const CIoStep& step, const char* pBytes, const CCancel& cancel);
  // Fails (for good) once the parser has met bytes that are no reply.
  CInetStatus CheckStream();
  CIoStep ReadSome(char* pBuffer, size_t nSize);
  CIoStep WriteSome(const char* pData, size_t nCount);
  CInetStatus DrainOwed(const CCancel& cancel);
  // Writes bytes within the send time-out; a failure part way breaks the connection.
  CInetStatus WriteAll(std::string_view bytes, const CCancel& cancel);

  CSocket m_socket;
  std::unique_ptr<CTlsChannel> m_pTls;  // under TLS; freed before the socket closes
  short m_nWait = POLLIN;               // what the next read waits for (TLS may need to write)
  CFtpReplyParser m_parser;
  int m_nOwed = 0;  // commands (and the greeting) whose final reply has not been read
  std::optional<CInetError> m_broken;  // set once, when the connection breaks
  std::string m_sSecret;
  uint32_t m_nSendTimeoutMs = 60000;
  uint32_t m_nReceiveTimeoutMs = 60000;
};

}  // namespace corvisk::inet
