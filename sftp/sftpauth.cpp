// CSftpSession's login, once the host key is verified: the keys of the ssh-agent, the identity
// file (read once here and handed to libssh as text), then the password, also by
// keyboard-interactive; the refusal names every way that was tried.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sftp/settingfile.h"
#include "sftp/sftpsessionimpl.h"

namespace corvisk {
namespace {

using sftp_detail::InitLibrary;
using sftp_detail::Seconds;

constexpr int kMaxKeyboardInteractiveRounds = 4;
constexpr int kAgentRetryMs = 50;  // between connects to an agent whose queue is full
constexpr size_t kMaxIdentityBytes = 1024 * 1024;

std::string JoinList(const std::vector<std::string>& vsItems) {
  std::string sList;
  for (size_t i = 0; i < vsItems.size(); ++i) {
    if (i > 0) sList += i + 1 == vsItems.size() ? ", then " : ", ";
    sList += vsItems[i];
  }
  return sList;
}

// libssh asks this when a key file is protected by a passphrase: there is no one to ask, so the key
// is not used, and the session says why.
int RefusePassphrase(const char* /*pszPrompt*/, char* /*pszBuffer*/, size_t /*nLength*/, int /*nEcho*/, int /*nVerify*/,
                     void* pUserData) {
  *static_cast<bool*>(pUserData) = true;
  return -1;
}

// Connects fd to the unix socket at address.
CSysResult<> ConnectUnixSocket(int fd, const sockaddr_un& address) {
  if (fd < 0) return CSysError{EBADF};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return CSysError::FromErrno();
  return {};
}

}  // namespace

CSftpResult CSftpSession::CImpl::CheckCredentials() {
  const char* pszAgent = std::getenv("SSH_AUTH_SOCK");
  m_bUseAgent = m_server.bUseAgent && pszAgent && *pszAgent;
  if (m_bUseAgent) m_sAgentSocket = pszAgent;
  if (!m_bUseAgent && m_server.sIdentityFile.empty() && m_server.sPassword.empty()) {
    return Fail(ESftpError::NoCredentials,
                "There is nothing to log in to " + ServerName() +
                    " with: no ssh-agent (SSH_AUTH_SOCK is not set), no identity file and no password.");
  }
  return CSftpResult::Ok();
}

// The key is read here once and handed to libssh as text, so that libssh never opens the file.
CSftpResult CSftpSession::CImpl::LoadIdentity() {
  if (m_server.sIdentityFile.empty()) return CSftpResult::Ok();
  auto text = ReadSettingFile(m_server.sIdentityFile, kMaxIdentityBytes);
  if (text.IsError()) {
    const CSettingFileError& error = text.Error();
    return Fail(ESftpError::IdentityFileUnusable,
                "The identity file " + m_server.sIdentityFile + " cannot be read: " + error.Text() + ".", {}, 0,
                error.nErrno);
  }
  std::string sKey = text.ReleaseValue();
  InitLibrary();
  ssh_key pKey = nullptr;
  const int rc =
      ssh_pki_import_privkey_base64(sKey.c_str(), nullptr, &RefusePassphrase, &m_bIdentityNeedsPassphrase, &pKey);
  WipeSecret(sKey);
  m_pIdentity.reset(pKey);
  if (rc == SSH_OK) return CSftpResult::Ok();
  m_pIdentity.reset();
  // A key under a passphrase may still be offered by the agent, which is asked first.
  if (m_bIdentityNeedsPassphrase && (m_bUseAgent || !m_server.sPassword.empty())) return CSftpResult::Ok();
  if (m_bIdentityNeedsPassphrase) return Fail(ESftpError::IdentityFileUnusable, PassphraseNote());
  return Fail(ESftpError::IdentityFileUnusable,
              "The identity file " + m_server.sIdentityFile + " does not hold a private key that can be used.");
}

CSftpResult CSftpSession::CImpl::Authenticate() {
  Notify(ESftpPhase::Authenticating, m_server.sUser);
  ssh_session pSsh = m_pSsh.get();
  std::vector<std::string> vsTried;
  std::string sNotes;
  int rc = SSH_AUTH_DENIED;
  // One way of logging in; false when the session failed and the login cannot go on.
  const auto Attempt = [&](const std::string& sWay, const auto& fnCall, bool bDrive = true, bool bAgent = false) {
    if (IsAborting()) return false;
    rc = bDrive ? DriveNonBlocking(fnCall, SSH_AUTH_AGAIN, bAgent) : fnCall();
    vsTried.push_back(sWay);
    // A limit that ran out, or Abort, shut the agent's socket down, which libssh takes for an agent
    // without keys.
    if (IsAborting() || m_watchdog.Expiry() != CSftpWatchdog::EExpiry::None) return false;
    if (rc != SSH_AUTH_ERROR) return true;
    if ((ssh_get_status(pSsh) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) return false;
    // The session is still there: this way did not work out.
    sNotes += " (" + sWay + ": " + Outside(ssh_get_error(pSsh)) + ")";
    rc = SSH_AUTH_DENIED;
    return true;
  };
  if (m_bUseAgent) {
    const std::string sWay = "the keys of the ssh-agent";
    std::string sNote;
    if (auto result = ConnectAgent(sNote); !result.IsOk()) return result;
    if (!sNote.empty()) {
      vsTried.push_back(sWay);
      sNotes += " (" + sWay + ": " + sNote + ")";
    } else if (!Attempt(
                   sWay, [&] { return ssh_userauth_agent(pSsh, nullptr); }, true, true)) {
      return SessionFailure("logging in");
    }
  }
  if (rc != SSH_AUTH_SUCCESS && m_pIdentity && !Attempt("the key in " + m_server.sIdentityFile, [&] {
        return ssh_userauth_publickey(pSsh, nullptr, m_pIdentity.get());
      })) {
    return SessionFailure("logging in");
  }
  if (rc != SSH_AUTH_SUCCESS && !m_server.sPassword.empty()) {
    if (!Attempt("the password", [&] { return ssh_userauth_password(pSsh, nullptr, m_server.sPassword.c_str()); })) {
      return SessionFailure("logging in");
    }
    // Servers that check passwords through PAM often ask for them only by keyboard-interactive.
    if (rc == SSH_AUTH_DENIED && (ssh_userauth_list(pSsh, nullptr) & SSH_AUTH_METHOD_INTERACTIVE) != 0 &&
        !Attempt(
            "the password by keyboard-interactive", [&] { return AuthenticateByKeyboard(); }, false)) {
      return SessionFailure("logging in");
    }
  }
  if (rc == SSH_AUTH_SUCCESS) return CSftpResult::Ok();
  if (IsAborting()) return Cancelled();
  if (m_bIdentityNeedsPassphrase) sNotes += " " + PassphraseNote();
  const std::string sTried = vsTried.empty() ? "nothing could be tried" : "tried " + JoinList(vsTried);
  return Fail(ESftpError::AuthenticationFailed,
              "The server " + ServerName() + " refused the login of user " + m_server.sUser + " (" + sTried + ")." +
                  (rc == SSH_AUTH_PARTIAL ? " It asks for more than one way of logging in." : "") + sNotes);
}

CSftpResult CSftpSession::CImpl::ConnectAgent(std::string& sNote) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_sAgentSocket.size() >= sizeof address.sun_path) {
    sNote = AgentName() + " cannot be reached: " + std::strerror(ENAMETOOLONG);
    return CSftpResult::Ok();
  }
  std::memcpy(address.sun_path, m_sAgentSocket.data(), m_sAgentSocket.size());
  m_agentSocket.Attach(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const inet::CDeadline deadline = inet::CDeadline::After(m_watchdog.StepTimeout());
  for (;;) {
    const CSysResult<> connected = ConnectUnixSocket(m_agentSocket.Fd(), address);
    if (!connected.IsError()) break;
    const int nErrno = connected.Error().nErrno;
    if (nErrno == EINTR) continue;
    if (IsAborting()) return Cancelled();
    // A unix socket whose listener has a full queue refuses for now, instead of waiting.
    if (nErrno != EAGAIN) {
      sNote = AgentName() + " cannot be reached: " + std::strerror(nErrno);
      m_agentSocket.Close();
      return CSftpResult::Ok();
    }
    if (deadline.HasPassed()) {
      return Fail(ESftpError::TimedOut,
                  AgentName() + " did not take a connection within " + Seconds(m_watchdog.StepTimeout()) + ".");
    }
    pollfd wake = {m_waker.Fd(), POLLIN, 0};
    const int nPoll = deadline.PollTimeout();
    ::poll(&wake, 1, nPoll < 0 ? kAgentRetryMs : std::min(nPoll, kAgentRetryMs));
    if (IsAborting()) return Cancelled();
  }
  // libssh closes the agent's descriptor with the session: it gets a copy, as of the server's.
  if (m_libraryAgentFd.Make(m_agentSocket.Fd()).IsError() ||
      ssh_set_agent_socket(m_pSsh.get(), m_libraryAgentFd.Fd()) != SSH_OK) {
    sNote = AgentName() + " cannot be used: " + Outside(ssh_get_error(m_pSsh.get()));
    m_libraryAgentFd.CloseIfStillOpen();
    m_agentSocket.Close();
  }
  return CSftpResult::Ok();
}

// Answers the server's prompts with the password, as long as each round asks exactly one hidden
// question (a password prompt); anything else is refused rather than guessed at.
int CSftpSession::CImpl::AuthenticateByKeyboard() {
  ssh_session pSsh = m_pSsh.get();
  const auto Ask = [&] {
    return DriveNonBlocking([&] { return ssh_userauth_kbdint(pSsh, nullptr, nullptr); }, SSH_AUTH_AGAIN);
  };
  int rc = Ask();
  for (int nRound = 0; rc == SSH_AUTH_INFO && nRound < kMaxKeyboardInteractiveRounds; ++nRound) {
    const int nPrompts = ssh_userauth_kbdint_getnprompts(pSsh);
    if (nPrompts > 1) return SSH_AUTH_DENIED;
    if (nPrompts == 1) {
      char cEcho = 0;
      ssh_userauth_kbdint_getprompt(pSsh, 0, &cEcho);
      if (cEcho != 0) return SSH_AUTH_DENIED;
      if (ssh_userauth_kbdint_setanswer(pSsh, 0, m_server.sPassword.c_str()) < 0) return SSH_AUTH_ERROR;
    }
    rc = Ask();
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

std::string CSftpSession::CImpl::PassphraseNote() const {
  return "The identity file " + m_server.sIdentityFile +
         " is protected by a passphrase, which cannot be asked for: add the key to an ssh-agent instead.";
}

}  // namespace corvisk
