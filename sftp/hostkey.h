#pragma once
// The rules of host-key checking that need no connection: reading a pinned fingerprint, the key
// types a pin or a retry asks the server for, and the messages of a refused host. Pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvisk {

// A pinned host key, as `ssh-keygen -l` prints it: "SHA256:<base64>", alone or in a whole line
// ("256 SHA256:<base64> comment (ED25519)"), which also names the key type.
struct CHostKeyPin {
  std::string sFingerprint;  // "SHA256:" and 43 base64 characters, without padding
  std::string sKeyType;      // "ED25519", "ECDSA", "RSA", or empty when the text did not say
};

// Reads a pin; false when the text holds no SHA-256 fingerprint (MD5 and SHA-1 ones are refused:
// they are too weak to pin a key with).
bool ParseHostKeyPin(std::string_view sText, CHostKeyPin& pin);

// The key types a server may be asked for, in the order tried when a pin names none.
const std::vector<std::string>& PinnableKeyTypes();
// The host key algorithms that offer a key of that type ("ssh-ed25519" for "ED25519"); empty for
// a type that cannot be asked for.
std::string HostKeyAlgorithmsFor(std::string_view sKeyType);
// The ssh-keygen name of the type of a key as the SSH protocol names it ("ssh-ed25519" → "ED25519",
// "ecdsa-sha2-nistp256" → "ECDSA"); the name itself in capitals when it is none of these.
std::string KeygenTypeName(std::string_view sProtocolName);

// How a host is written in known-hosts files and by ssh-keygen -R: "host" on port 22, else "[host]:port".
std::string KnownHostsName(std::string_view sHost, uint16_t nPort);

// A key the server showed: its type (ssh-keygen's name) and its SHA-256 fingerprint.
struct CShownHostKey {
  std::string sKeyType;
  std::string sFingerprint;
};

// Whether a known-hosts text marks the key (its base64 blob, as in a public key file) as revoked with
// an "@revoked" line. libssh skips such lines; a revoked key is refused whatever host the line names.
bool IsRevokedInKnownHosts(std::string_view sText, std::string_view sKeyBase64);

// The messages of a refused host. sFiles lists the known-hosts files that were read.
std::string UnknownHostMessage(std::string_view sHost, uint16_t nPort, const CShownHostKey& key,
                               const std::vector<std::string>& vsFiles);
std::string ChangedHostKeyMessage(std::string_view sHost, uint16_t nPort, const CShownHostKey& key,
                                  const std::vector<std::string>& vsFiles);
std::string RevokedHostKeyMessage(std::string_view sHost, uint16_t nPort, const CShownHostKey& key,
                                  const std::string& sFile);
std::string PinMismatchMessage(std::string_view sHost, uint16_t nPort, const CHostKeyPin& pin,
                               const std::vector<CShownHostKey>& vShown);

}  // namespace corvisk
