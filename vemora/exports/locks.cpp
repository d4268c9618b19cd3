#include "vemora/exports/locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "vemora/settings.h"

namespace {

pthread_mutex_t processMutex = PTHREAD_MUTEX_INITIALIZER;

// flock excludes other open files, not other threads using the same descriptor, so the threads of this
// process also queue here.
class InProcessTurn {
 public:
  bool take(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_for(lock, bound, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  bool give() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!taken_) return false;
    taken_ = false;
    free_.notify_one();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

InProcessTurn &inProcessTurn() {
  static InProcessTurn *turn = new InProcessTurn;  // outlives every other static: exports may run at exit
  return *turn;
}

constexpr const char kLockFileName[] = "vemora-token-73FA778E.lock";

bool ownFolder(const std::string &folder) {
  // The cache folder that holds it by default may not exist yet: it is made private, as the user's own.
  std::string parent = folder.substr(0, folder.find_last_of('/'));
  if (!parent.empty() && ::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

void threadlock() { pthread_mutex_lock(&processMutex); }
bool threadtrylock() { return pthread_mutex_trylock(&processMutex) == 0; }
void threadunlock() { pthread_mutex_unlock(&processMutex); }

void my_load() { pthread_mutex_init(&processMutex, nullptr); }

void my_unload() {
  // Destroying a mutex another thread still holds is undefined: only a free one is destroyed.
  if (pthread_mutex_trylock(&processMutex) == 0) {
    pthread_mutex_unlock(&processMutex);
    pthread_mutex_destroy(&processMutex);
  }
}

__attribute__((constructor)) static void onLibraryLoad() {
  my_load();
  std::atexit(my_unload);
}

bool Lock_Initialize(int &id) {
  id = -1;
  std::string folder = vemora::loadSettings().lockFolder;
  if (folder.empty() || !ownFolder(folder)) return false;
  std::string path = folder + "/" + kLockFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return false;
  }
  id = fd;
  return true;
}

bool Lock_Finalize(int id) { return id != -1; }

bool Lock_Use(int id) {
  if (id == -1) return false;
  using namespace std::chrono;
  auto bound = vemora::loadSettings().lockTimeout;
  auto deadline = steady_clock::now() + bound;
  if (!inProcessTurn().take(bound)) return false;
  for (;;) {
    if (::flock(id, LOCK_EX | LOCK_NB) == 0) return true;
    // Held by another process (or interrupted): try again every 10 ms until the bound.
    if ((errno != EWOULDBLOCK && errno != EINTR) || steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  inProcessTurn().give();
  return false;
}

bool Lock_Unuse(int id) {
  if (id == -1) return true;
  bool released = ::flock(id, LOCK_UN) == 0;
  inProcessTurn().give();
  return released;
}

bool LockGuard::copeLockGuard(bool release, int &id) {
  if (!release) Lock_Initialize(id);
  return true;
}

LockGuard::LockGuard(int id) : id_(Lock_Use(id) ? id : -1) {}

LockGuard::~LockGuard() {
  if (id_ != -1) Lock_Unuse(id_);
}
