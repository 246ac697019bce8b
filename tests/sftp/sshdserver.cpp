/*
 * Runs real OpenSSH programs as the other side of the client tests. CTestSshd::Start makes host
 * and user keys with ssh-keygen, writes an sshd configuration around them and hands it to a Python
 * launcher. The key helpers read names, keys and fingerprints back from the same files, so what a
 * test expects comes from ssh-keygen and not from the client's own code. CTestAgent starts an
 * ssh-agent directly and ends it in its destructor. Failures are returned as false or nullptr,
 * with a reason where the caller passed a string for it.
 */
#include "sshdserver.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

// POSIX leaves this declaration to the program; posix_spawn below needs it to pass the environment
// on.
extern char** environ;

namespace corvisk::test {
namespace {

// sshd insists on being started by an absolute path, because it executes itself again.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// Splits at any white space, line ends included, so the last word of a file carries no newline.
std::vector<std::string> Words(const std::string& sText) {
  std::istringstream in(sText);
  std::vector<std::string> words;
  for (std::string sWord; in >> sWord;) words.push_back(sWord);
  return words;
}

// sshd run as root insists on its privilege separation folder, which a fresh system may not have
// until the service has run once.
bool EnsurePrivilegeSeparationFolder(std::string* sError) {
  if (::geteuid() != 0) return true;
  struct stat info {};
  if (::stat("/run/sshd", &info) == 0) return true;
  // EEXIST counts as success: another process may have made the folder since the stat call.
  if (::mkdir("/run/sshd", 0755) == 0 || errno == EEXIST) return true;
  if (sError) *sError = std::string("cannot make /run/sshd: ") + std::strerror(errno);
  return false;
}

}  // namespace

std::string CurrentUserName() {
  // The entry is null for a user id without an account, which gives an empty name. The name is
  // copied out, as the next getpwuid call may overwrite the entry.
  const passwd* pEntry = ::getpwuid(::getuid());
  return pEntry && pEntry->pw_name ? pEntry->pw_name : "";
}

// Old files of that name are removed first, since ssh-keygen would otherwise ask whether to
// overwrite them.
bool GenerateKey(const std::string& sPrivateFile, const std::string& sType, std::string* sError,
                 const std::string& sPassphrase) {
  ::unlink(sPrivateFile.c_str());
  ::unlink((sPrivateFile + ".pub").c_str());
  // -N is passed even when the passphrase is empty; without it ssh-keygen would prompt for one.
  std::vector<std::string> args = {kKeygen,     "-q", "-t",           sType, "-N",
                                   sPassphrase, "-C", "corvisk-test", "-f",  sPrivateFile};
  if (sType == "rsa") args.insert(args.end(), {"-b", "2048"});
  const CRunResult result = RunProgram(args);
  if (result.nExitStatus == 0) return true;
  if (sError) *sError = "ssh-keygen failed: " + result.sStderr;
  return false;
}

std::string KeygenLine(const std::string& sKeyFile) {
  const CRunResult result = RunProgram({kKeygen, "-l", "-f", sKeyFile});
  std::string sLine = result.sStdout;
  while (!sLine.empty() && (sLine.back() == '\n' || sLine.back() == '\r')) sLine.pop_back();
  return sLine;
}

std::string FingerprintOf(const std::string& sKeyFile) {
  const std::vector<std::string> words = Words(KeygenLine(sKeyFile));
  // The line starts with the key's size, as in "256 SHA256:...", so the fingerprint is the second
  // word. A line with fewer words gives an empty string.
  return words.size() >= 2 ? words[1] : std::string();
}

std::string PublicKeyText(const std::string& sPublicKeyFile) {
  const std::vector<std::string> words = Words(ReadFileBytes(sPublicKeyFile));
  // The third word, the comment, is left out.
  return words.size() >= 2 ? words[0] + " " + words[1] : std::string();
}

std::unique_ptr<CTestSshd> CTestSshd::Start(const CSshdOptions& options, std::string* sError) {
  // The return type is spelled out because a bare nullptr would not be deduced as a unique_ptr.
  const auto failed = [&](const std::string& sWhy) -> std::unique_ptr<CTestSshd> {
    if (sError) *sError = sWhy;
    return nullptr;
  };
  // This call fills sError itself.
  if (!EnsurePrivilegeSeparationFolder(sError)) return nullptr;
  // The constructor is private, so make_unique cannot be used. From here on an early return also
  // destroys the half-built server.
  std::unique_ptr<CTestSshd> server(new CTestSshd);
  server->m_sFiles = server->m_dir / "files";
  ::mkdir(server->m_sFiles.c_str(), 0755);

  std::string sConfig;
  for (const std::string& sType : options.vsHostKeyTypes) {
    std::string sWhy;
    if (!GenerateKey(server->HostKeyFile(sType), sType, &sWhy)) return failed(sWhy);
    sConfig += "HostKey " + server->HostKeyFile(sType) + "\n";
  }
  std::string sWhy;
  if (!GenerateKey(server->UserKey(), "ed25519", &sWhy)) return failed(sWhy);
  // authorized_keys has the format of a .pub file, so a copy lets the user key log in.
  WriteFileBytes(server->m_dir / "authorized_keys", ReadFileBytes(server->UserKey() + ".pub"));
  // StrictModes would refuse authorized_keys under the world-writable temporary folder; PAM is not
  // set up for a user's own sshd; root may log in by key only.
  sConfig += "AuthorizedKeysFile " + (server->m_dir / "authorized_keys") + "\n" +
             "StrictModes no\n"
             "UsePAM no\n"
             "PermitRootLogin prohibit-password\n"
             "PubkeyAuthentication yes\n"
             "PasswordAuthentication no\n"
             "KbdInteractiveAuthentication no\n"
             "AllowUsers " +
             CurrentUserName() +
             "\n"
             "Subsystem sftp internal-sftp\n"
             "LogLevel DEBUG1\n"
             "PidFile none\n";
  // The file must be complete before the launcher starts. Its DEBUG1 level matters to the tests:
  // SawLoginAttempt looks for "userauth-request", which sshd logs only at debug level.
  WriteFileBytes(server->m_dir / "sshd_config", sConfig);
  const std::vector<std::string> args = {"/usr/bin/python3",
                                         SourceDir() + "/tests/sftp/sshdlauncher.py",
                                         "--config",
                                         server->m_dir / "sshd_config",
                                         "--log",
                                         server->m_dir / "sshd.log",
                                         "--sshd",
                                         kSshd};
  if (!server->m_process.Start(args, &sWhy)) return failed("the sshd launcher did not start: " + sWhy);
  return server;
}

std::string CTestSshd::KnownHostsLine(const std::string& sType) const {
  return "[127.0.0.1]:" + std::to_string(Port()) + " " + PublicKeyText(HostKeyFile(sType) + ".pub") + "\n";
}

std::unique_ptr<CTestAgent> CTestAgent::Start(std::string* sError) {
  std::unique_ptr<CTestAgent> agent(new CTestAgent);
  agent->m_sSocket = agent->m_dir / "agent.sock";
  // -D keeps ssh-agent in the foreground. Otherwise it would fork, and the process id kept below
  // would be that of a parent that has already ended.
  std::vector<std::string> args = {"/usr/bin/ssh-agent", "-D", "-a", agent->m_sSocket};
  const std::vector<char*> argp = test::NullTerminated(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // ssh-agent prints shell commands for its socket here, which would clutter the test output; its
  // error output is still shown.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    if (sError) *sError = std::string("cannot start ssh-agent: ") + std::strerror(rc);
    return nullptr;
  }
  // Stored before the wait, so that the destructor ends the agent if no socket appears.
  agent->m_pid = pid;
  struct stat info {};
  // Up to 1000 waits of 10 ms, about 10 seconds. The loop ends the same way on success and on
  // time-out, so the socket is checked once more after it.
  for (int i = 0; i < 1000 && ::stat(agent->m_sSocket.c_str(), &info) != 0; ++i) ::usleep(10000);
  if (::stat(agent->m_sSocket.c_str(), &info) != 0) {
    if (sError) *sError = "ssh-agent made no socket";
    return nullptr;
  }
  return agent;
}

CTestAgent::~CTestAgent() {
  // Still -1 when nothing was spawned; kill with -1 would signal every process the user may
  // signal.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // Waiting leaves no zombie, and the agent has ended before the members, its folder among them,
  // are destroyed.
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

bool CTestAgent::Add(const std::string& sPrivateKeyFile) const {
  // ssh-add finds the agent through SSH_AUTH_SOCK, given here for this one run, and its exit
  // status tells whether the key was taken.
  return RunProgram({"/usr/bin/ssh-add", "-q", sPrivateKeyFile}, {{"SSH_AUTH_SOCK", m_sSocket}}).nExitStatus == 0;
}

}  // namespace corvisk::test
