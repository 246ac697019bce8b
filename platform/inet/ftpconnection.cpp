#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cctype>

#include "platform/inet/ftpobjects.h"
#include "platform/inet/threadstate.h"

namespace corvisk::inet {
namespace {

// The password of an anonymous login, in the customary e-mail form.
constexpr const char* kAnonymousPassword = "corvisk@";

// "REST 1234" in any letter case: the offset; nullopt for any other command.
std::optional<uint64_t> RestartOffsetOf(const std::string& sCommand) {
  if (sCommand.size() < 6 || sCommand[4] != ' ') return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (std::toupper(static_cast<unsigned char>(sCommand[i])) != "REST"[i]) return std::nullopt;
  }
  uint64_t nOffset = 0;
  for (size_t i = 5; i < sCommand.size(); ++i) {
    const char c = sCommand[i];
    if (c < '0' || c > '9' || nOffset > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    nOffset = nOffset * 10 + static_cast<uint64_t>(c - '0');
  }
  return nOffset;
}

}  // namespace

CFtpConnection::CCall::CCall(CFtpConnection& connection, const CInternetObject& timeoutsOf)
    : m_connection(connection), m_lock(connection.m_callMutex) {
  // Counted before the caller checks for a close, and OnClose marks the close before it reads the
  // count: so either the caller sees the close, or OnClose sees the call and shuts the socket down.
  m_connection.m_nCalls.fetch_add(1);
  m_connection.m_control.SetTimeouts(timeoutsOf.Timeout(INTERNET_OPTION_SEND_TIMEOUT),
                                     timeoutsOf.Timeout(INTERNET_OPTION_RECEIVE_TIMEOUT));
}

CFtpConnection::CCall::~CCall() { m_connection.m_nCalls.fetch_sub(1); }

CFtpConnection::~CFtpConnection() {
  if (m_bConnected) m_control.SayGoodbye();
}

void CFtpConnection::OnClose() {
  // With no call running the socket is left for the destructor, which says goodbye; a running
  // call is woken by the waker, and the shutdown ends the connection at once on both sides. A call
  // of an upload under way needs the connection still, to abort the upload on it.
  if (m_nCalls.load() > 0 && !m_bUploading.load()) m_controlSocket.Shutdown();
}

bool CFtpConnection::HasOpenFile() const {
  const std::shared_ptr<CFtpFile> pFile = m_wpFile.lock();
  if (!pFile || pFile->IsClosed()) return false;
  pFile->EnteredThrough(*this);
  return !pFile->HasEnded();
}

void CFtpConnection::Notify(uint32_t dwStatus, const std::string& sInfo) {
  const auto* pSession = static_cast<const CSession*>(Parent().get());
  const INTERNET_STATUS_CALLBACK pfnCallback = pSession->Callback();
  // As in WinINet, a handle made with context 0 gets no notifications.
  if (!pfnCallback || Context() == 0) return;
  pfnCallback(Handle(), Context(), dwStatus, sInfo.c_str(), static_cast<uint32_t>(sInfo.size() + 1));
}

CDeadline CFtpConnection::Bound() const {
  return CDeadline::Earlier(CInternetObject::Bound(), CDeadline::FromTicks(m_nLoginTicks.load()));
}

CInetStatus CFtpConnection::Open(const std::string& sHost, uint16_t nPort, const std::string& sUser,
                                 const std::string& sPassword) {
  // Each reply has its own time-out, so a server that answers each just in time could stretch a
  // login without end: the login as a whole has one as well.
  m_nLoginTicks = CDeadline::After(Timeout(INTERNET_OPTION_LOGIN_TIMEOUT)).Ticks();
  CInetStatus opened = Establish(sHost, nPort, sUser, sPassword);
  m_nLoginTicks = 0;
  return opened;
}

CInetStatus CFtpConnection::Establish(const std::string& sHost, uint16_t nPort, const std::string& sUser,
                                      const std::string& sPassword) {
  TRY(ConnectToServer(sHost, nPort));
  m_control.ExpectGreeting();
  const CFtpReply greeting = TRY(m_control.ReadFinal(Cancel()));
  if (!greeting.IsPositive()) return Refusal(greeting);
  if (!m_bFtps) return LogIn(sUser, sPassword);
  // The user name and the password go nowhere but into TLS.
  TRY(NegotiateTls(sHost));
  TRY(LogIn(sUser, sPassword));
  return ProtectData();
}

// Explicit FTPS (RFC 4217): AUTH TLS, then the handshake on the control connection.
CInetStatus CFtpConnection::NegotiateTls(const std::string& sHost) {
  const CFtpReply reply = TRY(m_control.Exchange("AUTH TLS", Cancel()));
  // 500, 502, 504, 534 and the like: the server does not speak TLS, and we do not go on without.
  if (reply.nCode != 234) return Refusal(reply, ERROR_FTP_TLS_NOT_OFFERED);
  m_pTls = TRY(CTlsContext::Create(sHost, m_bVerifyCertificate));
  return m_control.StartTls(*m_pTls, Cancel(), Timeout(INTERNET_OPTION_CONNECT_TIMEOUT));
}

// No buffering beyond TLS's own (PBSZ 0), and private data connections (PROT P): without them
// the files would travel in the clear.
CInetStatus CFtpConnection::ProtectData() {
  for (const char* pszCommand : {"PBSZ 0", "PROT P"}) {
    const CFtpReply reply = TRY(m_control.Exchange(pszCommand, Cancel()));
    if (!reply.IsPositive()) return Refusal(reply);
  }
  return {};
}

CInetStatus CFtpConnection::ConnectToServer(const std::string& sHost, uint16_t nPort) {
  const uint32_t nTimeout = Timeout(INTERNET_OPTION_CONNECT_TIMEOUT);
  Notify(INTERNET_STATUS_RESOLVING_NAME, sHost);
  std::vector<CAddress> addresses;
  TRY(ResolveHost(sHost, nPort, addresses, Cancel(), nTimeout));
  Notify(INTERNET_STATUS_NAME_RESOLVED, addresses.front().HostText());
  CInetStatus connected = InetError(ERROR_INTERNET_CANNOT_CONNECT);
  for (const CAddress& address : addresses) {
    if (IsClosed()) return InetError(ERROR_INTERNET_OPERATION_CANCELLED);
    Notify(INTERNET_STATUS_CONNECTING_TO_SERVER, address.HostText());
    connected = ConnectTcp(m_control.Socket(), address, Cancel(), nTimeout);
    if (!connected.IsError()) {
      const int nOn = 1;
      ::setsockopt(m_control.Socket().Fd(), IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
      const auto peer = CAddress::OfSocket(m_control.Socket().Fd(), true);
      const auto local = CAddress::OfSocket(m_control.Socket().Fd(), false);
      if (!peer || !local) return InetError(ERROR_INTERNET_CANNOT_CONNECT);
      m_peer = *peer;
      m_local = *local;
      m_bConnected = true;
      Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, address.HostText());
      return {};
    }
    m_control.Socket().Close();
    if (connected.Error().nCode == ERROR_INTERNET_OPERATION_CANCELLED) return connected;
  }
  return connected;
}

CInetStatus CFtpConnection::LogIn(const std::string& sUserIn, const std::string& sPasswordIn) {
  const bool bAnonymous = sUserIn.empty();
  const std::string sUser = bAnonymous ? "anonymous" : sUserIn;
  const std::string sPassword = bAnonymous ? kAnonymousPassword : sPasswordIn;
  const CFtpReply user = TRY(m_control.Exchange("USER " + sUser, Cancel()));
  if (user.IsPositive()) return {};  // no password needed
  if (user.nCode == 332) return Refusal(user, ERROR_INTERNET_LOGIN_FAILURE);  // an account is needed: we have none
  if (user.IsNegative()) return Refusal(user, ERROR_INTERNET_INCORRECT_USER_NAME);
  if (!user.IsIntermediate()) return Refusal(user, ERROR_INTERNET_LOGIN_FAILURE);

  // A server that repeats the password in its reply must not get it into a message or a log.
  if (!bAnonymous) m_control.SetSecret(sPassword);
  CInetResult<CFtpReply> answered = m_control.Exchange("PASS " + sPassword, Cancel());
  m_control.SetSecret({});
  const CFtpReply pass = TRY(std::move(answered));
  if (pass.IsPositive()) return {};
  if (pass.nCode == 332) return Refusal(pass, ERROR_INTERNET_LOGIN_FAILURE);
  if (pass.IsNegative()) return Refusal(pass, ERROR_INTERNET_INCORRECT_PASSWORD);
  return Refusal(pass, ERROR_INTERNET_LOGIN_FAILURE);
}

CInetResult<CFtpReply> CFtpConnection::Command(const std::string& sCommand) {
  CFtpReply reply = TRY(m_control.Exchange(sCommand, Cancel()));
  const std::optional<uint64_t> nOffset = RestartOffsetOf(sCommand);
  m_nRestart = nOffset && reply.nCode == 350 ? nOffset : std::nullopt;
  return reply;
}

CInetResult<uint64_t> CFtpConnection::QuerySize(const std::string& sPath) {
  // SIZE counts the bytes of the binary form (some servers refuse it in ASCII type).
  const CFtpReply type = TRY(m_control.Exchange("TYPE I", Cancel()));
  if (!type.IsPositive()) return Refusal(type);
  const CFtpReply size = TRY(m_control.Exchange("SIZE " + sPath, Cancel()));
  if (size.nCode == 213) {
    const auto nParsed = ParseSizeReply(size);
    if (!nParsed) return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    return *nParsed;
  }
  if (size.nCode != 500 && size.nCode != 502) return InetError(ERROR_NO_MORE_FILES);
  // SIZE is not implemented: MLST gives the size among its facts.
  const CFtpReply facts = TRY(m_control.Exchange("MLST " + sPath, Cancel()));
  const auto nParsed = ParseMlstSize(facts);
  if (!nParsed) return InetError(ERROR_NO_MORE_FILES);
  return *nParsed;
}

CInetResult<int64_t> CFtpConnection::QueryModified(const std::string& sPath) {
  const CFtpReply reply = TRY(m_control.Exchange("MDTM " + sPath, Cancel()));
  if (!reply.IsPositive()) return Refusal(reply);
  const std::optional<int64_t> nTime = ParseMdtmReply(reply);
  if (!nTime) return InetError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  return *nTime;
}

CInetResult<bool> CFtpConnection::HasFeature(std::string_view sFeature) {
  if (!m_features) {
    const CFtpReply reply = TRY(m_control.Exchange("FEAT", Cancel()));
    m_features = ParseFeatReply(reply);  // 500 or 502: none
  }
  return std::find(m_features->begin(), m_features->end(), sFeature) != m_features->end();
}

}  // namespace corvisk::inet
