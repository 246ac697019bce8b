#include "platform/uniquefd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvisk {

CUniqueFd::CUniqueFd(CUniqueFd&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pCloser(std::exchange(other.m_pCloser, nullptr)) {}

CUniqueFd& CUniqueFd::operator=(CUniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_pCloser = std::exchange(other.m_pCloser, nullptr);
  }
  return *this;
}

int CUniqueFd::Release() {
  m_pCloser = nullptr;
  return std::exchange(m_fd, -1);
}

bool CUniqueFd::Close() {
  if (m_fd < 0) return true;
  CCloser* pCloser = m_pCloser;
  const int fd = Release();
  if (pCloser) return pCloser->CloseFd(fd) == 0;
  // Linux closes the descriptor even when close() reports an error, so it is never retried.
  return ::close(fd) == 0 || errno == EINTR;
}

}  // namespace corvisk
