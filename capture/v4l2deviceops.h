#pragma once
// The table of device operations through which the V4L2 driver (and libv4lconvert under it) reaches a
// video node: the kernel's system calls in the program, a fake camera in the tests. Also the RAII
// owner of the mapped buffers it hands out.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

#include "platform/uniquefd.h"

struct libv4l_dev_ops;

namespace corvisk {

// The operations on a video node. Each returns what its system call returns and sets errno the same
// way (Mmap gives MAP_FAILED on failure). A descriptor it opened is owned by a CUniqueFd that closes
// it through the table again.
class CV4L2DeviceOps : public CUniqueFd::CCloser {
 public:
  virtual ~CV4L2DeviceOps() = default;
  virtual int Open(const std::string& sPath, int nFlags) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long nRequest, void* pArg) = 0;
  virtual void* Mmap(size_t nLength, int nProt, int nFlags, int fd, off_t nOffset) = 0;
  virtual int Munmap(void* pAddress, size_t nLength) = 0;
  virtual ssize_t Read(int fd, void* pBuffer, size_t nCount) = 0;
  // Waits at most nTimeoutMs for nEvents on fd: > 0 with nRevents filled, 0 on time-out, -1 on error.
  virtual int Poll(int fd, short nEvents, int nTimeoutMs, short& nRevents) = 0;

  int CloseFd(int fd) final { return Close(fd); }
};

// The kernel's operations; ioctl, read and poll are repeated when a signal interrupts them.
CV4L2DeviceOps& KernelDeviceOps();
// The table the drivers use now: the kernel's, unless a CScopedDeviceOps has put another in place.
CV4L2DeviceOps& ActiveDeviceOps();

// Puts a table of device operations in place for its lifetime (for tests); the previous table comes
// back when it goes. The table must outlive every driver connected meanwhile.
class CScopedDeviceOps {
 public:
  explicit CScopedDeviceOps(CV4L2DeviceOps& ops);
  ~CScopedDeviceOps();
  CScopedDeviceOps(const CScopedDeviceOps&) = delete;
  CScopedDeviceOps& operator=(const CScopedDeviceOps&) = delete;

 private:
  CV4L2DeviceOps* m_pPrevious;
};

// The libv4lconvert form of a table: its private pointer is the CV4L2DeviceOps object.
const libv4l_dev_ops& ConverterDevOps();

// A buffer mapped from a video node, unmapped through its table when the object goes.
class CMappedBuffer {
 public:
  CMappedBuffer() = default;
  CMappedBuffer(CV4L2DeviceOps& ops, void* pAddress, size_t nLength)
      : m_pOps(&ops), m_pAddress(pAddress), m_nLength(nLength) {}
  ~CMappedBuffer() { Reset(); }
  CMappedBuffer(CMappedBuffer&& other) noexcept
      : m_pOps(std::exchange(other.m_pOps, nullptr)),
        m_pAddress(std::exchange(other.m_pAddress, nullptr)),
        m_nLength(std::exchange(other.m_nLength, 0)) {}
  CMappedBuffer& operator=(CMappedBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      m_pOps = std::exchange(other.m_pOps, nullptr);
      m_pAddress = std::exchange(other.m_pAddress, nullptr);
      m_nLength = std::exchange(other.m_nLength, 0);
    }
    return *this;
  }
  unsigned char* Data() const { return static_cast<unsigned char*>(m_pAddress); }
  size_t Length() const { return m_nLength; }
  void Reset();

 private:
  CV4L2DeviceOps* m_pOps = nullptr;
  void* m_pAddress = nullptr;
  size_t m_nLength = 0;
};

}  // namespace corvisk
