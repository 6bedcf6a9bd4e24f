// The message queue's sleep: an epoll set of the queue's eventfd and of the terminals
// the thread watches, edge-triggered so that each batch of arriving characters counts once
// however long it stays unread.
#include "platform/linux/WaitSet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/Messages.h"

namespace qencom::platform {

namespace {

constexpr int kReadyPerLook = 16;

int EpollTimeout(uint32_t milliseconds) {
  if (milliseconds == kInfiniteWait) return -1;
  return milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
}

}  // namespace

WaitSet::~WaitSet() {
  if (poll_ >= 0) ::close(poll_);
  if (wake_ >= 0) ::close(wake_);
}

bool WaitSet::Ready() {
  if (poll_ >= 0) return true;
  const int poll = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake;
  if (poll < 0 || wake < 0 || ::epoll_ctl(poll, EPOLL_CTL_ADD, wake, &event) != 0) {
    if (poll >= 0) ::close(poll);
    if (wake >= 0) ::close(wake);
    return false;
  }
  poll_ = poll;
  wake_ = wake;
  return true;
}

void WaitSet::Wake() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void WaitSet::Sleep(uint32_t milliseconds, std::vector<int>& ready) {
  if (poll_ < 0) return;
  epoll_event events[kReadyPerLook];
  int count = ::epoll_wait(poll_, events, kReadyPerLook, EpollTimeout(milliseconds));
  // More ready than one look takes: the rest are taken without sleeping.
  while (count > 0) {
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd == wake_) {
        uint64_t drained;
        [[maybe_unused]] ssize_t n = ::read(wake_, &drained, sizeof drained);
      } else {
        ready.push_back(events[i].data.fd);
      }
    }
    if (count < kReadyPerLook) break;
    count = ::epoll_wait(poll_, events, kReadyPerLook, 0);
  }
}

bool WaitSet::Watch(int handle) {
  if (poll_ < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.fd = handle;
  return ::epoll_ctl(poll_, EPOLL_CTL_ADD, handle, &event) == 0;
}

void WaitSet::Unwatch(int handle) {
  if (poll_ >= 0) ::epoll_ctl(poll_, EPOLL_CTL_DEL, handle, nullptr);
}

}  // namespace qencom::platform
