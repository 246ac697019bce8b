// Reading the files a user's setting names: a regular file is read whole, anything else (a FIFO no
// one writes to, a device, a socket, a folder) is refused at once, and so is a file past the bound.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "sftp/settingfile.h"
#include "sftptest.h"
#include "support/casename.h"

namespace corvisk::test {
namespace {

// Each table row makes one filesystem object in a fresh temporary folder and returns its path,
// which the one test body then reads with a bound of 1000 bytes. Rows with bRead set expect the
// file's exact bytes back; the others expect the error text to equal pszReason in full, so a
// reworded message fails its row.
struct CFileCase {
  const char* pszName;
  // Makes the file and gives its path.
  std::function<std::string(const CTempDir&)> fnMake;
  bool bRead;
  const char* pszReason;  // when it is not read
};
using corvisk::test::PrintTo;

class CSftpSettingFileTest : public ::testing::TestWithParam<CFileCase> {};

TEST_P(CSftpSettingFileTest, ReadsOnlyARegularFile) {
  const CFileCase& c = GetParam();
  CTempDir dir;
  const std::string sPath = c.fnMake(dir);
  // The bound is repeated by hand in the table: the 1000 and 1001 byte files and the text "larger
  // than 1000 bytes" must change along with it.
  const auto result = ReadSettingFile(sPath, 1000);
  // An ASSERT, so that a wrong outcome ends the case before Value() or Error() is asked of the
  // wrong kind of result.
  ASSERT_EQ(!result.IsError(), c.bRead) << (result.IsError() ? result.Error().Text() : "read");
  if (c.bRead) {
    EXPECT_EQ(result.Value(), ReadFileBytes(sPath));
  } else {
    EXPECT_EQ(result.Error().Text(), c.pszReason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CSftpSettingFileTest,
    ::testing::Values(
        CFileCase{"RegularFile",
                  [](const CTempDir& d) {
                    WriteFileBytes(d / "f", "line one\nline two\n");
                    return d / "f";
                  },
                  true, ""},
        CFileCase{"EmptyFile",
                  [](const CTempDir& d) {
                    // Empty content counts as a successful read of zero bytes, not as an error.
                    WriteFileBytes(d / "f", "");
                    return d / "f";
                  },
                  true, ""},
        CFileCase{"AtTheBound",
                  [](const CTempDir& d) {
                    // The bound is inclusive: 1000 bytes are still read, while the 1001 of the
                    // next row are refused.
                    WriteFileBytes(d / "f", std::string(1000, 'x'));
                    return d / "f";
                  },
                  true, ""},
        CFileCase{"PastTheBound",
                  [](const CTempDir& d) {
                    WriteFileBytes(d / "f", std::string(1001, 'x'));
                    return d / "f";
                  },
                  false, "it is larger than 1000 bytes"},
        CFileCase{"FifoWithoutWriter",
                  [](const CTempDir& d) {
                    // Nothing opens the other end, so a plain blocking open for reading would wait
                    // for ever and hang this case, which has no time limit of its own.
                    EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
                    return d / "fifo";
                  },
                  false, "it is not a regular file"},
        CFileCase{"Device", [](const CTempDir&) { return std::string("/dev/zero"); }, false,
                  "it is not a regular file"},
        CFileCase{"Socket",
                  [](const CTempDir& d) {
                    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::strcpy(address.sun_path, (d / "sock").c_str());
                    // Binding creates the socket's file, which outlives the close of the
                    // descriptor; opening such a file fails with ENXIO, whose text this row
                    // expects.
                    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                    ::close(fd);
                    return d / "sock";
                  },
                  false, "No such device or address"},
        CFileCase{"Folder", [](const CTempDir& d) { return d.Path(); }, false, "Is a directory"},
        CFileCase{"Missing", [](const CTempDir& d) { return d / "absent"; }, false, "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace corvisk::test
