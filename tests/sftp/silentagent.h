#pragma once
// An ssh-agent that takes connections and never answers (silentagent.py), on a unix socket in a
// folder of the test's own: what SSH_AUTH_SOCK may name when the agent hangs. Header-only.

#include <memory>
#include <string>

#include "support/testutil.h"

namespace corvisk::test {

class CSilentAgent {
 public:
  // nullptr with the reason in sError when it does not start.
  static std::unique_ptr<CSilentAgent> Start(std::string* sError = nullptr) {
    std::unique_ptr<CSilentAgent> agent(new CSilentAgent);
    agent->m_sSocket = agent->m_dir / "agent.sock";
    std::string sWhy;
    if (!agent->m_process.Start({"/usr/bin/python3", SourceDir() + "/tests/sftp/silentagent.py", "--socket",
                                 agent->m_sSocket, "--log", agent->m_dir / "agent.log"},
                                &sWhy)) {
      if (sError) *sError = "the silent agent did not start: " + sWhy;
      return nullptr;
    }
    return agent;
  }
  CSilentAgent(const CSilentAgent&) = delete;
  CSilentAgent& operator=(const CSilentAgent&) = delete;

  const std::string& Socket() const { return m_sSocket; }
  // Whether a client has connected.
  bool WasReached() const { return ReadFileBytes(m_dir / "agent.log").find("ACCEPTED") != std::string::npos; }

 private:
  CSilentAgent() = default;
  CTempDir m_dir;
  std::string m_sSocket;
  CServerProcess m_process;
};

}  // namespace corvisk::test
