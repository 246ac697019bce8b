#pragma once
// CUniqueFd: the one owner type of a file descriptor in the program. The descriptor is closed when
// the owner goes, by close(2) or, for a descriptor that a table of device operations handed out
// (a video node, the tests' fake camera), through that table. Moving hands ownership on.

namespace corvisk {

class CUniqueFd {
 public:
  // What closes descriptors that close(2) must not close itself.
  class CCloser {
   public:
    virtual int CloseFd(int fd) = 0;

   protected:
    ~CCloser() = default;
  };

  explicit CUniqueFd(int fd = -1) : m_fd(fd) {}
  CUniqueFd(int fd, CCloser& closer) : m_fd(fd), m_pCloser(&closer) {}
  ~CUniqueFd() { Close(); }
  CUniqueFd(const CUniqueFd&) = delete;
  CUniqueFd& operator=(const CUniqueFd&) = delete;
  CUniqueFd(CUniqueFd&& other) noexcept;
  CUniqueFd& operator=(CUniqueFd&& other) noexcept;

  int Get() const { return m_fd; }
  bool IsValid() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int Release();
  // Closes it (nothing when none is held); false with errno set when the close reported an error.
  bool Close();

 private:
  int m_fd = -1;
  CCloser* m_pCloser = nullptr;  // nullptr: close(2)
};

}  // namespace corvisk
