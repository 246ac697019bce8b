#pragma once
// Small helpers shared by the tests: temporary directories, files, and running a program.

#include <map>
#include <string>
#include <vector>

namespace corvisk::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the object goes.
class CTempDir {
 public:
  CTempDir();
  ~CTempDir();
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;
  const std::string& Path() const { return m_sPath; }
  std::string operator/(const std::string& sName) const { return m_sPath + "/" + sName; }

 private:
  std::string m_sPath;
};

std::string ReadFileBytes(const std::string& sPath);
void WriteFileBytes(const std::string& sPath, const std::string& sBytes);
// The names in a directory, sorted; "." and ".." left out.
std::vector<std::string> ListDirectory(const std::string& sPath);

// The result of a finished child process.
struct CRunResult {
  int nExitStatus = -1;  // exit status, or 128 + signal number
  std::string sStdout;
  std::string sStderr;
};

// The pointers that exec and posix_spawn take: one to each string, then a null one. The strings
// must outlive them.
std::vector<char*> NullTerminated(std::vector<std::string>& strings);

// Runs argv[0] with the arguments, in sWorkDir when not empty, with the environment of this process
// changed by env (a value of "\x01" removes the variable), and waits at most nTimeoutSeconds; a child
// still running then is killed and reported with status 128 + SIGKILL.
CRunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                      const std::string& sWorkDir = {}, int nTimeoutSeconds = 60);

// A program started in the background, as RunProgram starts it, with its output discarded, or
// written to the file sOutputPath (standard output and error together). It is killed with SIGKILL
// and reaped when the object goes, unless it has ended before.
class CBackgroundProgram {
 public:
  CBackgroundProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     const std::string& sWorkDir = {}, const std::string& sOutputPath = {});
  ~CBackgroundProgram();
  CBackgroundProgram(const CBackgroundProgram&) = delete;
  CBackgroundProgram& operator=(const CBackgroundProgram&) = delete;

  int Pid() const { return m_pid; }
  // Waits up to nTimeoutSeconds for the program to stop itself (SIGSTOP); false when it did not.
  bool WaitUntilStopped(int nTimeoutSeconds = 60);
  // Kills it with SIGKILL and reaps it.
  void Kill();
  // Waits up to nTimeoutSeconds (0: looks once) for it to end; its exit status (128 + signal), -1
  // when it did not.
  int Wait(int nTimeoutSeconds = 60);

 private:
  int m_pid = -1;
};

// The environment value that RunProgram takes as "remove this variable".
inline const std::string kUnset = "\x01";

// A helper server process of a test: its standard input is a pipe (the server ends when that
// closes, so it never outlives the test) and it prints "READY <port>" on its standard output once
// it listens.
class CServerProcess {
 public:
  CServerProcess() = default;
  ~CServerProcess();
  CServerProcess(const CServerProcess&) = delete;
  CServerProcess& operator=(const CServerProcess&) = delete;

  // Starts argv and waits up to 20 s for its port; false with the reason in sError.
  bool Start(const std::vector<std::string>& argv, std::string* sError);
  int Port() const { return m_nPort; }
  // Closes its input and waits up to 2 s for it to end; a server stuck anyway is killed.
  void Stop();

 private:
  int m_nPort = 0;
  int m_pid = -1;
  int m_stdinFd = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on: it stays bound, without listening, until this
// process ends, so that no server that a test starts meanwhile can take it. A connection to it is
// refused.
int ClosedLoopbackPort();

// Paths given to the tests by CTest.
std::string SourceDir();
std::string ProgramPath();
std::string BinaryDir();

}  // namespace corvisk::test
