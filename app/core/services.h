#pragma once
// The narrow interfaces through which the bridge reaches the page host and the platform, so that everything
// except drawing runs and is tested without a display.
#include <chrono>
#include <functional>
#include <string>

namespace orvessa {

// The page host: evaluates a script in the page; the result and any error are ignored.
class Page {
 public:
  virtual ~Page() = default;
  virtual void evaluate(const std::string& script) = 0;
};

class SystemProbes {
 public:
  virtual ~SystemProbes() = default;
  virtual std::string osVersion() = 0;       // major.minor.patch
  virtual std::string browserVersion() = 0;  // the version of the engine that shows the page, or empty
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual void add() = 0;
  virtual void remove() = 0;
};

class UrlOpening {
 public:
  virtual ~UrlOpening() = default;
  virtual void open(const std::string& url) = 0;
};

// Runs a task on a new detached thread (tests run it at once).
using DetachedRunner = std::function<void(std::function<void()>)>;
// Hands a task to the main thread, where every page call runs. Work that may wait without a bound (downloads,
// the administrator prompt, installers) runs in the background and posts its results through this.
using MainThreadPoster = std::function<void(std::function<void()>)>;
// Waits on the calling thread (tests record the wait instead).
using Sleeper = std::function<void(std::chrono::milliseconds)>;

}  // namespace orvessa
