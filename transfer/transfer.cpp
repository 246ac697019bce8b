#include "transfer/transfer.h"

namespace corvisk {

CTransferEvents& CTransfer::Events() const {
  static CTransferEvents s_ignored;  // no state: every event is dropped
  return m_pEvents ? *m_pEvents : s_ignored;
}

}  // namespace corvisk
