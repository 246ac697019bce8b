// The pure rules of the SFTP client: reading a pinned fingerprint, our own SFTP packets and the
// bounded reading of replies, and server texts made printable.

#include "sftp/hostkey.h"
#include "sftp/sftppacket.h"
#include "sftptest.h"
#include "support/casename.h"

namespace corvisk::test {
namespace {

// The 43 characters after the prefix are a 32-byte SHA-256 in unpadded base64: 256 bits at 6 bits
// a character need 43, and padding would add one "=". Every accepted text below must come out as
// exactly this string, however it was written.
constexpr const char* kFingerprint = "SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo";

struct CPinCase {
  const char* pszName;
  const char* pszText;
  bool bValid;
  // Empty where the text names no type, or one the parser does not know.
  const char* pszType;  // the key type the pin names
};
using corvisk::test::PrintTo;

class CSftpPinParseTest : public ::testing::TestWithParam<CPinCase> {};

TEST_P(CSftpPinParseTest, Reads) {
  const CPinCase& c = GetParam();
  CHostKeyPin pin;
  EXPECT_EQ(ParseHostKeyPin(c.pszText, pin), c.bValid);
  // For a refused text only the return value is checked; what is then left in pin is not part of
  // the rule.
  if (c.bValid) {
    EXPECT_EQ(pin.sFingerprint, kFingerprint);
    EXPECT_EQ(pin.sKeyType, c.pszType);
  }
}

// The type comes from the last parentheses, as a key's comment may hold blanks and parentheses
// too: "a b (c) (RSA)" gives RSA. An unknown type leaves the pin valid but without a type. The
// prefix is accepted in lower case and comes out as "SHA256:". Short has 42 characters and Long
// 44, while NotBase64 has the right 43 with a "!" among them, so length and alphabet are tested
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpPinParseTest,
    ::testing::Values(
        CPinCase{"Alone", "SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo", true, ""},
        CPinCase{"KeygenLine", "256 SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo root@vm (ED25519)", true,
                 "ED25519"},
        CPinCase{"KeygenLineRsa", "3072 SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo a b (c) (RSA)", true, "RSA"},
        CPinCase{"UnknownTypeIgnored", "256 SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo x (DSA)", true, ""},
        CPinCase{"Padded", "SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo=", true, ""},
        CPinCase{"LowerCasePrefix", "sha256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo", true, ""},
        CPinCase{"Blanks", " \tSHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo  ", true, ""},
        CPinCase{"Short", "SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9q", false, ""},
        CPinCase{"Long", "SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qoo", false, ""},
        CPinCase{"NotBase64", "SHA256:uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9q!", false, ""},
        CPinCase{"NoPrefix", "uvZ1aoaePM1iZJuIjjjHL3mJxVgTh4tOxoXk5mrP9qo", false, ""},
        CPinCase{"Md5", "MD5:12:34:56:78:9a:bc:de:f0:12:34:56:78:9a:bc:de:f0", false, ""},
        CPinCase{"Empty", "", false, ""}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(CSftpHostKeyRulesTest, KeyTypesAndNames) {
  EXPECT_EQ(KeygenTypeName("ssh-ed25519"), "ED25519");
  EXPECT_EQ(KeygenTypeName("ecdsa-sha2-nistp384"), "ECDSA");
  // A signature algorithm maps to the type of the key that makes it: rsa-sha2-512 and ssh-rsa both
  // use an RSA key.
  EXPECT_EQ(KeygenTypeName("rsa-sha2-512"), "RSA");
  EXPECT_EQ(KeygenTypeName("ssh-rsa"), "RSA");
  // A type that may be pinned needs algorithms to ask the server for, or its key could never be
  // requested. DSA below is outside the set and gives an empty text.
  for (const std::string& sType : PinnableKeyTypes()) EXPECT_FALSE(HostKeyAlgorithmsFor(sType).empty()) << sType;
  // SHA-1 signatures are not asked for.
  EXPECT_EQ(HostKeyAlgorithmsFor("RSA").find("ssh-rsa"), std::string::npos);
  EXPECT_TRUE(HostKeyAlgorithmsFor("DSA").empty());
  // Port 22 leaves the bare host, any other port puts it in brackets, as OpenSSH writes it. The
  // brackets also keep the colons of ::1 apart from the one before 2222.
  EXPECT_EQ(KnownHostsName("example.org", 22), "example.org");
  EXPECT_EQ(KnownHostsName("::1", 2222), "[::1]:2222");
}

TEST(CSftpHostKeyRulesTest, RevokedLines) {
  const std::string sKey = "AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyBlob";
  EXPECT_TRUE(IsRevokedInKnownHosts("@revoked * ssh-ed25519 " + sKey + "\n", sKey));
  // The mark is found on a later line, after leading blanks, with a comment behind the key and no
  // newline at the end.
  EXPECT_TRUE(IsRevokedInKnownHosts("a ssh-rsa AAAB\n  @revoked host.example ssh-ed25519 " + sKey + " comment", sKey));
  EXPECT_FALSE(IsRevokedInKnownHosts("host ssh-ed25519 " + sKey + "\n", sKey));
  EXPECT_FALSE(IsRevokedInKnownHosts("@cert-authority * ssh-ed25519 " + sKey + "\n", sKey));
  // The key must match as a whole word; a longer one that merely starts with it is another key.
  EXPECT_FALSE(IsRevokedInKnownHosts("@revoked * ssh-ed25519 " + sKey + "x\n", sKey));
  EXPECT_FALSE(IsRevokedInKnownHosts("# @revoked * ssh-ed25519 " + sKey + "\n", sKey));
}

// The same form as the FTP engine's temporary names: hidden, in the same folder, unique per call.
std::string Bytes(std::initializer_list<int> values) {
  // Collecting the bytes one by one keeps zeros, at which a string made from a plain literal would
  // end, and values above 127 such as 0xff.
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(CSftpPacketTest, ExtendedRequestLayout) {
  // The length 46 counts what follows its own four bytes: 1 for the type, 4 for the id, 4 + 24 for
  // the name, 4 + 2 for "/a" and 4 + 3 for "/bc". Numbers are big-endian, so the id 0x01020304
  // appears as 1, 2, 3, 4.
  const std::string sPacket = EncodeExtendedRequest(0x01020304, "posix-rename@openssh.com", {"/a", "/bc"});
  const std::string sExpected = Bytes({0, 0, 0, 46, 200, 1, 2, 3, 4, 0, 0, 0, 24}) + "posix-rename@openssh.com" +
                                Bytes({0, 0, 0, 2}) + "/a" + Bytes({0, 0, 0, 3}) + "/bc";
  EXPECT_EQ(sPacket, sExpected);
  // The whole packet is 50 bytes, and the decoded length is 46.
  EXPECT_EQ(DecodePacketLength(reinterpret_cast<const unsigned char*>(sPacket.data())), sPacket.size() - 4);
}

struct CStatusCase {
  const char* pszName;
  // The reply without its length field: type, request id, code, then a message with its own
  // length.
  std::string sBody;
  bool bParsed;
  uint32_t nCode;
  const char* pszMessage;
};

class CSftpStatusReplyTest : public ::testing::TestWithParam<CStatusCase> {};

TEST_P(CSftpStatusReplyTest, Parses) {
  const CStatusCase& c = GetParam();
  CSftpStatus status;
  EXPECT_EQ(ParseStatusReply(c.sBody, 7, status), c.bParsed);
  if (c.bParsed) {
    EXPECT_EQ(status.nCode, c.nCode);
    EXPECT_EQ(status.sMessage, c.pszMessage);
  }
}

// Only type, id and code are required. A message that is absent or claims more bytes than remain
// (256 with 3 left, or 0xffffffff with 1) is read as empty, and the code still counts. A reply to
// request 8 or of type 102 is refused, as is NoCode, where two of the code's four bytes are there.
INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpStatusReplyTest,
    ::testing::Values(
        CStatusCase{"Ok", Bytes({101, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 7}) + "Success" + Bytes({0, 0, 0, 0}), true, 0,
                    "Success"},
        CStatusCase{"Failure", Bytes({101, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 4}) + "Nope", true, 4, "Nope"},
        CStatusCase{"NoMessage", Bytes({101, 0, 0, 0, 7, 0, 0, 0, 3}), true, 3, ""},
        CStatusCase{"MessageCutShort", Bytes({101, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 1, 0}) + "abc", true, 3, ""},
        CStatusCase{"HugeLengthField", Bytes({101, 0, 0, 0, 7, 0, 0, 0, 3, 0xff, 0xff, 0xff, 0xff}) + "x", true, 3, ""},
        CStatusCase{"OtherId", Bytes({101, 0, 0, 0, 8, 0, 0, 0, 0}), false, 0, ""},
        CStatusCase{"OtherType", Bytes({102, 0, 0, 0, 7, 0, 0, 0, 0}), false, 0, ""},
        CStatusCase{"NoCode", Bytes({101, 0, 0, 0, 7, 0, 0}), false, 0, ""}, CStatusCase{"Empty", "", false, 0, ""}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST(CSftpPacketTest, LimitsReply) {
  // After type and id come four 64-bit numbers: 0x40000 is 262144, 0x3fc00 is 261120 (given twice,
  // for reading and writing) and 0x4e1b is 19995.
  const std::string sBody = Bytes({201, 0, 0, 0, 7}) + Bytes({0, 0, 0, 0, 0, 4, 0, 0}) +
                            Bytes({0, 0, 0, 0, 0, 3, 0xfc, 0}) + Bytes({0, 0, 0, 0, 0, 3, 0xfc, 0}) +
                            Bytes({0, 0, 0, 0, 0, 0, 0x4e, 0x1b});
  CSftpLimits limits;
  ASSERT_TRUE(ParseLimitsReply(sBody, 7, limits));
  EXPECT_EQ(limits.nMaxPacket, 262144u);
  EXPECT_EQ(limits.nMaxWrite, 261120u);
  EXPECT_EQ(limits.nMaxOpenHandles, 19995u);
  // The body has 5 + 4 * 8 = 37 bytes; with 36 the last number is incomplete and the whole reply
  // is refused.
  EXPECT_FALSE(ParseLimitsReply(sBody.substr(0, sBody.size() - 1), 7, limits));
  EXPECT_FALSE(ParseLimitsReply(sBody, 8, limits));
}

TEST(CSftpPacketTest, PrintableServerText) {
  EXPECT_EQ(PrintableServerText("No such file"), "No such file");
  // CR, LF and ESC each become one blank, so a server cannot move the cursor or colour the text;
  // the DEL at the end leaves nothing behind.
  EXPECT_EQ(PrintableServerText("a\r\nb\x1b[31mc\x7f"), "a  b [31mc");
  EXPECT_EQ(PrintableServerText("abcdef", 3), "abc");
  // A cut inside a character drops the whole character.
  EXPECT_EQ(PrintableServerText("ab\xc3\xa9", 3), "ab");
  // The limit counts bytes, not characters: the two-byte character ends exactly at 4 and stays,
  // and only the "z" is cut.
  EXPECT_EQ(PrintableServerText("ab\xc3\xa9z", 4), "ab\xc3\xa9");
}

}  // namespace
}  // namespace corvisk::test
