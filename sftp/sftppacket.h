#pragma once
// The few SFTP packets the session builds and reads itself, for the OpenSSH extensions that libssh
// offers no call for (posix-rename@openssh.com, limits@openssh.com), and a bounded reader for their
// replies. Pure: no channel, no socket.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvisk {

constexpr uint8_t kSftpStatusPacket = 101;         // SSH_FXP_STATUS
constexpr uint8_t kSftpExtendedPacket = 200;       // SSH_FXP_EXTENDED
constexpr uint8_t kSftpExtendedReplyPacket = 201;  // SSH_FXP_EXTENDED_REPLY
constexpr uint32_t kSftpStatusOk = 0;              // SSH_FX_OK
constexpr uint32_t kSftpStatusFailure = 4;         // SSH_FX_FAILURE: what a version 3 rename onto a file gives
constexpr uint32_t kSftpStatusFileExists = 11;     // SSH_FX_FILE_ALREADY_EXISTS of later versions

// The longest reply to one of our own requests that is read; a longer length field is a broken or
// hostile server, not a reply.
constexpr uint32_t kMaxOwnReplyLength = 64 * 1024;

// One whole SSH_FXP_EXTENDED request: length, type, id, the extension's name, then each argument as
// an SFTP string.
std::string EncodeExtendedRequest(uint32_t nId, std::string_view sName, std::initializer_list<std::string_view> args);

// The big-endian length at the start of a packet.
uint32_t DecodePacketLength(const unsigned char aHeader[4]);

// Reads the body of a reply (the bytes after the length field) with bounds checks.
class CSftpReplyReader {
 public:
  explicit CSftpReplyReader(std::string_view sBody) : m_sBody(sBody) {}
  bool ReadByte(uint8_t& n);
  bool ReadUint32(uint32_t& n);
  bool ReadUint64(uint64_t& n);
  bool ReadString(std::string& s);

 private:
  bool Take(size_t nCount, std::string_view& sOut);
  std::string_view m_sBody;
  size_t m_nPos = 0;
};

// A status reply: its code and the server's message.
struct CSftpStatus {
  uint32_t nCode = 0;
  std::string sMessage;
};

// The reply to request nId when it is a status packet; false for another packet type, another id,
// or a body too short for its fields.
bool ParseStatusReply(std::string_view sBody, uint32_t nId, CSftpStatus& status);

// What limits@openssh.com tells: the largest packet, read and write the server takes (0: no limit
// stated).
struct CSftpLimits {
  uint64_t nMaxPacket = 0;
  uint64_t nMaxRead = 0;
  uint64_t nMaxWrite = 0;
  uint64_t nMaxOpenHandles = 0;
};
bool ParseLimitsReply(std::string_view sBody, uint32_t nId, CSftpLimits& limits);

// A server's text made safe to show: control characters (a terminal's escape sequences, line breaks)
// become spaces, and at most nMaxBytes are kept.
std::string PrintableServerText(std::string_view sText, size_t nMaxBytes = 512);

}  // namespace corvisk
