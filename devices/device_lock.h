#pragma once
// The lock of one amplifier: a device's `device_mutex`. Operations that must
// not interleave with another on the same amplifier (frame reads and writes,
// monitoring passes, measurements, resets) hold it.
//
// One amplifier may be served by more than one device object for a while: a
// registry rebuild makes new objects and does not wait for operations still
// running through the old ones. The new object then shares the old one's lock
// (share_with), so the two objects' operations take turns as one object's do.
#include <memory>
#include <mutex>

namespace orv::amp {

class device_lock {
public:
    device_lock() = default;
    device_lock(const device_lock &) = delete;
    device_lock &operator=(const device_lock &) = delete;

    void lock() { mutex_->lock(); }
    bool try_lock() { return mutex_->try_lock(); }
    void unlock() { mutex_->unlock(); }

    // From now on this is also `other`'s lock. Only for an object no other
    // thread can reach yet (before the registry hands it out), so nobody
    // holds this lock or reads it meanwhile.
    void share_with(const device_lock &other) { mutex_ = other.mutex_; }

private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

} // namespace orv::amp
