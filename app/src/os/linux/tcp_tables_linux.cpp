// /proc/net/tcp and /proc/net/tcp6 as owner-pid rows. The kernel prints each address as 32-bit
// words in host order and each port as a host-order number; the rows hold network order, as the
// Windows tables do. Owners: every socket descriptor in /proc/<pid>/fd links to "socket:[inode]";
// the descriptor each socket was found at is kept from one reading to the next.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "os/linux/proc_files.h"
#include "os/tcp_tables.h"

namespace durvo::os {

namespace {

// Linux TCP states (include/net/tcp_states.h) to MIB_TCP_STATE numbers.
std::uint32_t mib_state(std::uint32_t linux_state) {
  switch (linux_state) {
    case 1: return 5;   // ESTABLISHED
    case 2: return 3;   // SYN_SENT
    case 3: return 4;   // SYN_RECV
    case 4: return 6;   // FIN_WAIT1
    case 5: return 7;   // FIN_WAIT2
    case 6: return 11;  // TIME_WAIT
    case 7: return 1;   // CLOSE
    case 8: return 8;   // CLOSE_WAIT
    case 9: return 10;  // LAST_ACK
    case 10: return 2;  // LISTEN
    case 11: return 9;  // CLOSING
    case 12: return 4;  // NEW_SYN_RECV
    default: return 0;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_hex(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<std::uint64_t>(d);
  }
  return true;
}

// "0100007F:0035": the address words as the kernel printed them, then the port.
bool parse_endpoint(std::string_view s, std::size_t words, std::array<std::uint8_t, 16>& addr,
                    std::uint32_t& port) {
  if (s.size() != words * 8 + 5 || s[words * 8] != ':') return false;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t v = 0;
    if (!parse_hex(s.substr(w * 8, 8), v)) return false;
    const auto word = static_cast<std::uint32_t>(v);
    std::memcpy(addr.data() + w * 4, &word, 4);  // host order in memory is the network bytes
  }
  std::uint64_t p = 0;
  if (!parse_hex(s.substr(words * 8 + 1), p)) return false;
  port = static_cast<std::uint32_t>(((p & 0xFF) << 8) | ((p >> 8) & 0xFF));
  return true;
}

class LinuxTcpTables final : public TcpTables {
 public:
  void read(TcpSnapshot& out) override {
    out.v4.clear();
    out.v6.clear();
    inodes_.clear();
    out.has_v4 = read_table("/proc/net/tcp", 1, out.v4);
    out.has_v6 = read_table("/proc/net/tcp6", 4, out.v6);
    // The inodes were collected with row indexes; make them pointers once both tables are in place.
    sockets_.clear();
    for (auto [inode, index] : inodes_) {
      TcpRow* row = index.first ? &out.v6[index.second] : &out.v4[index.second];
      sockets_.push_back({inode, row, false});
    }
    find_owners();
  }

 private:
  bool read_table(const char* path, std::size_t words, std::vector<TcpRow>& rows) {
    auto text = read_small_file(AT_FDCWD, path, buffer_);
    if (!text) return false;
    std::string_view all = *text;
    const bool v6 = words == 4;
    bool header = true;
    while (!all.empty()) {
      const auto end = std::min(all.find('\n'), all.size());
      std::string_view line = all.substr(0, end);
      all.remove_prefix(std::min(end + 1, all.size()));
      if (header) {
        header = false;
        continue;
      }
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::string_view fields[10];
      for (auto& f : fields) f = next_field(line);
      TcpRow row;
      std::uint64_t state = 0;
      std::uint64_t inode = 0;
      if (!parse_endpoint(fields[1], words, row.local, row.local_port) ||
          !parse_endpoint(fields[2], words, row.remote, row.remote_port) || !parse_hex(fields[3], state))
        continue;
      row.state = mib_state(static_cast<std::uint32_t>(state));
      inode = parse_decimal(fields[9]);
      if (inode != 0) inodes_.push_back({inode, {v6, rows.size()}});
      rows.push_back(row);
    }
    return true;
  }

  // Where a socket was found last time is checked first, with one readlink; only sockets not
  // seen before start a pass over every process's descriptors, which stops once all of them have
  // an owner. A socket that a whole pass did not find (another user's process) is not looked for
  // again until a new socket starts a pass. What the tables no longer hold is forgotten.
  void find_owners() {
    next_known_.clear();
    unowned_.clear();
    if (sockets_.empty()) {
      known_.clear();
      return;
    }
    std::sort(sockets_.begin(), sockets_.end(), [](const auto& a, const auto& b) { return a.inode < b.inode; });
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    std::size_t wanted = 0;
    auto known = known_.begin();
    auto unowned = last_unowned_.begin();
    for (auto& s : sockets_) {
      while (known != known_.end() && known->inode < s.inode) ++known;
      while (unowned != last_unowned_.end() && *unowned < s.inode) ++unowned;
      if (known != known_.end() && known->inode == s.inode && holds(proc, *known)) {
        s.row->pid = known->pid;
        next_known_.push_back(*known);
      } else if (unowned == last_unowned_.end() || *unowned != s.inode) {
        s.wanted = true;
        ++wanted;
      }
    }
    if (wanted > 0) scan_descriptors(proc, wanted);
    ::close(proc);
    for (const auto& s : sockets_) {
      if (s.row->pid == 0) unowned_.push_back(s.inode);
    }
    std::sort(next_known_.begin(), next_known_.end(), [](const auto& a, const auto& b) { return a.inode < b.inode; });
    known_.swap(next_known_);
    last_unowned_.swap(unowned_);
  }

  struct Found {
    std::uint64_t inode;
    std::uint32_t pid;
    std::uint32_t fd;
  };

  // The descriptor still links to this socket (a closed or reused one, or an ended process, not).
  static bool holds(int proc, const Found& f) {
    char path[48];
    const int n = std::snprintf(path, sizeof path, "%u/fd/%u", f.pid, f.fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    char link[64];
    const ssize_t len = ::readlinkat(proc, path, link, sizeof link);
    return len >= 10 && std::memcmp(link, "socket:[", 8) == 0 &&
           parse_decimal(std::string_view(link + 8, static_cast<std::size_t>(len) - 8)) == f.inode;
  }

  // One pass over every descriptor of every process we may look into, until each wanted socket
  // has its owner; sockets without one that it meets on the way get theirs too.
  void scan_descriptors(int proc, std::size_t left) {
    for (Dents pids(proc); left > 0 && pids.next();) {
      std::uint32_t pid = 0;
      if (!is_pid_name(pids.name(), pid)) continue;
      char path[32];
      pid_path(path, pids.name(), "/fd");
      const int fds = ::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fds < 0) continue;  // ended, or another user's process
      for (Dents entries(fds); left > 0 && entries.next();) {
        char link[64];
        const ssize_t len = ::readlinkat(fds, entries.name(), link, sizeof link);
        if (len < 10 || std::memcmp(link, "socket:[", 8) != 0) continue;
        const std::uint64_t inode = parse_decimal(std::string_view(link + 8, static_cast<std::size_t>(len) - 8));
        auto it = std::lower_bound(sockets_.begin(), sockets_.end(), inode,
                                   [](const auto& s, std::uint64_t i) { return s.inode < i; });
        if (it == sockets_.end() || it->inode != inode || it->row->pid != 0) continue;
        it->row->pid = pid;
        next_known_.push_back({inode, pid, static_cast<std::uint32_t>(parse_decimal(entries.name()))});
        if (it->wanted) --left;
      }
      ::close(fds);
    }
  }

  // A folder's entries through getdents64 into a fixed buffer: no allocation per folder.
  class Dents {
   public:
    explicit Dents(int fd) : fd_(fd) {}
    bool next() {
      for (;;) {
        if (pos_ < len_) {
          auto* d = reinterpret_cast<dirent64*>(buf_ + pos_);
          pos_ += d->d_reclen;
          name_ = d->d_name;
          if (name_[0] == '.' && (name_[1] == '\0' || (name_[1] == '.' && name_[2] == '\0'))) continue;
          return true;
        }
        const ssize_t n = ::getdents64(fd_, buf_, sizeof buf_);
        if (n <= 0) return false;
        len_ = static_cast<std::size_t>(n);
        pos_ = 0;
      }
    }
    const char* name() const { return name_; }

   private:
    int fd_;
    alignas(dirent64) char buf_[16384];
    std::size_t len_ = 0, pos_ = 0;
    const char* name_ = nullptr;
  };

  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::vector<std::pair<std::uint64_t, std::pair<bool, std::size_t>>> inodes_;
  struct Socket {
    std::uint64_t inode;
    TcpRow* row;
    bool wanted;  // not where it was last found, and not known to be beyond our reach
  };
  std::vector<Socket> sockets_;           // this reading's, by inode
  std::vector<Found> known_, next_known_;  // where each owned socket of the last reading was, by inode
  std::vector<std::uint64_t> unowned_, last_unowned_;  // sockets a pass did not find, sorted
};

}  // namespace

std::unique_ptr<TcpTables> make_system_tcp_tables() { return std::make_unique<LinuxTcpTables>(); }

}  // namespace durvo::os
