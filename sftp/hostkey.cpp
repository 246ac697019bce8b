/*
 * Turns the text of a host key pin into a fingerprint and key type, maps key type names between
 * ssh-keygen and the SSH protocol, looks for revoked keys in known-hosts text, and words the
 * messages for a refused key. The functions open no file or connection: the caller supplies the
 * text and the keys shown. ParseHostKeyPin relies on HostKeyAlgorithmsFor to tell which key types
 * it may keep, and ChangedHostKeyMessage on KnownHostsName for the name in its advice.
 */
#include "sftp/hostkey.h"

#include <algorithm>
#include <cctype>

namespace corvisk {
namespace {

constexpr std::string_view kSha256Prefix = "SHA256:";
constexpr size_t kSha256Base64Length = 43;  // 32 bytes in base64 without the padding

bool IsBase64Char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/'; }

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The words are views into s, valid only while its characters are. Runs of blanks give no empty
// words, and the '\r' of a CRLF line end counts as a blank.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t nPos = 0;
  while (nPos < s.size()) {
    while (nPos < s.size() && std::isspace(static_cast<unsigned char>(s[nPos]))) ++nPos;
    const size_t nStart = nPos;
    while (nPos < s.size() && !std::isspace(static_cast<unsigned char>(s[nPos]))) ++nPos;
    if (nPos > nStart) words.push_back(s.substr(nStart, nPos - nStart));
  }
  return words;
}

// "SHA256:<43 base64 characters>", with any '=' padding dropped; empty when the word is not one.
std::string Sha256Fingerprint(std::string_view sWord) {
  // The prefix is accepted in any case and written back in capitals; the base64 part keeps its
  // case, which carries meaning.
  if (sWord.size() < kSha256Prefix.size() || Upper(sWord.substr(0, kSha256Prefix.size())) != kSha256Prefix) return {};
  std::string_view sBase64 = sWord.substr(kSha256Prefix.size());
  while (!sBase64.empty() && sBase64.back() == '=') sBase64.remove_suffix(1);
  if (sBase64.size() != kSha256Base64Length || !std::all_of(sBase64.begin(), sBase64.end(), IsBase64Char)) return {};
  return std::string(kSha256Prefix) + std::string(sBase64);
}

std::string FileList(const std::vector<std::string>& vsFiles) {
  std::string sList;
  for (const std::string& sFile : vsFiles) sList += (sList.empty() ? "" : ", ") + sFile;
  return sList.empty() ? "none" : sList;
}

std::string ServerName(std::string_view sHost, uint16_t nPort) {
  return std::string(sHost) + " (port " + std::to_string(nPort) + ")";
}

}  // namespace

// Takes a bare fingerprint or a whole ssh-keygen line. In "256 SHA256:... me@host (ED25519)" the
// word before the fingerprint is skipped, "me@host" lacks the parentheses, and the last word gives
// the type. A later word in parentheses replaces an earlier one, so "(old) (RSA)" ends as RSA.
bool ParseHostKeyPin(std::string_view sText, CHostKeyPin& pin) {
  pin = {};
  for (std::string_view sWord : Words(sText)) {
    if (pin.sFingerprint.empty()) {
      pin.sFingerprint = Sha256Fingerprint(sWord);
    } else if (sWord.size() > 2 && sWord.front() == '(' && sWord.back() == ')') {
      // ssh-keygen ends its line with the key type; a comment before it may hold anything.
      pin.sKeyType = Upper(sWord.substr(1, sWord.size() - 2));
    }
  }
  // An unknown type, such as "(DSA)" or a comment in parentheses, is dropped, and the pin then
  // holds the fingerprint alone.
  if (!pin.sKeyType.empty() && HostKeyAlgorithmsFor(pin.sKeyType).empty()) pin.sKeyType.clear();
  return !pin.sFingerprint.empty();
}

const std::vector<std::string>& PinnableKeyTypes() {
  static const std::vector<std::string> s_vTypes = {"ED25519", "ECDSA", "RSA"};
  return s_vTypes;
}

// An empty result means that the type cannot be pinned, and ParseHostKeyPin depends on that. Each
// name in PinnableKeyTypes needs a list here, or a pin would lose its type.
std::string HostKeyAlgorithmsFor(std::string_view sKeyType) {
  const std::string sType = Upper(sKeyType);
  if (sType == "ED25519") return "ssh-ed25519";
  if (sType == "ECDSA") return "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521";
  // RSA keys with SHA-2 signatures only: the SHA-1 "ssh-rsa" signature is not trusted any more.
  if (sType == "RSA") return "rsa-sha2-512,rsa-sha2-256";
  return {};
}

// rfind with position 0 tests for a prefix, so the ECDSA curves share one name. The result may be
// a type that HostKeyAlgorithmsFor does not know, such as DSA.
std::string KeygenTypeName(std::string_view sProtocolName) {
  if (sProtocolName == "ssh-ed25519") return "ED25519";
  if (sProtocolName.rfind("ecdsa-sha2-", 0) == 0) return "ECDSA";
  if (sProtocolName == "ssh-rsa" || sProtocolName.rfind("rsa-sha2-", 0) == 0) return "RSA";
  if (sProtocolName == "ssh-dss") return "DSA";
  return Upper(sProtocolName);
}

// Known-hosts files write other ports in brackets: "example" with port 2222 gives
// "[example]:2222".
std::string KnownHostsName(std::string_view sHost, uint16_t nPort) {
  if (nPort == 22) return std::string(sHost);
  return "[" + std::string(sHost) + "]:" + std::to_string(nPort);
}

bool IsRevokedInKnownHosts(std::string_view sText, std::string_view sKeyBase64) {
  size_t nStart = 0;
  while (nStart < sText.size()) {
    size_t nEnd = sText.find('\n', nStart);
    if (nEnd == std::string_view::npos) nEnd = sText.size();
    const std::vector<std::string_view> words = Words(sText.substr(nStart, nEnd - nStart));
    // The fields are marker, hosts, key type and key. The hosts are not compared, so a key revoked
    // for one host counts as revoked for every host.
    if (words.size() >= 4 && words[0] == "@revoked" && words[3] == sKeyBase64) return true;
    nStart = nEnd + 1;
  }
  return false;
}

std::string UnknownHostMessage(std::string_view sHost, uint16_t nPort, const CShownHostKey& key,
                               const std::vector<std::string>& vsFiles) {
  return "The host key of " + ServerName(sHost, nPort) + " is not known: no known-hosts file (" + FileList(vsFiles) +
         ") lists it. The server shows the " + key.sKeyType + " key " + key.sFingerprint +
         ". Nothing was sent to the server. Check this fingerprint with the server's administrator (on the "
         "server, ssh-keygen -l -f on its host key prints it); if it is the server's, pin it with HostKey=" +
         key.sFingerprint + ", or add the key to a known-hosts file.";
}

// The quotes around the name keep a shell from reading the brackets of a port other than 22 as a
// file pattern.
std::string ChangedHostKeyMessage(std::string_view sHost, uint16_t nPort, const CShownHostKey& key,
                                  const std::vector<std::string>& vsFiles) {
  return "WARNING: THE HOST KEY OF " + ServerName(sHost, nPort) + " HAS CHANGED. A known-hosts file (" +
         FileList(vsFiles) + ") holds another key for this host, but the server shows the " + key.sKeyType + " key " +
         key.sFingerprint +
         ". Someone may be intercepting the connection (a man-in-the-middle attack), or the server's key was "
         "replaced. Nothing was sent to the server. If the administrator confirms the new key, remove the old "
         "entry with ssh-keygen -R '" +
         KnownHostsName(sHost, nPort) + "' and add the new key.";
}

std::string RevokedHostKeyMessage(std::string_view sHost, uint16_t nPort, const CShownHostKey& key,
                                  const std::string& sFile) {
  return "WARNING: THE HOST KEY OF " + ServerName(sHost, nPort) + " IS REVOKED. The server shows the " + key.sKeyType +
         " key " + key.sFingerprint + ", which the known-hosts file " + sFile +
         " marks as revoked: it must never be accepted. Nothing was sent to the server.";
}

// vShown may be empty: the message then says that the server shows no key of that type.
std::string PinMismatchMessage(std::string_view sHost, uint16_t nPort, const CHostKeyPin& pin,
                               const std::vector<CShownHostKey>& vShown) {
  std::string sShown;
  for (const CShownHostKey& key : vShown) {
    sShown += (sShown.empty() ? "" : ", ") + key.sKeyType + " key " + key.sFingerprint;
  }
  return "WARNING: THE HOST KEY OF " + ServerName(sHost, nPort) + " IS NOT THE PINNED ONE. HostKey pins " +
         pin.sFingerprint + ", but the server shows " + (sShown.empty() ? "no key of that type" : sShown) +
         ". Someone may be intercepting the connection (a man-in-the-middle attack), or the server's key was "
         "replaced. Nothing was sent to the server.";
}

}  // namespace corvisk
