#pragma once
// A certificate authority of the test's own, in a temporary folder, and a server certificate it
// issued for 127.0.0.1 and localhost: HTTPS for the servers of the tests.

#include "support/testcerts.h"

namespace corvisk::test {

struct CLoopbackCertificate {
  CTempDir dir;
  CTestCertificates authority{dir.Path()};
  CTestCertificate certificate = authority.Issue("server", {"IP:127.0.0.1", "DNS:localhost"});
};

}  // namespace corvisk::test
