#include "ftp/transferer.h"

namespace corvisk {

CFTPTransferer::CFTPTransferer() = default;
CFTPTransferer::~CFTPTransferer() = default;

bool CFTPTransferer::CreateSession() { return false; }
bool CFTPTransferer::Connect() { return false; }
bool CFTPTransferer::OpenRemoteFile() { return false; }
uint32_t CFTPTransferer::DoConnect() { return 1; }
bool CFTPTransferer::RequestResume() { return false; }
void CFTPTransferer::OnStatusCallback(inet::HINTERNET, uint32_t, const void*, uint32_t) {}
void CFTPTransferer::HandleError(uint32_t, uint32_t) {}
void CFTPTransferer::SetStatus(const std::string&) {}
void CFTPTransferer::SetStatusFormat(uint32_t, const std::string&) {}
void CFTPTransferer::SetStatusId(uint32_t) {}
bool CFTPTransferer::IsAborting() const { return m_lAbort.load() != 0; }
void CFTPTransferer::OnProgress(uint64_t, bool, uint64_t) {}
bool CFTPTransferer::WriteChunk(const void*, uint32_t) { return false; }
bool CFTPTransferer::GetRemoteFileSize(uint64_t&) { return false; }
bool CFTPTransferer::Transfer() { return false; }
void CFTPTransferer::Abort() { m_lAbort.exchange(1); }
void CFTPTransferer::CloseHandles() {}
void CFTPTransferer::DeleteLocalFile() {}
std::string CFTPTransferer::FormatErrorMessage(uint32_t, uint32_t) const { return {}; }
bool CFTPTransferer::DoTransfer() { return false; }

std::string GetErrorText(uint32_t) { return {}; }
void StatusCallbackProc(inet::HINTERNET, uintptr_t, uint32_t, const void*, uint32_t) {}
unsigned ConnectThreadProc(void*) { return 1; }

}  // namespace corvisk
