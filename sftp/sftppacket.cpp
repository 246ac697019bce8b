/*
 * Builds extended SFTP requests and takes replies apart, with big-endian integers and strings led
 * by a 32-bit length. The reader holds a view, so the body must outlive it; its one position moves
 * only in Take, which checks the bounds for every field. The parsers read fields in wire order and
 * stop at the first mismatch or shortage. PrintableServerText is separate and prepares text for
 * display.
 */
#include "sftp/sftppacket.h"

namespace corvisk {
namespace {

void AppendUint32(std::string& s, uint32_t n) {
  s += static_cast<char>(n >> 24);
  s += static_cast<char>(n >> 16);
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(n);
}

void AppendString(std::string& s, std::string_view sValue) {
  AppendUint32(s, static_cast<uint32_t>(sValue.size()));
  s.append(sValue);
}

// The type and the id that start every reply.
bool ReadReplyHead(CSftpReplyReader& reader, uint8_t nWantedType, uint32_t nWantedId) {
  uint8_t nType = 0;
  uint32_t nId = 0;
  return reader.ReadByte(nType) && nType == nWantedType && reader.ReadUint32(nId) && nId == nWantedId;
}

}  // namespace

std::string EncodeExtendedRequest(uint32_t nId, std::string_view sName, std::initializer_list<std::string_view> args) {
  std::string sBody;
  sBody += static_cast<char>(kSftpExtendedPacket);
  AppendUint32(sBody, nId);
  AppendString(sBody, sName);
  for (std::string_view sArg : args) AppendString(sBody, sArg);
  std::string sPacket;
  AppendUint32(sPacket, static_cast<uint32_t>(sBody.size()));
  return sPacket + sBody;
}

uint32_t DecodePacketLength(const unsigned char aHeader[4]) {
  // Widened before the shift: a byte of 0x80 or more would otherwise move into the sign bit of an
  // int.
  return static_cast<uint32_t>(aHeader[0]) << 24 | static_cast<uint32_t>(aHeader[1]) << 16 |
         static_cast<uint32_t>(aHeader[2]) << 8 | static_cast<uint32_t>(aHeader[3]);
}

bool CSftpReplyReader::Take(size_t nCount, std::string_view& sOut) {
  // m_nPos never passes the size, so the subtraction cannot wrap, while m_nPos + nCount could for
  // a huge length.
  if (nCount > m_sBody.size() - m_nPos) return false;
  sOut = m_sBody.substr(m_nPos, nCount);
  m_nPos += nCount;
  return true;
}

bool CSftpReplyReader::ReadByte(uint8_t& n) {
  std::string_view s;
  if (!Take(1, s)) return false;
  n = static_cast<uint8_t>(s[0]);
  return true;
}

bool CSftpReplyReader::ReadUint32(uint32_t& n) {
  std::string_view s;
  if (!Take(4, s)) return false;
  n = DecodePacketLength(reinterpret_cast<const unsigned char*>(s.data()));
  return true;
}

bool CSftpReplyReader::ReadUint64(uint64_t& n) {
  uint32_t nHigh = 0, nLow = 0;
  if (!ReadUint32(nHigh) || !ReadUint32(nLow)) return false;
  n = static_cast<uint64_t>(nHigh) << 32 | nLow;
  return true;
}

bool CSftpReplyReader::ReadString(std::string& s) {
  uint32_t nLength = 0;
  std::string_view sValue;
  // A length beyond the rest of the body fails with s untouched, but its four bytes are already
  // consumed.
  if (!ReadUint32(nLength) || !Take(nLength, sValue)) return false;
  s.assign(sValue);
  return true;
}

bool ParseStatusReply(std::string_view sBody, uint32_t nId, CSftpStatus& status) {
  CSftpReplyReader reader(sBody);
  if (!ReadReplyHead(reader, kSftpStatusPacket, nId) || !reader.ReadUint32(status.nCode)) return false;
  // The message (and its language tag) are optional in the oldest servers' replies.
  status.sMessage.clear();
  if (!reader.ReadString(status.sMessage)) status.sMessage.clear();
  return true;
}

bool ParseLimitsReply(std::string_view sBody, uint32_t nId, CSftpLimits& limits) {
  CSftpReplyReader reader(sBody);
  // On false, limits may be partly filled.
  return ReadReplyHead(reader, kSftpExtendedReplyPacket, nId) && reader.ReadUint64(limits.nMaxPacket) &&
         reader.ReadUint64(limits.nMaxRead) && reader.ReadUint64(limits.nMaxWrite) &&
         reader.ReadUint64(limits.nMaxOpenHandles);
}

std::string PrintableServerText(std::string_view sText, size_t nMaxBytes) {
  std::string sOut(sText.substr(0, nMaxBytes));
  // Detects a cut inside a UTF-8 character: "a€" is 61 E2 82 AC, so with nMaxBytes 3 the next byte
  // AC is a continuation; 82 and then E2 are dropped, leaving "a".
  if (sText.size() > nMaxBytes && (static_cast<unsigned char>(sText[nMaxBytes]) & 0xC0) == 0x80) {
    // The cut fell inside a character: drop its first part too.
    while (!sOut.empty() && (static_cast<unsigned char>(sOut.back()) & 0xC0) == 0x80) sOut.pop_back();
    if (!sOut.empty() && static_cast<unsigned char>(sOut.back()) >= 0xC0) sOut.pop_back();
  }
  for (char& c : sOut) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up stay, which keeps multibyte characters whole.
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  while (!sOut.empty() && sOut.back() == ' ') sOut.pop_back();
  return sOut;
}

}  // namespace corvisk
