#pragma once
// The objects behind the handles of inet.h and the table that maps handle values to them.
//
// Lifetime: the table holds one share of each open object and every call holds another while it
// runs, so closing a handle while another thread is inside a call on it never frees the object
// under that call; the object, and with it its sockets, goes when the last share is dropped.
// Handle values count up and are never reused.

#include <atomic>
#include <memory>
#include <vector>

#include "platform/inet/inet.h"
#include "platform/mutex.h"
#include "platform/inet/socket.h"

namespace corvisk::inet {

enum class EHandleType { kSession, kConnection, kFile, kFind };

class CInternetObject {
 public:
  CInternetObject(EHandleType eType, std::shared_ptr<CInternetObject> pParent, uintptr_t dwContext);
  virtual ~CInternetObject() = default;
  CInternetObject(const CInternetObject&) = delete;
  CInternetObject& operator=(const CInternetObject&) = delete;

  EHandleType Type() const { return m_eType; }
  HINTERNET Handle() const { return m_hHandle; }
  uintptr_t Context() const { return m_dwContext; }
  const std::shared_ptr<CInternetObject>& Parent() const { return m_pParent; }

  bool IsClosed() const { return m_bClosed.load(); }
  // What the waits of a call on this object give up on.
  CCancel Cancel() const { return {m_waker.Fd(), &m_bClosed, Bound()}; }
  bool HasWaker() const { return m_waker.IsValid(); }
  // The moment no call on this object may outlast: the earliest of its own total time-out's and
  // its parents' bounds.
  virtual CDeadline Bound() const;

  // The time-outs in milliseconds (0: none) and the low-speed rule, taken from the parent when the
  // object is made; the total time-out is the object's own.
  uint32_t Timeout(uint32_t dwOption) const;
  bool SetTimeout(uint32_t dwOption, uint32_t dwValue);

  // Records a child, so that closing this object closes it too; false when this object is closed.
  bool AddChild(const std::shared_ptr<CInternetObject>& pChild);

 protected:
  // Ends what blocks the calls on this object (shutting its sockets down); called once, by the
  // thread that closes the handle, after the children have been closed.
  virtual void OnClose() {}

 private:
  friend HINTERNET RegisterHandle(const std::shared_ptr<CInternetObject>& pObject);
  friend void CloseObject(const std::shared_ptr<CInternetObject>& pObject);

  const EHandleType m_eType;
  const std::shared_ptr<CInternetObject> m_pParent;
  const uintptr_t m_dwContext;
  HINTERNET m_hHandle = nullptr;  // written once, before the object is shared
  std::atomic<bool> m_bClosed{false};
  CWaker m_waker;
  std::atomic<uint32_t> m_dwConnectTimeout{60000};
  std::atomic<uint32_t> m_dwSendTimeout{60000};
  std::atomic<uint32_t> m_dwReceiveTimeout{60000};
  std::atomic<uint32_t> m_dwLoginTimeout{60000};
  std::atomic<uint32_t> m_dwTotalTimeout{0};
  std::atomic<uint32_t> m_dwLowSpeedLimit{0};
  std::atomic<uint32_t> m_dwLowSpeedTime{0};
  std::atomic<uint32_t> m_dwAbortTimeout{2000};
  std::atomic<int64_t> m_nBoundTicks{0};  // CDeadline::Ticks of the total time-out's end
  // Also held while m_bClosed changes, so that no child is added to an object being closed.
  CMutex m_mutex;
  std::vector<std::weak_ptr<CInternetObject>> m_children GUARDED_BY(m_mutex);
};

// Gives the object a new handle value and enters it in the table.
HINTERNET RegisterHandle(const std::shared_ptr<CInternetObject>& pObject);
// The object of a handle in the table; nullptr when the handle is not open.
std::shared_ptr<CInternetObject> FindHandle(HINTERNET hInternet);
// Takes the object out of the table, marks it closed, wakes every wait on it and closes its
// children; from any thread, any number of times.
void CloseObject(const std::shared_ptr<CInternetObject>& pObject);

// The object of a handle of the given type, or nullptr with the thread's last error set.
template <class T>
std::shared_ptr<T> FindHandleOf(HINTERNET hInternet, EHandleType eType) {
  std::shared_ptr<CInternetObject> pObject = FindHandle(hInternet);
  if (!pObject) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (pObject->Type() != eType) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(pObject);
}

}  // namespace corvisk::inet
