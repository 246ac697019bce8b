#pragma once
// The FTP client: handles for a session, a connection and an open remote file, in the shape of the
// Windows Internet client's FTP operations, over POSIX sockets.
//
// Every operation reports failure through its result and the calling thread's last error
// (GetLastError). Closing a handle from any thread makes a call that is blocked on it, or on a
// handle made from it, return at once with an error. No Qt here.

#include <cstdint>
#include <string>
#include <vector>

namespace corvisk::inet {

// An open handle; nullptr is no handle. The value is opaque: a closed handle is never reused for
// another object while the process runs, so a stale handle fails with ERROR_INVALID_HANDLE.
using HINTERNET = struct CInternetHandleTag*;

// Error codes, in the numbering of the Windows Internet client where it has one.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;  // FtpFindFirstFile: the file is missing or has no size
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_TIMEOUT = 1460;
constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
constexpr uint32_t ERROR_INTERNET_EXTENDED_ERROR = 12003;  // the server's last reply explains it
constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr uint32_t ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr uint32_t ERROR_INTERNET_INCORRECT_USER_NAME = 12013;
constexpr uint32_t ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
constexpr uint32_t ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr uint32_t ERROR_INTERNET_INVALID_OPERATION = 12016;
constexpr uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr uint32_t ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;  // expired, or not valid yet
constexpr uint32_t ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;    // does not name the server
constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;             // not issued by a trusted authority
constexpr uint32_t ERROR_FTP_TRANSFER_IN_PROGRESS = 12110;
constexpr uint32_t ERROR_FTP_DROPPED = 12111;
constexpr uint32_t ERROR_FTP_NO_PASSIVE_MODE = 12112;
constexpr uint32_t ERROR_FTP_TLS_NOT_OFFERED = 12113;  // our own: AUTH TLS refused, nothing of the login sent
constexpr uint32_t ERROR_FTP_SIZE_MISMATCH = 12114;    // our own: the server holds another size than was sent
constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;  // here: an FTP reply that cannot be parsed
constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;  // the TLS handshake or channel failed
constexpr uint32_t ERROR_INTERNET_SEC_INVALID_CERT = 12169;        // a certificate refused for another reason
// Codes below 12000 that are not listed above are errno values (ECONNREFUSED and so on).

// Access types of InternetOpen.
constexpr uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr uint32_t INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr uint32_t INTERNET_OPEN_TYPE_PROXY = 3;

constexpr uint16_t INTERNET_DEFAULT_FTP_PORT = 21;
constexpr uint32_t INTERNET_SERVICE_FTP = 1;

// Flags.
constexpr uint32_t INTERNET_FLAG_PASSIVE = 0x08000000;
// InternetConnect: explicit FTPS (AUTH TLS) is required, on the bit of the Windows client's
// INTERNET_FLAG_SECURE. The certificate is verified unless INTERNET_FLAG_FTPS_INSECURE is given too.
constexpr uint32_t INTERNET_FLAG_FTPS_REQUIRED = 0x00800000;
// InternetConnect, with INTERNET_FLAG_FTPS_REQUIRED: any certificate is taken, for any name (for
// self-signed certificates; the connection is encrypted but the server is not authenticated).
constexpr uint32_t INTERNET_FLAG_FTPS_INSECURE = 0x00001000;
constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000;
constexpr uint32_t INTERNET_FLAG_DONT_CACHE = 0x04000000;
// FtpOpenFile, our own: an upload that is abandoned (see InternetCloseHandle) has its remote file
// deleted as well, for a file that is only ever wanted whole (a temporary name).
constexpr uint32_t INTERNET_FLAG_FTP_DELETE_IF_ABANDONED = 0x00000400;
constexpr uint32_t FTP_TRANSFER_TYPE_ASCII = 0x00000001;
constexpr uint32_t FTP_TRANSFER_TYPE_BINARY = 0x00000002;
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;

// Status codes given to the status callback.
constexpr uint32_t INTERNET_STATUS_RESOLVING_NAME = 10;        // info: the host name
constexpr uint32_t INTERNET_STATUS_NAME_RESOLVED = 11;         // info: the address, as text
constexpr uint32_t INTERNET_STATUS_CONNECTING_TO_SERVER = 20;  // info: the address, as text
constexpr uint32_t INTERNET_STATUS_CONNECTED_TO_SERVER = 21;   // info: the address, as text

// Options of InternetSetOption, in milliseconds; each defaults to 60000 on a new session and is
// inherited by the handles made from it (set on a handle, they hold for the calls on it). 0 means
// no time-out. A call that runs out of time fails with ERROR_INTERNET_TIMEOUT.
constexpr uint32_t INTERNET_OPTION_CONNECT_TIMEOUT = 2;  // the name lookup, each address tried, the
                                                         // data connection (either way round), each
                                                         // TLS handshake
constexpr uint32_t INTERNET_OPTION_SEND_TIMEOUT = 5;     // any send without progress (of an
                                                         // upload's data: none acknowledged)
constexpr uint32_t INTERNET_OPTION_RECEIVE_TIMEOUT = 6;  // each reply, from its command sent to its
                                                         // final reply (preliminary replies do not
                                                         // extend it; after a transfer, from the end
                                                         // of the data); any data read without progress
// Our own: InternetConnect as a whole (lookup, connect, greeting, AUTH TLS and the handshake, USER
// and PASS, PBSZ and PROT), however the server paces its replies.
constexpr uint32_t INTERNET_OPTION_LOGIN_TIMEOUT = 0x8001;
// Our own, 0 (none) by default and not inherited: from the moment it is set, the calls on this
// handle and on the handles made from it, later ones included, may take this long in all; a call
// still running then, and every call after, fails with ERROR_INTERNET_TIMEOUT. Set on a session
// before InternetConnect, it bounds a whole transfer, however the server paces it.
constexpr uint32_t INTERNET_OPTION_TOTAL_TIMEOUT = 0x8002;
// Our own, 0 by default and inherited: the low-speed rule of an open remote file's data. A transfer
// whose data moves at fewer than LOW_SPEED_LIMIT bytes a second, over any LOW_SPEED_TIME
// milliseconds, fails with ERROR_INTERNET_TIMEOUT; with LOW_SPEED_LIMIT 0, only data that does not
// move at all for LOW_SPEED_TIME. A line that is slow but keeps moving is never cut. An upload's
// data counts as moved once the server's TCP has acknowledged it. With LOW_SPEED_TIME 0 the data
// may stand still for the send time-out (uploads) or the receive time-out (downloads).
constexpr uint32_t INTERNET_OPTION_LOW_SPEED_LIMIT = 0x8003;
constexpr uint32_t INTERNET_OPTION_LOW_SPEED_TIME = 0x8004;
// Our own, 2000 by default and inherited: how long an abandoned upload (see InternetCloseHandle)
// waits for each of the server's replies to the abort, and to the DELE after it; never longer than
// the total time-out allows.
constexpr uint32_t INTERNET_OPTION_ABORT_TIMEOUT = 0x8005;

// InternetQueryOption on a connection or an open remote file: SECURITY_FLAG_SECURE when its control
// connection (a connection) or its data connection (a file) is under TLS; a file's flags add
// SECURITY_FLAG_TLS_RESUMED when its data connection resumed the control connection's TLS session.
constexpr uint32_t INTERNET_OPTION_SECURITY_FLAGS = 31;
constexpr uint32_t SECURITY_FLAG_SECURE = 0x00000001;
constexpr uint32_t SECURITY_FLAG_TLS_RESUMED = 0x00010000;  // our own

// Called on the thread that makes the call, with the context value given when the handle the
// notification is about was made; a handle made with context 0 gets no notifications.
// lpvStatusInformation is a NUL-terminated UTF-8 text and dwStatusInformationLength counts its
// terminator. The callback may close any handle, but must not make other calls on the connection
// it is told about (the call that notifies holds that connection's call lock).
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, uintptr_t dwContext, uint32_t dwInternetStatus,
                                          const void* lpvStatusInformation, uint32_t dwStatusInformationLength);
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1));

// What FtpFindFirstFile tells about a remote file.
struct WIN32_FIND_DATA {
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  std::string sFileName;
};

// The calling thread's last error.
uint32_t GetLastError();
void SetLastError(uint32_t dwError);
// The errno behind the thread's last error when a system call failed (ECONNREFUSED behind
// ERROR_INTERNET_CANNOT_CONNECT for a refused connection, EHOSTUNREACH for one that cannot be
// reached); 0 when none did.
int GetLastSystemError();

// What a call leaves on its thread: the last error and the server's last reply. A call made on a
// helper thread for another (a connection attempt bounded by a time-out) hands its outcome over
// with these, so that the other thread's GetLastError and InternetGetLastResponseInfo tell of that
// call and of no earlier one.
struct CCallOutcome {
  uint32_t dwError = ERROR_SUCCESS;
  uint32_t dwReplyCode = 0;
  std::string sReply;
  int nSystemError = 0;
};
CCallOutcome GetCallOutcome();
void SetCallOutcome(const CCallOutcome& outcome);

// A session. dwFlags must be 0 (every call is synchronous). sProxy is used with
// INTERNET_OPEN_TYPE_PROXY only; proxies are not supported and such a session fails with
// ERROR_INTERNET_INVALID_OPTION at InternetConnect.
HINTERNET InternetOpen(const std::string& sAgent, uint32_t dwAccessType, const std::string& sProxy,
                       const std::string& sProxyBypass, uint32_t dwFlags);

// Installs the callback for the session and every handle made from it; returns the previous one
// (nullptr when none), or INTERNET_INVALID_STATUS_CALLBACK for a bad handle.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnCallback);

bool InternetSetOption(HINTERNET hInternet, uint32_t dwOption, uint32_t dwValue);
// The value of an option: the time-outs on any handle, INTERNET_OPTION_SECURITY_FLAGS on a
// connection or a file (ERROR_INTERNET_INCORRECT_HANDLE_TYPE on others). Waits for a call running
// on the connection.
bool InternetQueryOption(HINTERNET hInternet, uint32_t dwOption, uint32_t* pdwValue);

// Connects and logs in. pszUserName nullptr (or empty) logs in anonymously with a fixed
// e-mail-style password; pszPassword is then not used. INTERNET_FLAG_PASSIVE selects passive data
// connections. Blocks until logged in or failed; nServerPort 0 means 21. Each address of the name
// is tried in turn. Notifies 10, 11, then 20 for each address tried and 21 once connected.
// Fails with ERROR_INVALID_PARAMETER before anything is sent when the server name, user name or
// password is not valid UTF-8, holds a control character (CR, LF, NUL, ...), or is over 1024
// bytes; with 12007 for a name that does not resolve, 12029 when no address takes the
// connection, 12002 on a time-out (of a step, of a reply, or of the login as a whole:
// INTERNET_OPTION_LOGIN_TIMEOUT), 12013/12014/12015 when the login is refused (the reply is the
// last response, with the password masked should the server repeat it), 12003 for a 421 or a
// refusing greeting, 12017 when the session or the connection handle is closed meanwhile.
//
// With INTERNET_FLAG_FTPS_REQUIRED (explicit FTPS): AUTH TLS right after the greeting, the TLS
// handshake, and only then USER and PASS; after the login PBSZ 0 and PROT P, so that every data
// connection is under TLS too (each resuming the control connection's TLS session). The server's
// certificate is checked against OpenSSL's trust store (SSL_CERT_FILE, SSL_CERT_DIR) and must name
// sServerName (a DNS name, which is also sent as SNI, or an IP address). TLS 1.2 at least; the
// handshakes are under the connect time-out. Fails with ERROR_FTP_TLS_NOT_OFFERED when the server
// refuses AUTH TLS (its reply is the last response; nothing of the login was sent), with 12045,
// 12038, 12037 or 12169 for a certificate that is refused (untrusted, for another name, out of its
// dates, otherwise bad), 12157 when the handshake fails, and ERROR_INTERNET_EXTENDED_ERROR when
// PBSZ or PROT is refused. Without the flag, plain FTP as ever.
HINTERNET InternetConnect(HINTERNET hSession, const std::string& sServerName, uint16_t nServerPort,
                          const char* pszUserName, const char* pszPassword, uint32_t dwService, uint32_t dwFlags,
                          uintptr_t dwContext);

// Opens a remote file for reading (GENERIC_READ: RETR) or writing (GENERIC_WRITE: STOR), in the
// transfer type of dwFlags (binary when neither type is given). Sends TYPE I or TYPE A, then EPSV
// (PASV as the fall-back on IPv4) or EPRT (PORT as the fall-back on IPv4), the REST of an earlier
// FtpCommand that the server accepted, and RETR or STOR. In passive mode the data connection goes to
// the control connection's peer, whatever address the reply names; in active mode only a
// connection from the server's address is taken. At most one remote file is open per connection
// (ERROR_FTP_TRANSFER_IN_PROGRESS); a refusal is ERROR_INTERNET_EXTENDED_ERROR with the reply as
// the last response. On an FTPS connection the data connection's TLS handshake (after the server's
// 150, within the connect time-out) resumes the control connection's session.
HINTERNET FtpOpenFile(HINTERNET hConnect, const std::string& sFileName, uint32_t dwAccess, uint32_t dwFlags,
                      uintptr_t dwContext);

// Reads up to dwNumberOfBytesToRead bytes; *pdwRead 0 means the end of the data. At the end of the
// data the server's final reply is read: a download it does not confirm (226/250) fails here with
// ERROR_INTERNET_EXTENDED_ERROR and the reply as the last response. In ASCII type the CR LF line
// ends of the network become LF. Under TLS a data connection that ends without close_notify is cut
// off (ERROR_INTERNET_CONNECTION_ABORTED).
bool InternetReadFile(HINTERNET hFile, void* lpBuffer, uint32_t dwNumberOfBytesToRead, uint32_t* pdwRead);
// Writes the bytes (they may be gathered into a larger buffer first, up to 64 KiB). A refusal the
// server sends in the middle of an upload (552, 451, 426, 421) fails the next write with
// ERROR_INTERNET_EXTENDED_ERROR. In ASCII type every LF goes out as CR LF.
bool InternetWriteFile(HINTERNET hFile, const void* lpBuffer, uint32_t dwNumberOfBytesToWrite,
                       uint32_t* pdwWritten);

// The bytes given to the upload hFile that the server has not acknowledged yet, in two parts: those
// the handle still gathers (sent by the next write that fills its buffer, or by FtpCloseFile) in
// *pnGathered, and those in the data connection's send queue, not yet sent or not yet acknowledged
// by the server's TCP (SIOCOUTQ), in *pnQueued. Under FTPS the queue holds the encrypted records,
// a few bytes longer than the data. false for another handle, or when the queue cannot be asked.
bool FtpGetUnacknowledgedBytes(HINTERNET hFile, uint64_t* pnGathered, uint64_t* pnQueued);
// The same after a wait of up to dwMilliseconds (0: none) for the server to acknowledge more: until
// the send queue is shorter than at the call, or empty. The wait is part of the transfer: it fails as a write
// would (a refusal the server sends meanwhile, the low-speed rule, the total time-out, a close), and
// the transfer with it.
bool FtpAwaitAcknowledgement(HINTERNET hFile, uint32_t dwMilliseconds, uint64_t* pnGathered, uint64_t* pnQueued);

// Ends a transfer and tells the server's verdict: sends every gathered byte, waits (under the
// low-speed rule) until the server has acknowledged all of them, closes the data connection (under
// TLS with close_notify first), reads the final reply and closes the handle,
// whatever the outcome. true for 226 or 250 (or another 2xx); false with
// ERROR_INTERNET_EXTENDED_ERROR and the reply as the last response for 451, 426, 552 and every
// other code, or with the error that broke the transfer. Closing a download before its end makes
// the server refuse it, so that fails too.
// InternetCloseHandle on a file handle (or on its connection or session) before the end instead
// abandons the transfer: the gathered bytes are dropped, and an upload whose STOR went out is
// aborted so that the server takes it for cut off and never for complete: ABOR (after the Telnet
// IP and Synch on a plain connection), the data connection reset once the server has answered for
// the transfer, and with INTERNET_FLAG_FTP_DELETE_IF_ABANDONED a DELE of the file. A call running
// on the upload when the close comes does this on its own thread before it returns, waiting for
// each reply within INTERNET_OPTION_ABORT_TIMEOUT; with no call running the closer sends the
// commands without waiting for any reply and resets the data connection, and the connection takes
// no more commands.
bool FtpCloseFile(HINTERNET hFile);

// Abandons an upload, as InternetCloseHandle on its handle does, from the thread that uses the
// file: the abort, with the server's replies awaited on this thread (INTERNET_OPTION_ABORT_TIMEOUT)
// and the connection usable afterwards; then the handle is closed. For a transfer that has ended,
// only the close.
bool FtpAbandonFile(HINTERNET hFile);

// The size (and name) of a remote file; a find handle to close, or nullptr when the file is not
// found or the server tells no size (ERROR_NO_MORE_FILES). Sends TYPE I and SIZE; when SIZE is not
// implemented (500, 502), MLST and its size fact.
HINTERNET FtpFindFirstFile(HINTERNET hConnect, const std::string& sSearchFile, WIN32_FIND_DATA* pFindData,
                           uint32_t dwFlags, uintptr_t dwContext);

// One entry of a remote folder's listing.
struct CFtpFolderEntry {
  std::string sName;      // the name alone, without the folder
  bool bFile = true;      // false for a folder or another kind, when the listing tells
  bool bTimeKnown = false;
  int64_t nModified = 0;  // the last change, seconds since 1970 UTC, when bTimeKnown
};

// The entries of the remote folder sFolder (empty: the current one): by MLSD with their types and
// times when the server offers MLST (FEAT), else by NLST with their names alone. At most 16 MiB of
// listing is read (ERROR_INSUFFICIENT_BUFFER beyond); a refusal is ERROR_INTERNET_EXTENDED_ERROR
// with the reply. ERROR_FTP_TRANSFER_IN_PROGRESS while a remote file is open.
bool FtpListFolder(HINTERNET hConnect, const std::string& sFolder, std::vector<CFtpFolderEntry>* pEntries);
// The last change of a remote file (MDTM), seconds since 1970 UTC; a refusal is
// ERROR_INTERNET_EXTENDED_ERROR with the reply.
bool FtpGetModifiedTime(HINTERNET hConnect, const std::string& sFile, int64_t* pnSeconds);
// Whether the server lists a feature ("SIZE", "MDTM", "MLST": the name in capitals) in its reply to
// FEAT, which the connection asks once; a server that does not know FEAT offers none.
bool FtpIsFeatureOffered(HINTERNET hConnect, const std::string& sFeature, bool* pbOffered);

// Sends one raw command and reads its reply (available through InternetGetLastResponseInfo).
// true when the command was sent and a reply came, whatever its code. A transfer type in dwFlags
// (FTP_TRANSFER_TYPE_BINARY or _ASCII) is set with TYPE first; a refused TYPE fails the call with
// ERROR_INTERNET_EXTENDED_ERROR. fExpectResponse must be false and phFtpCommand nullptr: no data
// connection is made for a raw command. A "REST n" the server accepts (350) is sent again by the
// next FtpOpenFile just before its RETR or STOR, since a restart marker holds only for the command
// that follows it. A 421 fails it with ERROR_INTERNET_EXTENDED_ERROR (and every later call on the
// connection). ERROR_FTP_TRANSFER_IN_PROGRESS while a remote file is open.
bool FtpCommand(HINTERNET hConnect, bool fExpectResponse, uint32_t dwFlags, const std::string& sCommand,
                uintptr_t dwContext, HINTERNET* phFtpCommand);

// Renames a remote file: RNFR sExisting, then RNTO sNew. true when the server confirmed both (350,
// then 250); false with ERROR_INTERNET_EXTENDED_ERROR and the refusing reply as the last response
// when it refused either, ERROR_FTP_TRANSFER_IN_PROGRESS while a remote file is open.
bool FtpRenameFile(HINTERNET hConnect, const std::string& sExisting, const std::string& sNew);
// Deletes a remote file: DELE. true when the server confirmed it (250); false as FtpRenameFile.
bool FtpDeleteFile(HINTERNET hConnect, const std::string& sFileName);

// The text of the server's last reply on this thread (multi-line replies whole, CRLF line ends;
// NUL and the other control characters but TAB, and bytes that are not UTF-8, shown as '?').
// With pszBuffer nullptr or too small: false, ERROR_INSUFFICIENT_BUFFER, and *pdwBufferLength the
// length needed without the terminator. Otherwise the text, NUL-terminated, and *pdwBufferLength
// its length. *pdwError receives the reply's code.
bool InternetGetLastResponseInfo(uint32_t* pdwError, char* pszBuffer, uint32_t* pdwBufferLength);
// The same text as a string.
std::string GetLastResponseText();

// Closes a handle from any thread, at any time, without waiting; children are closed with it. A call
// blocked on the handle or a child returns at once with ERROR_INTERNET_OPERATION_CANCELLED. A
// connection with no call running says QUIT (without waiting for the answer). false with
// ERROR_INVALID_HANDLE for a handle that is not open.
bool InternetCloseHandle(HINTERNET hInternet);

// The client's text for its own error codes; strerror for errno values; empty when unknown.
std::string GetInetErrorText(uint32_t dwError);

}  // namespace corvisk::inet
