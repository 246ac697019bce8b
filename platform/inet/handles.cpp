#include "platform/inet/handles.h"

#include <unordered_map>

namespace corvisk::inet {
namespace {

class CHandleTable {
 public:
  static CHandleTable& Instance() {
    static CHandleTable table;
    return table;
  }

  // A 64-bit counter never wraps in practice, so no value ever comes back.
  HINTERNET NewHandle() { return reinterpret_cast<HINTERNET>(m_nNext.fetch_add(1)); }

  void Add(HINTERNET hInternet, const std::shared_ptr<CInternetObject>& pObject) {
    CMutexLocker lock(m_mutex);
    m_objects.emplace(reinterpret_cast<uintptr_t>(hInternet), pObject);
  }

  std::shared_ptr<CInternetObject> Find(HINTERNET hInternet) {
    CMutexLocker lock(m_mutex);
    const auto it = m_objects.find(reinterpret_cast<uintptr_t>(hInternet));
    return it == m_objects.end() ? nullptr : it->second;
  }

  std::shared_ptr<CInternetObject> Remove(HINTERNET hInternet) {
    std::shared_ptr<CInternetObject> pObject;
    CMutexLocker lock(m_mutex);
    const auto it = m_objects.find(reinterpret_cast<uintptr_t>(hInternet));
    if (it != m_objects.end()) {
      // Moving the share out first means that erase destroys an empty pointer, so no object's
      // destructor runs under the table's mutex.
      pObject = std::move(it->second);
      m_objects.erase(it);
    }
    return pObject;
  }

 private:
  std::atomic<uintptr_t> m_nNext{0x10000};
  CMutex m_mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<CInternetObject>> m_objects GUARDED_BY(m_mutex);
};

}  // namespace

CInternetObject::CInternetObject(EHandleType eType, std::shared_ptr<CInternetObject> pParent, uintptr_t dwContext)
    : m_eType(eType), m_pParent(std::move(pParent)), m_dwContext(dwContext) {
  if (m_pParent) {
    m_dwConnectTimeout = m_pParent->Timeout(INTERNET_OPTION_CONNECT_TIMEOUT);
    m_dwSendTimeout = m_pParent->Timeout(INTERNET_OPTION_SEND_TIMEOUT);
    m_dwReceiveTimeout = m_pParent->Timeout(INTERNET_OPTION_RECEIVE_TIMEOUT);
    m_dwLoginTimeout = m_pParent->Timeout(INTERNET_OPTION_LOGIN_TIMEOUT);
    m_dwLowSpeedLimit = m_pParent->Timeout(INTERNET_OPTION_LOW_SPEED_LIMIT);
    m_dwLowSpeedTime = m_pParent->Timeout(INTERNET_OPTION_LOW_SPEED_TIME);
    m_dwAbortTimeout = m_pParent->Timeout(INTERNET_OPTION_ABORT_TIMEOUT);
  }
}

CDeadline CInternetObject::Bound() const {
  const CDeadline own = CDeadline::FromTicks(m_nBoundTicks.load());
  return m_pParent ? CDeadline::Earlier(own, m_pParent->Bound()) : own;
}

uint32_t CInternetObject::Timeout(uint32_t dwOption) const {
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      return m_dwConnectTimeout;
    case INTERNET_OPTION_SEND_TIMEOUT:
      return m_dwSendTimeout;
    case INTERNET_OPTION_LOGIN_TIMEOUT:
      return m_dwLoginTimeout;
    case INTERNET_OPTION_TOTAL_TIMEOUT:
      return m_dwTotalTimeout;
    case INTERNET_OPTION_LOW_SPEED_LIMIT:
      return m_dwLowSpeedLimit;
    case INTERNET_OPTION_LOW_SPEED_TIME:
      return m_dwLowSpeedTime;
    case INTERNET_OPTION_ABORT_TIMEOUT:
      return m_dwAbortTimeout;
    default:
      return m_dwReceiveTimeout;
  }
}

bool CInternetObject::SetTimeout(uint32_t dwOption, uint32_t dwValue) {
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      m_dwConnectTimeout = dwValue;
      return true;
    case INTERNET_OPTION_SEND_TIMEOUT:
      m_dwSendTimeout = dwValue;
      return true;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
      m_dwReceiveTimeout = dwValue;
      return true;
    case INTERNET_OPTION_LOGIN_TIMEOUT:
      m_dwLoginTimeout = dwValue;
      return true;
    case INTERNET_OPTION_TOTAL_TIMEOUT:
      m_dwTotalTimeout = dwValue;
      m_nBoundTicks = CDeadline::After(dwValue).Ticks();
      return true;
    case INTERNET_OPTION_LOW_SPEED_LIMIT:
      m_dwLowSpeedLimit = dwValue;
      return true;
    case INTERNET_OPTION_LOW_SPEED_TIME:
      m_dwLowSpeedTime = dwValue;
      return true;
    case INTERNET_OPTION_ABORT_TIMEOUT:
      m_dwAbortTimeout = dwValue;
      return true;
    default:
      return false;
  }
}

bool CInternetObject::AddChild(const std::shared_ptr<CInternetObject>& pChild) {
  CMutexLocker lock(m_mutex);
  if (m_bClosed) return false;
  // Dropping dead entries here keeps a long-lived parent's list from growing with every child it
  // ever had.
  std::erase_if(m_children, [](const auto& wpChild) { return wpChild.expired(); });
  m_children.push_back(pChild);
  return true;
}

HINTERNET RegisterHandle(const std::shared_ptr<CInternetObject>& pObject) {
  // The value is written before the object is in the table, so every thread that finds it sees it.
  CHandleTable& table = CHandleTable::Instance();
  pObject->m_hHandle = table.NewHandle();
  table.Add(pObject->m_hHandle, pObject);
  return pObject->m_hHandle;
}

std::shared_ptr<CInternetObject> FindHandle(HINTERNET hInternet) {
  if (!hInternet) return nullptr;
  return CHandleTable::Instance().Find(hInternet);
}

void CloseObject(const std::shared_ptr<CInternetObject>& pObject) {
  CHandleTable::Instance().Remove(pObject->Handle());
  std::vector<std::weak_ptr<CInternetObject>> children;
  {
    CMutexLocker lock(pObject->m_mutex);
    // The exchange picks one closing thread; a later or concurrent caller returns at once,
    // possibly before OnClose has run.
    if (pObject->m_bClosed.exchange(true)) return;
    // Taking the list out lets the children be closed without holding this object's mutex.
    children.swap(pObject->m_children);
  }
  pObject->m_waker.Signal();
  for (const auto& wpChild : children) {
    if (auto pChild = wpChild.lock()) CloseObject(pChild);
  }
  pObject->OnClose();
}

}  // namespace corvisk::inet
