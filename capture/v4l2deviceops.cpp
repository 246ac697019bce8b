/*
 * Carries device calls to the kernel or to a substitute table, and lets libv4lconvert use the same
 * table through C callbacks. The driver gives the converter a CV4L2DeviceOps pointer, which comes
 * back as pPrivate in each ioctl and read and is turned into a virtual call by OpsOf. One global
 * pointer holds the substitute, and null stands for the kernel.
 */
#include "capture/v4l2deviceops.h"

#include <fcntl.h>
#include <libv4l-plugin.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace corvisk {
namespace {

class CKernelDeviceOps final : public CV4L2DeviceOps {
 public:
  int Open(const std::string& sPath, int nFlags) override {
    int fd;
    do {
      fd = ::open(sPath.c_str(), nFlags);
    } while (fd < 0 && errno == EINTR);
    // Errors other than EINTR go back with errno untouched; the driver relies on EAGAIN from Ioctl
    // and Read to mean that no frame is ready.
    return fd;
  }
  // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one just opened elsewhere.
  int Close(int fd) override { return ::close(fd); }
  int Ioctl(int fd, unsigned long nRequest, void* pArg) override {
    int nResult;
    do {
      nResult = ::ioctl(fd, nRequest, pArg);
    } while (nResult < 0 && errno == EINTR);
    return nResult;
  }
  void* Mmap(size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) override {
    return ::mmap(nullptr, nLength, nProt, nFlags, fd, nOffset);
  }
  int Munmap(void* pAddress, size_t nLength) override { return ::munmap(pAddress, nLength); }
  ssize_t Read(int fd, void* pBuffer, size_t nCount) override {
    ssize_t n;
    do {
      n = ::read(fd, pBuffer, nCount);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  int Poll(int fd, short nEvents, int nTimeoutMs, short& nRevents) override {
    pollfd pfd{fd, nEvents, 0};
    int nResult;
    // A signal restarts the wait with the whole time-out; signals are rare enough here not to matter.
    do {
      nResult = ::poll(&pfd, 1, nTimeoutMs);
    } while (nResult < 0 && errno == EINTR);
    nRevents = pfd.revents;
    return nResult;
  }
};

CV4L2DeviceOps* g_pActiveOps = nullptr;

// The cast from void* adjusts nothing, so the pointer handed to the converter must be a
// CV4L2DeviceOps*, not one to a derived class.
CV4L2DeviceOps& OpsOf(void* pPrivate) { return *static_cast<CV4L2DeviceOps*>(pPrivate); }

// libv4lconvert's entry points into a table; it asks the device about formats, sizes and controls.
int ConverterIoctl(void* pPrivate, int fd, unsigned long nRequest, void* pArg) {
  return OpsOf(pPrivate).Ioctl(fd, nRequest, pArg);
}
ssize_t ConverterRead(void* pPrivate, int fd, void* pBuffer, size_t nCount) {
  return OpsOf(pPrivate).Read(fd, pBuffer, nCount);
}
ssize_t ConverterWrite(void*, int, const void*, size_t) {
  errno = EINVAL;
  return -1;
}
// There is no state to create or free: the driver passes the private pointer itself when it
// creates the converter.
void* ConverterInit(int) { return nullptr; }
void ConverterClose(void*) {}

// Filled by position, so the order must match the members of libv4l_dev_ops.
const libv4l_dev_ops kConverterDevOps = {ConverterInit, ConverterClose, ConverterIoctl, ConverterRead, ConverterWrite,
                                         nullptr,       nullptr,        nullptr,        nullptr,       nullptr,
                                         nullptr,       nullptr};

}  // namespace

CV4L2DeviceOps& KernelDeviceOps() {
  static CKernelDeviceOps ops;
  return ops;
}

// A driver keeps the reference it was built with, so a later switch does not redirect it.
CV4L2DeviceOps& ActiveDeviceOps() { return g_pActiveOps ? *g_pActiveOps : KernelDeviceOps(); }

// The previous table is saved before the new one goes in, so scopes nest; they must end in reverse
// order.
CScopedDeviceOps::CScopedDeviceOps(CV4L2DeviceOps& ops) : m_pPrevious(g_pActiveOps) { g_pActiveOps = &ops; }
CScopedDeviceOps::~CScopedDeviceOps() { g_pActiveOps = m_pPrevious; }

const libv4l_dev_ops& ConverterDevOps() { return kConverterDevOps; }

void CMappedBuffer::Reset() {
  // Clearing the address makes a second Reset, or the destructor of a moved-from buffer, do
  // nothing. MAP_FAILED is not null and must be sorted out before a buffer is constructed.
  if (m_pAddress) m_pOps->Munmap(m_pAddress, m_nLength);
  m_pAddress = nullptr;
  m_nLength = 0;
}

}  // namespace corvisk
