/*
 * Answers device property queries from a snapshot of the sound server's sources and sinks. Reading
 * the default input or the device list takes a new snapshot, and the properties of single devices
 * are then looked up in it. Two one-shot flags let the usual sequence of default input, list size
 * and list share one snapshot. Only the observers are guarded by a mutex, so the queries need to
 * come from one thread, while devicesChanged may come from another.
 */
#include "platform/linux/pulse/pulse_hardware.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace linuxbackend {
namespace {

constexpr platform::Status failure = -1;
namespace sel = platform::selector;

// Source 3 becomes 8 and sink 3 becomes 9; device() reverses it, as (9 - 2) / 2 is 3 and odd means
// a sink.
platform::ObjectID idOf(const PulseDevice& d) {
  return d.isSource ? sourceID(d.index) : sinkID(d.index);
}

std::vector<unsigned char> streamConfiguration(const PulseDevice& d) {
  if (d.channels == 0) return {};  // a sink: no input streams
  std::vector<unsigned char> bytes(platform::streamBuffersOffset + sizeof(platform::StreamBuffer));
  std::uint32_t count = 1;
  std::memcpy(bytes.data(), &count, sizeof(count));
  platform::StreamBuffer record{d.channels, 0, nullptr};
  std::memcpy(bytes.data() + platform::streamBuffersOffset, &record, sizeof(record));
  return bytes;
}

// On entry size is the room in data, on success the bytes written. If the value does not fit, both
// are left untouched.
platform::Status put(const void* bytes, std::size_t n, std::uint32_t& size, void* data) {
  if (n > size) return failure;
  std::memcpy(data, bytes, n);
  size = static_cast<std::uint32_t>(n);
  return platform::noErr;
}

}  // namespace

void PulseHardware::observeDeviceList(std::function<void()> onMain) {
  std::lock_guard guard(observersMutex_);
  observers_.push_back(std::move(onMain));
}

void PulseHardware::devicesChanged() {
  if (main_ == nullptr) return;
  std::lock_guard guard(observersMutex_);
  for (auto& fn : observers_) main_->post(fn);
}

// A failed refresh also discards the old snapshot, so device() then asks the server for each
// device.
bool PulseHardware::refresh() {
  snapshot_ = pulse_.snapshot();
  return snapshot_.has_value();
}

std::optional<PulseDevice> PulseHardware::device(platform::ObjectID object) {
  if (object < 2) return std::nullopt;
  bool source = object % 2 == 0;
  std::uint32_t index = (object - 2) / 2;
  if (!snapshot_) return pulse_.byIndex(source, index);
  for (const auto& d : snapshot_->devices) {
    if (d.isSource == source && d.index == index) return d;
  }
  // A device that appeared after the snapshot is not found until the next refresh.
  return std::nullopt;
}

platform::Status PulseHardware::propertyDataSize(platform::ObjectID object,
                                                 const platform::PropertyAddress& address,
                                                 std::uint32_t& size) {
  // Cleared whatever is asked, so that only a default read directly before the list's size counts.
  bool afterDefault = std::exchange(defaultRead_, false);
  listSized_ = false;
  if (object == platform::systemObject && address.selector == sel::devices) {
    if (!(afterDefault && snapshot_) && !refresh()) return failure;
    listSized_ = true;
    size = static_cast<std::uint32_t>(snapshot_->devices.size() * sizeof(platform::ObjectID));
    return platform::noErr;
  }
  if (address.selector == sel::streamConfiguration && address.scope == platform::scope::input) {
    auto d = device(object);
    if (!d) return failure;
    size = static_cast<std::uint32_t>(streamConfiguration(*d).size());
    return platform::noErr;
  }
  return failure;
}

platform::Status PulseHardware::propertyData(platform::ObjectID object,
                                             const platform::PropertyAddress& address,
                                             std::uint32_t& size, void* data) {
  bool sized = std::exchange(listSized_, false);
  defaultRead_ = false;
  if (object == platform::systemObject) {
    if (address.selector == sel::defaultInputDevice) {
      if (!refresh() || !snapshot_->defaultSource) return failure;
      // Set before the search, so the list shares this snapshot even if no source matches the
      // default's name.
      defaultRead_ = true;
      for (const auto& d : snapshot_->devices) {
        if (d.isSource && d.name == *snapshot_->defaultSource) {
          platform::ObjectID id = idOf(d);
          return put(&id, sizeof(id), size, data);
        }
      }
      return failure;
    }
    if (address.selector == sel::devices) {
      // A refresh between size and data could return more devices than the caller made room for.
      if (!sized && !refresh()) return failure;
      std::vector<platform::ObjectID> ids;
      for (const auto& d : snapshot_->devices) ids.push_back(idOf(d));
      // Unlike put, a short buffer gets a cut list: with 3 devices and room for 2, the first 2 are
      // copied and size says so.
      std::size_t n = std::min<std::size_t>(ids.size() * sizeof(platform::ObjectID), size);
      std::memcpy(data, ids.data(), n);
      size = static_cast<std::uint32_t>(n);
      return platform::noErr;
    }
    return failure;
  }
  auto d = device(object);
  if (!d) return failure;
  switch (address.selector) {
    case sel::streamConfiguration: {
      auto bytes = streamConfiguration(*d);
      return put(bytes.data(), bytes.size(), size, data);
    }
    case sel::deviceUID:
    case sel::name: {
      auto* ref = platform::makeHardwareString(address.selector == sel::deviceUID ? d->name
                                                                                  : d->description);
      auto status = put(&ref, sizeof(ref), size, data);
      // On success the caller gets the pointer and with it the string; if it did not fit, nobody
      // else could release it.
      if (status != platform::noErr) platform::releaseHardwareString(ref);
      return status;
    }
    case sel::transportType:
      return put(&d->transport, sizeof(d->transport), size, data);
    case sel::isMonitor: {
      const std::uint32_t monitor = d->monitor ? 1 : 0;
      return put(&monitor, sizeof(monitor), size, data);
    }
    default:
      return failure;
  }
}

}  // namespace linuxbackend
